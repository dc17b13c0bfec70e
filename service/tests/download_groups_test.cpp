// Downloads, not connections: a download manager's connections and its HEAD for one address are
// one download, which takes one start from the client's rate and one slot of the caps.
#include "service/relay/download_groups.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "service/unique_fd.h"

namespace qinglan::service {
namespace {

using namespace std::chrono_literals;

// The client's rate as the front asks it, counting how often it was asked.
struct CountedRate {
    int asked = 0;
    bool allowed = true;
    std::function<LimitVerdict()> function() {
        return [this] {
            ++asked;
            return allowed ? LimitVerdict{} : LimitVerdict{false, 7s};
        };
    }
};

TEST(DownloadGroups, ConnectionsAndTheHeadOfOneAddressAreOneDownload) {
    DownloadGroups groups({2, 1, 60s});
    CountedRate rate;
    const std::string file = "/v/1080p-mp4/payload.signatureA";
    EXPECT_EQ(groups.admit("1.2.3.4", file, 16, rate.function()).admission, Admission::started);
    groups.leave("1.2.3.4", file);  // the HEAD, answered and closed
    for (int piece = 0; piece < 16; ++piece) {
        EXPECT_EQ(groups.admit("1.2.3.4", file, 16, rate.function()).admission, Admission::joined)
            << piece;
    }
    EXPECT_EQ(rate.asked, 1);
    EXPECT_EQ(groups.downloads(), 1u);
    EXPECT_EQ(groups.connections("1.2.3.4", file), 16u);
    const AdmissionVerdict seventeenth = groups.admit("1.2.3.4", file, 16, rate.function());
    EXPECT_EQ(seventeenth.admission, Admission::connections);
    EXPECT_GT(seventeenth.retry_after.count(), 0);

    // Another address is another download, over this client's cap of one; another client's
    // request for the same address is a download of its own.
    const AdmissionVerdict other =
        groups.admit("1.2.3.4", "/v/audio-m4a/p.sigB", 16, rate.function());
    EXPECT_EQ(other.admission, Admission::client_busy);
    EXPECT_GT(other.retry_after.count(), 0);
    EXPECT_EQ(groups.admit("5.6.7.8", file, 16, rate.function()).admission, Admission::started);
    const AdmissionVerdict third = groups.admit("9.9.9.9", file, 16, rate.function());
    EXPECT_EQ(third.admission, Admission::busy);

    for (int piece = 0; piece < 16; ++piece) {
        groups.leave("1.2.3.4", file);
    }
    EXPECT_EQ(groups.downloads(), 1u);
    // A resumed piece within the window still belongs to the download, without a new start.
    const int asked = rate.asked;
    EXPECT_EQ(groups.admit("1.2.3.4", file, 16, rate.function()).admission, Admission::joined);
    EXPECT_EQ(rate.asked, asked);
}

TEST(DownloadGroups, AConnectionWhoseClientClosedItNoLongerCounts) {
    DownloadGroups groups({4, 4, 60s});
    const std::string file = "/v/1080p-mp4/payload.signatureC";
    // Two connections of a download whose cap is two: the service's ends of socket pairs.
    int first[2];
    int second[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, first), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, second), 0);
    const UniqueFd first_service(first[0]);
    UniqueFd first_client(first[1]);
    const UniqueFd second_service(second[0]);
    const UniqueFd second_client(second[1]);
    EXPECT_EQ(groups.admit("c", file, 2, {}).admission, Admission::started);
    groups.attach("c", file, first_service.get());
    EXPECT_EQ(groups.admit("c", file, 2, {}).admission, Admission::joined);
    groups.attach("c", file, second_service.get());
    EXPECT_EQ(groups.admit("c", file, 2, {}).admission, Admission::connections);
    // The client closes its first piece and opens the next before the relay has noticed.
    first_client.reset();
    EXPECT_EQ(groups.admit("c", file, 2, {}).admission, Admission::joined);
    EXPECT_EQ(groups.admit("c", file, 2, {}).admission, Admission::connections);
    groups.leave("c", file, first_service.get());
    EXPECT_EQ(groups.connections("c", file), 2u);
}

TEST(DownloadGroups, ARefusedRateStartsNothingAndAnEndedWindowStartsAnew) {
    DownloadGroups groups({4, 4, 50ms});
    CountedRate rate;
    rate.allowed = false;
    const AdmissionVerdict refused = groups.admit("c", "/v/a/p.s", 16, rate.function());
    EXPECT_EQ(refused.admission, Admission::rate);
    EXPECT_EQ(refused.retry_after, 7s);
    EXPECT_EQ(groups.downloads(), 0u);

    rate.allowed = true;
    EXPECT_EQ(groups.admit("c", "/v/a/p.s", 16, rate.function()).admission, Admission::started);
    groups.leave("c", "/v/a/p.s");
    groups.leave("c", "/v/a/p.s");  // one leave too many changes nothing
    EXPECT_EQ(groups.downloads(), 0u);
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(groups.admit("c", "/v/a/p.s", 16, rate.function()).admission, Admission::started);
    EXPECT_EQ(groups.downloads(), 1u);
}

// A manager's first GET is closed once its pieces have the rest, which may all have ended
// before it: it still shared its download. A lone client's GET, after its own HEAD or not, did
// not.
TEST(DownloadGroups, AConnectionKnowsWhetherOthersJoinedItsDownloadWhileItRan) {
    DownloadGroups groups({8, 4, 60s});
    const std::string file = "/v/1080p-mp4/payload.signatureA";
    const std::uint64_t first = groups.admit("1.2.3.4", file, 16, {}).place;
    for (int piece = 0; piece < 7; ++piece) {
        EXPECT_GT(groups.admit("1.2.3.4", file, 16, {}).place, first);
    }
    EXPECT_TRUE(groups.shared("1.2.3.4", file, first));
    for (int piece = 0; piece < 7; ++piece) {
        groups.leave("1.2.3.4", file);
    }
    EXPECT_TRUE(groups.shared("1.2.3.4", file, first));
    groups.leave("1.2.3.4", file);

    const std::string other = "/v/720p-mp4/payload.signatureB";
    const std::uint64_t head = groups.admit("5.6.7.8", other, 16, {}).place;
    EXPECT_FALSE(groups.shared("5.6.7.8", other, head));
    groups.leave("5.6.7.8", other);
    const std::uint64_t get = groups.admit("5.6.7.8", other, 16, {}).place;
    EXPECT_GT(get, head);
    EXPECT_FALSE(groups.shared("5.6.7.8", other, get));
}

}  // namespace
}  // namespace qinglan::service
