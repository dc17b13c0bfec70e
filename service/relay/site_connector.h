// The one way from the service to a site: a site's host and port made into a connection by the
// service's rules, for the fetcher that serves the relays' ffmpeg and for the libcurl transfers
// (proxied files, pictures: site_transfer.h) alike. In this order:
//   1. the host is looked up through the service's one bounded pool of look-ups
//      (host_lookups), and when private targets are refused, every address that it stands for
//      must be public: a name that points anywhere private is refused as a whole;
//   2. a site with a proxy (--site-proxy) is reached through the tunnel that its proxy opens to
//      it by name (site_proxy.h), once it is judged; any other is connected to at the very
//      address that was judged, so a name that resolves differently a moment later gains
//      nothing;
//   3. each step within its time: the look-up and each address's connection within the
//      connector's, a proxy's tunnel within kSiteProxyTimeMs;
//   4. for a caller that speaks TLS itself, TLS with the site, verified (fetch_tls.h); libcurl
//      speaks its own over the connected socket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/relay/fetch_tls.h"
#include "service/relay/site_proxy.h"
#include "service/resolve/target_policy.h"
#include "service/unique_fd.h"

namespace qinglan::service {

enum class SiteFailure {
    none,
    private_target,  // the host is, or resolves to, a non-public address
    unreachable,     // the host could not be looked up, or not connected to, in time
    proxy_failed,    // the site's proxy did not open the tunnel, or dropped it in TLS's handshake
    unverified,      // TLS with the site failed: a certificate that does not verify, say
};

// A connection to a site, or why none could be made.
struct ReachedSite {
    UniqueFd socket;  // connected and non-blocking; none when `failure` says why
    SslSession tls;   // when TLS was asked for: verified (after the socket, so it goes first)
    bool tunnelled = false;  // through the site's proxy
    SiteFailure failure = SiteFailure::none;
    std::string problem;  // what the site's proxy did, when it failed
};

class SiteConnector {
  public:
    // `who` names the caller in the log lines of a proxy or a TLS that failed ("fetcher",
    // "relay", "image"); `refuse_private`: only public targets are reached; `connect_ms`: the
    // time for the look-up, and for each of the site's addresses, and for TLS. `lookups`: where
    // hosts are looked up (another than the service's own only in tests, which know no name
    // server).
    SiteConnector(std::string who, bool refuse_private, SiteProxies proxies, int connect_ms,
                  BoundedLookups& lookups = host_lookups());

    // A connection to `host` (a name or an IP address, without brackets) at `port`.
    // `refuse_private_too`: this one connection reaches only public targets, whatever the
    // connector's own rule (a worker's resolve that refuses them).
    ReachedSite connect(const std::string& host, std::uint16_t port,
                        bool refuse_private_too = false) const;
    // The same with TLS with the site over it, verified by `tls` for `host`.
    ReachedSite connect_tls(const std::string& host, std::uint16_t port, const FetchTls& tls,
                            bool refuse_private_too = false) const;

    // The proxy through which `host` is reached, if any (for the log line of one that drops a
    // tunnel later on).
    const SiteProxy* proxy_for(std::string_view host) const { return proxies_.for_host(host); }
    const std::string& who() const { return who_; }

  private:
    std::string who_;
    bool refuse_private_;
    SiteProxies proxies_;
    int connect_ms_;
    BoundedLookups* lookups_;
};

}  // namespace qinglan::service
