#include "service/relay/pass_through.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string>

#include "service/ascii.h"
#include "service/relay/media_errors.h"
#include "service/relay/site_proxy.h"
#include "service/relay/site_trust.h"
#include "service/resolve/target_policy.h"

namespace qinglan::service {

namespace {

constexpr long kConnectSeconds = 15;
constexpr long kMostRedirects = 5;
constexpr long kProxyBufferBytes = 512 * 1024;

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct ProxyTransfer {
    ClientStream& client;
    const DownloadName& name;
    std::int64_t most_bytes;
    bool refuse_private;
    CURL* curl;
    SiteHead site;  // of the latest response
    bool refused_target = false;
    bool refused_head = false;  // the site's answer could not be passed on as it is
    const SiteProxies& site_proxies;
    bool tunnelled = false;     // the socket opened last goes through the site's proxy
    bool proxy_failed = false;  // a site's proxy failed
    bool answered = false;      // a head line of the site's came since the socket opened last
    // Body bytes taken from the site and not yet sent. libcurl hands the body over in pieces of
    // at most 16 KiB, however much one read took; what one read took goes out in one send.
    std::string pending;

    bool send_pending() {
        const bool sent = pending.empty() || client.send_body(pending);
        pending.clear();
        return sent;
    }
};

std::size_t on_site_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<ProxyTransfer*>(user);
    transfer.answered = true;
    transfer.site.take_line(std::string_view(data, size * count));
    return size * count;
}

// The head for the client, once libcurl has the site's: with the length that libcurl goes by.
bool send_proxied_head(ProxyTransfer& transfer) {
    curl_off_t length = -1;
    curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    const std::optional<RelayHead> head =
        proxied_head(transfer.site, static_cast<std::int64_t>(length), transfer.name);
    transfer.refused_head = !head;
    return head && transfer.client.send_head(*head);
}

bool passes_through(unsigned status) {
    return status == 200 || status == 206 || status == 416;
}

std::size_t on_site_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<ProxyTransfer*>(user);
    const std::size_t bytes = size * count;
    if (!transfer.client.started()) {
        if (!passes_through(transfer.site.status()) || !send_proxied_head(transfer) ||
            transfer.client.head_only()) {
            return 0;
        }
    }
    const auto taken = static_cast<std::int64_t>(transfer.pending.size() + bytes);
    if (transfer.client.sent() + taken > transfer.most_bytes) {
        return 0;
    }
    transfer.pending.append(data, bytes);
    if (transfer.pending.size() >= static_cast<std::size_t>(kProxyBufferBytes) &&
        !transfer.send_pending()) {
        return 0;
    }
    return bytes;
}

// Called after each read from the site: what that read took goes to the client now.
int on_site_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<ProxyTransfer*>(user);
    return transfer.client.gone_lately() || !transfer.send_pending() || transfer.client.judge_pace()
               ? 1
               : 0;
}

// The host that libcurl connects for now: the effective address is each redirect's.
std::string host_being_fetched(CURL* curl) {
    char* url = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url);
    return url != nullptr ? host_of_url(url).value_or("") : "";
}

// A socket to the site through `proxy`, connected already, which libcurl is told below.
curl_socket_t open_tunnel(ProxyTransfer& transfer, const SiteProxy& proxy, const std::string& host,
                          const curl_sockaddr& address) {
    const auto& ip = reinterpret_cast<const sockaddr_in&>(address.addr);
    const auto& ip6 = reinterpret_cast<const sockaddr_in6&>(address.addr);
    const std::uint16_t port = ntohs(address.family == AF_INET6 ? ip6.sin6_port : ip.sin_port);
    // A proxy that failed for one of the site's addresses fails for the others as well: the
    // relay does not wait for it once more for each.
    if (transfer.proxy_failed) {
        return CURL_SOCKET_BAD;
    }
    std::string problem;
    UniqueFd tunnel = connect_through(proxy, host, port, kSiteProxyTimeMs, problem);
    if (!tunnel.valid()) {
        transfer.proxy_failed = true;
        log_proxy_failure("relay", proxy, host, port, problem);
        return CURL_SOCKET_BAD;
    }
    transfer.tunnelled = true;
    return tunnel.release();  // libcurl closes it
}

