// Addresses and look-ups of the tests' own, for code that takes a look-up: the tests know no name
// server, and look up no name that is not in /etc/hosts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

#include "service/resolve/target_policy.h"

namespace qinglan::service {

// The socket address that getaddrinfo would give for a numeric address, zone dropped; nothing
// for text that is no address.
inline std::optional<sockaddr_storage> socket_address_of(const std::string& address) {
    const std::string numeric = address.substr(0, address.find('%'));
    sockaddr_storage storage{};
    if (numeric == address && inet_pton(AF_INET, numeric.c_str(),
                                        &reinterpret_cast<sockaddr_in&>(storage).sin_addr) == 1) {
        storage.ss_family = AF_INET;
        return storage;
    }
    if (inet_pton(AF_INET6, numeric.c_str(), &reinterpret_cast<sockaddr_in6&>(storage).sin6_addr) ==
        1) {
        storage.ss_family = AF_INET6;
        return storage;
    }
    return std::nullopt;
}

// A look-up that gives these addresses, or fails when there are none.
inline HostLookup answering(std::vector<std::string> addresses) {
    return [addresses](const std::string&) -> std::optional<HostAddresses> {
        if (addresses.empty()) {
            return std::nullopt;
        }
        HostAddresses found;
        for (const std::string& address : addresses) {
            found.push_back(socket_address_of(address).value());
        }
        return found;
    };
}

}  // namespace qinglan::service
