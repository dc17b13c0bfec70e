// The heads that relays write, from hostile parts: extensions, titles, extractor headers and
// sites' answers. Every check reads the serialized bytes, as a client would get them.
#include "service/relay/relay_headers.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qinglan::service {
namespace {

using namespace std::string_literals;

// The fields of a serialized head, names lower-cased; fails the test unless the head is well
// formed: one status line, then lines of "token: value" without control characters, and one
// empty line at its very end.
std::multimap<std::string, std::string> fields_of(const std::string& bytes) {
    std::multimap<std::string, std::string> fields;
    const std::size_t end = bytes.find("\r\n\r\n");
    // The first blank line found must be the last four bytes, so a head that ends early, for
    // example through an injected empty line, fails here.
    EXPECT_EQ(end + 4, bytes.size()) << "the head ends once, at its end: " << bytes;
    // Starts at the CRLF after the status line; each pass reads the text up to the next CRLF, and
    // the loop stops once that CRLF is the first half of the closing blank line.
    std::size_t at = bytes.find("\r\n");
    EXPECT_TRUE(bytes.starts_with("HTTP/1.1 ")) << bytes;
    while (at != std::string::npos && at < end) {
        const std::size_t next = bytes.find("\r\n", at + 2);
        // Example: for "HTTP/1.1 200 OK\r\nA: b\r\n\r\n", at is 15, next is 21 (equal to end), and
        // the line is the four bytes "A: b".
        const std::string line = bytes.substr(at + 2, next - at - 2);
        at = next;
        // The separator must be a colon followed by one space, so a name with trailing whitespace
        // or a missing space counts as a malformed line.
        const std::size_t colon = line.find(": ");
        EXPECT_NE(colon, std::string::npos) << line;
        if (colon == std::string::npos) {
            continue;
        }
        const std::string name = line.substr(0, colon), value = line.substr(colon + 2);
        EXPECT_TRUE(is_header_token(name)) << line;
        for (const char c : value) {
            const auto byte = static_cast<unsigned char>(c);
            // Tab and bytes from 0x80 up are allowed, so UTF-8 or other non-ASCII values pass,
            // while CR, LF, NUL and DEL do not.
            EXPECT_TRUE(c == '\t' || (byte >= 0x20 && byte != 0x7F))
                << "control character in " << line;
        }
        // Names are lower-cased so lookups ignore case, and a multimap keeps repeats so that
        // field() can catch a name sent twice.
        std::string lowered = name;
        for (char& c : lowered) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        fields.emplace(lowered, value);
    }
    return fields;
}

// Returns "" both for a missing field and for one with an empty value, so the cases use "" to mean
// "must be absent"; it also fails if the name appears more than once.
std::string field(const std::multimap<std::string, std::string>& fields, const std::string& name) {
    EXPECT_LE(fields.count(name), 1u) << name;
    const auto found = fields.find(name);
    return found == fields.end() ? "" : found->second;
}

// Each "%XY" becomes one byte, for example "%E6" becomes 0xE6. A '%' with fewer than two
// characters after it is copied as it is. A non-hex pair makes std::stoi throw.
std::string percent_decoded(std::string_view text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            decoded +=
                static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

// Short ASCII alphanumerics are kept with their case. Anything empty, too long, holding a
// separator, a control character, a NUL (kept in the string by the s suffix) or non-ASCII bytes
// becomes mp4.
TEST(RelayHeaders, ExtensionsAreShortAsciiWordsOrMp4) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"mp4", "mp4"},
        {"webm", "webm"},
        {"M4A", "M4A"},
        {"", "mp4"},
        {"x\"\r\nset-cookie: stolen=1", "mp4"},
        {"mp4\r\n", "mp4"},
        {"mp4\0"s, "mp4"},
        {"../mp4", "mp4"},
        {"m p4", "mp4"},
        {"verylongext", "mp4"},
        {"\xe8\xa7\x86\xe9\xa2\x91", "mp4"},
    };
    for (const auto& [ext, safe] : cases) {
        EXPECT_EQ(safe_extension(ext), safe) << ext;
    }
}

