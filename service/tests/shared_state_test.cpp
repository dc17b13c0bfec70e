// The state that instances share, against a real Redis (Debian's redis-server on a free loopback
// port, started and stopped by the test): the resolve lock is released and renewed only by its
// holder, /healthz says whether Redis is there now, with no read to find it out, a page is
// shared only between instances that resolve it with the same cookies, the clients' rates sent
// to Redis together are each counted once in the buckets the instances share, a Redis that
// answers late (behind the tests' delaying proxy) holds up no answer that does not need it, and
// an instance that waits for another's resolve is told of its end rather than asking Redis over
// and over, and still takes over from one that died or from a Redis that went.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/resolve/watch_address.h"
#include "service/shared/rate_limits.h"
#include "service/shared/redis_keys.h"
#include "service/shared/shared_store.h"
#include "service/tests/service_process.h"

extern char** environ;

namespace qinglan::service {
namespace {

using namespace std::chrono_literals;
using testing::connect_to_loopback;
using testing::free_loopback_port;
using testing::http_get;
using testing::ServiceProcess;
using testing::with_fake_resolver;

// Starts `words` with standard output to /dev/null; -1 when it cannot be started.
pid_t start_program(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int failure =
        posix_spawnp(&pid, words[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failure == 0 ? pid : -1;
}

// Ends a program that start_program started: SIGTERM, and SIGKILL after ten seconds.
void end_program(pid_t pid) {
    if (pid < 0) {
        return;
    }
    kill(pid, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// redis-server on 127.0.0.1:port(), nothing saved; stopped with SIGTERM when asked and at the
// end, and started again on the same port.
class RedisServer {
  public:
    RedisServer() : port_(free_loopback_port()) { start(); }
    ~RedisServer() { stop(); }
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

    void start() {
        pid_ = start_program({"redis-server", "--bind", "127.0.0.1", "--port",
                              std::to_string(port_), "--save", "", "--appendonly", "no"});
        if (pid_ < 0) {
            throw std::runtime_error("redis-server cannot be started");
        }
        SharedStore probe({"127.0.0.1", port_, 0}, 250ms);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!probe.ping()) {
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("redis-server does not answer");
            }
            std::this_thread::sleep_for(100ms);
        }
    }

    void stop() {
        end_program(pid_);
        pid_ = -1;
    }

  private:
    std::uint16_t port_;
    pid_t pid_ = -1;
};

// The tests' delaying proxy (delaying_proxy.py) on a free port of 127.0.0.1 in front of a Redis:
// each of Redis's answers reaches the service `delay` late, and none while it is held.
class RedisBehindProxy {
  public:
    RedisBehindProxy(const RedisServer& redis, std::chrono::milliseconds delay)
        : port_(free_loopback_port()) {
        pid_ = start_program({"/usr/bin/python3", QINGLAN_DELAYING_PROXY, "--listen-port",
                              std::to_string(port_), "--target-port", std::to_string(redis.port()),
                              "--delay-ms", std::to_string(delay.count())});
        if (pid_ < 0) {
            throw std::runtime_error("the delaying proxy cannot be started");
        }
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        int probe = connect_to_loopback(port_);
        while (probe < 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                end_program(pid_);
                throw std::runtime_error("the delaying proxy does not listen");
            }
            std::this_thread::sleep_for(50ms);
            probe = connect_to_loopback(port_);
        }
        close(probe);
    }
    ~RedisBehindProxy() { end_program(pid_); }
    RedisBehindProxy(const RedisBehindProxy&) = delete;
    RedisBehindProxy& operator=(const RedisBehindProxy&) = delete;

    std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
    // From now on Redis's answers are held, until let_go: a Redis that does not answer, whose
    // connections stay open.
    void hold() const { kill(pid_, SIGUSR1); }
    void let_go() const { kill(pid_, SIGUSR2); }

  private:
    std::uint16_t port_;
    pid_t pid_ = -1;
};

TEST(SharedLock, IsReleasedAndRenewedOnlyByItsHolder) {
    const RedisServer redis;
    SharedStore first({"127.0.0.1", redis.port(), 0}, 250ms);
    SharedStore second({"127.0.0.1", redis.port(), 0}, 250ms);
    const std::string mine = SharedStore::new_lock_token();
    const std::string theirs = SharedStore::new_lock_token();
    ASSERT_NE(mine, theirs);
    const std::string lock = redis_keys::resolving("test");

    EXPECT_EQ(first.take_lock(lock, mine, 10s), std::optional<bool>(true));
    EXPECT_EQ(second.take_lock(lock, theirs, 10s), std::optional<bool>(false));
    // Another's token neither releases nor renews it.
    EXPECT_FALSE(second.release_lock(lock, theirs));
    EXPECT_FALSE(second.renew_lock(lock, theirs, 10s));
    EXPECT_EQ(second.take_lock(lock, theirs, 10s), std::optional<bool>(false));
    EXPECT_TRUE(first.renew_lock(lock, mine, 10s));
    EXPECT_TRUE(first.release_lock(lock, mine));
    EXPECT_FALSE(first.release_lock(lock, mine));  // gone already

    // A holder whose lock expired while it resolved, and that another instance took since,
    // leaves the other's lock alone.
    EXPECT_EQ(first.take_lock(lock, mine, 100ms), std::optional<bool>(true));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(second.take_lock(lock, theirs, 10s), std::optional<bool>(true));
    EXPECT_FALSE(first.renew_lock(lock, mine, 10s));
    EXPECT_FALSE(first.release_lock(lock, mine));
    EXPECT_EQ(first.get(lock), std::optional<std::string>(theirs));
    EXPECT_TRUE(second.release_lock(lock, theirs));
}

std::string shared_state(const ServiceProcess& service) {
    const std::string body = http_get(service.port(), "/healthz", {}, 5s).body;
    const std::string key = "\"shared_state\":\"";
    const std::size_t at = body.find(key);
    return at == std::string::npos
               ? "(none in " + body + ")"
               : body.substr(at + key.size(), body.find('"', at + key.size()) - at - key.size());
}

// Polls /healthz for at most `limit` until it names `state`; the state it named last.
std::string shared_state_within(const ServiceProcess& service, const std::string& state,
                                std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string said = shared_state(service);
    while (said != state && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        said = shared_state(service);
    }
    return said;
}

TEST(SharedState, HealthzSaysWhetherRedisIsThereNowWithNoReadBetween) {
    RedisServer redis;
    const ServiceProcess service(with_fake_resolver({"--redis", redis.url()}));
    EXPECT_EQ(shared_state(service), "redis");
    redis.stop();
    // Found out by /healthz itself: no read has touched Redis since.
    EXPECT_EQ(shared_state(service), "local: redis is gone");
    EXPECT_EQ(shared_state(service), "local: redis is gone");
    redis.start();
    // Asked again at most a second after it was last found gone.
    EXPECT_EQ(shared_state_within(service, "redis", 3s), "redis");
    EXPECT_EQ(http_get(service.port(), "/healthz").status, 200);
}

// The title of the page as `service` answers it: the stand-in resolver names the worker that
// resolved it.
std::string resolved_by(const ServiceProcess& service, const std::string& page) {
    const std::string body = http_get(service.port(), "/parse.json?kw=" + page).body;
    return nlohmann::json::parse(body, nullptr, false).value("title", "(no title in " + body + ")");
}

TEST(SharedState, KeepsAPageForTheInstancesWithTheSameCookiesOnly) {
    RedisServer redis;
    const std::string cookies = testing::temporary_path("cookies.txt");
    std::ofstream(cookies) << "# Netscape HTTP Cookie File\n"
                           << "8.8.8.8\tFALSE\t/\tFALSE\t0\tSESSDATA\tmember\n";
    const ServiceProcess plain(with_fake_resolver({"--redis", redis.url()}));
    const ServiceProcess plain_too(with_fake_resolver({"--redis", redis.url()}));
    const ServiceProcess member(with_fake_resolver({"--redis", redis.url(), "--cookies", cookies}));
    const ServiceProcess member_too(
        with_fake_resolver({"--redis", redis.url(), "--cookies", cookies}));
    const std::string page =
        "http://8.8.8.8/echo?kept-" +
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    const std::string without = resolved_by(plain, page);
    const std::string with = resolved_by(member, page);
    EXPECT_TRUE(without.starts_with("pid=")) << without;
    EXPECT_TRUE(with.starts_with("pid=")) << with;
    EXPECT_NE(with, without);
    EXPECT_EQ(resolved_by(plain_too, page), without);
    EXPECT_EQ(resolved_by(member_too, page), with);
}

// Sends a request on a connection of its own now; its answer is read later.
int send_request(std::uint16_t port, const std::string& target) {
    const int socket = connect_to_loopback(port);
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (socket >= 0) {
        send(socket, request.data(), request.size(), MSG_NOSIGNAL);
    }
    return socket;
}

// Everything that comes on `socket` until the service closes it, for at most `limit`; closes it.
std::string answer_on(int socket, std::chrono::milliseconds limit) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{socket, POLLIN, 0};
        if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        std::array<char, 4096> buffer{};
        const ssize_t count = recv(socket, buffer.data(), buffer.size(), 0);
        if (count <= 0) {
            break;
        }
        received.append(buffer.data(), static_cast<std::size_t>(count));
    }
    close(socket);
    return received;
}

// While Redis holds its answers (it is there, and late), what does not need it is answered:
// /metrics, and /healthz with what Redis last said, while a read's rate waits for Redis. The
// event loop never waits for Redis itself: when it did, it was held for Redis's time-out and
// took the late Redis for one that had gone.
// An instance sends the rate checks that come while Redis answers others in one round trip:
// each takes one token from its own client's bucket, in the order they came, the verdicts come
// back to the checks they belong to, and another instance sees the same buckets. With Redis gone,
// each instance counts on its own.
TEST(SharedLimits, ChecksSentTogetherTakeOneTokenEachFromTheBucketsTheInstancesShare) {
    RedisServer redis;
    SharedStore store({"127.0.0.1", redis.port(), 0}, 250ms);
    SharedStore other_store({"127.0.0.1", redis.port(), 0}, 250ms);
    // One token a minute: none comes back while the test runs.
    const RateLimit reads{1, 3};
    const RateLimit relays{1, 1};
    RateLimits limits(reads, relays, &store);
    RateLimits other(reads, relays, &other_store);

    std::vector<RateLimits::Ask> asks;
    std::vector<bool> expected;
    for (int round = 0; round < 5; ++round) {
        asks.push_back({LimitKind::read, "192.0.2.1"});
        asks.push_back({LimitKind::read, "192.0.2.2"});
        expected.push_back(round < 3);
        expected.push_back(round < 3);
        if (round < 2) {
            asks.push_back({LimitKind::relay, "192.0.2.1"});
            expected.push_back(round == 0);
        }
    }
    const std::vector<LimitVerdict> verdicts = limits.take_each(asks);
    ASSERT_EQ(verdicts.size(), asks.size());
    for (std::size_t i = 0; i < asks.size(); ++i) {
        EXPECT_EQ(verdicts[i].allowed, expected[i]) << "check " << i << " of " << asks[i].client;
        if (!verdicts[i].allowed) {
            EXPECT_GE(verdicts[i].retry_after, 50s) << "check " << i;
        }
    }
    EXPECT_FALSE(other.take(LimitKind::read, "192.0.2.1").allowed);
    EXPECT_FALSE(other.take(LimitKind::relay, "192.0.2.1").allowed);
    EXPECT_TRUE(other.take(LimitKind::read, "192.0.2.3").allowed);

    redis.stop();
    const std::vector<LimitVerdict> alone =
        limits.take_each({{LimitKind::read, "192.0.2.1"}, {LimitKind::read, "192.0.2.1"}});
    EXPECT_TRUE(alone[0].allowed);
    EXPECT_TRUE(alone[1].allowed);
}

TEST(SharedState, AnswersWhatNeedsNoRedisWhileRedisHoldsItsAnswers) {
    RedisServer redis;
    const RedisBehindProxy late(redis, 0ms);
    const ServiceProcess service(
        with_fake_resolver({"--redis", late.url(), "--read-rate", "100000"}));
    const std::string read = "/parse.json?kw=http://8.8.8.8/echo?late-redis";
    ASSERT_EQ(http_get(service.port(), read, {}, 10s).status, 200);  // kept from now on
    ASSERT_EQ(shared_state(service), "redis");

    late.hold();
    std::this_thread::sleep_for(100ms);  // the proxy has taken the signal
    const int reading = send_request(service.port(), read);
    const int metrics = send_request(service.port(), "/metrics");
    const int health = send_request(service.port(), "/healthz");
    const std::string metrics_answer = answer_on(metrics, 10s);
    const std::string health_answer = answer_on(health, 10s);
    const std::string read_answer = answer_on(reading, 10s);
    late.let_go();

    EXPECT_TRUE(metrics_answer.starts_with("HTTP/1.1 200")) << metrics_answer;
    EXPECT_NE(metrics_answer.find("qinglan_"), std::string::npos) << metrics_answer;
    EXPECT_TRUE(health_answer.starts_with("HTTP/1.1 200")) << health_answer;
    EXPECT_NE(health_answer.find("\"shared_state\":\"redis\""), std::string::npos) << health_answer;
    // The read is answered too, with this instance's own count of the client's reads.
    EXPECT_TRUE(read_answer.starts_with("HTTP/1.1 200")) << read_answer;
    EXPECT_EQ(shared_state_within(service, "redis", 3s), "redis");
}

// Redis's own count of the commands it ran, by name ("get", "pttl"), since start or `reset`:
// what every instance on it asked, read from INFO commandstats.
class CommandCounts {
  public:
    explicit CommandCounts(const RedisServer& redis)
        : context_(redisConnect("127.0.0.1", redis.port())) {
        if (!context_ || context_->err != 0) {
            throw std::runtime_error("Redis cannot be reached for its counts");
        }
    }

