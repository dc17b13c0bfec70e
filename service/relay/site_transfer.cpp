#include "service/relay/site_transfer.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

#include "service/relay/site_trust.h"
#include "service/resolve/target_policy.h"

namespace qinglan::service {
namespace {

// Every host, at its own port, is "connected to" at an IP literal, which libcurl takes as it is
// without a look-up; open_socket makes the real connection to the host, by the connector.
constexpr const char* kPlaceholder = "::0.0.0.0:";

std::uint16_t port_of(const curl_sockaddr& address) {
    const auto& ip = reinterpret_cast<const sockaddr_in&>(address.addr);
    const auto& ip6 = reinterpret_cast<const sockaddr_in6&>(address.addr);
    return ntohs(address.family == AF_INET6 ? ip6.sin6_port : ip.sin_port);
}

// Every socket that open_socket hands libcurl is connected already.
int already_connected(void*, curl_socket_t, curlsocktype) {
    return CURL_SOCKOPT_ALREADY_CONNECTED;
}

}  // namespace

SiteTransfer::SiteTransfer(const SiteConnector& connector, const std::string& url)
    : connector_(connector),
      placeholder_(curl_slist_append(nullptr, kPlaceholder)),
      curl_(curl_easy_init()) {
    CURL* curl = curl_.get();
    if (curl == nullptr || !placeholder_) {
        curl_.reset();
        return;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    // Asks for the file as it is; one that comes encoded all the same is decoded by libcurl (and
    // then goes on without the site's length), never passed on as the encoded bytes.
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "identity");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // HTTP/1.1, as the fetcher speaks: the head lines that libcurl hands over are then the site's
    // own bytes, which Beast's parser reads (SiteHead); over HTTP/2 libcurl would make them up.
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Not libcurl's own proxies: with one, libcurl would connect to the proxy alone, so the
    // connector would be asked for the proxy instead of the site, and a redirect to another host
    // would keep the first host's proxy.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, placeholder_.get());
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &SiteTransfer::open_socket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, &already_connected);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &SiteTransfer::take_head_line);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    trust_site_authorities(curl);
}

curl_socket_t SiteTransfer::open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto& transfer = *static_cast<SiteTransfer*>(user);
    transfer.tunnelled_ = false;
    transfer.answered_ = false;
    const std::string host = transfer.host_being_fetched();
    if (purpose != CURLSOCKTYPE_IPCXN || host.empty()) {
        return CURL_SOCKET_BAD;
    }
    ReachedSite site = transfer.connector_.connect(host, port_of(*address));
    // A connection that failed ends the transfer: what failed is the last one's.
    transfer.failure_ = site.failure;
    transfer.tunnelled_ = site.tunnelled;
    return site.socket.valid() ? site.socket.release() : CURL_SOCKET_BAD;  // libcurl closes it
}

std::size_t SiteTransfer::take_head_line(char* data, std::size_t size, std::size_t count,
                                         void* user) {
    auto& transfer = *static_cast<SiteTransfer*>(user);
    transfer.answered_ = true;
    transfer.head_.take_line(std::string_view(data, size * count));
    return size * count;
}

std::string SiteTransfer::host_being_fetched() const {
    char* url = nullptr;
    curl_easy_getinfo(curl_.get(), CURLINFO_EFFECTIVE_URL, &url);
    return url != nullptr ? host_of_url(url).value_or("") : "";
}

bool SiteTransfer::proxy_failed(CURLcode result) const {
    if (failure_ == SiteFailure::proxy_failed) {
        return true;
    }
    const bool ended = result == CURLE_GOT_NOTHING || result == CURLE_RECV_ERROR ||
                       result == CURLE_SEND_ERROR || result == CURLE_SSL_CONNECT_ERROR;
    if (!ended || !tunnelled_ || answered_) {
        return false;
    }
    const std::string host = host_being_fetched();
    long port = 0;
    curl_easy_getinfo(curl_.get(), CURLINFO_PRIMARY_PORT, &port);
    if (const SiteProxy* proxy = connector_.proxy_for(host)) {
        log_proxy_failure(connector_.who(), *proxy, host, static_cast<std::uint16_t>(port),
                          kTunnelDroppedProblem);
    }
    return true;
}

}  // namespace qinglan::service
