/*
 * Turns a host and port into a connected, non-blocking socket to a site, with verified TLS on top
 * when asked. It looks the host up through a bounded pool within connect_ms_. If either the
 * connector or the call refuses private targets, it rejects the whole name when any of its
 * addresses is non-public. It then either tunnels through the host's proxy by name or tries the
 * looked-up addresses in order. connect_tls builds on connect and tells a proxy that dropped its
 * tunnel apart from a TLS failure. Every failure comes back as a ReachedSite with `failure` set.
 */
#include "service/relay/site_connector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "service/log_line.h"
#include "service/relay/socket_io.h"

namespace qinglan::service {
namespace {

// A ReachedSite with no socket, holding the reason and, for proxy failures, the proxy's problem.
ReachedSite failed(SiteFailure failure, std::string problem = {}) {
    ReachedSite site;
    site.failure = failure;
    site.problem = std::move(problem);
    return site;
}

// Returns true for an empty list, but connect rejects an empty lookup before calling this.
bool all_public(const HostAddresses& addresses) {
    return std::all_of(addresses.begin(), addresses.end(), [](const sockaddr_storage& address) {
        return is_public_address(reinterpret_cast<const sockaddr&>(address));
    });
}

// A socket connected to the first of `addresses` that takes a connection at `port`, each tried
// within `time_ms`.
UniqueFd connect_first(HostAddresses addresses, std::uint16_t port, int time_ms) {
    // `addresses` is taken by value, so writing the port here leaves the caller's lookup result
    // untouched. Families other than IPv4 and IPv6 are skipped.
    for (sockaddr_storage& address : addresses) {
        if (address.ss_family == AF_INET) {
            reinterpret_cast<sockaddr_in&>(address).sin_port = htons(port);
        } else if (address.ss_family == AF_INET6) {
            reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(port);
        } else {
            continue;
        }
        if (UniqueFd connected = connect_within(address, time_ms); connected.valid()) {
            return connected;
        }
    }
    // An invalid socket when no address accepted a connection within its time.
    return {};
}

}  // namespace

SiteConnector::SiteConnector(std::string who, bool refuse_private, SiteProxies proxies,
                             int connect_ms, BoundedLookups& lookups)
    : who_(std::move(who)),
      refuse_private_(refuse_private),
      proxies_(std::move(proxies)),
      connect_ms_(connect_ms),
      lookups_(&lookups) {}

ReachedSite SiteConnector::connect(const std::string& host, std::uint16_t port,
                                   bool refuse_private_too) const {
    const std::optional<HostAddresses> found =
        lookups_->find(host, std::chrono::milliseconds(connect_ms_));
    // A lookup that timed out and one that found nothing are both reported as unreachable.
    if (!found || found->empty()) {
        return failed(SiteFailure::unreachable);
    }
    if ((refuse_private_ || refuse_private_too) && !all_public(*found)) {
        return failed(SiteFailure::private_target);
    }
    ReachedSite site;
    // Judged above as a direct connection is; the proxy is given the name, as the site's
    // certificate and Host header name it.
    if (const SiteProxy* proxy = proxies_.for_host(host)) {
        std::string problem;
        // The tunnel gets kSiteProxyTimeMs rather than connect_ms_.
        site.socket = connect_through(*proxy, host, port, kSiteProxyTimeMs, problem);
        if (!site.socket.valid()) {
            log_proxy_failure(who_, *proxy, host, port, problem);
            return failed(SiteFailure::proxy_failed, problem);
        }
        site.tunnelled = true;
    } else {
        // Connects only to addresses that passed the check above, never to a fresh lookup.
        site.socket = connect_first(*found, port, connect_ms_);
        if (!site.socket.valid()) {
            return failed(SiteFailure::unreachable);
        }
    }
    const int socket = site.socket.get();
    // The socket is made non-blocking only after it is connected or tunnelled.
    fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) | O_NONBLOCK);
    return site;
}

ReachedSite SiteConnector::connect_tls(const std::string& host, std::uint16_t port,
                                       const FetchTls& tls, bool refuse_private_too) const {
    ReachedSite site = connect(host, port, refuse_private_too);
    if (!site.socket.valid()) {
        return site;
    }
    // Starts with a default message, in case connect_site reports no problem of its own.
    std::string problem = "no TLS";
    bool peer_silent = false;
    site.tls = tls.connect_site(site.socket.get(), host, connect_ms_, problem, peer_silent);
    if (site.tls) {
        return site;
    }
    // A tunnel that ended before a byte of the site's came through it: its proxy dropped it.
    if (site.tunnelled && peer_silent) {
        // `tunnelled` is set only when for_host returned a proxy for this host, so this lookup
        // finds the same proxy again.
        log_proxy_failure(who_, *proxies_.for_host(host), host, port, kTunnelDroppedProblem);
        return failed(SiteFailure::proxy_failed, std::string(kTunnelDroppedProblem));
    }
    // Logs every other TLS failure with the site and the reason, then reports it as unverified.
    write_log_line(utc_now() + " " + who_ + " site=" + log_text(host + ":" + std::to_string(port)) +
                   " refused=\"" + problem + "\"");
    return failed(SiteFailure::unverified);
}

}  // namespace qinglan::service
