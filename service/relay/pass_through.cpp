#include "service/relay/pass_through.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <string>

#include "service/ascii.h"
#include "service/relay/media_errors.h"
#include "service/relay/site_connector.h"
#include "service/relay/site_transfer.h"

namespace qinglan::service {

namespace {

constexpr int kConnectMs = 15'000;
constexpr long kMostRedirects = 5;
constexpr long kProxyBufferBytes = 512 * 1024;

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct ProxyTransfer {
    ClientStream& client;
    const DownloadName& name;
    std::int64_t most_bytes;
    SiteTransfer& site;
    bool refused_head = false;  // the site's answer could not be passed on as it is
    // Body bytes taken from the site and not yet sent. libcurl hands the body over in pieces of
    // at most 16 KiB, however much one read took; what one read took goes out in one send.
    std::string pending;

    bool send_pending() {
        const bool sent = pending.empty() || client.send_body(pending);
        pending.clear();
        return sent;
    }
};

// The head for the client, once libcurl has the site's: with the length that libcurl goes by.
bool send_proxied_head(ProxyTransfer& transfer) {
    curl_off_t length = -1;
    curl_easy_getinfo(transfer.site.handle(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    const std::optional<RelayHead> head =
        proxied_head(transfer.site.head(), static_cast<std::int64_t>(length), transfer.name);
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
        if (!passes_through(transfer.site.head().status()) || !send_proxied_head(transfer) ||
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

// The transfer's options beside the site transfer's own: the site's headers and the client's
// Range, the operator's cookies of the page's site, the callbacks that pass the file on as it
// comes, and the limits of a relay.
void configure(ProxyTransfer& transfer, curl_slist* headers, const RelaySource& ticket,
               const RelayOptions& options) {
    CURL* curl = transfer.site.handle();
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    add_site_cookies(curl, ticket, options.cookies);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMostRedirects);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectMs));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<std::int64_t>(options.stall.count() / 1000, 1)));
    // Large pieces: fewer writes to the client per GB.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kProxyBufferBytes);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_site_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_site_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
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
    const unsigned status = transfer.site.head().status();
    if (result == CURLE_OK && passes_through(status)) {
        return send_proxied_head(transfer) && client.end_body() ? Ending::complete  // an empty file
                                                                : Ending::failed;
    }
    if (status == 403 || status == 404 || status == 410) {
        return Ending::site_expired;
    }
    if (client.gone()) {
        return Ending::client_gone;
    }
    if (transfer.site.proxy_failed(result)) {
        client.refuse(502, kSiteProxyFailedReason);
        return Ending::proxy_failed;
    }
    client.refuse(502, transfer.site.refused_target() ? "the site's address is not a public one"
                       : transfer.refused_head        ? "the site's answer did not hold together"
                       : status != 0 ? "the site answered " + std::to_string(status)
                                     : std::string("the site could not be reached: ") +
                                           curl_easy_strerror(result));
    return Ending::failed;
}

}  // namespace

Ending pass_through(const RelaySource& ticket, const DownloadName& name, ClientStream& client,
                    std::optional<std::string_view> range, const RelayOptions& options) {
    if (ticket.inputs.empty()) {
        client.refuse(502, "the relay could not start");
        return Ending::failed;
    }
    const SiteConnector connector("relay", options.refuse_private, options.site_proxies,
                                  kConnectMs);
    SiteTransfer site(connector, ticket.inputs.front().url);
    if (site.handle() == nullptr) {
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
    ProxyTransfer transfer{client, name, options.most_bytes, site, false, {}};
    configure(transfer, headers.get(), ticket, options);
    return ending_of(transfer, client, site.perform());
}

}  // namespace qinglan::service
