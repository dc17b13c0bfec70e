// Coroutines on the event loop: a wait suspends its coroutine alone, while the loop's one thread
// serves the others, and the same waits block a thread that is no coroutine.
#include "service/loop_coroutines.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include "service/unique_fd.h"

namespace qinglan::service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs coroutines on one asio io_context through run_on_loop and checks, by recording steps and
// timings, that wait_ready, pause_for and OneShot::wait_for suspend only the coroutine that calls
// them while the loop's single thread runs other coroutines and posted handlers. Socket pairs give
// each test descriptors that it can make readable, writable or hung up at will. The same waits are
// then called from plain threads, where they block as poll does. A coroutine that throws is shown
// not to stop the loop or the other coroutines.
struct SocketPair {
    UniqueFd a;
    UniqueFd b;
};

// A connected AF_UNIX stream pair: a byte written to one end becomes readable on the other, and
// closing or shutting down one end shows as a hangup on the other.
SocketPair socket_pair() {
    std::array<int, 2> ends{};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends.data()), 0);
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

// The order in which the loop's work ran, as one thread saw it.
using Steps = std::vector<std::string>;

TEST(LoopCoroutines, AWaitSuspendsItsCoroutineAloneWhileTheLoopRunsTheRest) {
    asio::io_context loop;
    const SocketPair pair = socket_pair();
    Steps steps;
    int ready = -1;
    short revents = 0;
    run_on_loop(loop, [&] {
        steps.push_back("reader waits");
        EXPECT_TRUE(in_loop_coroutine());
        // The first entry has descriptor -1, which poll skips, so the expected result of 1 counts
        // only the entry that became readable.
        pollfd entries[] = {{-1, POLLIN, 0}, {pair.a.get(), POLLIN, 0}};
        ready = wait_ready(entries, 2, 5000);
        revents = entries[1].revents;
        steps.push_back("reader has bytes");
    });
    run_on_loop(loop, [&] {
        steps.push_back("writer pauses");
        pause_for(20ms);
        steps.push_back("writer writes");
        ASSERT_EQ(write(pair.b.get(), "x", 1), 1);
    });
    asio::post(loop, [&] {
        steps.push_back("a handler");
        EXPECT_FALSE(in_loop_coroutine());
    });
    const auto start = std::chrono::steady_clock::now();
    loop.run();
    EXPECT_EQ(ready, 1);
    EXPECT_NE(revents & POLLIN, 0);
    // The reader runs first and suspends in wait_ready, the writer then suspends in pause_for, the
    // posted handler runs in that gap, and only after 20ms does the write wake the reader.
    EXPECT_EQ(steps, (Steps{"reader waits", "writer pauses", "a handler", "writer writes",
                            "reader has bytes"}));
    EXPECT_GE(since(start), 20ms);
}

TEST(LoopCoroutines, ACoroutineThatStartsAnotherStaysOneItself) {
    asio::io_context loop;
    bool still_in_one = false;
    bool started_ran = false;
    run_on_loop(loop, [&] {
        // The inner coroutine pauses 1ms and the outer one 5ms, so the inner one has started and
        // ended before the outer one checks that it is still a coroutine.
        run_on_loop(loop, [&] {
            pause_for(1ms);
            started_ran = true;
        });
        pause_for(5ms);
        still_in_one = in_loop_coroutine();
    });
    loop.run();
    EXPECT_TRUE(started_ran);
    EXPECT_TRUE(still_in_one);
}

TEST(LoopCoroutines, ACoroutineThatNeverHasToWaitStillLetsTheOthersRun) {
    asio::io_context loop;
    const SocketPair pair = socket_pair();
    bool busy_one_ended = false;
    bool other_ran_before_it_ended = false;
    run_on_loop(loop, [&] {
        // Always ready: a relay whose site and client are both quick.
        const auto until = std::chrono::steady_clock::now() + 200ms;
        while (std::chrono::steady_clock::now() < until) {
            pollfd entry{pair.a.get(), POLLOUT, 0};
            ASSERT_EQ(wait_ready(&entry, 1, 1000), 1);
        }
        busy_one_ended = true;
    });
    asio::post(loop, [&] { other_ran_before_it_ended = !busy_one_ended; });
    loop.run();
    EXPECT_TRUE(busy_one_ended);
    EXPECT_TRUE(other_ran_before_it_ended);
}

TEST(LoopCoroutines, WaitsEndAtTheirTimeOrWithWhatIsReadyAmongMany) {
    asio::io_context loop;
    const SocketPair quiet = socket_pair();
    const SocketPair writable = socket_pair();
    int timed_out = -1;
    int mixed = -1;
    std::array<pollfd, 2> entries{};
    std::chrono::milliseconds waited{};
    run_on_loop(loop, [&] {
        pollfd entry{quiet.a.get(), POLLIN, 0};
        const auto start = std::chrono::steady_clock::now();
        // Nothing is ever written to quiet, so this wait must end with 0 and take at least its
        // 30ms.
        timed_out = wait_ready(&entry, 1, 30);
        waited = since(start);
        entries = {pollfd{quiet.a.get(), POLLIN, 0}, pollfd{writable.a.get(), POLLOUT, 0}};
        // One quiet entry and one writable entry: the result is 1, and the quiet entry's revents
        // stay 0.
        mixed = wait_ready(entries.data(), entries.size(), 5000);
    });
    loop.run();
    EXPECT_EQ(timed_out, 0);
    EXPECT_GE(waited, 30ms);
    EXPECT_EQ(mixed, 1);
    EXPECT_EQ(entries[0].revents, 0);
    EXPECT_NE(entries[1].revents & POLLOUT, 0);
}

