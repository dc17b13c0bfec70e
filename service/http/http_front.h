// The HTTP side of the service, on Boost.Beast over one Asio event loop.
//
// Connections cost no thread: the loop waits on all of them at once, and a read that needs a
// worker is handed to the read queue, whose answer comes back to the loop. Nothing on the loop
// waits for Redis: the rate limits and /healthz's ping are asked from the pool of Redis calls,
// whose answers come back to the loop too, and /metrics needs nothing but the loop. Each
// connection has a deadline for its request head, a budget of bytes for it, and a deadline for
// its answer; the connections of one client, and all of them together, are capped. One request
// is served per connection, answered whole (no ranges, no compression), and a request with a
// body is refused before any of the body is read.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/address_service.h"
#include "service/blocking_pool.h"
#include "service/http/client_address.h"
#include "service/shared/rate_limits.h"
#include "service/relay/relay_service.h"
#include "service/web/image_relay.h"

namespace qinglan::service {

struct ListenAddress {
    std::string host;  // without brackets
    std::uint16_t port = 0;
};

// "HOST:PORT", "[IPv6]:PORT"; nothing when it is neither.
std::optional<ListenAddress> parse_listen_address(std::string_view text);

struct FrontOptions {
    ListenAddress listen;
    // Refuse (403) requests addressed to anything but a loopback name or sent by a browser for
    // another site (request_policy.h).
    bool refuses_other_sites = false;
    // The time and the bytes that a client has for its request line and headers.
    std::chrono::milliseconds head_time{15'000};
    std::size_t head_bytes = 64 * 1024;
    // The time that a client has to take its answer.
    std::chrono::milliseconds answer_time{15'000};
    // Connections open at once, in all and from one client (an IPv4 address, an IPv6 /64).
    std::size_t connections = 4096;
    std::size_t connections_per_client = 64;
    // Where relay addresses point ("https://dl.example"); empty: http:// and the Host the client
    // named, or the listening address.
    std::string public_address;
    // What serves "/v/…": handed the connection of each relay request.
    RelayService* relays = nullptr;
    // What serves the web page's pictures ("/i/…"); null: none are served.
    ImageRelay* images = nullptr;
    // Reads and relay starts per client; null: no limit.
    RateLimits* limits = nullptr;
    // Where calls to the shared store are made, off the loop (the limits', /healthz's ping);
    // null without a shared store. A call that finds it full is answered as if Redis were gone.
    BlockingPool* redis_calls = nullptr;
    // Load balancers whose X-Forwarded-For names the client; their own connections are not held
    // to the cap of one client.
    std::vector<Network> trusted_proxies;
};

// Serves on `loop`, run on the calling thread, until `stop_http_front` is called (from any
// thread) and whatever else the caller put on the loop has ended; false when the address cannot
// be bound. On stop it takes no new connection, closes those that have not sent a whole request,
// and returns once the requests it has are answered.
bool run_http_front(boost::asio::io_context& loop, AddressService& service,
                    const FrontOptions& options);
// The same on a loop of its own.
bool run_http_front(AddressService& service, const FrontOptions& options);
// Stops the front that is running; before it runs, a call has no effect, so a caller that must
// be sure repeats it until run_http_front has returned.
void stop_http_front();

// True once the front runs no more: it was stopped and its last connection has ended (the reads
// it had are answered). False while it runs, and when none runs.
bool http_front_ended();

// The service's own address as a client reached it, for the relay addresses in an answer:
// http:// and the Host header when it is a plain host[:port], the listening address otherwise.
std::string service_address_for(std::optional<std::string_view> host_header,
                                const ListenAddress& listen);

// The key under which a client's connections are counted: the IPv4 address (also when it comes
// mapped into IPv6), or the /64 network of an IPv6 address, since one subscriber gets a whole /64.
std::string client_key(std::string_view numeric_address);

}  // namespace qinglan::service
