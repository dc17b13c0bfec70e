// The addresses that the fetcher hands ffmpeg: https ones in their plain form, in the places of a
// playlist or manifest that ffmpeg 5.1 reads addresses from, and nothing else changed.
#include "service/relay/fetcher_addresses.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qinglan::service {
namespace {

using namespace std::string_literals;

// plain_fetch_address turns an https address into an http one whose host carries the "_https."
// mark. It lowercases the scheme and host, writes the port out (443 when none is given), and keeps
// the path, query and fragment byte for byte. No slash is added when the address has no path, as
// the 8443 case shows.
TEST(FetcherAddresses, AnHttpsAddressHasAPlainFormOnTheSameHostPortAndRest) {
    struct Case {
        std::string address;
        // Whether the playlist or manifest the address came from was itself https. Only a
        // scheme-relative "//host/..." address reads it: such an address becomes https only when
        // this is true.
        bool tls_base;
        // std::nullopt means the address is handed on unchanged, not that it is rejected.
        std::optional<std::string> plain;
    };
    // Each nullopt case below has a host the mark cannot carry: bracketed IPv6, user info, a
    // percent escape, a backslash, a port above 65535, an entity, or an empty host. The empty
    // string is also left unchanged.
    const std::vector<Case> cases = {
        {"https://cdn.example/a/seg-1.ts?t=1#x", false,
         "http://_https.cdn.example:443/a/seg-1.ts?t=1#x"},
        {"HTTPS://CDN.Example:8443", false, "http://_https.cdn.example:8443"},
        {"https://203.0.113.7/k.bin", false, "http://_https.203.0.113.7:443/k.bin"},
        // Without a scheme, against an https playlist only: against an http one it is http.
        {"//other.example/x.ts", true, "http://_https.other.example:443/x.ts"},
        {"//other.example/x.ts", false, std::nullopt},
        // What stays as it is: not https, relative, or a host that the mark cannot carry (it
        // goes through CONNECT, judged as before).
        {"http://cdn.example/seg.ts", true, std::nullopt},
        {"seg-1.ts", true, std::nullopt},
        {"/abs/seg-1.ts", true, std::nullopt},
        {"../up.ts", true, std::nullopt},
        {"https://[2001:db8::1]/seg.ts", false, std::nullopt},
        {"https://user@cdn.example/seg.ts", false, std::nullopt},
        {"https://a@b@cdn.example/seg.ts", false, std::nullopt},
        {"https://cdn%2eexample/seg.ts", false, std::nullopt},
        {"https://cdn.example\\@10.0.0.1/seg.ts", false, std::nullopt},
        {"https://cdn.example:99999/seg.ts", false, std::nullopt},
        {"https://cdn&amp;x/seg.ts", false, std::nullopt},
        {"https://", false, std::nullopt},
        {"", true, std::nullopt},
    };
    for (const Case& tried : cases) {
        // The streamed address names the failing case, since all cases share one test.
        EXPECT_EQ(plain_fetch_address(tried.address, tried.tls_base), tried.plain) << tried.address;
    }
}

// host_under_tls_mark undoes the mark. It drops a case-insensitive "_https." prefix and gives back
// the host under it.
TEST(FetcherAddresses, TheMarkGivesTheSitesHostBack) {
    EXPECT_EQ(host_under_tls_mark("_https.cdn.example"), "cdn.example");
    EXPECT_EQ(host_under_tls_mark("_HTTPS.cdn.example"), "cdn.example");
    // A bare mark gives an empty host rather than std::nullopt, so "marked but empty" and "not
    // marked" are separate results.
    EXPECT_EQ(host_under_tls_mark("_https."), "");
    EXPECT_EQ(host_under_tls_mark("cdn.example"), std::nullopt);
    // The underscore is part of the mark: a host that merely begins with "https." is not marked.
    EXPECT_EQ(host_under_tls_mark("https.cdn.example"), std::nullopt);
    // What a plain form names is what its https address named.
    const std::optional<std::string> plain = plain_fetch_address("https://10.0.0.1:8443/x", false);
    // ASSERT rather than EXPECT, so the dereference below is never reached on an empty optional.
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, "http://_https.10.0.0.1:8443/x");
}

// A minimal version 3 playlist head, put before the cases that need one to count as a playlist.
const std::string kHead = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n";

