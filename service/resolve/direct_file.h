// Which formats are one plain file over http(s): what a browser's plain GET downloads whole.
//
// One rule for both sides that need it: the resolver worker checks only such files with a
// browser's request (and reports whether the browser got them), and the row planner gives a row
// the site's own address, or a relay that passes the file on, only for them. The worker loads
// this code in libqinglan_address_rules.so and calls it through ctypes, so the two can never
// disagree.
#pragma once

#include <string_view>

namespace qinglan::service {

// `protocol` is yt-dlp's ("https", "m3u8_native", "http_dash_segments", ...); `fragments`
// whether yt-dlp fetches the format in fragments. The address must be http(s). An empty
// protocol is judged as yt-dlp judges it (determine_protocol): by the address, so one that
// ends in a playlist's or a manifest's extension is no plain file.
bool is_direct_file(std::string_view protocol, std::string_view url, bool fragments);

// Whether an address or a path ends, before its query, in the extension of what lists other files
// (a playlist or a manifest: m3u8, m3u, f4m, mpd, ism, in any case): the one list of them, for the
// resolver's judgement above and for the fetcher, which holds such a file whole before ffmpeg
// reads it.
bool has_list_extension(std::string_view url);

}  // namespace qinglan::service

extern "C" {
// 1 when the format is a direct file, 0 when not; null texts count as empty. The resolver
// worker calls this through ctypes.
__attribute__((visibility("default"))) int qinglan_is_direct_file(const char* protocol,
                                                                  const char* url, int fragments);
}