// The names a file is saved under, as a user on Windows keeps it (filename*) and as a client
// that reads only ASCII saves it (filename=).
TEST(RelayHeaders, NamesAreWindowsNamesThatUsersKeep) {
    // saved_as is the decoded filename* value; ascii is the quoted filename= value, which is built
    // from id, row and extension rather than from the title.
    struct Case {
        std::string what, title, id, row, ext, saved_as, ascii;
    };
    // The expected name is kMostNameBytes-4 letters plus ".mp4", so an ASCII title is cut to fill
    // the byte limit exactly.
    const std::string long_title(200, 'a');
    // The expected name keeps the first 165 bytes, a multiple of three, so the cut falls between
    // characters; the audio suffix and the extension stay after it.
    const std::string long_chinese = [] {
        std::string text;
        for (int i = 0; i < 70; ++i) {
            text += "标";  // 3 bytes each: 210 in all
        }
        return text;
    }();
    // These cases show that the ASCII name keeps only letters, digits and inner dashes from the
    // id: quotes, CR/LF, dots and slashes are dropped, and leading dashes go, so "--exec" becomes
    // "exec". A title that is only controls falls back to the id without its trailing '='.
    const std::vector<Case> cases = {
        {"plain", "Plain title", "BV1xx411c7mD", "1080p", "mp4", "Plain title.mp4",
         "BV1xx411c7mD-1080p.mp4"},
        {"audio row", "标题", "BV1xx411c7mD", "audio", "m4a", "标题 (音频).m4a",
         "BV1xx411c7mD-audio.m4a"},
        {"refused characters become full-width", "a\"b/c:d?e*f<g>h|i\\j", "x1", "720p", "mp4",
         "a＂b／c：d？e＊f＜g＞h｜i＼j.mp4", "x1-720p.mp4"},
        {"quoted, no double spaces", "标题 \"quoted\"  /  more", "id", "video", "mp4",
         "标题 ＂quoted＂ ／ more.mp4", "id-video.mp4"},
        {"header injection", "evil\r\nSet-Cookie: stolen=1\r\n\r\nbody", "id", "480p", "mp4",
         "evilSet-Cookie： stolen=1body.mp4", "id-480p.mp4"},
        {"path", "../../etc/passwd", "id", "480p", "webm", "..／..／etc／passwd.webm",
         "id-480p.webm"},
        {"NUL, tab and C1 controls go", "nul\0in\tside\xC2\x85!"s, "id", "audio", "m4a",
         "nulinside! (音频).m4a", "id-audio.m4a"},
        {"trimmed, no trailing dots", "  spaced out ...  ", "id", "360p", "mp4", "spaced out.mp4",
         "id-360p.mp4"},
        {"a device name of Windows", "CON", "id", "360p", "mp4", "_CON.mp4", "id-360p.mp4"},
        {"no title: the id", "\r\n", "XMzg2NjM0MjY0MA==", "1080p", "mp4", "XMzg2NjM0MjY0MA.mp4",
         "XMzg2NjM0MjY0MA-1080p.mp4"},
        {"no title, no id", "", "", "1080p", "mp4", "video.mp4", "video-1080p.mp4"},
        {"hostile id and extension", "t", "\"; filename=x\r\n../-a", "720p",
         "x\"\r\nset-cookie: stolen=1", "t.mp4", "filenamex-a-720p.mp4"},
        {"an id that reads as an option", "t", "--exec", "720p", "mp4", "t.mp4", "exec-720p.mp4"},
        {"long ASCII title", long_title, "id", "1080p", "mp4",
         std::string(kMostNameBytes - 4, 'a') + ".mp4", "id-1080p.mp4"},
        {"long title cut on a character, extension and audio kept", long_chinese, "id", "audio",
         "m4a", long_chinese.substr(0, 165) + " (音频).m4a", "id-audio.m4a"},
    };
    for (const Case& c : cases) {
        // Every case goes through the real serializer and the strict parser, so an injected CRLF
        // would show up as an extra field or a broken head.
        const auto fields =
            fields_of(serialized_head(made_file_head({c.title, c.id, c.row, c.ext})));
        EXPECT_EQ(fields.count("set-cookie"), 0u) << c.what;
        const std::string disposition = field(fields, "content-disposition");
        // The ASCII form comes first, in quotes, and the UTF-8 form follows with an empty language
        // tag.
        const std::string prefix = "attachment; filename=\"" + c.ascii + "\"; filename*=UTF-8''";
        ASSERT_TRUE(disposition.starts_with(prefix)) << c.what << ": " << disposition;
        const std::string encoded = disposition.substr(prefix.size());
        // The encoded name may use only the RFC 8187 attr-char set plus '%', so spaces, quotes and
        // non-ASCII bytes must all be percent-encoded.
        EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                            "0123456789!#$&+-.^_`|~%"),
                  std::string::npos)
            << encoded;
        const std::string saved = percent_decoded(encoded);
        EXPECT_EQ(saved, c.saved_as) << c.what;
        // Besides the exact expected name, each case checks the byte limit and that no run of two
        // spaces is left behind.
        EXPECT_LE(saved.size(), kMostNameBytes) << c.what;
        EXPECT_EQ(saved.find("  "), std::string::npos) << c.what;
        // A made file has no known length, so it is streamed in chunks and the connection closes
        // afterwards.
        EXPECT_EQ(field(fields, "transfer-encoding"), "chunked");
        EXPECT_EQ(field(fields, "connection"), "close");
    }
}

