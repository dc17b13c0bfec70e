// qinglan-service: the address service that the tool asks for a watch page's download
// addresses. It answers GET /parse.php?kw=<watch-page address> with a result page in the layout
// that the tool reads, resolving the page with a pool of yt-dlp resolver workers.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <system_error>
#include <variant>
#include <vector>

#include "service/address_service.h"
#include "service/blocking_pool.h"
#include "service/http/http_front.h"
#include "service/log_line.h"
#include "service/loop_coroutines.h"
#include "service/relay/relay_service.h"
#include "service/shared/cookie_jar.h"
#include "service/shared/cookie_watch.h"
#include "service/shared/page_cache.h"
#include "service/shared/rate_limits.h"
#include "service/shared/redis_keys.h"
#include "service/shared/shared_store.h"
#include "service/options.h"
#include "service/resolve/python_check.h"
#include "service/resolve/target_policy.h"
#include "service/resolve/worker_pool.h"
#include "service/web/image_relay.h"

namespace {

using namespace qinglan::service;
namespace asio = boost::asio;

// A file that is installed beside the program.
std::string beside_program(const char* name) {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return (error ? std::filesystem::path(name) : program.parent_path() / name).string();
}

// Where made files are kept: --made-files, else the cache folder that systemd gives the service
// (CacheDirectory=), else the user's cache folder; nothing when there is none of them.
std::string made_files_folder(const ServiceOptions& options) {
    if (!options.made_files.empty()) {
        return options.made_files;
    }
    if (const char* cache = std::getenv("CACHE_DIRECTORY"); cache != nullptr && *cache != '\0') {
        return std::string(cache) + "/made-files";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        return std::string(home) + "/.cache/qinglan/made-files";
    }
    return {};
}

// Whether `path` names a file of `kind` (S_IFREG, S_IFDIR), following symbolic links.
bool is_kind(const std::string& path, mode_t kind) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && (status.st_mode & S_IFMT) == kind;
}

std::string default_resolver() {
    return beside_program("qinglan_resolver.py");
}

// The resolver's own network time-out stays below the time limit, so that a slow site ends in a
// resolver error rather than a killed worker where it can.
std::string socket_timeout_for(std::chrono::milliseconds time_limit) {
    const double seconds =
        std::clamp(static_cast<double>(time_limit.count()) * 0.8 / 1000.0, 1.0, 20.0);
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%.1f", seconds);
    return buffer;
}

// Every connection takes a file descriptor; the soft limit (often 1024) would cap them below
// --connections, so it is raised as far as the hard limit allows.
void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Redis is on the path of every read: a Redis that takes longer than this counts as gone.
constexpr std::chrono::milliseconds kRedisTimeout{250};
constexpr std::size_t kMostKeptPages = 20'000;
// The pool of Redis calls: a connection for each thread. A read costs one call from the loop
// (its rate) and a few from the read queue's own threads; a full queue answers as Redis gone.
constexpr std::size_t kRedisCallThreads = 4;
constexpr std::size_t kMostQueuedRedisCalls = 512;
// How often the workers are looked over, and one that died while idle is replaced.
constexpr std::chrono::seconds kWorkerUpkeep{1};
// How often the grace after a stop looks whether the downloads have ended.
constexpr std::chrono::milliseconds kGraceLook{100};

// Calls `tick` on the loop every `period` until stopped.
class Ticker {
  public:
    Ticker(asio::io_context& loop, std::chrono::milliseconds period, std::function<void()> tick)
        : timer_(loop), period_(period), tick_(std::move(tick)) {
        arm();
    }
    void stop() { timer_.cancel(); }

  private:
    void arm() {
        timer_.expires_after(period_);
        timer_.async_wait([this](const boost::system::error_code& error) {
            if (!error) {
                tick_();
                arm();
            }
        });
    }

    asio::steady_timer timer_;
    std::chrono::milliseconds period_;
    std::function<void()> tick_;
};

