// Which requests a service on loopback that resolves the user's own network answers.
//
// Any web page open in the user's browser can send requests to 127.0.0.1. Sent across sites (the
// browser says so in Sec-Fetch-Site), such a request could make the service fetch whatever the
// page names, the user's own network included; and a site whose name is made to resolve to
// 127.0.0.1 (DNS rebinding) could even read the answers, since the browser then takes the
// service for part of that site. So a service on loopback answers only requests addressed to a
// loopback name and not sent on behalf of another site: browsers that do not send Sec-Fetch-Site
// still send Origin with a page's cross-origin requests, and only the service's own origin is
// taken. The tool sends neither and addresses the service by the host it was built with,
// 127.0.0.1 unless set otherwise.
//
// Nor does it answer a request that came through a proxy (one that says so in Forwarded,
// X-Forwarded-For or Via): a proxy on this machine can name the service as 127.0.0.1 for clients
// anywhere, and those must never reach the user's own network through it. A service behind a
// proxy runs as a public one (--trusted-proxy), with private targets refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qinglan::service {

// The host of a Host header: without the port, and without the brackets of an IPv6 address.
std::string_view host_of_host_header(std::string_view header);

// The request headers by which a browser tells what sent a request.
struct BrowserHeaders {
    std::optional<std::string_view> host;
    std::optional<std::string_view> fetch_site;  // Sec-Fetch-Site
    std::optional<std::string_view> origin;
    // What a proxy adds on its way: Forwarded, X-Forwarded-For, Via.
    bool through_proxy = false;
};

// True when a service on loopback, listening on `service_port`, must refuse the request: its
// Host header names anything but a loopback host, its Sec-Fetch-Site is "cross-site" or
// "same-site", its Origin is anything but http://<a loopback host>:<service_port>, or it came
// through a proxy. A request without these headers (a plain HTTP client, the tool) is answered.
bool refuses_request_on_loopback(const BrowserHeaders& headers, std::uint16_t service_port);

}  // namespace qinglan::service
