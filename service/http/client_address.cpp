/*
 * Turns IPv4 and IPv6 text into one 16-byte form, so that a single bitwise prefix test serves both
 * families. parse_network and network_contains build on parse_address. client_address then reads
 * X-Forwarded-For from the right, passing over trusted proxies.
 */
#include "service/http/client_address.h"

#include <arpa/inet.h>

#include <cstring>

#include "service/ascii.h"

namespace qinglan::service {
namespace {

// The address as IPv6 (IPv4 mapped into it) and whether it was IPv4.
std::optional<std::pair<in6_addr, bool>> parse_address(std::string_view text) {
    const std::string address(trim_spaces_and_tabs(text));
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        in6_addr mapped{};
        // This builds the IPv4-mapped form ::ffff:a.b.c.d. Bytes 10 and 11 become 0xFF, the four
        // IPv4 bytes go to bytes 12 to 15, and bytes 0 to 9 stay zero from the initializer.
        mapped.s6_addr[10] = 0xFF;
        mapped.s6_addr[11] = 0xFF;
        std::memcpy(mapped.s6_addr + 12, &v4, 4);
        return std::pair{mapped, true};
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        return std::pair{v6, false};
    }
    return std::nullopt;
}

}  // namespace

std::optional<Network> parse_network(std::string_view text) {
    // Without a slash, npos makes substr take the whole text, and the network stays a single
    // address of prefix 128.
    const std::size_t slash = text.find('/');
    const auto address = parse_address(text.substr(0, slash));
    if (!address) {
        return std::nullopt;
    }
    Network network{address->first, 128};
    if (slash != std::string_view::npos) {
        const std::optional<std::uint64_t> prefix =
            decimal_at_most(text.substr(slash + 1), address->second ? 32 : 128);
        if (!prefix) {
            return std::nullopt;
        }
        network.prefix = static_cast<int>(address->second ? *prefix + 96 : *prefix);
    }
    return network;
}

bool network_contains(const Network& network, std::string_view numeric_address) {
    const auto address = parse_address(numeric_address);
    if (!address) {
        return false;
    }
    // A prefix of 0 compares no bits, so any parsable address matches. For bit 13 the test is byte
    // 1 with mask 0x80 >> 5 = 0x04.
    for (int bit = 0; bit < network.prefix; ++bit) {
        const int byte = bit / 8;
        const int mask = 0x80 >> (bit % 8);
        if ((address->first.s6_addr[byte] & mask) != (network.base.s6_addr[byte] & mask)) {
            return false;
        }
    }
    return true;
}

bool any_contains(const std::vector<Network>& networks, std::string_view numeric_address) {
    for (const Network& network : networks) {
        if (network_contains(network, numeric_address)) {
            return true;
        }
    }
    return false;
}

std::string client_address(std::string_view peer, std::optional<std::string_view> forwarded_for,
                           const std::vector<Network>& trusted_proxies) {
    if (!forwarded_for || !any_contains(trusted_proxies, peer)) {
        return std::string(peer);
    }
    std::string_view rest = *forwarded_for;
    while (!rest.empty()) {
        const std::size_t comma = rest.rfind(',');
        const std::string_view hop =
            trim_spaces_and_tabs(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
        if (!parse_address(hop)) {
            break;  // what is left of it cannot be told apart from what a client made up
        }
        if (!any_contains(trusted_proxies, hop)) {
            return std::string(hop);
        }
    }
    return std::string(peer);
}

}  // namespace qinglan::service