// The relay key that every instance on this Redis uses: the first one to start makes it.
std::optional<RelayKey> shared_relay_key(SharedStore& shared) {
    const RelayKey mine = RelayKey::generate();
    const std::string offered = base64url_encode(mine.sign("relay key"));
    constexpr std::chrono::hours kKept{24 * 365 * 10};
    shared.set_if_absent(redis_keys::relay_key(), offered, kKept);
    const std::optional<std::string> agreed = shared.get(redis_keys::relay_key());
    const std::optional<std::string> bytes = agreed ? base64url_decode(*agreed) : std::nullopt;
    if (!bytes || bytes->size() < 32) {
        write_log_line(utc_now() +
                       " redis=gone: relay addresses are signed with a key of this "
                       "instance's own");
        return std::nullopt;
    }
    return RelayKey(*bytes);
}

}  // namespace

int main(int argc, char** argv) {
    const auto parsed = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    if (const auto* problem = std::get_if<std::string>(&parsed)) {
        std::fprintf(stderr, "qinglan-service: %s\n%s", problem->c_str(), usage_text().c_str());
        return 2;
    }
    ServiceOptions options = std::get<ServiceOptions>(parsed);
    if (options.help) {
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    }
    if (options.resolver.empty()) {
        options.resolver = default_resolver();
    }
    // With --python the resolver is a script that interpreter reads; without, a program.
    if (access(options.resolver.c_str(), options.python.empty() ? X_OK : R_OK) != 0 ||
        !is_kind(options.resolver, S_IFREG)) {
        std::fprintf(stderr, "qinglan-service: the resolver %s cannot be run\n",
                     options.resolver.c_str());
        return 1;
    }
    if (!options.extractor_plugins.empty() && !is_kind(options.extractor_plugins, S_IFDIR)) {
        std::fprintf(stderr, "qinglan-service: the extractor plugins folder %s is not a folder\n",
                     options.extractor_plugins.c_str());
        return 1;
    }
    // A made-files folder that is not there yet is made; anything else in its place is a typo.
    if (!options.made_files.empty() && access(options.made_files.c_str(), F_OK) == 0 &&
        !is_kind(options.made_files, S_IFDIR)) {
        std::fprintf(stderr, "qinglan-service: the made files folder %s is not a folder\n",
                     options.made_files.c_str());
        return 1;
    }
    if (!options.python.empty()) {
        if (const std::optional<std::string> problem =
                python_problem(options.python, options.time_limit)) {
            std::fprintf(stderr, "qinglan-service: %s\n", problem->c_str());
            return 1;
        }
    }
    std::unique_ptr<CookieJar> cookies;
    if (!options.cookies.empty()) {
        std::string problem;
        cookies = CookieJar::open(options.cookies, problem);
        if (!cookies) {
            std::fprintf(stderr, "qinglan-service: %s\n", problem.c_str());
            return 1;
        }
    }

    // Writes to a peer or a log reader that has gone must fail, not end the service. The stop
    // signals are taken on the loop. Until it runs they wait, blocked; the threads started
    // before then keep them blocked, so that none of their calls is interrupted, and the kernel
    // hands a signal for the process to its main thread, the loop's, first. Workers start with
    // every signal as it was by default (spawn_settings).
    signal(SIGPIPE, SIG_IGN);
    asio::io_context loop{1};
    asio::signal_set stop_signals(loop, SIGINT, SIGTERM);
    sigset_t stop_signal_set;
    sigemptyset(&stop_signal_set);
    sigaddset(&stop_signal_set, SIGINT);
    sigaddset(&stop_signal_set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signal_set, nullptr);

    std::optional<RelayKey> relay_key;
    if (!options.relay_key_file.empty()) {
        std::string problem;
        relay_key = RelayKey::from_file(options.relay_key_file, problem);
        if (!relay_key) {
            std::fprintf(stderr, "qinglan-service: %s\n", problem.c_str());
            return 1;
        }
    }
    std::unique_ptr<SharedStore> shared;
    std::optional<BlockingPool> redis_calls;
    if (!options.redis.empty()) {
        shared = std::make_unique<SharedStore>(*parse_redis_url(options.redis), kRedisTimeout);
        redis_calls.emplace("redis-calls", kRedisCallThreads, kMostQueuedRedisCalls);
        if (!relay_key) {
            relay_key = shared_relay_key(*shared);
        }
    }
    if (!relay_key) {
        relay_key = RelayKey::generate();
    }
    std::vector<std::string> resolver = {options.resolver,
                                         "--socket-timeout",
                                         socket_timeout_for(options.time_limit),
                                         "--page-limit",
                                         std::to_string(options.page_limit_mb),
                                         "--parts",
                                         std::to_string(options.parts),
                                         "--address-rules",
                                         beside_program("libqinglan_address_rules.so")};
    if (!options.extractor_plugins.empty()) {
        resolver.insert(resolver.end(), {"--extractor-plugins", options.extractor_plugins});
    }
    if (!options.python.empty()) {
        resolver.insert(resolver.begin(), options.python);
    }
    for (const SiteProxy& proxy : options.site_proxies.all()) {
        resolver.insert(resolver.end(), {"--site-proxy", proxy.rule});
    }
    const bool refuse_private = refuses_private_targets(options);
    std::optional<WorkerPool> pool;
    // Each worker is kept in as a relay's ffmpeg is; where the kernel refuses the namespaces, the
    // log says so as the service starts and no worker runs.
    pool.emplace(PoolOptions{
        resolver,
        options.workers,
        options.time_limit,
        options.worker_memory_mb << 20,
        PoolOptions::Confinement{beside_program("qinglan-confine"), refuse_private,
                                 options.site_proxies},
        &loop,
    });
    raise_descriptor_limit();
    // What blocks on the workers' pipes: a thread for each worker, and two more that look
    // target hosts up while the workers are all busy. Its deadlines are timers on the loop.
    std::optional<ReadQueue> reads;
    reads.emplace(options.workers + 2,
                  options.queued_reads != 0 ? options.queued_reads : options.workers * 16, &loop);
    PageCache cache(std::chrono::seconds(options.cache_seconds), kMostKeptPages);
    AddressService service(*pool, *reads, refuse_private, options.wait_limit,
                           {&*relay_key, std::chrono::hours(options.relay_hours)},
                           {cache, shared.get()}, cookies.get());
    if (redis_calls) {
        service.renew_locks_on(loop, *redis_calls);
    }
    // The local tool's own service has one client, the user.
    const bool local_tool_service = is_local_tool_service(options);
    const std::size_t read_rate = read_rate_of(options);
    const std::size_t relay_rate = relay_rate_of(options);
    std::optional<RateLimits> limits;
    if (read_rate > 0 || relay_rate > 0) {
        limits.emplace(RateLimit{static_cast<double>(read_rate > 0 ? read_rate : 1'000'000),
                                 static_cast<double>(options.read_burst)},
                       RateLimit{static_cast<double>(relay_rate > 0 ? relay_rate : 1'000'000),
                                 static_cast<double>(options.relay_burst)},
                       shared.get());
    }
    RelayOptions relay_options;
    relay_options.relays = options.relays;
    relay_options.relays_per_client = options.client_relays;
    relay_options.most_bytes = static_cast<std::int64_t>(options.relay_limit_mb) << 20;
    relay_options.manifest_bytes = options.manifest_limit_mb << 20;
    relay_options.stall = std::chrono::seconds(options.relay_stall_seconds);
    relay_options.floor_bytes = static_cast<std::int64_t>(options.relay_floor_kb) << 10;
    relay_options.floor_window = std::chrono::seconds(options.relay_floor_seconds);
    relay_options.longest = std::chrono::seconds(options.relay_time_limit);
    relay_options.refuse_private = refuse_private;
    relay_options.cookies = cookies.get();
    relay_options.site_proxies = options.site_proxies;
    relay_options.confinement = {beside_program("qinglan-confine"),
                                 std::uint64_t{options.media_memory_mb} << 20};
    relay_options.made_files.folder = made_files_folder(options);
    relay_options.made_files.most_bytes = options.made_files_bytes;
    relay_options.made_files.lifetime = std::chrono::hours(options.relay_hours);
    relay_options.made_files.grace = std::chrono::seconds(options.made_files_grace);
    std::optional<RelayService> relays;
    relays.emplace(
        relay_options, *relay_key,
        [&service](const RelayTicket& ticket, const RelaySource* refused) {
            return service.relay_source(ticket, refused);
        },
        &loop);
    service.look_up_made_sizes(
        [&relays](const std::string& made_key) { return relays->made_size(made_key); });

    // Looked after from the loop: the cookie file as it changes, and the workers: one that died
    // while idle is replaced at the upkeep's tick, rather than by a health check. A worker's
    // start waits for its launcher to hand over the socket of its namespace (a millisecond as a
    // rule, up to the launcher's time limit): the starts run as a coroutine on the loop, which
    // serves the rest meanwhile; while one runs, the ticks that come are dropped.
    std::optional<CookieFileWatch> cookie_watch;
    if (cookies) {
        cookie_watch.emplace(loop, *cookies, options.cookies);
    }
    bool starting_workers = false;
    const auto upkeep = [&] {
        if (std::exchange(starting_workers, true)) {
            return;
        }
        run_on_loop(loop, [&] {
            pool->replace_lost_workers();
            starting_workers = false;
        });
    };
    upkeep();
    Ticker worker_upkeep(loop, kWorkerUpkeep, upkeep);
    // Once the front has answered its last read, downloads that are running get their grace
    // period; then what still runs is cut, and the fetchers end, which leaves the loop without
    // work.
    asio::steady_timer ending(loop);
    std::optional<std::chrono::steady_clock::time_point> grace_until;
    std::function<void()> look_at_ending = [&] {
        const auto now = std::chrono::steady_clock::now();
        if (!grace_until && http_front_ended()) {
            grace_until = now + std::chrono::seconds(options.relay_grace_seconds);
        }
        if (grace_until && (relays->running() == 0 || now >= *grace_until)) {
            relays->stop();
            pool->stop_fetcher();
            return;
        }
        ending.expires_after(kGraceLook);
        ending.async_wait([&](const boost::system::error_code&) { look_at_ending(); });
    };
    // On a stop signal: unhealthy first, so that a load balancer stops sending reads here, then,
    // after the drain, no new connections; the reads that are here are answered.
    asio::steady_timer drain(loop);
    stop_signals.async_wait([&](const boost::system::error_code& error, int) {
        if (error) {
            return;
        }
        service.start_draining();
        const std::size_t drain_seconds = drain_seconds_of(options);
        write_log_line(utc_now() + " stopping: draining for " + std::to_string(drain_seconds) +
                       " s");
        drain.expires_after(std::chrono::seconds(drain_seconds));
        drain.async_wait([&](const boost::system::error_code&) {
            // What keeps the loop running besides the front ends, so that it runs out of work
            // once the front's last answer is written and the relays have ended.
            worker_upkeep.stop();
            if (cookie_watch) {
                cookie_watch->stop();
            }
            stop_http_front();
            look_at_ending();
        });
    });
    ImageRelay images(*relay_key, {refuse_private, &options.site_proxies});
    FrontOptions front;
    front.listen = options.listen;
    front.connections = options.connections;
    front.connections_per_client = options.client_connections;
    front.public_address = options.public_address;
    front.relays = &*relays;
    front.images = &images;
    front.limits = limits ? &*limits : nullptr;
    for (const std::string& proxy : options.trusted_proxies) {
        front.trusted_proxies.push_back(*parse_network(proxy));
    }
    // On loopback, resolving the user's own network, the service is the local tool's: what web
    // pages in the user's browser send it for other sites, and whatever a proxy forwards to it,
    // is refused. Behind a proxy it runs with private targets refused, and the proxy may name
    // the service as it likes.
    front.refuses_other_sites = local_tool_service;
    front.redis_calls = redis_calls ? &*redis_calls : nullptr;
    pthread_sigmask(SIG_UNBLOCK, &stop_signal_set, nullptr);
    const bool served = run_http_front(loop, service, front);
    if (!served) {
        std::fprintf(stderr, "qinglan-service: cannot listen on %s:%u\n",
                     options.listen.host.c_str(), static_cast<unsigned>(options.listen.port));
        // A start of workers that runs ends before the pool does.
        worker_upkeep.stop();
        run_loop_until(loop, [&] { return !starting_workers; });
        relays.reset();
        reads.reset();
        pool.reset();
        std::_Exit(1);
    }
    relays.reset();
    return 0;
}
