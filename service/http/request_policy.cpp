#include "service/http/request_policy.h"

#include "service/ascii.h"
#include "service/resolve/target_policy.h"

namespace qinglan::service {
namespace {

// The port of a Host-style "host[:port]" value; 80 when it names none, nothing when it is no
// port.
std::optional<std::uint16_t> port_of_authority(std::string_view authority) {
    const std::size_t bracket = authority.rfind(']');
    const std::size_t colon = authority.rfind(':');
    const bool has_port =
        colon != std::string_view::npos &&
        (bracket == std::string_view::npos ? authority.find(':') == colon : colon > bracket);
    if (!has_port) {
        return 80;
    }
    return port_number(authority.substr(colon + 1));
}

// Whether an Origin header names this service itself: plain http, a loopback host, its port.
// "null" (sandboxed pages, files) and every other origin are some other site's.
bool is_service_origin(std::string_view origin, std::uint16_t service_port) {
    constexpr std::string_view kScheme = "http://";
    if (origin.size() <= kScheme.size() ||
        !equals_ignoring_case(origin.substr(0, kScheme.size()), kScheme)) {
        return false;
    }
    const std::string_view authority = origin.substr(kScheme.size());
    if (authority.find_first_of("/?#@") != std::string_view::npos) {
        return false;
    }
    return is_loopback_listen_host(host_of_host_header(authority)) &&
           port_of_authority(authority) == service_port;
}

}  // namespace

std::string_view host_of_host_header(std::string_view header) {
    header = trim_spaces_and_tabs(header);
    if (!header.empty() && header.front() == '[') {
        const std::size_t close = header.find(']');
        return close == std::string_view::npos ? header : header.substr(1, close - 1);
    }
    const std::size_t colon = header.find(':');
    if (colon != std::string_view::npos && header.find(':', colon + 1) == std::string_view::npos) {
        return header.substr(0, colon);
    }
    return header;  // no port, or a bare IPv6 address
}

bool refuses_request_on_loopback(const BrowserHeaders& headers, std::uint16_t service_port) {
    if (headers.host && !is_loopback_listen_host(host_of_host_header(*headers.host))) {
        return true;
    }
    if (headers.origin && !is_service_origin(trim_spaces_and_tabs(*headers.origin), service_port)) {
        return true;
    }
    if (headers.fetch_site) {
        const std::string_view site = trim_spaces_and_tabs(*headers.fetch_site);
        return equals_ignoring_case(site, "cross-site") || equals_ignoring_case(site, "same-site");
    }
    return false;
}

}  // namespace qinglan::service