// The row is the part before the dash; a label with no dash is its own row.
TEST(RelayHeaders, TheRowOfALabelIsWhatComesBeforeItsExtension) {
    EXPECT_EQ(row_of_label("1080p-mp4"), "1080p");
    EXPECT_EQ(row_of_label("audio-m4a"), "audio");
    EXPECT_EQ(row_of_label("video"), "video");
}

// Values may be empty, contain a tab or contain high bytes. Names must be non-empty tokens, and
// values may not contain CR, LF, NUL or DEL, nor start or end with a space.
TEST(RelayHeaders, OnlyTokensAndValuesWithoutControlsAreSet) {
    struct Case {
        std::string name, value;
        bool set;
    };
    const std::vector<Case> cases = {
        {"X-Plain", "value", true},
        {"X-Tab", "a\tb", true},
        {"X-Gbk", "\xb1\xea\xcc\xe2", true},
        {"X-Empty", "", true},
        {"Bad Name", "value", false},
        {"Bad:Name", "value", false},
        {"", "value", false},
        {"X-Bad\r\nSet-Cookie", "stolen=1", false},
        {"X-Cr", "a\rSet-Cookie: stolen=1", false},
        {"X-Lf", "a\nSet-Cookie: stolen=1", false},
        {"X-Nul", "a\0b"s, false},
        {"X-Del", "a\x7f", false},
        {"X-Space", " padded ", false},
    };
    for (const Case& c : cases) {
        // A fresh head for every case keeps the field count at the three base fields, plus one
        // only when the set succeeds.
        RelayHead head = refusal_head(502, 0);
        EXPECT_EQ(set_checked(head, c.name, c.value), c.set) << c.name;
        const auto fields = fields_of(serialized_head(head));
        EXPECT_EQ(fields.count("set-cookie"), 0u);
        EXPECT_EQ(fields.size(), c.set ? 4u : 3u) << c.name;  // type, length, connection

        // A good Referer sits beside the case's header, so a refused header is dropped alone and
        // does not take the whole map with it.
        const std::map<std::string, std::string> extractor = {{c.name, c.value},
                                                              {"Referer", "http://a.example/"}};
        const auto sent = checked_request_headers(extractor);
        EXPECT_EQ(sent.contains(c.name), c.set) << c.name;
        EXPECT_TRUE(sent.contains("Referer"));
    }
}

