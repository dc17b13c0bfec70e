#include "service/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "service/authority.h"
#include "service/http/client_address.h"
#include "service/resolve/target_policy.h"
#include "service/shared/shared_store.h"

namespace qinglan::service {
namespace {

std::optional<std::chrono::milliseconds> parse_seconds(const std::string& text) {
    double seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) ||
        seconds <= 0 || seconds > 24 * 3600) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000)));
}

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
    constexpr std::size_t kDigits = 6;
    const std::size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    if (fraction.size() > kDigits || (point != std::string::npos && fraction.empty())) {
        return std::nullopt;
    }
    const std::optional<std::size_t> gigabytes =
        whole == "0" ? std::optional<std::size_t>(0) : parse_count(whole, 1'000'000);
    const std::string millionths_text = fraction + std::string(kDigits - fraction.size(), '0');
    std::uint64_t millionths = 0;
    const auto [end, error] = std::from_chars(
        millionths_text.data(), millionths_text.data() + millionths_text.size(), millionths);
    if (!gigabytes || error != std::errc() ||
        end != millionths_text.data() + millionths_text.size()) {
        return std::nullopt;
    }
    return (std::uint64_t{*gigabytes} << 30) + (millionths << 30) / 1'000'000;
}

// "http://HOST[:PORT][/PATH]" or "https://…": where relay addresses point. It is written into
// every answer that lists relay addresses as it is, so it holds a host name or IP address, a
// port, and a path of unreserved characters, nothing else.
bool is_service_address(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("http://")) {
        rest = url.substr(7);
    } else if (url.starts_with("https://")) {
        rest = url.substr(8);
    } else {
        return false;
    }
    const std::size_t slash = rest.find('/');
    const std::optional<Authority> authority = split_authority(rest.substr(0, slash));
    const std::string_view path =
        slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    return authority && is_plain_host(authority->host) &&
           std::all_of(path.begin(), path.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
           });
}

}  // namespace

