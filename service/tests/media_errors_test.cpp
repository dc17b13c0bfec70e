// What ffmpeg's log tells of a relay: lines as Debian's ffmpeg 5.1 writes them with
// -loglevel level+warning.
#include "service/relay/media_errors.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace qinglan::service {
namespace {

struct LogCase {
    const char* log;
    bool lost_data;
    bool site_refused;
    bool filter_refused;
};

TEST(MediaErrors, TellsLostDataARefusingSiteAndARefusedFilterFromWhatFfmpegSays) {
    const LogCase cases[] = {
        // The demuxers going on without a part they could not open.
        {"[hls @ 0x55d] [warning] Failed to open segment 2 of playlist 0\n", true, false, false},
        {"[hls @ 0x55d] [warning] Failed to reload playlist 0\n", true, false, false},
        {"[dash @ 0x55d] [warning] Failed to open fragment of playlist\n", true, false, false},
        {"[hls @ 0x55d] [error] Unable to open key file http://cdn.example/key.bin\n", true, false,
         false},
        {"[hls @ 0x55d] [error] Unable to read key file http://cdn.example/key.bin\n", true, false,
         false},
        // ffmpeg asks again on a new connection, and says so above if that fails too.
        {"[hls @ 0x55d] [warning] keepalive request failed for 'http://cdn.example/seg2.ts' with "
         "error: 'Input/output error' when opening url, retrying with new connection\n",
         false, false, false},
        // A segment's redirect to another host: ffmpeg opens a new connection and loses nothing.
        {"[http @ 0x55d] [error] Cannot reuse HTTP connection for different host: "
         "cdn-b.example:80 != cdn-a.example:80\n",
         false, false, false},
        // A fetch that failed is the fetcher's to note, not the log's.
        {"[http @ 0x55d] [error] HTTP error 403 Forbidden\n", false, true, false},
        {"[https @ 0x55d] [error] HTTP error 410 Gone\n", false, true, false},
        {"[aac_adtstoasc @ 0x55d] [error] Codec 'mp3' (86017) is not supported by the bitstream "
         "filter 'aac_adtstoasc'.\n",
         false, false, true},
        {"[mp4 @ 0x55d] [warning] Non-monotonous DTS in output stream 0:1\n", false, false, false},
        {"", false, false, false},
    };
    for (const LogCase& c : cases) {
        MediaErrors errors;
        errors.take(c.log);
        EXPECT_EQ(errors.lost_data, c.lost_data) << c.log;
        EXPECT_EQ(errors.site_refused, c.site_refused) << c.log;
        EXPECT_EQ(errors.filter_refused, c.filter_refused) << c.log;
    }
}

TEST(MediaErrors, TellsTheFetchersRefusalsFromASitesOwnAnswers) {
    const std::pair<std::string, std::string> cases[] = {
        {"[http @ 0x55d] [warning] HTTP error 502 Site Certificate Not Verified\n",
         "the site's certificate did not verify"},
        {"[http @ 0x55d] [warning] HTTP error 502 Playlist Too Large\n",
         "the site's playlist is larger than the service takes"},
        {"[https @ 0x55d] [error] HTTP error 502 Site Proxy Failed\n", "the site's proxy failed"},
        {"[http @ 0x55d] [warning] HTTP error 502 Bad Gateway\n", ""},
    };
    for (const auto& [log, refusal] : cases) {
        MediaErrors errors;
        errors.take(log);
        EXPECT_EQ(errors.fetcher_refusal, refusal) << log;
        EXPECT_EQ(errors.proxy_failed, refusal == "the site's proxy failed") << log;
        EXPECT_FALSE(errors.site_refused) << log;
    }
}

TEST(MediaErrors, ReadsALineThatComesInPiecesAndGivesTheLastLine) {
    MediaErrors errors;
    errors.take("[hls @ 0x55d] [warning] Failed to open seg");
    EXPECT_FALSE(errors.lost_data);
    errors.take("ment 3 of playlist 0\n[hls @ 0x55d] [warning] Opening 'x' for reading\r\n");
    EXPECT_TRUE(errors.lost_data);
    EXPECT_EQ(errors.last_line(), "[hls @ 0x55d] [warning] Opening 'x' for reading");
    // A long log keeps its latest part, and what was seen stays seen.
    errors.take(std::string(20'000, 'x') + "\n");
    EXPECT_TRUE(errors.lost_data);
    EXPECT_LE(errors.kept.size(), 8192u);
}

}  // namespace
}  // namespace qinglan::service
