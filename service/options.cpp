/*
 * Turns the service's command line into ServiceOptions. One table of Declared options drives both
 * halves: described() builds a boost::program_options description from it for --help and for
 * splitting, and given_options() uses that description to list the options given, in order, with
 * their values. parse_command_line() then runs every option's default, hands each given pair to
 * its option's reader, stops at the first problem, and checks the rules that join several options.
 * The functions at the end derive the effective read rate, relay rate and drain time, depending on
 * whether the options describe a local tool's service.
 */
#include "service/options.h"

#include <algorithm>
#include <boost/program_options.hpp>
#include <charconv>
#include <cmath>
#include <functional>
#include <sstream>

#include "service/authority.h"
#include "service/http/client_address.h"
#include "service/relay/relay_service.h"
#include "service/resolve/target_policy.h"
#include "service/resolve/worker_pool.h"
#include "service/shared/rate_limits.h"
#include "service/shared/shared_store.h"
#include "service/whole_url.h"

namespace qinglan::service {
namespace {

namespace po = boost::program_options;

// What a service that is not the local tool's own gets when the command line does not say.
const std::size_t kPublicReadRate = static_cast<std::size_t>(RateLimit{}.per_minute);
// Used by drain_seconds_of when --drain-seconds is not given and the service is not a local
// tool's.
const std::size_t kPublicDrainSeconds = 5;

// The whole text must be one number: trailing characters, infinities, NaN, zero, negatives and
// more than a day (86400 seconds) are refused. The result is rounded to the nearest millisecond,
// so "1.5" gives 1500 ms, but "0.0004" gives 0 ms, which seconds_option refuses separately.
std::optional<std::chrono::milliseconds> parse_seconds(const std::string& text) {
    double seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) ||
        seconds <= 0 || seconds > 24 * 3600) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000)));
}

// Takes plain decimal digits only, with nothing after them: a sign, spaces, "0", "00" and anything
// above `most` give nullopt, and so does a number too large for size_t. Callers that accept zero
// must check for "0" before calling.
std::optional<std::size_t> parse_count(const std::string& text, std::size_t most) {
    std::size_t count = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (error != std::errc() || end != text.data() + text.size() || count == 0 || count > most) {
        return std::nullopt;
    }
    return count;
}

// "4", "0.5", "0.0002": gigabytes (GiB), to a millionth, as bytes; 0 allowed.
std::optional<std::uint64_t> bytes_of_gigabytes(const std::string& text) {
    // The fraction is read as millionths. For "0.5", whole "0" gives 0 and fraction "5" is padded
    // to "500000"; (500000 << 30) / 1000000 = 536870912 bytes, which is 512 MiB. "4" gives 4 << 30
    // = 4294967296.
    constexpr std::size_t kDigits = 6;
    const std::size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    // Checked before padding, so kDigits - fraction.size() below cannot wrap. "4." (a point with
    // no digits) and ".5" (an empty whole part, refused by parse_count) are both refused.
    if (fraction.size() > kDigits || (point != std::string::npos && fraction.empty())) {
        return std::nullopt;
    }
    // "0" is tested first because parse_count refuses zero; the cap of 1000000 GiB shifted by 30
    // stays well inside 64 bits.
    const std::optional<std::size_t> gigabytes =
        whole == "0" ? std::optional<std::size_t>(0) : parse_count(whole, 1'000'000);
    const std::string millionths_text = fraction + std::string(kDigits - fraction.size(), '0');
    std::uint64_t millionths = 0;
    const auto [end, error] = std::from_chars(
        millionths_text.data(), millionths_text.data() + millionths_text.size(), millionths);
    // A second point or any sign in the fraction stops from_chars early, so the end check refuses
    // it.
    if (!gigabytes || error != std::errc() ||
        end != millionths_text.data() + millionths_text.size()) {
        return std::nullopt;
    }
    return (std::uint64_t{*gigabytes} << 30) + (millionths << 30) / 1'000'000;
}

