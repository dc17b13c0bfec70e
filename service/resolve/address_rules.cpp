#include "service/resolve/address_rules.h"

#include <arpa/inet.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qinglan::service {
namespace {

struct Ipv4Range {
    std::uint32_t network;
    int prefix;
};

constexpr std::uint32_t ipv4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// Every IPv4 range that is not public unicast.
constexpr std::array<Ipv4Range, 14> kNonPublicIpv4 = {{
    {ipv4(0, 0, 0, 0), 8},        // "this network", the unspecified address
    {ipv4(10, 0, 0, 0), 8},       // private
    {ipv4(100, 64, 0, 0), 10},    // shared address space (carrier-grade NAT)
    {ipv4(127, 0, 0, 0), 8},      // loopback
    {ipv4(169, 254, 0, 0), 16},   // link-local, cloud metadata services
    {ipv4(172, 16, 0, 0), 12},    // private
    {ipv4(192, 0, 0, 0), 24},     // protocol assignments
    {ipv4(192, 0, 2, 0), 24},     // documentation
    {ipv4(192, 168, 0, 0), 16},   // private
    {ipv4(198, 18, 0, 0), 15},    // benchmarking
    {ipv4(198, 51, 100, 0), 24},  // documentation
    {ipv4(203, 0, 113, 0), 24},   // documentation
    {ipv4(224, 0, 0, 0), 4},      // multicast
    {ipv4(240, 0, 0, 0), 4},      // reserved, broadcast
}};

bool in_range(std::uint32_t address, const Ipv4Range& range) {
    const std::uint32_t mask = range.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - range.prefix);
    return (address & mask) == (range.network & mask);
}

bool is_public_host_order_ipv4(std::uint32_t address) {
    for (const Ipv4Range& range : kNonPublicIpv4) {
        if (in_range(address, range)) {
            return false;
        }
    }
    return true;
}

using Ipv6Bytes = std::array<std::uint8_t, 16>;

struct Ipv6Range {
    Ipv6Bytes network;
    std::size_t prefix;
};

bool in_range(const in6_addr& address, const Ipv6Range& range) {
    const std::size_t whole_bytes = range.prefix / 8;
    if (std::memcmp(address.s6_addr, range.network.data(), whole_bytes) != 0) {
        return false;
    }
    const std::size_t rest = range.prefix % 8;
    if (rest == 0) {
        return true;
    }
    const auto mask = static_cast<std::uint8_t>(0xFFu << (8 - rest));
    return (address.s6_addr[whole_bytes] & mask) == (range.network[whole_bytes] & mask);
}

// IPv6 forms that carry an IPv4 address, and where it stands. A connection to one of them reaches
// (or is translated to) that IPv4 address, so it is as public as that address is.
struct CarryingRange {
    Ipv6Range range;
    std::size_t ipv4_offset;
};

constexpr std::array<CarryingRange, 5> kCarryingIpv4 = {{
    // The old "compatible" form ::a.b.c.d; it also holds :: and ::1, which carry 0.0.0.0 and
    // 0.0.0.1 and so fall in "this network".
    {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 96}, 12},
    {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 96}, 12},  // mapped ::ffff:a.b.c.d
    {{{0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0}, 96}, 12},  // translated ::ffff:0:a.b.c.d
    {{{0x00, 0x64, 0xFF, 0x9B}, 96}, 12},                    // NAT64 64:ff9b::a.b.c.d
    {{{0x20, 0x02}, 16}, 2},                                 // 6to4 2002:aabb:ccdd::/48
}};

// Global unicast: everything else (unique local, link-local, site-local, multicast, the discard
// prefix, NAT64 for local use 64:ff9b:1::/48, unassigned space) is not public.
constexpr Ipv6Range kGlobalUnicast = {{0x20}, 3};

// The parts of global unicast that are not public. 2001::/23 holds the protocol assignments,
// among them Teredo (2001::/32): a Teredo address carries two IPv4 addresses, the relay's
// server and the client's NAT, and a Teredo relay sends packets to both, so judging only one
// would leave the other open. No web site is served from Teredo, so all of it is refused.
constexpr std::array<Ipv6Range, 3> kNonPublicGlobalIpv6 = {{
    {{0x20, 0x01, 0x00, 0x00}, 23},  // protocol assignments: Teredo, benchmarking, ORCHID
    {{0x20, 0x01, 0x0D, 0xB8}, 32},  // documentation
    {{0x3F, 0xFF}, 20},              // documentation
}};

std::uint32_t ipv4_at(const in6_addr& address, std::size_t offset) {
    const std::uint8_t* b = address.s6_addr;
    return (std::uint32_t{b[offset]} << 24) | (std::uint32_t{b[offset + 1]} << 16) |
           (std::uint32_t{b[offset + 2]} << 8) | std::uint32_t{b[offset + 3]};
}

// The address without its IPv6 zone ("fe80::1%eth0"), in `text`; false when it does not fit,
// which no numeric address fails to.
bool copy_without_zone(const char* numeric_address, char (&text)[INET6_ADDRSTRLEN],
                       bool& had_zone) {
    std::size_t length = 0;
    while (numeric_address[length] != '\0' && numeric_address[length] != '%') {
        if (length + 1 >= sizeof(text)) {
            return false;
        }
        text[length] = numeric_address[length];
        ++length;
    }
    text[length] = '\0';
    had_zone = numeric_address[length] == '%';
    return true;
}

}  // namespace

bool is_public_ipv4(const in_addr& address) {
    return is_public_host_order_ipv4(ntohl(address.s_addr));
}

bool is_public_ipv6(const in6_addr& address) {
    for (const CarryingRange& carrying : kCarryingIpv4) {
        if (in_range(address, carrying.range)) {
            return is_public_host_order_ipv4(ipv4_at(address, carrying.ipv4_offset));
        }
    }
    if (!in_range(address, kGlobalUnicast)) {
        return false;
    }
    for (const Ipv6Range& range : kNonPublicGlobalIpv6) {
        if (in_range(address, range)) {
            return false;
        }
    }
    return true;
}

bool is_public_address(const sockaddr& address) {
    if (address.sa_family == AF_INET) {
        sockaddr_in v4;
        std::memcpy(&v4, &address, sizeof(v4));
        return is_public_ipv4(v4.sin_addr);
    }
    if (address.sa_family == AF_INET6) {
        sockaddr_in6 v6;
        std::memcpy(&v6, &address, sizeof(v6));
        return is_public_ipv6(v6.sin6_addr);
    }
    return false;
}

}  // namespace qinglan::service

extern "C" int qinglan_is_public_address(const char* numeric_address) {
    using namespace qinglan::service;
    char text[INET6_ADDRSTRLEN];
    bool had_zone = false;
    if (numeric_address == nullptr || !copy_without_zone(numeric_address, text, had_zone)) {
        return 0;
    }
    in_addr v4;
    if (!had_zone && inet_pton(AF_INET, text, &v4) == 1) {
        return is_public_ipv4(v4) ? 1 : 0;
    }
    in6_addr v6;
    if (inet_pton(AF_INET6, text, &v6) == 1) {
        return is_public_ipv6(v6) ? 1 : 0;
    }
    return 0;
}
