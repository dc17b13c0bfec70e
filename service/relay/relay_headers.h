// The headers that the service writes, built from checked parts only.
//
// Whatever ends up in a head the service writes (to a client, to a site through libcurl, to
// ffmpeg's -headers) may come from a site or an extractor, and a CR or LF in it would start a
// header of the site's choosing or end the head early. So:
//   - every field is set through set_checked (http/http_rules.h): a name that is not a token, or
//     a value with a control character (CR, LF and NUL among them), is dropped, never written;
//   - file names are made of safe characters (download_name.h): the extension is a short ASCII
//     word, filename= is plain ASCII, and the title goes only into the percent-encoded filename*
//     of RFC 6266;
//   - of a site's answer only a short allowlist is passed on, each field parsed and written anew
//     (Content-Type, Content-Length, Content-Range, Last-Modified, ETag), and a length only where
//     the bytes that libcurl delivers will match it; otherwise the answer goes on in chunks.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "service/http/http_rules.h"
#include "service/relay/download_name.h"
#include "service/resolve/relay_source.h"

namespace qinglan::service {

// The head of an answer that a relay writes.
using RelayHead = http::response_header<>;

// A file extension that is safe in a name and a header: 1 to 8 ASCII letters and digits, else
// "mp4".
std::string safe_extension(std::string_view ext);

// "attachment; filename=\"<id>-<row>.<ext>\"; filename*=UTF-8''<title>.<ext>": the names of
// download_name.h, the UTF-8 one percent-encoded.
std::string content_disposition(const DownloadName& name);

// The site's headers as the extractor used them, those that can be sent as they are (see
// checked_request_headers), less those that would make the site answer in a form that is not the
// file itself: for the pass-through's requests and ffmpeg's alike.
std::map<std::string, std::string> site_headers(const RelayInput& input);

// The head as it goes to a client: HTTP/1.1, "Connection: close", serialized by Beast.
std::string serialized_head(RelayHead head);

// The body's length that `head` announces, if it announces one.
std::optional<std::uint64_t> announced_length(const RelayHead& head);
bool announces_chunks(const RelayHead& head);

// The head of a relay's short refusal: a plain text body of `body_bytes`.
// `retry_after`: seconds after which the client may ask again (0: not said).
RelayHead refusal_head(unsigned status, std::size_t body_bytes, std::int64_t retry_after = 0);

// A 302 to `location` (a path of this service), with no body and nothing to cache.
RelayHead redirect_head(std::string_view location);

// The head of a file that ffmpeg makes while it is sent: chunked, without ranges.
RelayHead made_file_head(const DownloadName& name);

// The head of a file that the service keeps (a made file, or the bytes a made file streamed):
// `size` bytes, or chunks while it is still being made (no size yet); `span` (first, last),
// a 206 for those bytes; ranges accepted, with the file's ETag and, when given, Last-Modified.
struct KeptFileHead {
    DownloadName name;
    std::string_view etag;
    std::optional<std::int64_t> modified;  // seconds since the epoch
    std::optional<std::uint64_t> size;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> span;
};
RelayHead kept_file_head(const KeptFileHead& kept);
// 416 for a range beyond a kept file of `size` bytes.
RelayHead unsatisfiable_range_head(std::uint64_t size);

// A site's answer as libcurl hands its head over, a line at a time: each line is read by Beast's
// parser, the status line as an answer's start and each field line as a field of its own, so
// that a field that Beast refuses (a second Content-Length that differs, a name that is no
// token, a bare CR) is dropped alone: libcurl frames the body by its own reading, and the head
// that the client gets is made anew from the checked fields.
class SiteHead {
  public:
    // One line of the head, line ending included or not. A status line starts a new answer
    // (after a redirect, or a 100); the empty line ends its head, and what follows that is no
    // part of it (a chunked answer's trailers).
    void take_line(std::string_view line);

    // 0 until a status line came, or when the latest was refused.
    unsigned status() const { return status_; }
    // Those of the fields passed on (or judged) that Beast read, each value free of control
    // characters.
    const http::fields& fields() const { return fields_; }

  private:
    unsigned status_ = 0;
    http::fields fields_;
    bool ended_ = false;  // the latest answer's head has ended
};

// The head to pass a site's answer on with, or nothing when the answer cannot be passed on as it
// is (a range answer whose range is missing or does not match its length). `delivered_length`: the
// length libcurl goes by (-1 for none); the site's Content-Length is announced only when it
// matches it and nothing re-frames the bytes (chunks, an encoding); else the answer is chunked.
std::optional<RelayHead> proxied_head(const SiteHead& site, std::int64_t delivered_length,
                                      const DownloadName& name);

}  // namespace qinglan::service