// "http://HOST[:PORT][/PATH]" or "https://…": where relay addresses point. It is written into
// every answer that lists relay addresses as it is, so it holds a host name or IP address, a
// port, and a path of unreserved characters, nothing else.
bool is_service_address(std::string_view text) {
    // In lower case as it is written: the address goes into answers as given.
    if (!text.starts_with("http://") && !text.starts_with("https://")) {
        return false;
    }
    const std::optional<WholeUrl> url = parse_whole_url(text);
    return url && !url->has_userinfo && !url->has_query && !url->has_fragment &&
           is_plain_host(url->host) && std::all_of(url->path.begin(), url->path.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
           });
}

// The numbers an option takes, both included.
struct Range {
    std::size_t least;
    std::size_t most;
};

// "0" is decided here because parse_count refuses zero. With Range{1, 64}, "0" and "65" both give
// nullopt and "64" gives 64; with Range{0, 3600}, "0" gives 0. "00" is still refused, because it
// is not the text "0".
std::optional<std::size_t> count_in(const std::string& text, Range range) {
    if (text == "0") {
        return range.least == 0 ? std::optional<std::size_t>(0) : std::nullopt;
    }
    const std::optional<std::size_t> count = parse_count(text, range.most);
    return count && *count >= range.least ? count : std::nullopt;
}

// What the value of an option is read by: nothing when it was taken, else the sentence that says
// what is wrong with it.
using Reader = std::function<std::optional<std::string>(const std::string&, ServiceOptions&)>;

// One option, declared once: its name ("name,h" with a short one), what its value is called
// (nullptr: a switch without one), its help with its default, and how its default and its value
// go into the options.
struct Declared {
    // May carry a short form after a comma ("help,h"); key_of drops it to get the key that boost
    // reports.
    std::string name;
    // When nullptr, described() registers the option without a value, and given_options reports
    // its value as "".
    const char* value_name;
    std::string help;
    // Runs for every declared option before any value is read, so an option that is not given
    // still ends up with a defined value.
    std::function<void(ServiceOptions&)> set_default;
    Reader read;
};

std::string range_said(Range range) {
    return "from " + std::to_string(range.least) + " to " + std::to_string(range.most);
}

// For example "--workers wants a number from 1 to 64, not 0".
std::string wants_a_number(const std::string& name, Range range, const std::string& value) {
    return "--" + name + " wants a number " + range_said(range) + ", not " + value;
}

// Reads a number in `range` into a field that holds it, plain or optional.
template <typename Field>
Reader number_reader(std::string name, Field ServiceOptions::*field, Range range) {
    // The same lambda serves size_t fields and optional<size_t> fields; the assignment below sets
    // an optional field to a value even when that value is 0.
    return [name = std::move(name), field, range](
               const std::string& value, ServiceOptions& options) -> std::optional<std::string> {
        const std::optional<std::size_t> number = count_in(value, range);
        if (!number) {
            return wants_a_number(name, range, value);
        }
        options.*field = *number;
        return std::nullopt;
    };
}

// A number in `range`, `fallback` when not given; `default_said` when the default is not that
// number as it is.
Declared number_option(std::string name, std::size_t ServiceOptions::*field, std::size_t fallback,
                       Range range, const char* value_name, const std::string& help,
                       const std::string& default_said = {}) {
    // default_said replaces the printed default when the fallback is only a placeholder, e.g.
    // "queue" stores 0 but shows "16 for each worker".
    const std::string said = default_said.empty() ? std::to_string(fallback) : default_said;
    // For "parts" the help becomes "... (default 200, from 1 to 10000)"; to_string prints no digit
    // separators.
    return {name, value_name, help + " (default " + said + ", " + range_said(range) + ")",
            [field, fallback](ServiceOptions& options) { options.*field = fallback; },
            number_reader(name, field, range)};
}

// A number from 0 to `most`, unset when not given: what that means is `default_said`.
Declared optional_number_option(std::string name, std::optional<std::size_t> ServiceOptions::*field,
                                std::size_t most, const std::string& help,
                                const std::string& default_said) {
    // Least is 0, so "0" is stored as an explicit 0, which is not the same as nullopt: only an
    // unset field lets read_rate_of, relay_rate_of or drain_seconds_of choose.
    const Range range{0, most};
    return {name, "N", help + " (default " + default_said + ", " + range_said(range) + ")",
            [field](ServiceOptions& options) { options.*field = std::nullopt; },
            number_reader(name, field, range)};
}