// delivered is -1 in the cases where no length is known to libcurl.
struct SiteCase {
    const char* what;
    std::vector<std::string> lines;               // the site's head as libcurl hands it over
    std::int64_t delivered;                       // the length libcurl goes by
    std::map<std::string, std::string> expected;  // "" for a field that must be missing
};

// Each allowlisted field of a site's answer, well formed and hostile.
TEST(RelayHeaders, ASitesAnswerIsPassedOnFromParsedAndCheckedFields) {
    // These cases show the rules: a length is passed on only if it is single, unsigned, fits in 64
    // bits, equals what is delivered and comes with no chunking or encoding; otherwise the head
    // uses chunks. A missing or invalid type falls back to one from the extension. Only the last
    // status block counts, and lines after its blank line are ignored.
    const std::vector<SiteCase> cases = {
        {"a whole file",
         {"HTTP/1.1 200 OK", "Content-Type: video/mp4", "Content-Length: 97614", "ETag: \"abc\"",
          "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT"},
         97614,
         {{"content-type", "video/mp4"},
          {"content-length", "97614"},
          {"transfer-encoding", ""},
          {"etag", "\"abc\""},
          {"last-modified", "Sun, 06 Nov 1994 08:49:37 GMT"},
          {"accept-ranges", "bytes"}}},
        {"an ETag with a bare CR",
         {"HTTP/1.1 200 OK", "ETag: \"abc\"\rSet-Cookie: stolen=1", "Content-Length: 5"},
         5,
         {{"etag", ""}, {"set-cookie", ""}, {"content-length", "5"}}},
        {"a weak ETag", {"HTTP/1.1 200 OK", "ETag: W/\"v1\""}, -1, {{"etag", "W/\"v1\""}}},
        {"an ETag unquoted", {"HTTP/1.1 200 OK", "ETag: abc"}, -1, {{"etag", ""}}},
        {"a type with a bare CR",
         {"HTTP/1.1 200 OK", "Content-Type: text/html\rSet-Cookie: stolen=1"},
         -1,
         {{"content-type", "video/mp4"}, {"set-cookie", ""}}},
        {"a type with parameters",
         {"HTTP/1.1 200 OK", "Content-Type: Text/HTML;Charset=\"utf-8\" ; q=1"},
         -1,
         {{"content-type", "text/html; charset=\"utf-8\"; q=1"}}},
        {"a type that is no type",
         {"HTTP/1.1 200 OK", "Content-Type: video"},
         -1,
         {{"content-type", "video/mp4"}}},
        {"a length smaller than what comes",
         {"HTTP/1.1 200 OK", "Content-Length: 5"},
         97614,
         {{"content-length", ""}, {"transfer-encoding", "chunked"}}},
        {"a length with chunks",
         {"HTTP/1.1 200 OK", "Transfer-Encoding: chunked", "Content-Length: 5"},
         -1,
         {{"content-length", ""}, {"transfer-encoding", "chunked"}}},
        {"a length past 64 bits",
         {"HTTP/1.1 200 OK", "Content-Length: 18446744073709551621"},
         -1,
         {{"content-length", ""}, {"transfer-encoding", "chunked"}}},
        {"two lengths",
         {"HTTP/1.1 200 OK", "Content-Length: 97614", "Content-Length: 5"},
         5,
         {{"content-length", ""}, {"transfer-encoding", "chunked"}}},
        {"a length with a sign",
         {"HTTP/1.1 200 OK", "Content-Length: +5"},
         5,
         {{"content-length", ""}}},
        {"an encoded file",
         {"HTTP/1.1 200 OK", "Content-Encoding: gzip", "Content-Length: 50"},
         50,
         {{"content-length", ""},
          {"transfer-encoding", "chunked"},
          {"accept-ranges", "none"},
          {"content-encoding", ""}}},
        {"a range",
         {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 100-1099/97614",
          "Content-Length: 1000"},
         1000,
         {{"content-range", "bytes 100-1099/97614"}, {"content-length", "1000"}}},
        {"a range of a file of unknown size",
         {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-9/*", "Content-Length: 10"},
         10,
         {{"content-range", "bytes 0-9/*"}}},
        {"a range on a whole file",
         {"HTTP/1.1 200 OK", "Content-Range: bytes 0-9/10", "Content-Length: 10"},
         10,
         {{"content-range", ""}}},
        {"a range not satisfiable",
         {"HTTP/1.1 416 Range Not Satisfiable", "Content-Range: bytes */97614",
          "Content-Length: 0"},
         0,
         {{"content-range", "bytes */97614"}, {"content-length", "0"}}},
        {"a date of another form",
         {"HTTP/1.1 200 OK", "Last-Modified: Sunday, 06-Nov-94 08:49:37 GMT"},
         -1,
         {{"last-modified", ""}}},
        {"a date out of range",
         {"HTTP/1.1 200 OK", "Last-Modified: Sun, 32 Nov 1994 08:49:37 GMT"},
         -1,
         {{"last-modified", ""}}},
        {"a redirect before the answer",
         {"HTTP/1.1 302 Found", "Content-Length: 3", "ETag: \"old\"", "HTTP/1.1 200 OK",
          "Content-Length: 7"},
         7,
         {{"content-length", "7"}, {"etag", ""}}},
        {"lines as libcurl gives them, with their ends",
         {"HTTP/1.1 200 OK\r\n", "Content-Length: 7\r\n", "Bad Name: x\r\n", "\r\n"},
         7,
         {{"content-length", "7"}, {"bad name", ""}}},
        {"trailers after a chunked answer's body, which libcurl hands over as lines too",
         {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n", "\r\n", "ETag: \"late\"\r\n",
          "Content-Type: text/html\r\n", "\r\n"},
         -1,
         {{"etag", ""}, {"content-type", "video/mp4"}, {"transfer-encoding", "chunked"}}},
        {"a file larger than a body that Beast's parser takes by default",
         {"HTTP/1.1 200 OK", "Content-Length: 12582912"},
         12582912,
         {{"content-length", "12582912"}}},
        {"a field that Beast refuses, dropped alone",
         {"HTTP/1.1 200 OK", "Content-Length: 7", "ETag\t: \"a\"", "Content-Type: video/webm"},
         7,
         {{"content-length", "7"}, {"etag", ""}, {"content-type", "video/webm"}}},
    };
    // Lines are fed one at a time in arrival order, with or without their CRLF, as the cases show.
    for (const SiteCase& c : cases) {
        SiteHead site;
        for (const std::string& line : c.lines) {
            site.take_line(line);
        }
        // The file tuple is title, id, row and extension, in the same order as for made_file_head;
        // the id is left empty here.
        const std::optional<RelayHead> head =
            proxied_head(site, c.delivered, {"clip", "", "video", "mp4"});
        ASSERT_TRUE(head) << c.what;
        const auto fields = fields_of(serialized_head(*head));
        for (const auto& [name, value] : c.expected) {
            EXPECT_EQ(field(fields, name), value) << c.what << ": " << name;
        }
        // Exactly one of the two must be present, whichever case decided it.
        EXPECT_NE(field(fields, "content-length").empty(),
                  field(fields, "transfer-encoding").empty())
            << c.what << ": a length or chunks, never both";
        // Even a proxied answer carries the download name.
        EXPECT_TRUE(field(fields, "content-disposition").starts_with("attachment;")) << c.what;
    }
}

