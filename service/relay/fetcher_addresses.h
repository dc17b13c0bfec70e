// The addresses that the fetcher hands ffmpeg. The fetcher alone speaks TLS to sites: an https
// address goes to ffmpeg in a plain form, "http://_https.HOST:PORT/rest", which ffmpeg fetches as
// plain http through the fetcher like any other, and which the fetcher reads back as the https
// address it was: the same host, port and rest, judged by the same rules. The host keeps its
// name after the mark, so that what ffmpeg resolves against a playlist's address (a relative
// segment, "../key.bin", "/abs/path") stays on the same site, and a cookie that the site sets
// for its domain still matches it in ffmpeg's jar.
//
// The mark gives a playlist nothing that it does not have already: a playlist that writes the
// plain form itself asks for the same https address that it could name as such, and the fetcher
// judges it as it judges every target. An address that is not rewritten (an IPv6 literal, a host
// with escapes or user information, one in a place of a manifest that is not read here) stays as
// it is, and ffmpeg reaches it through the fetcher's CONNECT, as before.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qinglan::service {

// What the host of a plain form starts with.
inline constexpr std::string_view kTlsHostMark = "_https.";

// The plain form of `address`: of an https address, or, when `tls_base` (it is read against an
// https address), of one that names a host without a scheme ("//host/path"). Nothing for any
// other address, and for one whose host is not a plain name or IPv4 address: it stays as it is.
std::optional<std::string> plain_fetch_address(std::string_view address, bool tls_base);

// The site's host of a plain form's host ("_https.cdn.example" gives "cdn.example"); nothing for
// a host without the mark. What it gives may be empty, or marked again: such a host names no
// site, and the fetcher refuses it as a target.
std::optional<std::string_view> host_under_tls_mark(std::string_view host);

// A playlist or manifest as ffmpeg is to read it, every address in it that ffmpeg fetches in
// its plain form (`tls_base`: the playlist itself came over https): in an HLS playlist the URI
// lines and the URI attributes of its tags, read as ffmpeg 5.1 reads them; in a DASH manifest the
// text of BaseURL and the media, initialization, index and sourceURL attributes. Nothing when
// none changed or the text is neither.
std::optional<std::string> with_plain_fetch_addresses(std::string_view text, bool tls_base);

}  // namespace qinglan::service
