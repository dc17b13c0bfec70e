// qinglan-service as a real program on loopback against clients that try to wear it down: a
// header that asks for thousands of ranges, connections that stay silent or send a byte at a
// time or are kept open after their answers, more connections than it takes, more reads than it
// has workers for, request bodies, and workers that are stopped or replaced. Each attack is
// bounded in count and time.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "service/tests/service_process.h"

namespace qinglan::service {
namespace {

using namespace std::chrono_literals;
using testing::child_processes;
using testing::connect_to_loopback;
using testing::http_get;
using testing::HttpReply;
using testing::resident_kib;
using testing::ServiceProcess;
using testing::with_fake_resolver;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sockets that the test holds open and closes at the end.
class OpenSockets {
  public:
    ~OpenSockets() {
        for (const int socket : sockets_) {
            close(socket);
        }
    }
    void add(int socket) { sockets_.push_back(socket); }
    const std::vector<int>& all() const { return sockets_; }

  private:
    std::vector<int> sockets_;
};

// What the service sends on a connection within `limit`, until it closes it or, when `enough` is
// given, until what came is enough.
std::string received_within(int socket, std::chrono::milliseconds limit,
                            const std::function<bool(const std::string&)>& enough = nullptr) {
    std::string received;
    const auto deadline = Clock::now() + limit;
    while (!enough || !enough(received)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd entry{socket, POLLIN, 0};
        if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            return received;
        }
        char buffer[4096];
        const ssize_t count = recv(socket, buffer, sizeof(buffer), 0);
        if (count <= 0) {
            return received;
        }
        received.append(buffer, static_cast<std::size_t>(count));
    }
    return received;
}

void send_all(int socket, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// The test holds many sockets at once.
void allow_many_descriptors() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(HostileClients, AskingForManyRangesGetsTheAnswerOnceAndWhole) {
    const ServiceProcess service(with_fake_resolver());
    const std::string target = "/parse.json?kw=http://fake.test/many/3000";
    const HttpReply whole = http_get(service.port(), target);
    ASSERT_EQ(whole.status, 200);
    ASSERT_GT(whole.body.size(), 100'000u);

    std::string ranges = "Range: bytes=0-";
    for (int i = 1; i < 2700; ++i) {
        ranges += ",0-";
    }
    ranges += "\r\n";
    const long before = resident_kib(service.pid());
    for (const std::string& path : {target, std::string("/healthz"), std::string("/parse.php")}) {
        const HttpReply ranged = http_get(service.port(), path, ranges);
        EXPECT_NE(ranged.status, 206) << path;
        EXPECT_EQ(ranged.header("Content-Range"), "") << path;
        EXPECT_LT(ranged.body.size(), 2 * whole.body.size()) << path;
        if (path == target) {
            EXPECT_EQ(ranged.body, whole.body);
        }
    }
    EXPECT_LT(resident_kib(service.pid()) - before, 64 * 1024) << "KiB grown";
}

TEST(HostileClients, IdleAndSlowConnectionsDelayNoOtherClient) {
    allow_many_descriptors();
    const ServiceProcess service(with_fake_resolver());
    // A read and a health check with nothing else going on.
    auto start = Clock::now();
    ASSERT_EQ(http_get(service.port(), "/parse.php?kw=http://fake.test/echo").status, 200);
    const double quiet_read = seconds_since(start);
    const long quiet_kib = resident_kib(service.pid());

    // 600 silent connections and 100 that send their request line a byte every half second,
    // from ten other loopback addresses, each under the cap of one client.
    OpenSockets silent;
    OpenSockets slow;
    for (int i = 0; i < 700; ++i) {
        const std::string from = "127.0.0." + std::to_string(2 + i % 10);
        const int socket = connect_to_loopback(service.port(), from.c_str());
        ASSERT_GE(socket, 0) << i;
        (i < 600 ? silent : slow).add(socket);
    }
    std::atomic<bool> done{false};
    std::thread dripping([&] {
        const std::string line = "GET /healthz HTTP/1.1\r\n";
        for (std::size_t at = 0; !done && at < line.size(); ++at) {
            for (const int socket : slow.all()) {
                send(socket, &line[at], 1, MSG_NOSIGNAL);
            }
            std::this_thread::sleep_for(500ms);
        }
    });
    std::this_thread::sleep_for(1s);
    start = Clock::now();
    const HttpReply health = http_get(service.port(), "/healthz", {}, 10s);
    const double health_time = seconds_since(start);
    start = Clock::now();
    const HttpReply read = http_get(service.port(), "/parse.php?kw=http://fake.test/echo", {}, 10s);
    const double busy_read = seconds_since(start);
    const long busy_kib = resident_kib(service.pid());
    done = true;
    dripping.join();

    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(read.status, 200);
    EXPECT_LT(health_time, 1.0);
    EXPECT_LT(busy_read, quiet_read + 1.0);
    // A connection waiting for its head costs a few KiB, not a thread and its stack.
    EXPECT_LT(busy_kib - quiet_kib, 32 * 1024) << "KiB for 700 connections";
}

// The threads of a process, as /proc/<pid>/task lists them.
std::size_t thread_count(pid_t pid) {
    std::size_t count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/task", error);
         !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        ++count;
    }
    return count;
}

// One whole answer (its head and as many bytes of body as its Content-Length says) from a
// connection that stays open after it; what came within `limit` when it is not whole.
std::string whole_answer_within(int socket, std::chrono::milliseconds limit) {
    return received_within(socket, limit, [](const std::string& received) {
        const std::size_t head_end = received.find("\r\n\r\n");
        if (head_end == std::string::npos) {
            return false;
        }
        const std::size_t length_at = received.find("Content-Length: ");
        const std::size_t body = length_at == std::string::npos || length_at > head_end
                                     ? 0
                                     : std::stoul(received.substr(length_at + 16));
        return received.size() >= head_end + 4 + body;
    });
}

TEST(HostileClients, ConnectionsKeptOpenAfterTheirAnswersCostNoThread) {
    allow_many_descriptors();
    const ServiceProcess service(with_fake_resolver());
    // Every kind of request below once, so that whatever the service starts for one is there.
    const char* const targets[] = {"/healthz", "/metrics", "/parse.php?kw=http://fake.test/echo"};
    for (const char* target : targets) {
        ASSERT_EQ(http_get(service.port(), target).status, 200) << target;
    }
    const std::size_t idle = thread_count(service.pid());
    ASSERT_GT(idle, 0u);
    // 200 connections from ten other loopback addresses, each under the cap of one client,
    // that ask once and stay open for more.
    OpenSockets kept;
    for (int i = 0; i < 200; ++i) {
        const std::string from = "127.0.0." + std::to_string(2 + i % 10);
        const int socket = connect_to_loopback(service.port(), from.c_str());
        ASSERT_GE(socket, 0) << i;
        kept.add(socket);
        send_all(socket, "GET " + std::string(targets[i % 3]) +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n");
    }
    for (const int socket : kept.all()) {
        ASSERT_TRUE(whole_answer_within(socket, 10s).starts_with("HTTP/1.1 200"));
    }
    EXPECT_EQ(thread_count(service.pid()), idle) << "threads with 200 kept connections";
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(thread_count(service.pid()), idle) << "threads with 200 kept connections, idle";
    // Still open and served.
    send_all(kept.all().front(), "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(whole_answer_within(kept.all().front(), 5s).starts_with("HTTP/1.1 200"));
}

TEST(HostileClients, ConnectionsAreCappedPerClientAndInAll) {
    const ServiceProcess service(
        with_fake_resolver({"--client-connections", "4", "--connections", "8"}));
    OpenSockets held;
    const auto refused = [&](const char* from) {
        const int socket = connect_to_loopback(service.port(), from);
        if (socket < 0) {
            return true;
        }
        held.add(socket);
        return received_within(socket, 1s).starts_with("HTTP/1.1 503");
    };
    for (int i = 0; i < 4; ++i) {
        held.add(connect_to_loopback(service.port(), "127.0.0.2"));
    }
    EXPECT_TRUE(refused("127.0.0.2")) << "a fifth connection of one client";
    for (int i = 0; i < 4; ++i) {
        held.add(connect_to_loopback(service.port(), "127.0.0.3"));
    }
    EXPECT_TRUE(refused("127.0.0.4")) << "a ninth connection in all";
    // Not refused: the connections that were held are still served, one of them right now.
    send_all(held.all().front(), "GET /healthz HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(received_within(held.all().front(), 5s).starts_with("HTTP/1.1 200"));
}

TEST(HostileClients, AReadThatCannotStartIsBusyAtTheWaitLimitAndNeverLater) {
    const ServiceProcess service(
        with_fake_resolver({"--workers", "1", "--wait-limit", "1", "--queue", "3"}));
    std::thread occupant([&] {
        EXPECT_EQ(http_get(service.port(), "/parse.php?kw=http://fake.test/sleep/4000").status,
                  200);
    });
    std::this_thread::sleep_for(300ms);
    constexpr int kReads = 10;
    std::vector<int> statuses(kReads);
    std::vector<double> times(kReads);
    std::vector<std::thread> readers;
    for (int i = 0; i < kReads; ++i) {
        readers.emplace_back([&, i] {
            const auto start = Clock::now();
            statuses[static_cast<std::size_t>(i)] =
                http_get(service.port(),
                         "/parse.php?kw=http://fake.test/echo?n=" + std::to_string(i))
                    .status;
            times[static_cast<std::size_t>(i)] = seconds_since(start);
        });
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
    occupant.join();
    for (int i = 0; i < kReads; ++i) {
        EXPECT_EQ(statuses[static_cast<std::size_t>(i)], 503) << i;
        EXPECT_LT(times[static_cast<std::size_t>(i)], 1.6) << i;
    }
    // The queue holds three: the rest are told at once.
    EXPECT_GE(std::count_if(times.begin(), times.end(), [](double t) { return t < 0.5; }), 1);
}

TEST(HostileClients, RequestBodiesAreRefusedBeforeTheyAreRead) {
    const ServiceProcess service(with_fake_resolver());
    struct Case {
        const char* what;
        std::string request;
        const char* status;
    };
    const Case cases[] = {
        {"a small body", "POST /parse.php?kw=x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
         "HTTP/1.1 413"},
        {"a huge body announced", "POST /parse.php HTTP/1.1\r\nContent-Length: 50000000000\r\n\r\n",
         "HTTP/1.1 413"},
        {"a chunked body", "GET /healthz HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
         "HTTP/1.1 413"},
        {"a POST without a body", "POST /parse.php?kw=x HTTP/1.1\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 405"},
    };
    for (const Case& c : cases) {
        const int socket = connect_to_loopback(service.port());
        ASSERT_GE(socket, 0);
        const auto start = Clock::now();
        send_all(socket, c.request);
        const std::string answer = received_within(socket, 5s);
        close(socket);
        EXPECT_TRUE(answer.starts_with(c.status)) << c.what << ": " << answer;
        EXPECT_LT(seconds_since(start), 1.0) << c.what;
    }
}

// Waits (a bounded time) until the process is in the stopped state: a signal takes a moment.
bool stops(pid_t pid) {
    const auto until = Clock::now() + 5s;
    while (Clock::now() < until) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t name_end = line.rfind(')');
        if (name_end != std::string::npos && name_end + 2 < line.size() &&
            line[name_end + 2] == 'T') {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Waits (a bounded time) until /healthz counts `workers` ready workers: the service is ready
// with the first, and the others may take longer to start on a busy machine.
bool workers_ready(const ServiceProcess& service, std::size_t workers) {
    const std::string ready = "\"ready_workers\":" + std::to_string(workers) + ",";
    const auto until = Clock::now() + 30s;
    while (Clock::now() < until) {
        if (http_get(service.port(), "/healthz").body.find(ready) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST(Health, IsReadyExactlyWhileAWorkerCanTakeARead) {
    {
        const ServiceProcess service(with_fake_resolver({"--workers", "1", "--wait-limit", "1"}));
        const std::vector<pid_t> workers = child_processes(service.pid());
        ASSERT_EQ(workers.size(), 1u);
        kill(workers[0], SIGSTOP);
        ASSERT_TRUE(stops(workers[0]));
        EXPECT_EQ(http_get(service.port(), "/healthz").status, 503);
        // Not handed to the stopped worker: busy at the wait limit.
        const auto start = Clock::now();
        EXPECT_EQ(http_get(service.port(), "/parse.php?kw=http://fake.test/echo").status, 503);
        EXPECT_LT(seconds_since(start), 1.6);
        kill(workers[0], SIGCONT);
        EXPECT_EQ(http_get(service.port(), "/healthz").status, 200);
        EXPECT_EQ(http_get(service.port(), "/parse.php?kw=http://fake.test/echo").status, 200);
    }
    {
        // While one worker's replacement gets ready, the other serves: the service is ready.
        const ServiceProcess service(with_fake_resolver({"--workers", "2"}),
                                     {"QINGLAN_FAKE_STARTUP=delay:3000"});
        // Both ready first: with the other still starting, the crash would leave none.
        ASSERT_TRUE(workers_ready(service, 2));
        http_get(service.port(), "/parse.php?kw=http://fake.test/crash");
        EXPECT_EQ(http_get(service.port(), "/healthz").status, 200);
        const auto start = Clock::now();
        EXPECT_EQ(http_get(service.port(), "/parse.php?kw=http://fake.test/echo").status, 200);
        EXPECT_LT(seconds_since(start), 1.0);
    }
}

TEST(Stopping, SaysUnhealthyThenAnswersTheReadsItHasAndClosesConnectionsThatSentNothing) {
    const ServiceProcess service(with_fake_resolver({"--drain-seconds", "1"}));
    OpenSockets idle;
    idle.add(connect_to_loopback(service.port(), "127.0.0.2"));
    int read_status = 0;
    std::thread reader([&] {
        read_status = http_get(service.port(), "/parse.php?kw=http://fake.test/sleep/2500").status;
    });
    std::this_thread::sleep_for(500ms);
    const auto start = Clock::now();
    kill(service.pid(), SIGTERM);
    // While it drains, a load balancer is told to send nothing more, and what comes is served.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(http_get(service.port(), "/healthz").status, 503);
    EXPECT_EQ(http_get(service.port(), "/parse.php?kw=http://fake.test/echo").status, 200);
    // Then the silent connection is closed, without an answer.
    EXPECT_EQ(received_within(idle.all().front(), 3s), "");
    EXPECT_LT(seconds_since(start), 2.0);
    reader.join();
    EXPECT_EQ(read_status, 200);
    // And it listens no more.
    const auto until = Clock::now() + 5s;
    bool listening = true;
    while (listening && Clock::now() < until) {
        const int again = connect_to_loopback(service.port());
        listening = again >= 0;
        if (listening) {
            close(again);
            std::this_thread::sleep_for(20ms);
        }
    }
    EXPECT_FALSE(listening);
}

}  // namespace
}  // namespace qinglan::service