    void reset() { run("CONFIG RESETSTAT"); }

    std::map<std::string, long> calls() {
        const std::string info = run("INFO commandstats");
        std::map<std::string, long> counts;
        const std::string prefix = "cmdstat_";
        for (std::size_t at = info.find(prefix); at != std::string::npos;
             at = info.find(prefix, at + 1)) {
            const std::size_t colon = info.find(":calls=", at);
            if (colon == std::string::npos) {
                break;
            }
            counts[info.substr(at + prefix.size(), colon - at - prefix.size())] =
                std::stol(info.substr(colon + 7));
        }
        return counts;
    }

  private:
    struct Free {
        void operator()(redisContext* context) const { redisFree(context); }
    };

    std::string run(const char* words) {
        std::unique_ptr<redisReply, decltype(&freeReplyObject)> reply(
            static_cast<redisReply*>(redisCommand(context_.get(), words)), &freeReplyObject);
        if (!reply || reply->type == REDIS_REPLY_ERROR) {
            throw std::runtime_error(std::string("Redis did not run ") + words);
        }
        return reply->type == REDIS_REPLY_STRING || reply->type == REDIS_REPLY_STATUS
                   ? std::string(reply->str, reply->len)
                   : std::string();
    }

    std::unique_ptr<redisContext, Free> context_;
};

// A page that no other test reads, resolved by the stand-in resolver at `path` (e.g. /sleep/MS).
std::string fresh_page(const std::string& path, const std::string& name) {
    return "http://8.8.8.8" + path + "?" + name + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// The Redis key of the lock that an instance holds while it resolves `page` (no cookies).
std::string lock_of(const std::string& page) {
    return redis_keys::resolving(page_key(normalise_watch_address(page).url));
}

// Waits up to ten seconds for `key` to be in Redis.
bool appears(SharedStore& redis, const std::string& key) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!redis.get(key)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

struct TimedReply {
    testing::HttpReply reply;
    std::chrono::steady_clock::time_point at;
};

// Reads `page` from `service` on a thread of its own; the answer and when it came.
std::future<TimedReply> read_later(const ServiceProcess& service, const std::string& page) {
    return std::async(std::launch::async, [port = service.port(), page] {
        testing::HttpReply reply = http_get(port, "/parse.json?kw=" + page, {}, 60s);
        return TimedReply{std::move(reply), std::chrono::steady_clock::now()};
    });
}

std::string title_of(const testing::HttpReply& reply) {
    const nlohmann::json answer = nlohmann::json::parse(reply.body, nullptr, false);
    const std::string none = "(no title in " + reply.body + ")";
    return answer.is_object() ? answer.value("title", none) : none;
}

// An instance that finds another resolving the page waits for that resolve's answer, and is
// told when it is there: while it waits, it looks at Redis again only when the other's lock
// would expire (about once in two seconds), where it used to ask twice every 50 ms. Its answer
// is the other's, resolved once.
TEST(SharedResolve, WaiterIsToldOfTheAnswerInsteadOfAskingRedisOverAndOver) {
    RedisServer redis;
    SharedStore look({"127.0.0.1", redis.port(), 0}, 250ms);
    CommandCounts counts(redis);
    const ServiceProcess resolving(with_fake_resolver({"--redis", redis.url()}));
    const ServiceProcess waiting(with_fake_resolver({"--redis", redis.url()}));
    const std::string page = fresh_page("/sleep/3000", "told");

    std::future<TimedReply> first = read_later(resolving, page);
    ASSERT_TRUE(appears(look, lock_of(page)));
    counts.reset();
    const auto asked = std::chrono::steady_clock::now();
    std::future<TimedReply> second = read_later(waiting, page);
    const TimedReply resolved = first.get();
    const TimedReply waited = second.get();
    std::map<std::string, long> calls = counts.calls();
    const double seconds_waited = std::chrono::duration<double>(waited.at - asked).count();

    ASSERT_EQ(resolved.reply.status, 200) << resolved.reply.body;
    ASSERT_EQ(waited.reply.status, 200) << waited.reply.body;
    EXPECT_TRUE(title_of(resolved.reply).starts_with("pid=")) << resolved.reply.body;
    EXPECT_EQ(title_of(waited.reply), title_of(resolved.reply));
    // The waiter's looks at the page and at the lock (a few while the other resolves for three
    // seconds, where it made about 120 while it polled), and the GET with which each of the
    // resolver's renewals (one a second) and its release check that the lock is its own. The
    // allowance grows with the wait, so that a slow machine does not fail it.
    EXPECT_LE(static_cast<double>(calls["get"] + calls["pttl"]), 6 + 3 * seconds_waited)
        << "get=" << calls["get"] << " pttl=" << calls["pttl"] << " in " << seconds_waited << " s";
    // A measure for the record, not a limit: how soon the waiter answered after the resolver.
    std::cout << "[ measure  ] the waiter answered "
              << std::chrono::duration<double, std::milli>(waited.at - resolved.at).count()
              << " ms after the resolver; Redis ran get=" << calls["get"]
              << " pttl=" << calls["pttl"] << " while it waited\n";
}

// The lock of an instance that died while it resolved is renewed by nobody and announces no
// end: a waiter takes over when it expires and resolves the page itself, and does not sit out
// the longest wait for another's resolve (with --time-limit 300, over five minutes; a minute
// is given here) for a word that never comes.
TEST(SharedResolve, WaiterTakesOverTheLockOfAnInstanceThatDied) {
    RedisServer redis;
    SharedStore dead({"127.0.0.1", redis.port(), 0}, 250ms);
    const ServiceProcess service(
        with_fake_resolver({"--redis", redis.url(), "--time-limit", "300"}));
    const std::string page = fresh_page("/echo", "orphaned");
    const std::string lock = lock_of(page);
    ASSERT_EQ(dead.take_lock(lock, SharedStore::new_lock_token(), 1500ms),
              std::optional<bool>(true));

    const testing::HttpReply reply = http_get(service.port(), "/parse.json?kw=" + page, {}, 60s);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(title_of(reply).starts_with("pid=")) << reply.body;
    EXPECT_EQ(dead.get(lock), std::nullopt);  // taken over, and released after the resolve
}

// A Redis that goes while an instance waits for another's resolve leaves the waiter as it
// leaves every read: with its own state, it resolves the page itself.
TEST(SharedResolve, WaiterResolvesThePageItselfWhenRedisGoesWhileItWaits) {
    RedisServer redis;
    SharedStore look({"127.0.0.1", redis.port(), 0}, 250ms);
    CommandCounts counts(redis);
    const ServiceProcess resolving(with_fake_resolver({"--redis", redis.url()}));
    const ServiceProcess waiting(with_fake_resolver({"--redis", redis.url()}));
    const std::string page = fresh_page("/sleep/2000", "redis-gone");

    std::future<TimedReply> first = read_later(resolving, page);
    ASSERT_TRUE(appears(look, lock_of(page)));
    counts.reset();
    std::future<TimedReply> second = read_later(waiting, page);
    // The waiter has found the lock taken: its own try is counted.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (counts.calls()["set"] < 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    redis.stop();

    const TimedReply resolved = first.get();
    const TimedReply waited = second.get();
    EXPECT_EQ(resolved.reply.status, 200) << resolved.reply.body;
    EXPECT_EQ(waited.reply.status, 200) << waited.reply.body;
    EXPECT_TRUE(title_of(waited.reply).starts_with("pid=")) << waited.reply.body;
    EXPECT_NE(title_of(waited.reply), title_of(resolved.reply));
}

}  // namespace
}  // namespace qinglan::service
