// Which playlists and manifests describe a stream without an end, as ffmpeg 5.1 would read them.
#include "service/relay/endless_manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qinglan::service {
namespace {

const std::string kMediaPlaylist =
    "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
    "#EXTINF:1.0,\nindex0.ts\n#EXTINF:1.0,\nindex1.ts\n";
const std::string kMpdStart =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<!-- made by a packager -->\n"
    "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
    "profiles=\"urn:mpeg:dash:profile:isoff-live:2011\"";
const std::string kMpdEnd = ">\n<Period id=\"0\"></Period>\n</MPD>\n";

TEST(EndlessManifests, AreTheMediaPlaylistsWithoutAnEndAndTheManifestsNotPlainlyStatic) {
    struct Case {
        std::string text;
        bool endless;
    };
    const std::vector<Case> cases = {
        {kMediaPlaylist + "#EXT-X-ENDLIST\n", false},
        {kMediaPlaylist, true},  // a live broadcast's: ffmpeg reloads it for ever
        {"#EXTM3U\n#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-TARGETDURATION:1\n", true},
        {"#EXTM3U\r\n#EXT-X-TARGETDURATION:1\r\n#EXTINF:1,\r\na.ts\r\n#EXT-X-ENDLIST\r\n", false},
        {"\xEF\xBB\xBF" + kMediaPlaylist + "#EXT-X-ENDLIST", false},
        // Lines end where ffmpeg ends them: at CR and NUL too.
        {"#EXTM3U\r#EXTINF:1,\ra.ts\r#EXT-X-ENDLIST\r", false},
        {std::string("#EXTM3U\n#EXTINF:1,\na.ts\0#EXT-X-ENDLIST\n", 39), false},
        // A marker that is not at a line's start is none, for ffmpeg either.
        {kMediaPlaylist + " #EXT-X-ENDLIST\n", true},
        {kMediaPlaylist + "a.ts#EXT-X-ENDLIST\n", true},
        {kMediaPlaylist + "#EXT-X-ENDLIST-NOT\n", false},  // ffmpeg takes the tag's start
        // A master playlist lists playlists, each judged on its own.
        {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=400000\nv240/index.m3u8\n", false},
        {"", false},
        {"not a playlist", false},
        {kMpdStart + " type=\"static\"" + kMpdEnd, false},
        {kMpdStart + kMpdEnd, false},  // static unless it says otherwise
        {kMpdStart + " type=\"dynamic\"" + kMpdEnd, true},
        {kMpdStart + " type='Dynamic'" + kMpdEnd, true},
        {kMpdStart + "\n\ttype = \"dynamic\"" + kMpdEnd, true},
        {"<mpd:MPD xmlns:mpd=\"urn:mpeg:dash:schema:mpd:2011\" mpd:type=\"dynamic\">", true},
        // A '>' inside a value ends no tag.
        {kMpdStart + " x=\">\" type=\"dynamic\"" + kMpdEnd, true},
        // What an XML reader could read as "dynamic" is not plainly static.
        {kMpdStart + " type=\"&#100;ynamic\"" + kMpdEnd, true},
        {"<!DOCTYPE MPD [<!ATTLIST MPD type CDATA \"dynamic\">]>\n<MPD>" + kMpdEnd, true},
        {kMpdStart + " type=\"static\"/>", false},
        // An error page at a manifest's address is not a manifest.
        {"<!DOCTYPE html>\n<html><body>not found</body></html>", false},
        {"<html type=\"dynamic\"></html>", false},
    };
    for (const Case& manifest : cases) {
        EXPECT_EQ(describes_endless_stream(manifest.text), manifest.endless) << manifest.text;
    }
}

}  // namespace
}  // namespace qinglan::service