// A range answer that does not say where it is in the file, or whose bytes would not fill that
// place, is not passed on at all.
TEST(RelayHeaders, ARangeAnswerThatDoesNotHoldTogetherIsRefused) {
    // Each case makes proxied_head return nothing: a 206 needs one valid, clean Content-Range
    // whose span equals the body length and fits within the stated size. For example, "0-99" is
    // 100 bytes but only 10 are sent, and "0-9/5" ends past a 5-byte file.
    const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
        {"no range", {"HTTP/1.1 206 Partial Content", "Content-Length: 10"}},
        {"a length that does not fill it",
         {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-99/1000", "Content-Length: 10"}},
        {"a range backwards",
         {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 99-0/1000", "Content-Length: 10"}},
        {"a range past the end",
         {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-9/5", "Content-Length: 10"}},
        {"a range with a bare CR",
         {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-9/10\rSet-Cookie: stolen=1",
          "Content-Length: 10"}},
        {"two ranges",
         {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-9/10",
          "Content-Range: bytes 0-4/10", "Content-Length: 10"}},
        {"an encoded range",
         {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-9/10", "Content-Encoding: gzip",
          "Content-Length: 10"}},
    };
    for (const auto& [what, lines] : cases) {
        SiteHead site;
        for (const std::string& line : lines) {
            site.take_line(line);
        }
        // Every case delivers 10 bytes, so only the range fields differ from one case to the next.
        EXPECT_FALSE(proxied_head(site, 10, {"clip", "", "video", "mp4"})) << what;
    }
}

// With no Content-Type from the site, known extensions map to their media types and an unknown one
// to octet-stream. The hostile extension still yields video/mp4, so its CRLF never reaches the
// head.
TEST(RelayHeaders, TheTypeOfAFileWithoutOneFollowsItsExtension) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"mp4", "video/mp4"},
        {"webm", "video/webm"},
        {"m4a", "audio/mp4"},
        {"bin", "application/octet-stream"},
        {"x\"\r\nset-cookie: a=1", "video/mp4"}};
    for (const auto& [ext, type] : cases) {
        SiteHead site;
        site.take_line("HTTP/1.1 200 OK");
        const auto fields =
            fields_of(serialized_head(*proxied_head(site, -1, {"clip", "", "video", ext})));
        EXPECT_EQ(field(fields, "content-type"), type) << ext;
    }
}

TEST(KeptFiles, TheHeadOfARangeSaysItsSpanAndTheFilesValidators) {
    const auto fields =
        fields_of(serialized_head(kept_file_head({{"clip\r\nX: 1", "BV1", "720p", "mp4"},
                                                  "\"abc-stream\"",
                                                  0,
                                                  1000,
                                                  std::pair{100u, 199u}})));
    // An inclusive span of 100..199 gives 199-100+1 = 100 bytes.
    EXPECT_EQ(field(fields, "content-range"), "bytes 100-199/1000");
    EXPECT_EQ(field(fields, "content-length"), "100");
    EXPECT_EQ(field(fields, "accept-ranges"), "bytes");
    EXPECT_EQ(field(fields, "etag"), "\"abc-stream\"");
    EXPECT_EQ(field(fields, "last-modified"), "Thu, 01 Jan 1970 00:00:00 GMT");
    // http_date turns seconds since the epoch into the fixed GMT date form.
    EXPECT_EQ(http_date(1'797'174'745), "Sun, 13 Dec 2026 15:12:25 GMT");
    // Still being made: chunks, no length, no range.
    const auto made = fields_of(serialized_head(kept_file_head(
        {{"clip", "BV1", "720p", "mp4"}, "\"abc\"", std::nullopt, std::nullopt, std::nullopt})));
    EXPECT_EQ(field(made, "transfer-encoding"), "chunked");
    EXPECT_EQ(field(made, "content-length"), "");
}

}  // namespace
}  // namespace qinglan::service