// with_plain_fetch_addresses rewrites only a playlist's URI lines and its URI= attribute values,
// and keeps every other byte as it was, line ends and trailing space included. A text not starting
// with #EXTM3U (after an optional byte order mark) is not a playlist.
TEST(FetcherAddresses, APlaylistsAddressesAreItsUriLinesAndUriAttributes) {
    struct Case {
        std::string what;
        std::string playlist;
        bool tls_base;
        // std::nullopt when no address changed, whether because all were relative, commented out
        // or under other keys, or because the text is not a playlist.
        std::optional<std::string> rewritten;
    };
    // Quoted values keep their commas ("k?id=1,2"), while an unquoted URI ends at the next comma.
    // NAME holding an https address and XURI are left alone. The s suffix keeps the embedded NUL
    // inside the std::string, which would otherwise end at it.
    const std::vector<Case> cases = {
        {"absolute segments, one on another host, one over http",
         kHead + "#EXTINF:1,\nhttps://cdn.example/s0.ts\n#EXTINF:1,\nhttps://b.example:8443/s1.ts\n"
                 "#EXTINF:1,\nhttp://c.example/s2.ts\n#EXT-X-ENDLIST\n",
         false,
         kHead + "#EXTINF:1,\nhttp://_https.cdn.example:443/s0.ts\n#EXTINF:1,\n"
                 "http://_https.b.example:8443/s1.ts\n#EXTINF:1,\nhttp://c.example/s2.ts\n"
                 "#EXT-X-ENDLIST\n"},
        {"relative segments stay: ffmpeg resolves them against the plain form",
         kHead + "#EXTINF:1,\ns0.ts\n#EXTINF:1,\n../x/s1.ts\n#EXTINF:1,\n/abs/s2.ts\n", true,
         std::nullopt},
        {"a segment without a scheme in an https playlist",
         kHead + "#EXTINF:1,\n//cdn.example/s.ts\n", true,
         kHead + "#EXTINF:1,\nhttp://_https.cdn.example:443/s.ts\n"},
        {"key and map URIs, quoted or not, other attributes as they are",
         kHead + "#EXT-X-KEY:METHOD=AES-128,URI=\"https://keys.example/k?id=1,2\",IV=0x01\n"
                 "#EXT-X-MAP:URI=https://cdn.example/init.mp4,BYTERANGE=\"720@0\"\n"
                 "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"https://x.example/\","
                 "URI=\"https://cdn.example/a.m3u8\"\n",
         false,
         kHead + "#EXT-X-KEY:METHOD=AES-128,URI=\"http://_https.keys.example:443/k?id=1,2\","
                 "IV=0x01\n#EXT-X-MAP:URI=http://_https.cdn.example:443/init.mp4,"
                 "BYTERANGE=\"720@0\"\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\","
                 "NAME=\"https://x.example/\",URI=\"http://_https.cdn.example:443/a.m3u8\"\n"},
        {"a master playlist's variants, lines ended by CR LF, space at a line's end",
         "#EXTM3U\r\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=1\r\nhttps://cdn.example/v.m3u8  \r\n",
         false,
         "#EXTM3U\r\n#EXT-X-STREAM-INF:BANDWIDTH=1\r\nhttp://_https.cdn.example:443/v.m3u8  "
         "\r\n"},
        {"lines ended by NUL and CR, as ffmpeg ends them",
         "#EXTM3U\0https://a.example/s.ts\r#EXT-X-ENDLIST"s, false,
         "#EXTM3U\0http://_https.a.example:443/s.ts\r#EXT-X-ENDLIST"s},
        {"comments and a key that only ends in URI",
         kHead + "# https://cdn.example/comment.ts\n#EXT-X-KEY:XURI=\"https://cdn.example/k\"\n",
         false, std::nullopt},
        {"not a playlist", "https://cdn.example/s.ts\n", false, std::nullopt},
        {"a byte order mark first", "\xEF\xBB\xBF#EXTM3U\nhttps://cdn.example/s.ts\n", false,
         "\xEF\xBB\xBF#EXTM3U\nhttp://_https.cdn.example:443/s.ts\n"},
        {"an IPv6 host stays for CONNECT", kHead + "https://[2001:db8::1]/s.ts\n", false,
         std::nullopt},
    };
    for (const Case& tried : cases) {
        // The case's description labels any mismatch.
        EXPECT_EQ(with_plain_fetch_addresses(tried.playlist, tried.tls_base), tried.rewritten)
            << tried.what;
    }
}

