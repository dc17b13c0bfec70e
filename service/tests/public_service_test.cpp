// One instance of the service as a public one: a page is resolved once for all its readers, a
// client is held to its limit of reads, and X-Forwarded-For names the client only when a trusted
// proxy sends it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/tests/service_process.h"

namespace qinglan::service {
namespace {

using namespace std::chrono_literals;
using testing::http_get;
using testing::HttpReply;
using testing::ServiceProcess;
using testing::temporary_path;
using testing::with_fake_resolver;

int resolves_started(const std::string& log_path) {
    std::ifstream log(log_path);
    int started = 0;
    for (std::string event, pid, at; log >> event >> pid >> at;) {
        started += event == "start" ? 1 : 0;
    }
    return started;
}

TEST(PublicService, ResolvesAPageOnceForAllItsReaders) {
    const std::string resolves = temporary_path("once.log");
    const ServiceProcess service(with_fake_resolver(), {"QINGLAN_FAKE_LOG=" + resolves});
    constexpr int kReaders = 50;
    std::vector<int> statuses(kReaders);
    std::vector<std::thread> readers;
    // Addresses that differ only in what cannot change the answer are one page.
    const std::string forms[] = {"http://fake.test/sleep/700?v=1", "HTTP://Fake.Test/sleep/700?v=1",
                                 "http://fake.test:80/sleep/700?v=1#top"};
    for (int i = 0; i < kReaders; ++i) {
        readers.emplace_back([&, i] {
            statuses[static_cast<std::size_t>(i)] =
                http_get(service.port(), "/parse.php?kw=" + forms[i % 3]).status;
        });
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), kReaders);
    EXPECT_EQ(resolves_started(resolves), 1);
    // Kept for the next reader; another page is resolved on its own.
    EXPECT_EQ(http_get(service.port(), "/parse.php?kw=http://fake.test/sleep/700?v=1").status, 200);
    EXPECT_EQ(http_get(service.port(), "/parse.php?kw=http://fake.test/sleep/700?v=2").status, 200);
    EXPECT_EQ(resolves_started(resolves), 2);
    // Failures are not kept: each read of a page that failed tries again.
    http_get(service.port(), "/parse.php?kw=http://fake.test/crash");
    http_get(service.port(), "/parse.php?kw=http://fake.test/crash");
    EXPECT_EQ(resolves_started(resolves), 4);

