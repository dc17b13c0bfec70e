#include "service/http/request_policy.h"

#include "service/ascii.h"
#include "service/authority.h"
#include "service/resolve/target_policy.h"
#include "service/whole_url.h"

namespace qinglan::service {
namespace {

// Whether an Origin header names this service itself: plain http, a loopback host, its port.
// "null" (sandboxed pages, files) and every other origin are some other site's.
bool is_service_origin(std::string_view origin, std::uint16_t service_port) {
    const std::optional<WholeUrl> url = parse_whole_url(origin);
    return url && url->scheme == "http" && !url->has_userinfo && url->path.empty() &&
           !url->has_query && !url->has_fragment && is_loopback_listen_host(url->host) &&
           url->port.value_or(80) == service_port;
}

}  // namespace

std::string_view host_of_host_header(std::string_view header) {
    header = trim_spaces_and_tabs(header);
    const std::optional<Authority> authority = split_authority(header);
    // What is no authority (a bare IPv6 address, say) is taken as a host as it stands.
    return authority ? authority->host : header;
}

bool refuses_request_on_loopback(const BrowserHeaders& headers, std::uint16_t service_port) {
    if (headers.through_proxy) {
        return true;
    }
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