std::variant<ServiceOptions, std::string> parse_command_line(const std::vector<std::string>& args) {
    ServiceOptions options;
    struct Count {
        std::size_t* field;
        std::size_t most;
        std::size_t least = 1;
    };
    const std::map<std::string, Count> counts = {
        {"--connections", {&options.connections, 1'000'000}},
        {"--client-connections", {&options.client_connections, 1'000'000}},
        {"--queue", {&options.queued_reads, 100'000}},
        {"--relays", {&options.relays, 100'000}},
        {"--client-relays", {&options.client_relays, 100'000}},
        {"--relay-hours", {&options.relay_hours, 24 * 30}},
        {"--relay-limit", {&options.relay_limit_mb, std::size_t{1} << 30}},
        {"--relay-stall", {&options.relay_stall_seconds, 120}},
        {"--relay-floor", {&options.relay_floor_kb, std::size_t{1} << 20}},
        {"--relay-floor-seconds", {&options.relay_floor_seconds, 3600}},
        {"--relay-time-limit", {&options.relay_time_limit, 7 * 24 * 3600}},
        {"--manifest-limit", {&options.manifest_limit_mb, 1024}},
        {"--read-burst", {&options.read_burst, 1'000'000}},
        {"--relay-burst", {&options.relay_burst, 1'000'000}},
        {"--relay-grace", {&options.relay_grace_seconds, 24 * 3600}},
        {"--made-files-grace", {&options.made_files_grace, 3600, 0}},
        // MB. Below 256 a worker does not even get ready: Python with yt-dlp maps about 200.
        {"--worker-memory", {&options.worker_memory_mb, std::size_t{1} << 20, 256}},
        // MB. Below 384 ffmpeg does not even start: Debian's maps about 300 with its libraries.
        {"--media-memory", {&options.media_memory_mb, std::size_t{1} << 20, 384}},
        {"--page-limit", {&options.page_limit_mb, 1024}},  // MB
        {"--parts", {&options.parts, 10'000}},
    };
    const std::map<std::string, std::string*> texts = {
        {"--relay-key-file", &options.relay_key_file},
        {"--public-address", &options.public_address},
        {"--extractor-plugins", &options.extractor_plugins},
        {"--cookies", &options.cookies},
        {"--python", &options.python},
        {"--redis", &options.redis},
        {"--made-files", &options.made_files},
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        if (name == "--help" || name == "-h") {
            options.help = true;
            continue;
        }
        if (name == "--allow-private-targets") {
            options.allow_private_targets = true;
            continue;
        }
        if (name == "--refuse-private-targets") {
            options.refuse_private_targets = true;
            continue;
        }
        if (name != "--listen" && name != "--workers" && name != "--time-limit" &&
            name != "--wait-limit" && name != "--resolver" && !counts.contains(name) &&
            !texts.contains(name) && name != "--cache-seconds" && name != "--trusted-proxy" &&
            name != "--site-proxy" && name != "--made-files-size" && name != "--read-rate" &&
            name != "--relay-rate" && name != "--drain-seconds") {
            return "unknown option " + name;
        }
        if (i + 1 >= args.size()) {
            return name + " needs a value";
        }
        const std::string& value = args[++i];
        if (name == "--listen") {
            const std::optional<ListenAddress> listen = parse_listen_address(value);
            if (!listen) {
                return "--listen wants HOST:PORT or [IPv6]:PORT, not " + value;
            }
            options.listen = *listen;
        } else if (name == "--workers") {
            const std::optional<std::size_t> workers = parse_count(value, 64);
            if (!workers) {
                return "--workers wants a number from 1 to 64, not " + value;
            }
            options.workers = *workers;
        } else if (const auto count = counts.find(name); count != counts.end()) {
            const Count& wanted = count->second;
            // 0 only where it means something: nothing kept, no grace.
            const std::optional<std::size_t> value_count = wanted.least == 0 && value == "0"
                                                               ? std::optional<std::size_t>(0)
                                                               : parse_count(value, wanted.most);
            if (!value_count || *value_count < wanted.least) {
                return name + " wants a number from " + std::to_string(wanted.least) + " to " +
                       std::to_string(wanted.most) + ", not " + value;
            }
            *wanted.field = *value_count;
        } else if (name == "--made-files-size") {
            const std::optional<std::uint64_t> bytes = bytes_of_gigabytes(value);
            if (!bytes) {
                return "--made-files-size wants GB from 0 to 1000000 (4, 0.5), not " + value;
            }
            options.made_files_bytes = *bytes;
        } else if (name == "--cache-seconds") {
            // 0 is allowed here: no page is kept.
            if (value == "0") {
                options.cache_seconds = 0;
            } else if (const std::optional<std::size_t> seconds = parse_count(value, 24 * 3600)) {
                options.cache_seconds = *seconds;
            } else {
                return "--cache-seconds wants a number from 0 to 86400, not " + value;
            }
        } else if (name == "--read-rate" || name == "--relay-rate" || name == "--drain-seconds") {
            const std::size_t most = name == "--drain-seconds" ? 3600 : 1'000'000;
            std::optional<std::size_t> number =
                value == "0" ? std::optional<std::size_t>(0) : parse_count(value, most);
            if (!number) {
                return name + " wants a number from 0 to " + std::to_string(most) + ", not " +
                       value;
            }
            (name == "--read-rate"    ? options.read_rate
             : name == "--relay-rate" ? options.relay_rate
                                      : options.drain_seconds) = number;
        } else if (name == "--trusted-proxy") {
            if (!parse_network(value)) {
                return "--trusted-proxy wants an address or a network (CIDR), not " + value;
            }
            options.trusted_proxies.push_back(value);
        } else if (name == "--site-proxy") {
            std::string problem;
            if (!options.site_proxies.add(value, problem)) {
                return "--site-proxy " + problem + ": " + value;
            }
        } else if (const auto text = texts.find(name); text != texts.end()) {
            if (value.empty()) {
                return name + " wants a value";
            }
            *text->second = value;
        } else if (name == "--resolver") {
            if (value.empty()) {
                return "--resolver wants a path";
            }
            options.resolver = value;
        } else {
            const std::optional<std::chrono::milliseconds> limit = parse_seconds(value);
            if (!limit || limit->count() == 0) {
                return name + " wants a number of seconds, not " + value;
            }
            (name == "--time-limit" ? options.time_limit : options.wait_limit) = *limit;
        }
    }
    if (!options.public_address.empty() && !is_service_address(options.public_address)) {
        return "--public-address wants an address http://HOST[:PORT] or https://HOST[:PORT] "
               "(with a path of letters, digits and - . _ ~ / at most)";
    }
    while (options.public_address.ends_with('/')) {
        options.public_address.pop_back();
    }
    if (!options.redis.empty() && !parse_redis_url(options.redis)) {
        return "--redis wants redis://HOST[:PORT][/DB], not " + options.redis;
    }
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

bool serves_through_a_proxy(const ServiceOptions& options) {
    return !options.trusted_proxies.empty() || !options.redis.empty();
}

bool refuses_private_targets(const ServiceOptions& options) {
    return refuses_private_targets(
        options.listen.host, options.allow_private_targets,
        options.refuse_private_targets || serves_through_a_proxy(options));
}

bool is_local_tool_service(const ServiceOptions& options) {
    return !refuses_private_targets(options) && is_loopback_listen_host(options.listen.host);
}

}  // namespace qinglan::service
