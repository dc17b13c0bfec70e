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

struct ServiceOptions {
    ListenAddress listen{"127.0.0.1", 8680};
    std::size_t workers = 2;
    std::chrono::milliseconds time_limit{30'000};
    std::chrono::milliseconds wait_limit{10'000};
    std::string resolver;                 // empty: qinglan_resolver.py beside the program
    std::size_t connections = 4096;       // open at once, in all
    std::size_t client_connections = 64;  // open at once from one client
    std::size_t queued_reads = 0;         // 0: 16 for each worker
    bool allow_private_targets = false;
    bool refuse_private_targets = false;
    std::size_t page_limit_mb = 16;        // the most that a worker reads of one page
    std::size_t parts = 200;               // the most parts of one page that are listed
    std::size_t worker_memory_mb = 1024;   // each worker's address space
    std::size_t relays = 32;               // relays at once, in all
    std::size_t client_relays = 4;         // relays at once from one client
    std::size_t relay_hours = 12;          // how long a relay address stays good after the read
    std::size_t relay_limit_mb = 16384;    // the most that one relay sends
    std::size_t relay_stall_seconds = 60;  // a relay that moves nothing this long ends
    std::size_t media_memory_mb = 512;     // the address space of each relay's ffmpeg
    std::size_t relay_floor_kb = 64;       // a relay whose client takes less KiB in a window ends
    std::size_t relay_floor_seconds = 60;  // that window
    std::size_t relay_time_limit = 14400;  // seconds: a relay that runs longer ends
    std::size_t manifest_limit_mb = 4;     // the largest playlist or manifest a relay takes
    std::string relay_key_file;            // empty: a new key at every start
    std::string public_address;            // empty: as the client named the service
    std::string extractor_plugins;         // a folder with yt_dlp_plugins/extractor/*.py
    std::string cookies;                   // a cookie file (Netscape format); empty: none
    std::string python;                    // empty: the resolver as it is (/usr/bin/python3)
    std::size_t cache_seconds = 120;       // how long a resolved page is kept; 0: not at all
    // Reads and relay starts a minute from one client, and at once beyond that rate; 0: no
    // limit. Unset: 30 and 10, but no limit for the local tool's own service (on loopback,
    // resolving the user's network), whose one client is the user.
    std::optional<std::size_t> read_rate;
    std::size_t read_burst = 10;
    std::optional<std::size_t> relay_rate;
    std::size_t relay_burst = 10;
    std::string redis;                         // redis://HOST[:PORT][/DB], shared by the instances
    std::vector<std::string> trusted_proxies;  // CIDRs whose X-Forwarded-For names the client
    SiteProxies site_proxies;                  // the proxies that sites are reached through
    // On SIGTERM, healthz says 503 this long before new connections are refused. Unset: 5 s,
    // none for the local tool's own service, which no load balancer watches.
    std::optional<std::size_t> drain_seconds;
    std::size_t relay_grace_seconds = 30;  // what running relays get on stop
    // Where remuxed and merged files are kept once made; empty: the service's cache folder.
    std::string made_files;
    std::uint64_t made_files_bytes = std::uint64_t{4} << 30;  // 0: nothing is kept
    std::size_t made_files_grace = 30;  // seconds a making goes on after its client left
    bool help = false;
};

inline constexpr const char* kUsage =
    "usage: qinglan-service [options]\n"
    "  --listen HOST:PORT        where to listen (default 127.0.0.1:8680)\n"
    "  --workers N               resolver workers, the most resolves at once (default 2)\n"
    "  --time-limit SECONDS      time limit of one resolve (default 30)\n"
    "  --wait-limit SECONDS      longest wait for a free worker before \"busy\" (default 10)\n"
    "  --resolver PATH           the resolver worker program (default: qinglan_resolver.py\n"
    "                            beside this program)\n"
    "  --connections N           connections open at once, in all (default 4096)\n"
    "  --client-connections N    connections open at once from one IPv4 address or IPv6 /64\n"
    "                            (default 64)\n"
    "  --queue N                 reads waiting for a worker; more are \"busy\" at once\n"
    "                            (default 16 for each worker)\n"
    "  --allow-private-targets   resolve loopback and private targets also when listening\n"
    "                            on a non-loopback address (never with --trusted-proxy or\n"
    "                            --redis)\n"
    "  --refuse-private-targets  refuse such targets also when listening on loopback\n"
    "  --parts N                 the most parts of a page with parts that are listed, one\n"
    "                            row each (default 200)\n"
    "  --page-limit MB           the most a worker reads of one page; a larger page is\n"
    "                            refused as too large (default 16)\n"
    "  --worker-memory MB        the memory each worker may map; a worker that needs more\n"
    "                            is replaced (default 1024)\n"
    "  --relays N                relays (downloads through the service) at once (default 32)\n"
    "  --client-relays N         relays at once from one client (default 4)\n"
    "  --relay-hours N           how long a relay address stays good (default 12)\n"
    "  --relay-limit MB          the most that one relay sends (default 16384)\n"
    "  --relay-stall SECONDS     end a relay that sends nothing for that long, as failed\n"
    "                            (default 60, at most 120)\n"
    "  --media-memory MB         the memory each relay's ffmpeg may map; a relay whose\n"
    "                            ffmpeg needs more fails (default 512, at least 384)\n"
    "  --relay-floor KB          end a relay whose client takes less than KB KiB in one\n"
    "                            window, as too slow (default 64)\n"
    "  --relay-floor-seconds S   that window (default 60)\n"
    "  --relay-time-limit S      end a relay that runs longer than S seconds, as too long\n"
    "                            (default 14400: 4 hours)\n"
    "  --manifest-limit MB       the largest HLS playlist or DASH manifest a relay takes;\n"
    "                            a larger one fails the relay (default 4)\n"
    "  --relay-key-file PATH     the key that signs relay addresses (at least 32 bytes;\n"
    "                            default: a new one at every start); instances that share it\n"
    "                            serve each other's relay addresses\n"
    "  --public-address URL      where relay addresses point, e.g. https://dl.example\n"
    "                            (default: http:// and the host the client named)\n"
    "  --extractor-plugins DIR   load yt-dlp extractors from DIR/yt_dlp_plugins/extractor\n"
    "  --cookies FILE            the operator's cookies (Netscape format, as browsers'\n"
    "                            export tools and yt-dlp write it): each site's go to its\n"
    "                            resolves and relays; read again when the file changes\n"
    "  --python PATH             run the resolver workers with this Python, e.g. a virtual\n"
    "                            environment's with a newer yt-dlp (default /usr/bin/python3)\n"
    "  --cache-seconds N         keep a resolved page N seconds (default 120; 0: never)\n"
    "  --read-rate N             reads a minute from one client (default 30; 0: no limit;\n"
    "                            no limit by default for a service on loopback that\n"
    "                            resolves the user's own network)\n"
    "  --read-burst N            reads at once beyond that rate (default 10)\n"
    "  --relay-rate N            relay starts a minute from one client (default as reads)\n"
    "  --relay-burst N           relay starts at once beyond that rate (default 10)\n"
    "  --redis URL               share the cache, resolves in progress, limits and the relay\n"
    "                            key with other instances: redis://HOST[:PORT][/DB]\n"
    "  --trusted-proxy CIDR      a load balancer whose X-Forwarded-For names the client\n"
    "                            (repeatable); the service is then a public one: private\n"
    "                            targets refused, the limits for many clients on\n"
    "  --site-proxy SUFFIX=URL   reach hosts that end in SUFFIX (bilibili.com: also\n"
    "                            www.bilibili.com; *: every host; the longest wins) through\n"
    "                            the proxy http://HOST:PORT (CONNECT) or socks5h://HOST:PORT\n"
    "                            (repeatable)\n"
    "  --drain-seconds N         on SIGTERM, say unhealthy N seconds before refusing new\n"
    "                            connections (default 5; 0 for a service on loopback that\n"
    "                            resolves the user's own network)\n"
    "  --relay-grace N           on SIGTERM, give running relays N seconds (default 30)\n"
    "  --made-files DIR          keep remuxed and merged files there once made (default\n"
    "                            $CACHE_DIRECTORY, else ~/.cache/qinglan, then made-files/)\n"
    "  --made-files-size GB      the most the made files take on disk; 0: none is kept\n"
    "                            (default 4)\n"
    "  --made-files-grace S      go on making a file S seconds after its client left\n"
    "                            (default 30)\n"
    "  --help                    this text\n";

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

}  // namespace qinglan::service
