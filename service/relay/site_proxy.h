// Site proxies (--site-proxy SUFFIX=URL): a site that refuses the service's own region, or shows
// "not available in your region", is reached through a proxy of the operator's in the right
// place. The table says which proxy a host goes through, by the longest suffix that matches it on
// a label boundary ("*" for every host); connect_through opens the tunnel to a site through one:
// an HTTP CONNECT or a SOCKS5 request that names the site, whose answer is read with a cap and
// a deadline, so that a proxy that is down, silent or talks nonsense fails in bounded time.
//
// The proxy is the operator's and may sit on a private address. The sites are not: whoever
// asks for a connection judges its target first (the fetcher and libcurl by the same rules for
// public addresses as without a proxy), and only then is anything sent to the proxy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/unique_fd.h"

namespace qinglan::service {

enum class SiteProxyKind {
    http_connect,  // http://HOST:PORT: an HTTP CONNECT tunnel, for http and https sites alike
    socks5h,       // socks5h://HOST:PORT: SOCKS5, the site's name given to the proxy
};

struct SiteProxy {
    std::string suffix;  // lower case, without a leading dot; "*" for every host
    SiteProxyKind kind = SiteProxyKind::http_connect;
    std::string host;  // the proxy's, without brackets
    std::uint16_t port = 0;
    std::string rule;  // "SUFFIX=URL" as it was given, for the resolver workers
};

// One rule "SUFFIX=URL", or a message that says what is wrong with it.
std::optional<SiteProxy> parse_site_proxy(std::string_view rule, std::string& problem);

class SiteProxies {
  public:
    // Adds a rule; false (and `problem`) when it does not parse or its suffix has one already.
    bool add(std::string_view rule, std::string& problem);

    // The proxy for connections to `host` (a name or an IP address, without brackets): that of
    // the longest suffix that is the host or ends it after a dot, else that of "*"; none when
    // no rule matches.
    const SiteProxy* for_host(std::string_view host) const;

    bool empty() const { return proxies_.empty(); }
    const std::vector<SiteProxy>& all() const { return proxies_; }

  private:
    std::vector<SiteProxy> proxies_;
};

// How long reaching a proxy and opening a tunnel through it may take, in all.
inline constexpr int kSiteProxyTimeMs = 10'000;

// A tunnel that the proxy opened and then ended (or reset) before a byte of the site's came
// back. A site that took a connection answers it, if only with its side of a TLS handshake: the
// proxy dropped it, and its failure is the proxy's.
inline constexpr std::string_view kTunnelDroppedProblem =
    "the proxy ended the tunnel before the site answered";

// A socket connected to `host`:`port` through `proxy`, the handshake done, within `time_ms`
// in all: ready for the site's own protocol (TLS with SNI `host`, or plain HTTP). None when the
// proxy could not be reached, did not answer in time, refused the tunnel or answered something
// else; `problem` then says which.
UniqueFd connect_through(const SiteProxy& proxy, const std::string& host, std::uint16_t port,
                         int time_ms, std::string& problem);

// The log line that names a proxy that failed, and why: "<who> site=HOST:PORT proxy=HOST:PORT
// failed="…"".
void log_proxy_failure(std::string_view who, const SiteProxy& proxy, const std::string& host,
                       std::uint16_t port, std::string_view problem);

}  // namespace qinglan::service
