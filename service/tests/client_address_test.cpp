/*
 * Tests how the client's address is chosen from the peer and the forwarded-for list against
 * trusted proxy networks, and how those networks are parsed and matched for IPv4 and IPv6, each as
 * a table of cases checked in a loop.
 */
#include "service/http/client_address.h"

#include <gtest/gtest.h>

namespace qinglan::service {
namespace {

// Uses value() on each parse, so a text that does not parse throws and fails the test rather than
// being left out of the list.
std::vector<Network> networks(std::initializer_list<const char*> texts) {
    std::vector<Network> parsed;
    for (const char* text : texts) {
        parsed.push_back(parse_network(text).value());
    }
    return parsed;
}

TEST(ClientAddress, TrustsForwardedForOnlyFromTrustedProxies) {
    const std::vector<Network> trusted = networks({"127.0.0.1/32", "10.1.0.0/16", "fd00::/8"});
    struct Case {
        const char* peer;
        std::optional<std::string_view> forwarded_for;
        const char* client;
    };
    // As the cases show, the list is read from its right end: hops inside the trusted networks are
    // passed over and the first one outside them is the client; a hop that is no address, or a
    // list of trusted hops alone, leaves the peer.
    const Case cases[] = {
        {"203.0.113.9", std::nullopt, "203.0.113.9"},
        {"203.0.113.9", "198.51.100.7", "203.0.113.9"},  // not a proxy: the header is the client's
        {"127.0.0.1", "198.51.100.7", "198.51.100.7"},
        {"127.0.0.1", std::nullopt, "127.0.0.1"},
        // The client wrote an address of its own in front: the proxy's hop is taken.
        {"127.0.0.1", "1.2.3.4, 198.51.100.7", "198.51.100.7"},
        {"127.0.0.1", "198.51.100.7, 10.1.2.3", "198.51.100.7"},  // through two proxies
        {"::ffff:127.0.0.1", "2001:db8::5", "2001:db8::5"},
        {"fd00::1", " 198.51.100.7 ", "198.51.100.7"},
        {"127.0.0.1", "not-an-address", "127.0.0.1"},
        {"127.0.0.1", "198.51.100.7, junk", "127.0.0.1"},
        {"127.0.0.1", "10.1.0.1", "127.0.0.1"},  // only proxies: the peer
    };
    for (const Case& c : cases) {
        EXPECT_EQ(client_address(c.peer, c.forwarded_for, trusted), c.client)
            << c.peer << " / " << c.forwarded_for.value_or("(none)");
    }
}

TEST(ClientAddress, ParsesNetworksOfBothFamilies) {
    struct Case {
        const char* network;
        const char* address;
        bool contained;
    };
    // A network with no prefix length holds one address, and an IPv4-mapped IPv6 address falls in
    // the IPv4 network it maps to.
    const Case cases[] = {
        {"10.0.0.0/8", "10.255.1.2", true},      {"10.0.0.0/8", "11.0.0.1", false},
        {"10.0.0.0/8", "::ffff:10.0.0.1", true}, {"192.0.2.1", "192.0.2.1", true},
        {"192.0.2.1", "192.0.2.2", false},       {"2001:db8::/32", "2001:db8:1::1", true},
        {"2001:db8::/32", "2001:db9::1", false}, {"0.0.0.0/0", "8.8.8.8", true},
        {"::/0", "2001:db8::1", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(network_contains(parse_network(c.network).value(), c.address), c.contained)
            << c.network << " " << c.address;
    }
    // Refused: a prefix wider than the family (33 for IPv4, 129 for IPv6), an empty or non-numeric
    // length, and a host name in place of an address.
    for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "host/8", "10.0.0.0/x"}) {
        EXPECT_FALSE(parse_network(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace qinglan::service
