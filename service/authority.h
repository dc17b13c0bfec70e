// "host[:port]" as URLs, Host headers, --listen and Redis addresses write it, read the same way
// everywhere: an IPv6 host in brackets, the port after them or after the one colon of any other
// host.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "service/ascii.h"

namespace qinglan::service {

struct Authority {
    std::string_view host;              // without brackets
    std::optional<std::uint16_t> port;  // none when the text names none
};

// A host name or an IP address (IPv6 without brackets) of letters, digits and . - _ : only: what
// goes into a request's head (CONNECT's, a SOCKS5 request, an address the service hands out)
// carries no byte of its own.
inline bool is_plain_host(std::string_view host) {
    if (host.empty()) {
        return false;
    }
    for (const char c : host) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

// Nothing for a text that is not one: an empty host, a bracket left open, anything but ":port"
// after the closing bracket, an IPv6 address without brackets, or a port that is not a port (an
// empty one after a colon included).
inline std::optional<Authority> split_authority(std::string_view text) {
    Authority authority;
    std::string_view rest;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        authority.host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) {
            return std::nullopt;
        }
    } else {
        const std::size_t colon = text.find(':');
        authority.host = text.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
        if (rest.find(':', 1) != std::string_view::npos) {
            return std::nullopt;
        }
    }
    if (!rest.empty()) {
        authority.port = port_number(rest.substr(1));
        if (!authority.port) {
            return std::nullopt;
        }
    }
    if (authority.host.empty()) {
        return std::nullopt;
    }
    return authority;
}

}  // namespace qinglan::service
