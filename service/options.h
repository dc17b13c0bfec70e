// The command line of qinglan-service.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "service/http/http_front.h"
#include "service/relay/site_proxy.h"

namespace qinglan::service {

// What the command line says. Each field's default, range and help are declared once, with its
// option, in options.cpp; parse_command_line({}) gives every default.
struct ServiceOptions {
    ListenAddress listen;
    std::size_t workers{};
    std::chrono::milliseconds time_limit{};
    std::chrono::milliseconds wait_limit{};
    std::string resolver;              // empty: qinglan_resolver.py beside the program
    std::size_t connections{};         // open at once, in all
    std::size_t client_connections{};  // open at once from one client
    std::size_t queued_reads{};        // 0: 16 for each worker
    bool allow_private_targets = false;
    bool refuse_private_targets = false;
    std::size_t page_limit_mb{};        // the most that a worker reads of one page
    std::size_t parts{};                // the most parts of one page that are listed
    std::size_t worker_memory_mb{};     // each worker's address space
    std::size_t relays{};               // relays at once, in all
    std::size_t client_relays{};        // relays at once from one client
    std::size_t relay_hours{};          // how long a relay address stays good after the read
    std::size_t relay_limit_mb{};       // the most that one relay sends
    std::size_t relay_stall_seconds{};  // a relay that moves nothing this long ends
    std::size_t media_memory_mb{};      // the address space of each relay's ffmpeg
    std::size_t relay_floor_kb{};       // a relay whose client takes less KiB in a window ends
    std::size_t relay_floor_seconds{};  // that window
    std::size_t relay_time_limit{};     // seconds: a relay that runs longer ends
    std::size_t manifest_limit_mb{};    // the largest playlist or manifest a relay takes
    std::string relay_key_file;         // empty: a new key at every start
    std::string public_address;         // empty: as the client named the service
    std::string extractor_plugins;      // a folder with yt_dlp_plugins/extractor/*.py
    std::string cookies;                // a cookie file (Netscape format); empty: none
    std::string python;                 // empty: the resolver as it is (/usr/bin/python3)
    std::size_t cache_seconds{};        // how long a resolved page is kept; 0: not at all
    // Reads and relay starts a minute from one client, and at once beyond that rate; 0: no
    // limit. Unset: 30 and 10, but no limit for the local tool's own service (on loopback,
    // resolving the user's network), whose one client is the user.
    std::optional<std::size_t> read_rate;
    std::size_t read_burst{};
    std::optional<std::size_t> relay_rate;
    std::size_t relay_burst{};
    std::string redis;                         // redis://HOST[:PORT][/DB], shared by the instances
    std::vector<std::string> trusted_proxies;  // CIDRs whose X-Forwarded-For names the client
    SiteProxies site_proxies;                  // the proxies that sites are reached through
    // On SIGTERM, healthz says 503 this long before new connections are refused. Unset: 5 s,
    // none for the local tool's own service, which no load balancer watches.
    std::optional<std::size_t> drain_seconds;
    std::size_t relay_grace_seconds{};  // what running relays get on stop
    // Where remuxed and merged files are kept once made; empty: the service's cache folder.
    std::string made_files;
    std::uint64_t made_files_bytes{};  // 0: nothing is kept
    std::size_t made_files_grace{};    // seconds a making goes on after its client left
    bool help = false;
};

// "usage: qinglan-service [options]" and every option with its value, its meaning, its default
// and its range, made from the options' declarations.
std::string usage_text();

// The options, or a message saying what is wrong with the command line.
std::variant<ServiceOptions, std::string> parse_command_line(const std::vector<std::string>& args);

// An instance behind a load balancer (--trusted-proxy) or sharing its state with others
// (--redis) serves the public, however it listens: its clients are whoever reaches the proxy.
bool serves_through_a_proxy(const ServiceOptions& options);

// Whether targets that resolve to loopback, private or other non-public addresses are refused:
// always for a service that serves through a proxy or listens on anything but loopback, unless
// --allow-private-targets says otherwise for the latter; on loopback only when asked.
bool refuses_private_targets(const ServiceOptions& options);

// The local tool's own service: on loopback, resolving the user's own network, for one client,
// the user. It has no rate limits and no drain, and refuses what web pages and proxies send it.
bool is_local_tool_service(const ServiceOptions& options);

// Reads and relay starts a minute from one client (0: no limit), and the drain on SIGTERM in
// seconds: as given, else the local tool's own service's (none), else a public service's.
std::size_t read_rate_of(const ServiceOptions& options);
std::size_t relay_rate_of(const ServiceOptions& options);
std::size_t drain_seconds_of(const ServiceOptions& options);

}  // namespace qinglan::service