// Seconds, to a millisecond, more than 0 and at most a day.
Declared seconds_option(std::string name, std::chrono::milliseconds ServiceOptions::*field,
                        std::chrono::milliseconds fallback, const std::string& help) {
    // The default is shown in seconds with the stream's default formatting: 10000 ms prints "10"
    // and 1500 ms prints "1.5".
    const double fallback_seconds = static_cast<double>(fallback.count()) / 1000;
    std::ostringstream said;
    said << fallback_seconds;
    return {name, "SECONDS", help + " (default " + said.str() + ")",
            [field, fallback](ServiceOptions& options) { options.*field = fallback; },
            [name, field](const std::string& value,
                          ServiceOptions& options) -> std::optional<std::string> {
                const std::optional<std::chrono::milliseconds> limit = parse_seconds(value);
                // The zero check catches values that parse_seconds rounds down to 0 ms, such as
                // "0.0004".
                if (!limit || limit->count() == 0) {
                    return "--" + name + " wants a number of seconds, not " + value;
                }
                options.*field = *limit;
                return std::nullopt;
            }};
}

// A text that is not empty (`wanted` says what it names); empty when not given, which
// `default_said` explains, if anything.
Declared text_option(std::string name, std::string ServiceOptions::*field, const char* value_name,
                     const std::string& help, const std::string& default_said = {},
                     const std::string& wanted = "a value") {
    // The default is added to the help only when there is one to show. An empty value is refused,
    // e.g. `--resolver ""` gives "--resolver wants a path".
    return {name, value_name,
            default_said.empty() ? help : help + " (default " + default_said + ")",
            [field](ServiceOptions& options) { (options.*field).clear(); },
            [name, field, wanted](const std::string& value,
                                  ServiceOptions& options) -> std::optional<std::string> {
                if (value.empty()) {
                    return "--" + name + " wants " + wanted;
                }
                options.*field = value;
                return std::nullopt;
            }};
}

// The reader ignores the value and sets true, so giving a switch twice leaves it true.
Declared switch_option(std::string name, bool ServiceOptions::*field, const std::string& help) {
    return {name, nullptr, help, [field](ServiceOptions& options) { options.*field = false; },
            [field](const std::string&, ServiceOptions& options) -> std::optional<std::string> {
                options.*field = true;
                return std::nullopt;
            }};
}

std::optional<std::string> read_listen(const std::string& value, ServiceOptions& options) {
    const std::optional<ListenAddress> listen = parse_listen_address(value);
    if (!listen) {
        return "--listen wants HOST:PORT or [IPv6]:PORT, not " + value;
    }
    options.listen = *listen;
    return std::nullopt;
}

// The message repeats the limits that bytes_of_gigabytes enforces: up to 1000000 in the whole part
// and six fractional digits.
std::optional<std::string> read_made_files_size(const std::string& value, ServiceOptions& options) {
    const std::optional<std::uint64_t> bytes = bytes_of_gigabytes(value);
    if (!bytes) {
        return "--made-files-size wants GB from 0 to 1000000 (4, 0.5), not " + value;
    }
    options.made_files_bytes = *bytes;
    return std::nullopt;
}

// Repeatable: each value is appended as it was written, not in a parsed form; the default, set
// earlier, starts the list empty.
std::optional<std::string> read_trusted_proxy(const std::string& value, ServiceOptions& options) {
    if (!parse_network(value)) {
        return "--trusted-proxy wants an address or a network (CIDR), not " + value;
    }
    options.trusted_proxies.push_back(value);
    return std::nullopt;
}

// site_proxies.add says in `problem` what is wrong, giving e.g. "--site-proxy <problem>: <value>".
std::optional<std::string> read_site_proxy(const std::string& value, ServiceOptions& options) {
    std::string problem;
    if (!options.site_proxies.add(value, problem)) {
        return "--site-proxy " + problem + ": " + value;
    }
    return std::nullopt;
}