// Every connection the transfer makes, redirects included, is to an address the rules allow;
// that of a site with a proxy goes through it. Not libcurl's own proxy settings: with them
// libcurl would connect to the proxy alone, so this hook would judge the proxy's address instead
// of the site's, and a redirect to another host would keep the first host's proxy.
curl_socket_t open_checked_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto& transfer = *static_cast<ProxyTransfer*>(user);
    transfer.tunnelled = false;
    transfer.answered = false;
    if (transfer.refuse_private && !is_public_address(address->addr)) {
        transfer.refused_target = true;
        return CURL_SOCKET_BAD;
    }
    const std::string host = host_being_fetched(transfer.curl);
    if (const SiteProxy* proxy = transfer.site_proxies.for_host(host)) {
        return open_tunnel(transfer, *proxy, host, *address);
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The operator's cookies of the page's site go to libcurl's cookie engine, which sends each
// request, every redirect's included, those that match its host, path and scheme (so only to
// hosts of that site): a Cookie header of the relay's own would go with a redirect to any host.
// Secure cookies go only to a file over https, since libcurl takes http to a loopback host for
// secure as well.
void add_site_cookies(CURL* curl, const RelaySource& ticket, CookieJar* cookies) {
    if (cookies == nullptr) {
        return;
    }
    const bool https = starts_with_ignoring_case(ticket.inputs.front().url, "https://");
    for (const std::string& line : cookies->for_site_of_url(ticket.page).netscape_lines(https)) {
        curl_easy_setopt(curl, CURLOPT_COOKIELIST, line.c_str());
    }
}

// Whether the transfer failed because the site's proxy dropped the tunnel that it had opened:
// the connection ended (or was reset, or its TLS handshake ended) before a byte of an answer
// came through it. Logged as the proxy's failure.
bool tunnel_dropped(const ProxyTransfer& transfer, CURLcode result) {
    const bool ended = result == CURLE_GOT_NOTHING || result == CURLE_RECV_ERROR ||
                       result == CURLE_SEND_ERROR || result == CURLE_SSL_CONNECT_ERROR;
    if (!ended || !transfer.tunnelled || transfer.answered) {
        return false;
    }
    const std::string host = host_being_fetched(transfer.curl);
    long port = 0;
    curl_easy_getinfo(transfer.curl, CURLINFO_PRIMARY_PORT, &port);
    if (const SiteProxy* proxy = transfer.site_proxies.for_host(host)) {
        log_proxy_failure("relay", *proxy, host, static_cast<std::uint16_t>(port),
                          kTunnelDroppedProblem);
    }
    return true;
}

int mark_tunnelled_socket(void* user, curl_socket_t, curlsocktype) {
    return static_cast<ProxyTransfer*>(user)->tunnelled ? CURL_SOCKOPT_ALREADY_CONNECTED
                                                        : CURL_SOCKOPT_OK;
}

// The transfer's options: the file as it is, by the rules of the service's connections
// (open_checked_socket), with the operator's cookies of the page's site, the callbacks that pass
// it on as it comes, and the limits of a relay.
void configure(CURL* curl, ProxyTransfer& transfer, curl_slist* headers, const RelaySource& ticket,
               const RelayOptions& options) {
    curl_easy_setopt(curl, CURLOPT_URL, ticket.inputs.front().url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    add_site_cookies(curl, ticket, options.cookies);
    // Asks for the file as it is; one that comes encoded all the same is decoded by libcurl (and
    // then goes on without the site's length), never passed on as the encoded bytes.
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "identity");
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMostRedirects);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<std::int64_t>(options.stall.count() / 1000, 1)));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Large pieces: fewer writes to the client per GB.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kProxyBufferBytes);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_site_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_site_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_site_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &open_checked_socket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, &mark_tunnelled_socket);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &transfer);
    trust_site_authorities(curl);
}

// How the transfer ended, once libcurl is done: the client's body ended, an empty file's head,
// or the client told why nothing came.
Ending ending_of(ProxyTransfer& transfer, ClientStream& client, CURLcode result) {
    if (client.started()) {
        const bool whole = client.head_only() ||
                           (result == CURLE_OK && transfer.send_pending() && client.end_body());
        return whole ? Ending::complete : cut_short(client);
    }
    if (const std::optional<Ending> out_of_pace = client.out_of_pace()) {
        client.refuse(502, pace_reason(*out_of_pace));
        return *out_of_pace;
    }
    if (result == CURLE_OK && passes_through(transfer.site.status())) {
        return send_proxied_head(transfer) && client.end_body() ? Ending::complete  // an empty file
                                                                : Ending::failed;
    }
    const unsigned status = transfer.site.status();
    if (status == 403 || status == 404 || status == 410) {
        return Ending::site_expired;
    }
    if (client.gone()) {
        return Ending::client_gone;
    }
    if (transfer.proxy_failed || tunnel_dropped(transfer, result)) {
        client.refuse(502, kSiteProxyFailedReason);
        return Ending::proxy_failed;
    }
    client.refuse(502, transfer.refused_target ? "the site's address is not a public one"
                       : transfer.refused_head ? "the site's answer did not hold together"
                       : status != 0           ? "the site answered " + std::to_string(status)
                                               : std::string("the site could not be reached: ") +
                                           curl_easy_strerror(result));
    return Ending::failed;
}

}  // namespace

Ending pass_through(const RelaySource& ticket, const DownloadName& name, ClientStream& client,
                    std::optional<std::string_view> range, const RelayOptions& options) {
    const std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle || ticket.inputs.empty()) {
        client.refuse(502, "the relay could not start");
        return Ending::failed;
    }
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    const auto add_header = [&](const std::string& line) {
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
    };
    for (const auto& [field, value] : site_headers(ticket.inputs.front())) {
        add_header(field + ": " + value);
    }
    if (range && is_header_value(*range)) {
        add_header("Range: " + std::string(*range));
    }
    CURL* curl = handle.get();
    ProxyTransfer transfer{client,
                           name,
                           options.most_bytes,
                           options.refuse_private,
                           curl,
                           {},
                           false,
                           false,
                           options.site_proxies,
                           false,
                           false,
                           false,
                           {}};
    configure(curl, transfer, headers.get(), ticket, options);
    return ending_of(transfer, client, curl_easy_perform(curl));
}

}  // namespace qinglan::service