TEST(LoopCoroutines, APeerThatHangsUpEndsTheWaitAndTheDescriptorStaysItsOwners) {
    asio::io_context loop;
    SocketPair pair = socket_pair();
    short revents = 0;
    run_on_loop(loop, [&] {
        pollfd entry{pair.a.get(), POLLIN, 0};
        ASSERT_EQ(wait_ready(&entry, 1, 5000), 1);
        revents = entry.revents;
    });
    run_on_loop(loop, [&] { pair.b.reset(); });
    loop.run();
    EXPECT_NE(revents & (POLLIN | POLLHUP), 0);
    // Still open, and no longer watched by the loop: it can be watched again.
    EXPECT_EQ(send(pair.a.get(), "x", 1, MSG_NOSIGNAL), -1);
    EXPECT_EQ(errno, EPIPE);
    // Assigning the descriptor succeeds only if wait_ready left no registration of it behind;
    // release hands it back so that this object does not close the descriptor that pair.a owns.
    asio::posix::stream_descriptor again(loop);
    boost::system::error_code error;
    again.assign(pair.a.get(), error);
    EXPECT_FALSE(error);
    again.release();
}

TEST(LoopCoroutines, AHalfCloseEndsAWaitForItWhileBytesThatComeDoNot) {
    asio::io_context loop;
    const SocketPair pair = socket_pair();
    int with_bytes = -1;
    int with_close = -1;
    short revents = 0;
    run_on_loop(loop, [&] {
        // POLLRDHUP alone is asked for: the byte written below must not end the 50ms wait, and
        // only the shutdown after 100ms ends the second one.
        pollfd entry{pair.a.get(), POLLRDHUP, 0};
        with_bytes = wait_ready(&entry, 1, 50);
        // Cleared so that the revents checked later come only from the second wait.
        entry.revents = 0;
        with_close = wait_ready(&entry, 1, 5000);
        revents = entry.revents;
    });
    run_on_loop(loop, [&] {
        ASSERT_EQ(write(pair.b.get(), "x", 1), 1);
        pause_for(100ms);
        shutdown(pair.b.get(), SHUT_WR);
    });
    loop.run();
    EXPECT_EQ(with_bytes, 0);
    EXPECT_EQ(with_close, 1);
    EXPECT_NE(revents & POLLRDHUP, 0);
}

TEST(LoopCoroutines, ADescriptorThatTheLoopWatchesAlreadyIsLookedAtInTurn) {
    asio::io_context loop;
    // Port 0 takes any free port; the acceptor is already registered with the loop, and wait_ready
    // on its handle must still see the pending connection.
    asio::ip::tcp::acceptor listener(loop, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(loop);
    client.connect(listener.local_endpoint());
    int ready = -1;
    run_on_loop(loop, [&] {
        pollfd entry{listener.native_handle(), POLLIN, 0};
        ready = wait_ready(&entry, 1, 5000);
    });
    loop.run();
    EXPECT_EQ(ready, 1);
}

TEST(LoopCoroutines, OneShotWakesACoroutineFromAnotherThreadOrEndsAtItsTime) {
    asio::io_context loop;
    OneShot marked_later;
    OneShot never;
    bool woken = false;
    bool timed_out = true;
    // The mark comes from another thread after 30ms, so this wait returns true long before its
    // 5000ms.
    run_on_loop(loop, [&] { woken = marked_later.wait_for(5000ms); });
    run_on_loop(loop, [&] { timed_out = never.wait_for(20ms); });
    std::thread marker([&] {
        std::this_thread::sleep_for(30ms);
        marked_later.mark_done();
    });
    const auto start = std::chrono::steady_clock::now();
    loop.run();
    marker.join();
    EXPECT_TRUE(woken);
    EXPECT_FALSE(timed_out);
    EXPECT_LT(since(start), 5000ms);
    // On a thread that is no coroutine, the same wait blocks it.
    OneShot on_thread;
    std::thread other([&] { on_thread.mark_done(); });
    EXPECT_TRUE(on_thread.wait_for(5000ms));
    other.join();
    // An unmarked OneShot with a zero timeout returns false at once.
    EXPECT_TRUE(OneShot().wait_for(0ms) == false);
}

TEST(LoopCoroutines, AFailingCoroutineEndsAloneAndAThreadWaitsAsPollDoes) {
    asio::io_context loop;
    bool other_ended = false;
    // The exception must end this coroutine only: loop.run returns normally and the other
    // coroutine still finishes.
    run_on_loop(loop, [] { throw std::runtime_error("a fault"); });
    run_on_loop(loop, [&] {
        pause_for(1ms);
        other_ended = true;
    });
    loop.run();
    EXPECT_TRUE(other_ended);

    EXPECT_FALSE(in_loop_coroutine());
    const SocketPair pair = socket_pair();
    pollfd entry{pair.a.get(), POLLIN, 0};
    // Outside any coroutine wait_ready acts as poll: 0 when it times out, then 1 once a byte is
    // there.
    EXPECT_EQ(wait_ready(&entry, 1, 10), 0);
    ASSERT_EQ(write(pair.b.get(), "x", 1), 1);
    EXPECT_EQ(wait_ready(&entry, 1, 1000), 1);
}

}  // namespace
}  // namespace qinglan::service