std::optional<std::string> read_public_address(const std::string& value, ServiceOptions& options) {
    if (!is_service_address(value)) {
        return "--public-address wants an address http://HOST[:PORT] or https://HOST[:PORT] "
               "(with a path of letters, digits and - . _ ~ / at most)";
    }
    options.public_address = value;
    while (options.public_address.ends_with('/')) {
        options.public_address.pop_back();
    }
    return std::nullopt;
}

// Only the text is kept; serves_through_a_proxy treats any non-empty value as sharing Redis.
std::optional<std::string> read_redis(const std::string& value, ServiceOptions& options) {
    if (!parse_redis_url(value)) {
        return "--redis wants redis://HOST[:PORT][/DB], not " + value;
    }
    options.redis = value;
    return std::nullopt;
}

// Value-initializes the field: an empty string, list or proxy table. Used by options whose default
// is "none" and by the repeatable ones that append.
template <class Field>
std::function<void(ServiceOptions&)> cleared(Field ServiceOptions::*field) {
    return [field](ServiceOptions& options) { options.*field = Field{}; };
}

// Every option of the service, in the order --help lists them. The defaults that a part of the
// service also holds (its options when it is made without the command line) are that part's.
const std::vector<Declared>& declarations() {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    // These default-constructed parts' options give the defaults below; they are read only while
    // the static table is first built, and the lambdas copy the values they need.
    const RelayOptions relay;
    const FrontOptions front;
    const PoolOptions pool;
    const MadeFilesOptions made;
    // Truncates to whole seconds, so 1500 ms gives 1.
    const auto whole_seconds = [](milliseconds time) {
        return static_cast<std::size_t>(duration_cast<seconds>(time).count());
    };
    // Built once, on the first call, and returned by reference afterwards; parse_command_line
    // calls declarations() several times and relies on always getting this same vector.
    static const std::vector<Declared> all = {
        {"listen", "HOST:PORT", "where to listen (default 127.0.0.1:8680)",
         [](ServiceOptions& options) {
             options.listen = {"127.0.0.1", 8680};
         },
         read_listen},
        number_option("workers", &ServiceOptions::workers, pool.workers, {1, 64}, "N",
                      "resolver workers, the most resolves at once"),
        seconds_option("time-limit", &ServiceOptions::time_limit, pool.time_limit,
                       "time limit of one resolve"),
        seconds_option("wait-limit", &ServiceOptions::wait_limit, milliseconds(10'000),
                       "longest wait for a free worker before \"busy\""),
        text_option("resolver", &ServiceOptions::resolver, "PATH", "the resolver worker program",
                    "qinglan_resolver.py beside this program", "a path"),
        number_option("connections", &ServiceOptions::connections, front.connections,
                      {1, 1'000'000}, "N", "connections open at once, in all"),
        number_option("client-connections", &ServiceOptions::client_connections,
                      front.connections_per_client, {1, 1'000'000}, "N",
                      "connections open at once from one IPv4 address or IPv6 /64"),
        number_option("queue", &ServiceOptions::queued_reads, 0, {1, 100'000}, "N",
                      "reads waiting for a worker; more are \"busy\" at once",
                      "16 for each worker"),
        switch_option("allow-private-targets", &ServiceOptions::allow_private_targets,
                      "resolve loopback and private targets also when listening on a non-loopback "
                      "address (never with --trusted-proxy or --redis)"),
        switch_option("refuse-private-targets", &ServiceOptions::refuse_private_targets,
                      "refuse such targets also when listening on loopback"),
        number_option("parts", &ServiceOptions::parts, 200, {1, 10'000}, "N",
                      "the most parts of a page with parts that are listed, one row each"),
        number_option("page-limit", &ServiceOptions::page_limit_mb, 16, {1, 1024}, "MB",
                      "the most a worker reads of one page; a larger page is refused as too large"),
        // Below 256 a worker does not even get ready: Python with yt-dlp maps about 200.
        number_option("worker-memory", &ServiceOptions::worker_memory_mb, 1024,
                      {256, std::size_t{1} << 20}, "MB",
                      "the memory each worker may map; a worker that needs more is replaced"),
        number_option("relays", &ServiceOptions::relays, relay.relays, {1, 100'000}, "N",
                      "relays (downloads through the service) at once"),
        number_option("client-relays", &ServiceOptions::client_relays, relay.relays_per_client,
                      {1, 100'000}, "N", "relays at once from one client"),
        number_option("relay-hours", &ServiceOptions::relay_hours, 12, {1, 24 * 30}, "N",
                      "how long a relay address stays good"),
        number_option("relay-limit", &ServiceOptions::relay_limit_mb,
                      static_cast<std::size_t>(relay.most_bytes >> 20), {1, std::size_t{1} << 30},
                      "MB", "the most that one relay sends"),
        number_option("relay-stall", &ServiceOptions::relay_stall_seconds,
                      whole_seconds(relay.stall), {1, 120}, "SECONDS",
                      "end a relay that sends nothing for that long, as failed"),
        // Below 384 ffmpeg does not even start: Debian's maps about 300 with its libraries.
        number_option(
            "media-memory", &ServiceOptions::media_memory_mb, 512, {384, std::size_t{1} << 20},
            "MB", "the memory each relay's ffmpeg may map; a relay whose ffmpeg needs more fails"),
        number_option("relay-floor", &ServiceOptions::relay_floor_kb,
                      static_cast<std::size_t>(relay.floor_bytes / 1024), {1, std::size_t{1} << 20},
                      "KB",
                      "end a relay whose client takes less than KB KiB in one window, as too slow"),
        number_option("relay-floor-seconds", &ServiceOptions::relay_floor_seconds,
                      whole_seconds(relay.floor_window), {1, 3600}, "S", "that window"),
        number_option("relay-time-limit", &ServiceOptions::relay_time_limit,
                      whole_seconds(relay.longest), {1, 7 * 24 * 3600}, "S",
                      "end a relay that runs longer than S seconds, as too long",
                      std::to_string(whole_seconds(relay.longest)) + ": " +
                          std::to_string(whole_seconds(relay.longest) / 3600) + " hours"),
        number_option(
            "manifest-limit", &ServiceOptions::manifest_limit_mb, relay.manifest_bytes >> 20,
            {1, 1024}, "MB",
            "the largest HLS playlist or DASH manifest a relay takes; a larger one fails the "
            "relay"),
        text_option(
            "relay-key-file", &ServiceOptions::relay_key_file, "PATH",
            "the key that signs relay addresses (at least 32 bytes); instances that share it "
            "serve each other's relay addresses",
            "a new one at every start"),
        {"public-address", "URL",
         "where relay addresses point, e.g. https://dl.example (default http:// and the host "
         "the client named)",
         cleared(&ServiceOptions::public_address), read_public_address},
        text_option("extractor-plugins", &ServiceOptions::extractor_plugins, "DIR",
                    "load yt-dlp extractors from DIR/yt_dlp_plugins/extractor", "none"),
        text_option(
            "cookies", &ServiceOptions::cookies, "FILE",
            "the operator's cookies (Netscape format, as browsers' export tools and yt-dlp "
            "write it): each site's go to its resolves and relays; read again when the file "
            "changes",
            "none"),
        text_option(
            "python", &ServiceOptions::python, "PATH",
            "run the resolver workers with this Python, e.g. a virtual environment's with a "
            "newer yt-dlp",
            "/usr/bin/python3"),
        number_option("cache-seconds", &ServiceOptions::cache_seconds, 120, {0, 24 * 3600}, "N",
                      "keep a resolved page N seconds (0: never)"),
        optional_number_option(
            "read-rate", &ServiceOptions::read_rate, 1'000'000,
            "reads a minute from one client (0: no limit)",
            std::to_string(kPublicReadRate) +
                "; no limit for a service on loopback that resolves the user's own network"),
        number_option("read-burst", &ServiceOptions::read_burst,
                      static_cast<std::size_t>(RateLimit{}.burst), {1, 1'000'000}, "N",
                      "reads at once beyond that rate"),
        optional_number_option("relay-rate", &ServiceOptions::relay_rate, 1'000'000,
                               "relay starts a minute from one client", "as reads"),
        number_option("relay-burst", &ServiceOptions::relay_burst,
                      static_cast<std::size_t>(RateLimit{}.burst), {1, 1'000'000}, "N",
                      "relay starts at once beyond that rate"),
        {"redis", "URL",
         "share the cache, resolves in progress, limits and the relay key with other "
         "instances: redis://HOST[:PORT][/DB] (default none)",
         cleared(&ServiceOptions::redis), read_redis},
        {"trusted-proxy", "CIDR",
         "a load balancer whose X-Forwarded-For names the client (repeatable); the service is "
         "then a public one: private targets refused, the limits for many clients on (default "
         "none)",
         cleared(&ServiceOptions::trusted_proxies), read_trusted_proxy},
        {"site-proxy", "SUFFIX=URL",
         "reach hosts that end in SUFFIX (bilibili.com: also www.bilibili.com; *: every host; "
         "the longest wins) through the proxy http://HOST:PORT (CONNECT) or socks5h://HOST:PORT "
         "(repeatable; default none)",
         cleared(&ServiceOptions::site_proxies), read_site_proxy},
        optional_number_option(
            "drain-seconds", &ServiceOptions::drain_seconds, 3600,
            "on SIGTERM, say unhealthy N seconds before refusing new connections",
            std::to_string(kPublicDrainSeconds) +
                "; 0 for a service on loopback that resolves the user's own network"),
        number_option("relay-grace", &ServiceOptions::relay_grace_seconds, 30, {1, 24 * 3600}, "N",
                      "on SIGTERM, give running relays N seconds"),
        text_option("made-files", &ServiceOptions::made_files, "DIR",
                    "keep remuxed and merged files there once made",
                    "$CACHE_DIRECTORY, else ~/.cache/qinglan, then made-files/"),
        {"made-files-size", "GB",
         "the most the made files take on disk; 0: none is kept (default " +
             std::to_string(made.most_bytes >> 30) + ", from 0 to 1000000)",
         [bytes = made.most_bytes](ServiceOptions& options) { options.made_files_bytes = bytes; },
         read_made_files_size},
        number_option("made-files-grace", &ServiceOptions::made_files_grace,
                      static_cast<std::size_t>(made.grace.count()), {0, 3600}, "S",
                      "go on making a file S seconds after its client left"),
        switch_option("help,h", &ServiceOptions::help, "this text"),
    };
    return all;
}

// "help,h" gives "help"; a name without a comma is returned whole, because find gives npos.
std::string key_of(const Declared& declared) {
    return declared.name.substr(0, declared.name.find(','));
}

po::options_description described() {
    // Wraps the help at 100 columns, with descriptions starting at column 50 at most.
    po::options_description description(100, 50);
    for (const Declared& declared : declarations()) {
        if (declared.value_name == nullptr) {
            description.add_options()(declared.name.c_str(), declared.help.c_str());
        } else {
            description.add_options()(declared.name.c_str(),
                                      po::value<std::string>()->value_name(declared.value_name),
                                      declared.help.c_str());
        }
    }
    return description;
}

// The options given, in their order, each with its value ("" for a switch); or what is wrong.
std::variant<std::vector<std::pair<std::string, std::string>>, std::string> given_options(
    const std::vector<std::string>& args) {
    // Whole names only: an abbreviation that names an option today may name two tomorrow.
    const int style = po::command_line_style::unix_style ^ po::command_line_style::allow_guessing;
    // Keeps every occurrence in command-line order, so repeatable options append in order and for
    // the others the last value given wins.
    std::vector<std::pair<std::string, std::string>> given;
    try {
        // Built without guessing, which the XOR clears from unix_style. No positional arguments
        // are declared, so a bare word comes back with an empty key and is reported as an unknown
        // option below.
        const po::parsed_options parsed =
            po::command_line_parser(args).options(described()).style(style).run();
        for (const po::option& option : parsed.options) {
            if (option.string_key.empty() || option.unregistered) {
                return "unknown option " + option.original_tokens.front();
            }
            // A switch has no value tokens and gets ""; otherwise only the first token is kept.
            given.emplace_back(option.string_key,
                               option.value.empty() ? std::string() : option.value.front());
        }
    } catch (const po::unknown_option& error) {
        return "unknown option " + error.get_option_name();
    } catch (const po::invalid_command_line_syntax& error) {
        // A value-taking option given last, with nothing after it, reaches this branch and gets
        // the short "needs a value" message; other syntax errors keep boost's own text.
        if (error.kind() == po::invalid_command_line_syntax::missing_parameter) {
            return error.get_option_name() + " needs a value";
        }
        return error.what();
    } catch (const po::error& error) {
        return error.what();
    }
    return given;
}

}  // namespace

// The description is printed by boost, wrapped to its column width, then each line is copied
// without its trailing spaces.
std::string usage_text() {
    std::ostringstream described_options;
    described_options << described();
    // Without the blanks that wrapping leaves at the ends of lines.
    std::istringstream lines(described_options.str());
    std::string usage = "usage: qinglan-service [options]\n";
    for (std::string line; std::getline(lines, line);) {
        // For an empty or all-blank line find_last_not_of gives npos, and npos + 1 wraps to 0, so
        // an empty line is kept.
        usage += line.substr(0, line.find_last_not_of(' ') + 1) + "\n";
    }
    return usage;
}

std::variant<ServiceOptions, std::string> parse_command_line(const std::vector<std::string>& args) {
    // Splitting errors, such as unknown options or missing values, come back before any default is
    // set.
    const auto given = given_options(args);
    if (const auto* problem = std::get_if<std::string>(&given)) {
        return *problem;
    }
    ServiceOptions options;
    for (const Declared& declared : declarations()) {
        declared.set_default(options);
    }
    for (const auto& [name, value] : std::get<0>(given)) {
        // Every key that given_options returns came from described(), which is built from the same
        // declarations, so a matching entry is there to find.
        const auto declared =
            std::find_if(declarations().begin(), declarations().end(),
                         [&name](const Declared& each) { return key_of(each) == name; });
        // Stops at the first value that is refused; later options are not read.
        if (std::optional<std::string> problem = declared->read(value, options)) {
            return *problem;
        }
    }
    // These checks run only after every option has been read, so they hold whatever the order of
    // the flags, e.g. --redis given after --allow-private-targets.
    if (options.allow_private_targets && options.refuse_private_targets) {
        return "--allow-private-targets and --refuse-private-targets exclude each other";
    }
    // Behind a proxy, whoever reaches the proxy would reach the network the service sits in.
    if (options.allow_private_targets && serves_through_a_proxy(options)) {
        return "--allow-private-targets is refused for a service behind a proxy or sharing "
               "Redis (--trusted-proxy, --redis): anyone who reaches the proxy could make it "
               "fetch private addresses";
    }
    return options;
}

// A single --trusted-proxy or a --redis URL is enough.
bool serves_through_a_proxy(const ServiceOptions& options) {
    return !options.trusted_proxies.empty() || !options.redis.empty();
}

// Serving through a proxy forces refusal whatever the listen host or the switches say; the
// decision itself is left to the overload that takes the host and the two flags.
bool refuses_private_targets(const ServiceOptions& options) {
    return refuses_private_targets(
        options.listen.host, options.allow_private_targets,
        options.refuse_private_targets || serves_through_a_proxy(options));
}

// True only when private targets are resolved and the listen host is a loopback one.
bool is_local_tool_service(const ServiceOptions& options) {
    return !refuses_private_targets(options) && is_loopback_listen_host(options.listen.host);
}

// An explicit value, 0 included, always wins; unset gives 0 for a local tool's service and
// kPublicReadRate otherwise. Going by the option's help, 0 means no limit.
std::size_t read_rate_of(const ServiceOptions& options) {
    return options.read_rate.value_or(is_local_tool_service(options) ? 0 : kPublicReadRate);
}

// Unset falls back to the effective read rate, so it follows --read-rate and the local-tool
// default of 0.
std::size_t relay_rate_of(const ServiceOptions& options) {
    return options.relay_rate.value_or(read_rate_of(options));
}

// Same choice as read_rate_of: an explicit value wins, otherwise 0 for a local tool's service and
// kPublicDrainSeconds (5) for any other.
std::size_t drain_seconds_of(const ServiceOptions& options) {
    return options.drain_seconds.value_or(is_local_tool_service(options) ? 0 : kPublicDrainSeconds);
}

}  // namespace qinglan::service