// A manifest head whose XML comment holds an https address that must survive untouched, followed
// by an open MPD start tag.
const std::string kMpd =
    "<?xml version=\"1.0\"?>\n<!-- https://cdn.example/comment -->\n"
    "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\">\n";

// For a DASH manifest the same function rewrites BaseURL text at every level, also under a
// namespace prefix. It also rewrites the initialization, media and sourceURL attributes of segment
// elements, and leaves all else unchanged.
TEST(FetcherAddresses, AManifestsAddressesAreItsBaseUrlsAndSegmentAttributes) {
    struct Case {
        std::string what;
        std::string manifest;
        bool tls_base;
        // True here, so the scheme-relative "//b.example:444/a/" BaseURL becomes a marked http
        // address. The surrounding newline and spaces stay, and the relative "seg/" is left.
        std::optional<std::string> rewritten;
    };
    // &amp; inside a query stays encoded in the output. ContentProtection values, CDATA content
    // and Location are not read as addresses. In the last case the unquoted media value stops the
    // reading, so even the later BaseURL is kept and the result is std::nullopt.
    const std::vector<Case> cases = {
        {"BaseURL at each level, with space around",
         kMpd + "<BaseURL>https://cdn.example/v/</BaseURL><Period><AdaptationSet>"
                "<BaseURL serviceLocation=\"a\">\n  //b.example:444/a/ \n</BaseURL>"
                "<Representation id=\"0\"><BaseURL>seg/</BaseURL></Representation>"
                "</AdaptationSet></Period></MPD>\n",
         true,
         kMpd + "<BaseURL>http://_https.cdn.example:443/v/</BaseURL><Period><AdaptationSet>"
                "<BaseURL serviceLocation=\"a\">\n  http://_https.b.example:444/a/ \n</BaseURL>"
                "<Representation id=\"0\"><BaseURL>seg/</BaseURL></Representation>"
                "</AdaptationSet></Period></MPD>\n"},
        {"SegmentTemplate and SegmentList, quoted either way, entities in a query",
         kMpd + "<SegmentTemplate timescale=\"1\" "
                "initialization='https://cdn.example/init-$RepresentationID$.m4s'"
                " media = \"https://cdn.example/c-$Number$.m4s?a=1&amp;b=2\" startNumber=\"1\"/>"
                "<SegmentList><Initialization sourceURL=\"https://cdn.example/i.mp4\"/>"
                "<SegmentURL media=\"https://cdn.example/1.m4s\" mediaRange=\"0-9\"/></SegmentList>"
                "</MPD>",
         false,
         kMpd + "<SegmentTemplate timescale=\"1\" "
                "initialization='http://_https.cdn.example:443/init-$RepresentationID$.m4s'"
                " media = \"http://_https.cdn.example:443/c-$Number$.m4s?a=1&amp;b=2\" "
                "startNumber=\"1\"/><SegmentList><Initialization "
                "sourceURL=\"http://_https.cdn.example:443/i.mp4\"/>"
                "<SegmentURL media=\"http://_https.cdn.example:443/1.m4s\" mediaRange=\"0-9\"/>"
                "</SegmentList></MPD>"},
        {"a prefixed BaseURL", "<mpd:MPD><mpd:BaseURL>https://cdn.example/</mpd:BaseURL></mpd:MPD>",
         false, "<mpd:MPD><mpd:BaseURL>http://_https.cdn.example:443/</mpd:BaseURL></mpd:MPD>"},
        {"identifiers, comments and CDATA stay",
         kMpd + "<ContentProtection schemeIdUri=\"https://drm.example/\" value=\"https://x/\"/>"
                "<![CDATA[<BaseURL>https://cdn.example/</BaseURL>]]>"
                "<Location>https://cdn.example/manifest.mpd</Location></MPD>",
         false, std::nullopt},
        {"a tag that is not well formed ends the reading",
         kMpd +
             "<SegmentTemplate media=https://a.example/x/><BaseURL>https://cdn.example/</BaseURL>",
         false, std::nullopt},
    };
    for (const Case& tried : cases) {
        // The description names the failing manifest case.
        EXPECT_EQ(with_plain_fetch_addresses(tried.manifest, tried.tls_base), tried.rewritten)
            << tried.what;
    }
}

}  // namespace
}  // namespace qinglan::service
