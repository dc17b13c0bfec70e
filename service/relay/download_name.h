// The names a relayed file is saved under: one that a user keeps (the title, in UTF-8) and one in
// plain ASCII for the clients that read only that (the site's video id and the row).
//
// The UTF-8 name is made to be a Windows file name as it is, since that is where it is saved:
// the characters Windows does not allow become their full-width forms (the title still reads
// the same), control characters go, runs of spaces become one, and it neither starts nor ends
// with a space nor ends with a dot. It is at most kMostNameBytes, cut on a character boundary,
// its extension kept.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qinglan::service {

// The longest saved name, in UTF-8 bytes, extension included: well under what Windows takes
// (255 UTF-16 units for a name, and a path of 260 unless long paths are on).
constexpr std::size_t kMostNameBytes = 180;

struct DownloadName {
    std::string_view title;     // UTF-8, as the site gives it
    std::string_view video_id;  // the site's id of the video; may be empty
    std::string_view row;       // what the row is: "1080p", "video", "audio"
    std::string_view ext;       // of the file given
};

// "标题.mp4", "标题 (音频).m4a": for filename*.
std::string saved_name(const DownloadName& name);

// "BV1xx411c7mD-1080p.mp4": letters, digits, '-', '_' and '.' only, for filename=.
std::string ascii_name(const DownloadName& name);

// What a relay row is, from its label ("1080p-mp4" → "1080p", "audio-m4a" → "audio").
std::string_view row_of_label(std::string_view label);

}  // namespace qinglan::service
