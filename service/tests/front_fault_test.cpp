// The front when memory cannot be had while it serves one connection: that connection ends, and
// the front goes on serving the others, with that connection counted out. A program of its own,
// since it replaces operator new: an allocation on the front's thread fails once when armed.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "service/address_service.h"
#include "service/http/http_front.h"
#include "service/relay/relay_ticket.h"
#include "service/resolve/read_queue.h"
#include "service/resolve/worker_pool.h"
#include "service/shared/page_cache.h"
#include "service/tests/service_process.h"

namespace {

std::atomic<std::thread::id> g_failing_thread{};
std::atomic<bool> g_fail_armed{false};
std::atomic<int> g_failures{0};

void* allocate(std::size_t size) {
    if (g_fail_armed.load() && std::this_thread::get_id() == g_failing_thread.load() &&
        g_fail_armed.exchange(false)) {
        ++g_failures;
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size != 0 ? size : 1)) {
        return memory;
    }
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size != 0 ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size != 0 ? size : 1);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}

namespace qinglan::service {
namespace {

using namespace std::chrono_literals;
using testing::connect_to_loopback;
using testing::free_loopback_port;
using testing::http_get;

// What comes on `peer` until it ends or 10 s pass.
std::string read_to_end(int peer) {
    timeval limit{10, 0};
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::string received;
    char piece[4096];
    ssize_t count = 0;
    while ((count = recv(peer, piece, sizeof(piece), 0)) > 0) {
        received.append(piece, static_cast<std::size_t>(count));
    }
    return received;
}

void send_text(int peer, std::string_view text) {
    ASSERT_EQ(send(peer, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
}

// The real front on a free port of 127.0.0.1, on a thread of its own, with a service whose one
// worker is the tests' stand-in resolver, and one connection at a time: one that was not
// counted out would keep every other out.
class FrontWithFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        options_.listen = {"127.0.0.1", free_loopback_port()};
        options_.connections = 1;
        options_.connections_per_client = 1;
        front_ = std::thread([this] {
            g_failing_thread = std::this_thread::get_id();
            served_ = run_http_front(service_, options_);
            finished_ = true;
        });
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (http_get(port(), "/nothing", {}, 2s).status != 404) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "the front never answered";
            std::this_thread::sleep_for(20ms);
        }
    }

    void TearDown() override {
        g_fail_armed = false;
        // A stop before the front runs has no effect: it is repeated until the front has ended.
        for (int tries = 0; tries < 400 && !finished_.load(); ++tries) {
            stop_http_front();
            std::this_thread::sleep_for(50ms);
        }
        if (!finished_.load()) {
            std::abort();  // a front that never stops would hang the test run
        }
        front_.join();
        EXPECT_TRUE(served_);
    }

    std::uint16_t port() const { return options_.listen.port; }

    WorkerPool pool_{PoolOptions{{QINGLAN_FAKE_RESOLVER}, 1, 5s, 0}};
    ReadQueue reads_{2, 16};
    PageCache cache_{0ms, 16};
    RelayKey key_ = RelayKey::generate();
    AddressService service_{pool_, reads_, false, 5s, {&key_}, {cache_}};
    FrontOptions options_;
    std::thread front_;
    bool served_ = false;
    std::atomic<bool> finished_{false};
};

TEST_F(FrontWithFaults, AFailedAllocationEndsItsConnectionAloneAndCountsItOut) {
    // Where the allocation fails: while the connection is taken in (the front is idle when it is
    // armed), and while its request head is read (armed with the head half sent).
    for (const bool during_head : {false, true}) {
        SCOPED_TRACE(during_head ? "while reading the head" : "while taking the connection in");
        // The connections of the answer before have ended by now: nothing else is served
        // on the front's thread when the allocation fails.
        std::this_thread::sleep_for(300ms);
        if (!during_head) {
            g_fail_armed = true;
        }
        const int peer = connect_to_loopback(port());
        ASSERT_GE(peer, 0);
        if (during_head) {
            send_text(peer, "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n");
            std::this_thread::sleep_for(300ms);  // taken in, and waiting for the rest
            g_fail_armed = true;
            send_text(peer, "X-Padding: " + std::string(200, 'x') + "\r\n\r\n");
        } else {
            send_text(peer, "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        }
        const std::string answer = read_to_end(peer);
        close(peer);
        EXPECT_FALSE(g_fail_armed.load()) << "no allocation on the front's thread failed";
        EXPECT_EQ(answer.find("HTTP/1.1 404"), std::string::npos) << answer;
        // The next connection is served: the front runs, and the one that failed no longer
        // counts against the cap of one.
        EXPECT_EQ(http_get(port(), "/nothing", {}, 10s).status, 404);
    }
    EXPECT_EQ(g_failures.load(), 2);
}

}  // namespace
}  // namespace qinglan::service
