// The worker pool with real worker processes: the stand-in resolver hangs, crashes, answers
// nonsense or never gets ready when asked to, and the pool must still answer every request.
#include "service/resolve/worker_pool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/loopback_server.h"

namespace qinglan::service {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

PoolOptions fake_pool(std::size_t workers, std::chrono::milliseconds time_limit,
                      std::vector<std::string> extra = {}) {
    PoolOptions options;
    options.command = {QINGLAN_FAKE_RESOLVER};
    options.command.insert(options.command.end(), extra.begin(), extra.end());
    options.workers = workers;
    options.time_limit = time_limit;
    return options;
}

void wait_until_ready(WorkerPool& pool) {
    const auto until = Clock::now() + 20s;
    while (pool.health().ready < pool.options().workers) {
        ASSERT_LT(Clock::now(), until) << "the workers never got ready";
        std::this_thread::sleep_for(20ms);
    }
}

PoolAnswer ask(WorkerPool& pool, const std::string& path, std::chrono::milliseconds wait = 10s) {
    return pool.resolve(json{{"url", "http://fake.test" + path}}, Clock::now() + wait);
}

// The pid of the worker that answered an echo request.
pid_t worker_of(const PoolAnswer& answer) {
    EXPECT_EQ(answer.kind, PoolAnswer::Kind::reply) << answer.detail;
    if (answer.kind != PoolAnswer::Kind::reply) {
        return -1;
    }
    const std::string title = answer.reply.value("title", "");
    return title.rfind("pid=", 0) == 0 ? static_cast<pid_t>(std::stol(title.substr(4))) : -1;
}

bool process_exists(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Running, that is neither gone nor a zombie waiting for a parent that may never reap it.
bool process_runs(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return false;
    }
    const std::size_t name_end = line.rfind(')');
    return name_end != std::string::npos && name_end + 2 < line.size() &&
           line[name_end + 2] != 'Z' && line[name_end + 2] != 'X';
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(WorkerPool, KeepsOneLongLivedWorkerForRequestAfterRequest) {
    WorkerPool pool(fake_pool(1, 5s));
    wait_until_ready(pool);
    const pid_t first = worker_of(ask(pool, "/echo"));
    ASSERT_GT(first, 0);
    for (int i = 0; i < 5; ++i) {
        const PoolAnswer answer = ask(pool, "/echo?n=" + std::to_string(i));
        EXPECT_EQ(worker_of(answer), first);
        EXPECT_EQ(answer.reply["parts"][0]["formats"][0]["url"],
                  "http://fake.test/echo?n=" + std::to_string(i));
    }
}

TEST(WorkerPool, KillsAHungWorkerAtTheTimeLimitAndServesTheNextRequest) {
    WorkerPool pool(fake_pool(1, 800ms));
    wait_until_ready(pool);
    const pid_t hung = worker_of(ask(pool, "/echo"));
    const auto start = Clock::now();
    const PoolAnswer answer = ask(pool, "/hang");
    const double took = seconds_since(start);
    EXPECT_EQ(answer.kind, PoolAnswer::Kind::timed_out);
    EXPECT_GE(took, 0.75);
    EXPECT_LT(took, 3.0);
    // It ignored SIGTERM; it is gone all the same.
    EXPECT_FALSE(process_exists(hung));
    const pid_t next = worker_of(ask(pool, "/echo"));
    EXPECT_GT(next, 0);
    EXPECT_NE(next, hung);
    wait_until_ready(pool);
}

TEST(WorkerPool, ReplacesAWorkerThatDiesOrAnswersNonsense) {
    struct Case {
        const char* path;
        PoolAnswer::Kind kind;
    };
    const Case cases[] = {
        {"/crash", PoolAnswer::Kind::crashed},
        {"/garbage", PoolAnswer::Kind::crashed},
    };
    WorkerPool pool(fake_pool(1, 5s));
    wait_until_ready(pool);
    for (const Case& c : cases) {
        const pid_t before = worker_of(ask(pool, "/echo"));
        EXPECT_EQ(ask(pool, c.path).kind, c.kind) << c.path;
        EXPECT_FALSE(process_exists(before)) << c.path;
        const pid_t after = worker_of(ask(pool, "/echo"));
        EXPECT_GT(after, 0) << c.path;
        EXPECT_NE(after, before) << c.path;
    }
}

TEST(WorkerPool, AWorkerKilledWhileIdleCostsNoRequest) {
    WorkerPool pool(fake_pool(1, 5s));
    wait_until_ready(pool);
    const pid_t victim = worker_of(ask(pool, "/echo"));
    ASSERT_EQ(::kill(victim, SIGKILL), 0);
    std::this_thread::sleep_for(100ms);
    // The next request is not answered "crashed": the pool sees the dead worker first.
    const pid_t replacement = worker_of(ask(pool, "/echo"));
    EXPECT_GT(replacement, 0);
    EXPECT_NE(replacement, victim);
}

TEST(WorkerPool, WhatADeadWorkerStartedEndsWithIt) {
    WorkerPool pool(fake_pool(1, 5s));
    wait_until_ready(pool);
    const PoolAnswer answer = ask(pool, "/child");
    const pid_t worker = worker_of(answer);
    const std::string title = answer.reply.value("title", "");
    const std::size_t at = title.find(" child=");
    ASSERT_NE(at, std::string::npos) << title;
    const auto child = static_cast<pid_t>(std::stol(title.substr(at + 7)));
    ASSERT_TRUE(process_runs(child));
    ASSERT_EQ(::kill(worker, SIGKILL), 0);
    std::this_thread::sleep_for(100ms);
    // The pool finds the worker dead before the next request and ends its process group.
    EXPECT_NE(worker_of(ask(pool, "/echo")), worker);
    const auto until = Clock::now() + 3s;
    while (process_runs(child) && Clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(process_runs(child));
    if (process_runs(child)) {
        ::kill(child, SIGKILL);  // leave nothing behind when the pool failed to
    }
}

TEST(WorkerPool, AWorkerThatNeverGetsReadyIsGivenUp) {
    {
        WorkerPool pool(fake_pool(1, 600ms, {"--startup", "never"}));
        const auto start = Clock::now();
        EXPECT_EQ(ask(pool, "/echo").kind, PoolAnswer::Kind::timed_out);
        EXPECT_LT(seconds_since(start), 3.0);
        EXPECT_EQ(pool.health().ready, 0u);
    }
    {
        WorkerPool pool(fake_pool(1, 5s, {"--startup", "die"}));
        EXPECT_EQ(ask(pool, "/echo").kind, PoolAnswer::Kind::crashed);
        EXPECT_EQ(pool.health().ready, 0u);
    }
    {
        PoolOptions options = fake_pool(1, 5s);
        options.command = {"/nonexistent/resolver"};
        WorkerPool pool(options);
        EXPECT_EQ(ask(pool, "/echo").kind, PoolAnswer::Kind::crashed);
    }
}

// A worker that says at once that it cannot work is started again ever less often by the
// upkeep, not at each of its looks; what it said stays in the health's version. Each start
// appends a line to a file of the test's own.
TEST(WorkerPool, StartsAWorkerThatCannotWorkEverLessOften) {
    std::string folder =
        (std::filesystem::temp_directory_path() / "qinglan-pool-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    const std::string starts = folder + "/starts";
    PoolOptions options;
    const std::string refuse =
        R"(echo start >>"$0"; echo '{"ready": false, "error": "no yt_dlp"}')";
    options.command = {"/bin/sh", "-c", refuse, starts};
    options.workers = 1;
    options.time_limit = 5s;
    {
        WorkerPool pool(options);
        // Looked over every 20 ms for 3.5 s: started when the pool starts, at the first look
        // that finds it lost, 1 s after that and 2 s after that (at every look: 150 times).
        const auto until = Clock::now() + 3500ms;
        while (Clock::now() < until) {
            pool.replace_lost_workers();
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(pool.health().version, "not ready: no yt_dlp");
    }
    std::ifstream lines(starts);
    const auto count =
        std::count(std::istreambuf_iterator<char>(lines), std::istreambuf_iterator<char>(), '\n');
    EXPECT_GE(count, 3);
    EXPECT_LE(count, 5);
    std::filesystem::remove_all(folder);
}

// A worker that cannot be confined (here a launcher that hands over no socket, as where the
// kernel refuses the namespaces) is not run at all, confined or not, and the pool says so.
TEST(WorkerPool, RunsNoWorkerThatCannotBeConfined) {
    PoolOptions options = fake_pool(1, 5s);
    options.confinement = PoolOptions::Confinement{"/bin/false", false, {}};
    WorkerPool pool(options);
    const PoolAnswer answer = ask(pool, "/echo");
    EXPECT_EQ(answer.kind, PoolAnswer::Kind::crashed) << answer.reply;
    EXPECT_EQ(pool.health().ready, 0u);
}

// The soft limit of the address space that the kernel holds a process to, as /proc shows it.
std::string address_space_limit_of(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    const std::string name = "Max address space";
    std::string line;
    while (std::getline(limits, line)) {
        if (line.rfind(name, 0) == 0) {
            std::istringstream fields(line.substr(name.size()));
            std::string soft;
            fields >> soft;
            return soft;
        }
    }
    return {};
}

TEST(WorkerPool, HoldsWorkersToTheirMemoryLimitAndReplacesOneThatMeetsIt) {
    constexpr std::size_t kLimit = std::size_t{256} << 20;
    PoolOptions options = fake_pool(1, 10s);
    options.worker_memory_limit = kLimit;
    WorkerPool pool(options);
    wait_until_ready(pool);
    const pid_t first = worker_of(ask(pool, "/allocate/64"));
    ASSERT_GT(first, 0);
    EXPECT_EQ(address_space_limit_of(first), std::to_string(kLimit));
    EXPECT_EQ(ask(pool, "/allocate/512").kind, PoolAnswer::Kind::crashed);
    EXPECT_FALSE(process_exists(first));
    const pid_t next = worker_of(ask(pool, "/allocate/64"));
    EXPECT_GT(next, 0);
    EXPECT_NE(next, first);
    EXPECT_EQ(address_space_limit_of(next), std::to_string(kLimit));

    // Without a limit the same request is served: the limit, nothing else, ended the worker.
    WorkerPool unlimited(fake_pool(1, 10s));
    wait_until_ready(unlimited);
    const pid_t free_worker = worker_of(ask(unlimited, "/allocate/512"));
    EXPECT_GT(free_worker, 0);
    EXPECT_EQ(address_space_limit_of(free_worker), "unlimited");
}

TEST(WorkerPool, AnswersBusyWhenNoWorkerFreesUpWithinTheWaitLimit) {
    WorkerPool pool(fake_pool(1, 10s));
    wait_until_ready(pool);
    std::thread occupant(
        [&] { EXPECT_EQ(ask(pool, "/sleep/2000").kind, PoolAnswer::Kind::reply); });
    // Until the worker is taken, a request would not be busy.
    while (ask(pool, "/echo", 0ms).kind != PoolAnswer::Kind::busy) {
        std::this_thread::sleep_for(10ms);
    }
    const auto start = Clock::now();
    EXPECT_EQ(ask(pool, "/echo", 400ms).kind, PoolAnswer::Kind::busy);
    const double took = seconds_since(start);
    EXPECT_GE(took, 0.39);
    EXPECT_LT(took, 1.0);
    occupant.join();
    // Once free, the same worker serves again.
    EXPECT_EQ(ask(pool, "/echo", 0ms).kind, PoolAnswer::Kind::reply);
}

}  // namespace
}  // namespace qinglan::service

namespace qinglan::service {
namespace {

// The real resolver, asked directly, with the address rules it is given by the service and the
// service's default memory limit, confined as the service confines it: its fetcher refuses
// private targets where a request says so.
PoolOptions real_resolver(const std::vector<std::string>& extra = {}) {
    PoolOptions options;
    options.command = {QINGLAN_RESOLVER, "--socket-timeout", "5", "--address-rules",
                       QINGLAN_ADDRESS_RULES};
    options.command.insert(options.command.end(), extra.begin(), extra.end());
    options.workers = 1;
    options.time_limit = 30s;
    options.worker_memory_limit = std::size_t{1024} << 20;
    options.confinement = PoolOptions::Confinement{QINGLAN_CONFINE, false, {}};
    return options;
}

json resolve_with(WorkerPool& pool, const std::string& url, bool allow_private) {
    const PoolAnswer answer =
        pool.resolve(json{{"url", url}, {"allow_private", allow_private}}, Clock::now() + 60s);
    EXPECT_EQ(answer.kind, PoolAnswer::Kind::reply) << answer.detail;
    return answer.reply;
}

// It refuses what it must not fetch even when the service's own check was passed, since every
// connection it makes is checked again (redirects and later look-ups of the same name included).
TEST(Resolver, RefusesNonPublicTargetsOfItsOwnAccordWhenAsked) {
    const qinglan::testing::LoopbackServer site = qinglan::testing::LoopbackServer::serving(
        "<html><head><title>Clip</title></head><body><video><source src=\"/v.mp4\" "
        "type=\"video/mp4\"></video></body></html>");
    WorkerPool pool(real_resolver());
    const json refused = resolve_with(pool, site.origin() + "/watch", false);
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["kind"], "refused");
    EXPECT_TRUE(site.requests().empty());
    // IPv6 forms of private IPv4 addresses, judged by the service's rules and not Python's.
    for (const char* url : {"http://[64:ff9b::a00:1]/w", "http://[::ffff:0:a9fe:a9fe]/w",
                            "http://[::127.0.0.1]/w", "http://[2002:7f00:1::]/w"}) {
        EXPECT_EQ(resolve_with(pool, url, false)["kind"], "refused") << url;
    }

    const json resolved = resolve_with(pool, site.origin() + "/watch", true);
    EXPECT_EQ(resolved["ok"], true);
    EXPECT_EQ(resolved["parts"][0]["formats"][0]["url"], site.origin() + "/v.mp4");

    EXPECT_EQ(resolve_with(pool, "file:///etc/passwd", true)["kind"], "not_http");
    EXPECT_EQ(resolve_with(pool, "ftp://127.0.0.1/x", true)["kind"], "not_http");
}

// A watch page of exactly `size` bytes with one video on it, made up as it is sent, in pieces,
// with its length or chunked; sent whole unless the peer goes first.
void send_page(qinglan::testing::Connection& peer, std::size_t size, bool chunked,
               const std::string& content_type = "text/html") {
    const std::string start =
        "<html><head><title>Big</title></head><body><video><source src=\"/v.mp4\" "
        "type=\"video/mp4\"></video><!-- ";
    const std::string end = " --></body></html>";
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + content_type + "\r\n";
    head += chunked ? "Transfer-Encoding: chunked\r\n"
                    : "Content-Length: " + std::to_string(size) + "\r\n";
    if (!peer.send(head + "Connection: close\r\n\r\n")) {
        return;
    }
    constexpr std::size_t kPiece = 64 * 1024;
    for (std::size_t sent = 0; sent < size;) {
        std::string piece(std::min(kPiece, size - sent), 'a');
        for (std::size_t i = 0; i < piece.size(); ++i) {
            const std::size_t at = sent + i;
            if (at < start.size()) {
                piece[i] = start[at];
            } else if (at >= size - end.size()) {
                piece[i] = end[at - (size - end.size())];
            }
        }
        sent += piece.size();
        if (chunked) {
            std::ostringstream framed;
            framed << std::hex << piece.size() << "\r\n" << piece << "\r\n";
            piece = framed.str();
        }
        if (!peer.send(piece)) {
            return;
        }
    }
    if (chunked) {
        peer.send("0\r\n\r\n");
    }
}

TEST(Resolver, ReadsPagesUpToThePageLimitAndRefusesLargerOnes) {
    struct Case {
        std::size_t size;
        bool chunked;
        bool too_large;
    };
    constexpr std::size_t kMegabyte = std::size_t{1} << 20;
    const Case cases[] = {
        {kMegabyte - 4096, false, false}, {kMegabyte - 4096, true, false},
        {kMegabyte, false, false},        {kMegabyte + 1, false, true},
        {kMegabyte + 4096, true, true},
    };
    WorkerPool pool(real_resolver({"--page-limit", "1"}));
    for (const Case& c : cases) {
        const qinglan::testing::LoopbackServer site(
            [&](const qinglan::testing::RecordedRequest&, qinglan::testing::Connection& peer) {
                send_page(peer, c.size, c.chunked);
            });
        const json reply = resolve_with(pool, site.origin() + "/watch", true);
        const std::string what = std::to_string(c.size) + (c.chunked ? " chunked" : "");
        if (c.too_large) {
            EXPECT_EQ(reply.value("kind", ""), "too_large") << what << ": " << reply;
            EXPECT_EQ(reply.value("message", ""), "the page is larger than 1 MB") << what;
        } else {
            ASSERT_EQ(reply.value("ok", false), true) << what << ": " << reply;
            EXPECT_EQ(reply["parts"][0]["formats"][0]["url"], site.origin() + "/v.mp4") << what;
        }
    }
}

// The processes that this one started, from /proc.
std::vector<pid_t> children() {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) {
            continue;
        }
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        char state = 0;
        pid_t parent = 0;
        if (fields >> state >> parent && parent == getpid()) {
            found.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return found;
}

// The most memory that the process has held at once (VmHWM), in KiB.
long peak_memory_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

TEST(Resolver, RefusesAHugePageQuicklyWithoutHoldingIt) {
    struct Case {
        const char* what;
        bool chunked;
        const char* content_type;
    };
    // A link straight to a large video is recognised by its headers alone and still resolves.
    const Case cases[] = {
        {"with its length", false, "text/html"},
        {"chunked", true, "text/html"},
        {"a video", false, "video/mp4"},
    };
    WorkerPool pool(real_resolver());
    wait_until_ready(pool);
    const std::vector<pid_t> workers = children();
    ASSERT_EQ(workers.size(), 1u);
    const pid_t worker = workers.front();
    for (const Case& c : cases) {
        const qinglan::testing::LoopbackServer site(
            [&](const qinglan::testing::RecordedRequest&, qinglan::testing::Connection& peer) {
                send_page(peer, std::size_t{200} << 20, c.chunked, c.content_type);
            });
        const long peak_before = peak_memory_kib(worker);
        const auto start = Clock::now();
        const json reply = resolve_with(pool, site.origin() + "/watch", true);
        EXPECT_LT(seconds_since(start), 10.0) << c.what;
        if (std::string(c.content_type) == "video/mp4") {
            ASSERT_EQ(reply.value("ok", false), true) << c.what << ": " << reply;
            EXPECT_EQ(reply["parts"][0]["formats"][0]["url"], site.origin() + "/watch");
        } else {
            EXPECT_EQ(reply.value("kind", ""), "too_large") << c.what << ": " << reply;
            EXPECT_EQ(reply.value("message", ""), "the page is larger than 16 MB") << c.what;
        }
        // At most the limit and a copy of it, not the page.
        EXPECT_LT(peak_memory_kib(worker) - peak_before, 64 * 1024) << c.what;
        EXPECT_TRUE(process_runs(worker)) << c.what;
    }
}

// A gzip-compressed watch page that starts as HTML and then holds `megabytes` of zero bytes:
// small as sent, larger than a worker's memory once unpacked.
std::string compressed_page(std::size_t megabytes) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 1, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string compressed;
    std::string output(1 << 16, '\0');
    const auto feed = [&](std::string input, int flush) {
        stream.next_in = reinterpret_cast<Bytef*>(input.data());
        stream.avail_in = static_cast<uInt>(input.size());
        do {
            stream.next_out = reinterpret_cast<Bytef*>(output.data());
            stream.avail_out = static_cast<uInt>(output.size());
            deflate(&stream, flush);
            compressed.append(output.data(), output.size() - stream.avail_out);
        } while (stream.avail_out == 0);
    };
    feed("<html><head><title>Packed</title></head><body>", Z_NO_FLUSH);
    const std::string zeros(std::size_t{1} << 20, '\0');
    for (std::size_t i = 0; i < megabytes; ++i) {
        feed(zeros, Z_NO_FLUSH);
    }
    feed("", Z_FINISH);
    deflateEnd(&stream);
    return compressed;
}

TEST(Resolver, AnswersAPageThatOutgrowsItsMemoryAndServesOn) {
    const std::string page = compressed_page(1536);
    const qinglan::testing::LoopbackServer site(
        [&](const qinglan::testing::RecordedRequest& request, qinglan::testing::Connection& peer) {
            if (request.request_line.rfind("GET /packed ", 0) == 0) {
                peer.send(qinglan::testing::http_response(200, page, "Content-Encoding: gzip\r\n"));
            } else {
                peer.send(qinglan::testing::http_response(
                    200,
                    "<html><head><title>Clip</title></head><body><video><source "
                    "src=\"/v.mp4\" type=\"video/mp4\"></video></body></html>"));
            }
        });
    WorkerPool pool(real_resolver());
    wait_until_ready(pool);
    const std::vector<pid_t> workers = children();
    ASSERT_EQ(workers.size(), 1u);
    const auto start = Clock::now();
    const json reply = resolve_with(pool, site.origin() + "/packed", true);
    EXPECT_LT(seconds_since(start), 20.0);
    EXPECT_EQ(reply.value("kind", ""), "too_large") << reply;
    EXPECT_EQ(reply.value("message", ""), "the page needs more memory than a worker may use");
    // What did not fit is gone again, and the same worker serves the next page.
    const json next = resolve_with(pool, site.origin() + "/watch", true);
    EXPECT_EQ(next.value("ok", false), true) << next;
    EXPECT_TRUE(process_runs(workers.front()));
}

// What stops the real worker is in its first line, which the pool reports as its version (the
// service's /healthz): the address rules it cannot load, a value of its command line.
TEST(Resolver, IsNeverReadyWithoutWhatItNeedsAndSaysWhy) {
    struct Case {
        const char* option;
        const char* value;
        const char* said;
    };
    const Case cases[] = {
        {"--address-rules", "/nonexistent/libqinglan_address_rules.so",
         "not ready: the address rules cannot be loaded"},
        {"--socket-timeout", "0", "not ready: --socket-timeout wants a number of seconds above 0"},
    };
    for (const Case& c : cases) {
        PoolOptions options = real_resolver();
        *(std::find(options.command.begin(), options.command.end(), c.option) + 1) = c.value;
        WorkerPool pool(options);
        const auto until = Clock::now() + 30s;
        WorkerPool::Health health = pool.health();
        while (health.version.empty() && Clock::now() < until) {
            std::this_thread::sleep_for(20ms);
            health = pool.health();
        }
        EXPECT_EQ(health.ready, 0u) << c.option;
        EXPECT_NE(health.version.find(c.said), std::string::npos) << health.version;
    }
}

}  // namespace
}  // namespace qinglan::service

namespace qinglan::service {
namespace {

// A stand-in yt_dlp package of the given version, first on the interpreter's path; importing it
// fails loudly, so a worker that picked it says so instead of getting ready.
std::string stand_in_yt_dlp(const std::string& directory, const std::string& version) {
    std::filesystem::create_directories(directory + "/yt_dlp");
    std::ofstream(directory + "/yt_dlp/version.py") << "__version__ = '" << version << "'\n";
    std::ofstream(directory + "/yt_dlp/__init__.py")
        << "raise ImportError('stand-in yt_dlp " << version << " was chosen')\n";
    return directory;
}

std::string reported_version(WorkerPool& pool) {
    const auto until = Clock::now() + 30s;
    for (;;) {
        const WorkerPool::Health health = pool.health();
        if (health.ready == health.workers || !health.version.empty() || Clock::now() > until) {
            return health.version;
        }
        std::this_thread::sleep_for(20ms);
    }
}

TEST(Resolver, ImportsTheNewestYtDlpThatItsInterpreterCanFind) {
    std::string base =
        (std::filesystem::temp_directory_path() / "qinglan-resolver-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(base.data()), nullptr);
    struct Case {
        const char* version;
        bool chosen;
    };
    // On PYTHONPATH the stand-in comes before the system's yt_dlp: plain import order would
    // always take it.
    const Case cases[] = {{"2099.1.1", true}, {"2000.1.1", false}};
    for (const Case& c : cases) {
        const std::string path = stand_in_yt_dlp(base + "/" + c.version, c.version);
        PoolOptions options;
        options.command = {"/usr/bin/env", "PYTHONPATH=" + path, QINGLAN_RESOLVER,
                           "--address-rules", QINGLAN_ADDRESS_RULES};
        options.workers = 1;
        WorkerPool pool(options);
        const std::string version = reported_version(pool);
        if (c.chosen) {
            EXPECT_NE(version.find(std::string("stand-in yt_dlp ") + c.version + " was chosen"),
                      std::string::npos)
                << version;
            EXPECT_EQ(pool.health().ready, 0u);
        } else {
            EXPECT_EQ(version.find("stand-in"), std::string::npos) << version;
            EXPECT_EQ(version.rfind("yt-dlp ", 0), 0u) << version;
            EXPECT_EQ(pool.health().ready, 1u);
        }
    }
    std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace qinglan::service
