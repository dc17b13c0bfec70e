// Which addresses are public. One set of rules for the service's own look-up of a target and for
// every connection that a resolver worker makes: the worker loads the same code, built as the
// shared library libqinglan_address_rules.so, so the two can never disagree.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

namespace qinglan::service {

// False for the loopback, private, link-local, unspecified, shared, documentation, benchmark,
// reserved and multicast ranges, and in IPv6 for everything outside global unicast 2000::/3 and
// for the protocol assignments 2001::/23 (Teredo included). IPv6 forms that carry an IPv4
// address (mapped, compatible, translated, NAT64 64:ff9b::/96, 6to4) are judged by it.
bool is_public_address(const sockaddr& address);
bool is_public_ipv4(const in_addr& address);
bool is_public_ipv6(const in6_addr& address);

}  // namespace qinglan::service

extern "C" {
// 1 when `numeric_address`, an IPv4 or IPv6 address as text (an IPv6 zone such as "%eth0" is
// allowed and does not matter), is public; 0 when it is not, or is no address at all. The
// resolver worker calls this through ctypes.
__attribute__((visibility("default"))) int qinglan_is_public_address(const char* numeric_address);
}