    // Seen from outside: the reads by outcome, the cache's hits, the resolves' times.
    const HttpReply metrics = http_get(service.port(), "/metrics");
    EXPECT_EQ(metrics.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    for (const std::string line :
         {"qinglan_reads_total{outcome=\"ok\"} 52\n",
          "qinglan_reads_total{outcome=\"crashed\"} 2\n",
          "qinglan_cache_hits_total{where=\"instance\"} 1\n", "qinglan_resolve_seconds_count 4\n",
          "qinglan_busy_workers 0\n", "qinglan_waiting_reads 0\n", "qinglan_relays_running 0\n"}) {
        EXPECT_NE(metrics.body.find(line), std::string::npos) << line << metrics.body;
    }
}

TEST(PublicService, AKeptPageIsAnsweredInTheFormAndForTheHostThatEachReaderAsked) {
    const std::string resolves = temporary_path("forms.log");
    const ServiceProcess service(with_fake_resolver(), {"QINGLAN_FAKE_LOG=" + resolves});
    const std::string page = "http://fake.test/relay-me?to=http://media.test/clip.mp4";
    struct Read {
        std::string route;
        std::string host;
    };
    // On loopback only loopback names are taken.
    const Read reads[] = {{"/parse.json", "localhost:8680"},
                          {"/parse.php", "localhost:8680"},
                          {"/parse.json", "127.0.0.1:9090"},
                          {"/parse.php", "127.0.0.1:9090"}};
    // Each form twice: made from the kept page, then as it was kept.
    for (int round = 0; round < 2; ++round) {
        for (const Read& read : reads) {
            const HttpReply reply =
                http_get(service.port(), read.route + "?kw=" + page, "Host: " + read.host + "\r\n");
            ASSERT_EQ(reply.status, 200) << read.route << " " << read.host;
            EXPECT_EQ(reply.header("Content-Type"), read.route == "/parse.php"
                                                        ? "text/html; charset=GBK"
                                                        : "application/json; charset=utf-8");
            // The relayed row points at the service by the name that this reader used.
            EXPECT_NE(reply.body.find("http://" + read.host + "/v/"), std::string::npos)
                << read.host << reply.body;
        }
    }
    EXPECT_EQ(resolves_started(resolves), 1);
}

// Waits (bounded) until /metrics shows `line`.
bool metrics_show(const ServiceProcess& service, const std::string& line) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        if (http_get(service.port(), "/metrics").body.find(line) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(PublicService, ARelayWhosePageIsNotKeptReadsItThroughTheReadQueueAsAnyRead) {
    // One worker, room for one read waiting, and nothing kept: a relay reads its page again.
    const ServiceProcess service(
        with_fake_resolver({"--workers", "1", "--queue", "1", "--cache-seconds", "0"}));
    const HttpReply read =
        http_get(service.port(), "/parse.json?kw=http://fake.test/relay-me?to=http://media.test/a");
    ASSERT_EQ(read.status, 200) << read.body;
    const std::size_t at = read.body.find("/v/");
    ASSERT_NE(at, std::string::npos) << read.body;
    const std::string relay = read.body.substr(at, read.body.find('"', at) - at);
    // The worker busy with one slow read, the queue's other threads waiting for it with two
    // more, and the queue full with a fourth.
    std::vector<std::thread> slow_reads;
    for (int i = 0; i < 4; ++i) {
        slow_reads.emplace_back([&service, i] {
            http_get(service.port(),
                     "/parse.php?kw=http://fake.test/sleep/2000?n=" + std::to_string(i));
        });
        if (i == 0) {
            EXPECT_TRUE(metrics_show(service, "qinglan_busy_workers 1\n"));
        }
    }
    EXPECT_TRUE(metrics_show(service, "qinglan_waiting_reads 1\n"));
    // The relay's read finds no room and is told so at once, as a read would be; it does not
    // go to the worker past the queue.
    const HttpReply relayed = http_get(service.port(), relay);
    EXPECT_EQ(relayed.status, 503) << relayed.body;
    EXPECT_EQ(relayed.header("Retry-After"), "1");
    EXPECT_NE(http_get(service.port(), "/metrics")
                  .body.find("qinglan_relays_total{outcome=\"relay-busy\"} 1"),
              std::string::npos);
    for (std::thread& slow : slow_reads) {
        slow.join();
    }
}

TEST(PublicService, NothingIsKeptWhenTheCacheIsOff) {
    const std::string resolves = temporary_path("uncached.log");
    const ServiceProcess service(with_fake_resolver({"--cache-seconds", "0"}),
                                 {"QINGLAN_FAKE_LOG=" + resolves});
    http_get(service.port(), "/parse.php?kw=http://fake.test/echo");
    http_get(service.port(), "/parse.php?kw=http://fake.test/echo");
    EXPECT_EQ(resolves_started(resolves), 2);
}

// Reads one page after another as `headers` say, and gives their statuses. The pages are on a
// public address, which a public service resolves (the stand-in resolver connects nowhere).
std::vector<int> read_times(const ServiceProcess& service, int times, const std::string& headers) {
    std::vector<int> statuses;
    for (int i = 0; i < times; ++i) {
        statuses.push_back(http_get(service.port(),
                                    "/parse.php?kw=http://8.8.8.8/echo?n=" + std::to_string(i),
                                    headers)
                               .status);
    }
    return statuses;
}

TEST(PublicService, HoldsAClientToItsLimitOfReads) {
    const ServiceProcess service(
        with_fake_resolver({"--refuse-private-targets", "--read-rate", "6", "--read-burst", "3"}));
    EXPECT_EQ(read_times(service, 4, ""), (std::vector<int>{200, 200, 200, 429}));
    const HttpReply refused = http_get(service.port(), "/parse.php?kw=http://fake.test/echo");
    EXPECT_EQ(refused.status, 429);
    // A Retry-After of the time until a read is allowed again: 10 s at 6 a minute.
    const int retry_after = std::atoi(refused.header("Retry-After").c_str());
    EXPECT_GE(retry_after, 1);
    EXPECT_LE(retry_after, 10);
    // The tool lists nothing and says why.
    EXPECT_NE(refused.body.find("<br>\xCF\xC2\xD4\xD8\xB5\xD8\xD6\xB7\xA3\xBA"), std::string::npos);
    EXPECT_EQ(refused.body.find("fake.test"), std::string::npos);
    // The header that a client writes itself changes nothing about who it is.
    EXPECT_EQ(read_times(service, 1, "X-Forwarded-For: 198.51.100.7\r\n"), std::vector<int>{429});
    EXPECT_NE(http_get(service.port(), "/metrics")
                  .body.find("qinglan_refusals_total{limit=\"read\"} 3\n"),
              std::string::npos);
}

TEST(PublicService, BehindATrustedProxyTheForwardedAddressIsTheClient) {
    const ServiceProcess service(with_fake_resolver(
        {"--read-rate", "6", "--read-burst", "2", "--trusted-proxy", "127.0.0.1/32"}));
    const std::string first = "X-Forwarded-For: 198.51.100.7\r\n";
    const std::string second = "X-Forwarded-For: 198.51.100.8\r\n";
    EXPECT_EQ(read_times(service, 3, first), (std::vector<int>{200, 200, 429}));
    EXPECT_EQ(read_times(service, 2, second), (std::vector<int>{200, 200}));
    // One IPv6 /64 is one client.
    EXPECT_EQ(read_times(service, 2, "X-Forwarded-For: 2001:db8:1:2::1\r\n"),
              (std::vector<int>{200, 200}));
    EXPECT_EQ(read_times(service, 1, "X-Forwarded-For: 2001:db8:1:2:ffff::9\r\n"),
              std::vector<int>{429});
    // What a client put in front of the proxy's address is not taken.
    EXPECT_EQ(read_times(service, 1, "X-Forwarded-For: 203.0.113.1, 198.51.100.7\r\n"),
              std::vector<int>{429});
}

}  // namespace
}  // namespace qinglan::service

namespace qinglan::service {
namespace {

TEST(PublicService, KeepsAConnectionOpenForTheNextRequestWhenAsked) {
    const ServiceProcess service(with_fake_resolver());
    const int socket = testing::connect_to_loopback(service.port());
    ASSERT_GE(socket, 0);
    // Two reads and a health check on one connection, the last one closing it, as a load
    // balancer that keeps its connections to the instances sends them.
    const std::string requests =
        "GET /parse.php?kw=http://fake.test/echo?a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        "GET /parse.json?kw=http://fake.test/echo?b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    send(socket, requests.data(), requests.size(), MSG_NOSIGNAL);
    std::string received;
    char buffer[65536];
    for (ssize_t count; (count = recv(socket, buffer, sizeof(buffer), 0)) > 0;) {
        received.append(buffer, static_cast<std::size_t>(count));
    }
    close(socket);
    std::size_t answers = 0;
    for (std::size_t at = received.find("HTTP/1.1 200 OK"); at != std::string::npos;
         at = received.find("HTTP/1.1 200 OK", at + 1)) {
        ++answers;
    }
    EXPECT_EQ(answers, 3u) << received;
    EXPECT_NE(received.find("http://fake.test/echo?a"), std::string::npos);
    EXPECT_NE(received.find("\"ready\":true"), std::string::npos);
}

}  // namespace
}  // namespace qinglan::service
