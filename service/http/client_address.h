// Who a client is: the address that a request came from, or, behind a load balancer that the
// service trusts, the address that it reports in X-Forwarded-For. From anyone else that header
// is ignored: a client could write any address into it.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qinglan::service {

// An IPv4 or IPv6 network, "10.0.0.0/8", "2001:db8::/32", or one address without a prefix.
// IPv4 is held as IPv4-mapped IPv6, so that both forms of one address match.
struct Network {
    in6_addr base{};
    int prefix = 128;
};

std::optional<Network> parse_network(std::string_view text);
bool network_contains(const Network& network, std::string_view numeric_address);
bool any_contains(const std::vector<Network>& networks, std::string_view numeric_address);

// The client's address: `peer` itself unless it is a trusted proxy that sent X-Forwarded-For;
// then the rightmost address in that header that is not a trusted proxy's (the one the trusted
// proxies saw), or `peer` when the header holds no valid address.
std::string client_address(std::string_view peer, std::optional<std::string_view> forwarded_for,
                           const std::vector<Network>& trusted_proxies);

}  // namespace qinglan::service
