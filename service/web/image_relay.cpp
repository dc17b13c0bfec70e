#include "service/web/image_relay.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <memory>

#include "service/ascii.h"
#include "service/relay/site_trust.h"
#include "service/resolve/address_rules.h"
#include "service/resolve/target_policy.h"

namespace qinglan::service {
namespace {

// What the ticket of an image relay names as its format, and the label it is signed with.
constexpr std::string_view kImageLabel = "img";
constexpr long kMostRedirects = 3;
constexpr long kConnectMs = 5'000;

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

struct ImageTransfer {
    CURL* curl = nullptr;
    const ImageRelayOptions* options = nullptr;
    std::string body;
    std::string declared_type;  // of the latest response
    bool too_large = false;
    bool tunnelled = false;
    bool refused_target = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<ImageTransfer*>(user);
    const std::string_view line(data, size * count);
    constexpr std::string_view kType = "content-type:";
    if (starts_with_ignoring_case(line, kType)) {
        transfer.declared_type = std::string(trim_spaces_and_tabs(
            line.substr(kType.size(), line.find_first_of("\r\n") - kType.size())));
    } else if (starts_with_ignoring_case(line, "HTTP/")) {
        transfer.declared_type.clear();  // a redirect's type is not the picture's
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<ImageTransfer*>(user);
    if (transfer.body.size() + size * count > kMostImageBytes) {
        transfer.too_large = true;
        return 0;
    }
    transfer.body.append(data, size * count);
    return size * count;
}

std::string host_being_fetched(CURL* curl) {
    char* url = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url);
    return url != nullptr ? host_of_url(url).value_or("") : "";
}

// As the relays' proxied files: each connection (redirects too) to a public address when
// private ones are refused, and through the site's proxy when it has one.
curl_socket_t open_checked_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto& transfer = *static_cast<ImageTransfer*>(user);
    transfer.tunnelled = false;
    if (transfer.options->refuse_private && !is_public_address(address->addr)) {
        transfer.refused_target = true;
        return CURL_SOCKET_BAD;
    }
    const std::string host = host_being_fetched(transfer.curl);
    const SiteProxies* proxies = transfer.options->site_proxies;
    if (const SiteProxy* proxy = proxies != nullptr ? proxies->for_host(host) : nullptr) {
        const auto& ip = reinterpret_cast<const sockaddr_in&>(address->addr);
        const auto& ip6 = reinterpret_cast<const sockaddr_in6&>(address->addr);
        const std::uint16_t port = ntohs(address->family == AF_INET6 ? ip6.sin6_port : ip.sin_port);
        std::string problem;
        UniqueFd tunnel = connect_through(*proxy, host, port, kSiteProxyTimeMs, problem);
        if (!tunnel.valid()) {
            log_proxy_failure("image", *proxy, host, port, problem);
            return CURL_SOCKET_BAD;
        }
        transfer.tunnelled = true;
        return tunnel.release();  // libcurl closes it
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int mark_tunnelled_socket(void* user, curl_socket_t, curlsocktype) {
    return static_cast<ImageTransfer*>(user)->tunnelled ? CURL_SOCKOPT_ALREADY_CONNECTED
                                                        : CURL_SOCKOPT_OK;
}

Answer plain(int status, std::string outcome) {
    Answer answer;
    answer.status = status;
    answer.content_type = "text/plain";
    answer.body = std::to_string(status) + "\n";
    answer.outcome = std::move(outcome);
    return answer;
}

bool declared_as_image(std::string_view type) {
    type = type.substr(0, type.find(';'));
    type = trim_spaces_and_tabs(type);
    for (const std::string_view image : {"image/jpeg", "image/png", "image/webp", "image/gif"}) {
        if (equals_ignoring_case(type, image)) {
            return true;
        }
    }
    return false;
}

Answer fetch_picture(const std::string& picture, const ImageRelayOptions& options) {
    const std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) {
        return plain(502, "image-failed");
    }
    CURL* curl = handle.get();
    ImageTransfer transfer;
    transfer.curl = curl;
    transfer.options = &options;
    curl_easy_setopt(curl, CURLOPT_URL, picture.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMostRedirects);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "identity");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectMs);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::chrono::milliseconds(kImageTime).count()));
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMostImageBytes));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &open_checked_socket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, &mark_tunnelled_socket);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &transfer);
    trust_site_authorities(curl);
    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (transfer.too_large || result == CURLE_FILESIZE_EXCEEDED) {
        return plain(502, "image-too-large");
    }
    if (result != CURLE_OK || status != 200) {
        return plain(502, transfer.refused_target ? "image-refused" : "image-failed");
    }
    const std::optional<std::string> type = image_type_of(transfer.body);
    if (!type || !declared_as_image(transfer.declared_type)) {
        return plain(502, "image-not-an-image");
    }
    Answer answer;
    answer.content_type = *type;
    answer.body = std::move(transfer.body);
    answer.outcome = "image";
    answer.headers.emplace_back("Content-Security-Policy", "default-src 'none'; sandbox");
    answer.headers.emplace_back("Cache-Control", "private, max-age=3600");
    return answer;
}

}  // namespace

std::string image_relay_path(std::string_view picture, const RelayKey& key, std::int64_t expires) {
    if (picture.empty() || picture.size() > kMostPictureAddressBytes) {
        return {};
    }
    const RelayTicket ticket{std::string(picture), 0, std::string(kImageLabel), expires};
    return "/i/" + seal_ticket(ticket, kImageLabel, key);
}

std::optional<std::string> image_type_of(std::string_view first) {
    if (first.starts_with("\xFF\xD8\xFF")) {
        return "image/jpeg";
    }
    if (first.starts_with("\x89PNG\r\n\x1A\n")) {
        return "image/png";
    }
    if (first.starts_with("GIF87a") || first.starts_with("GIF89a")) {
        return "image/gif";
    }
    if (first.size() >= 12 && first.starts_with("RIFF") && first.substr(8, 4) == "WEBP") {
        return "image/webp";
    }
    return std::nullopt;
}

void ImageRelay::take(std::string_view path, const std::function<void(Answer)>& reply) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string_view sealed = path.substr(std::min<std::size_t>(3, path.size()));
    auto opened = open_ticket(sealed, kImageLabel, key_, now);
    const auto* ticket = std::get_if<RelayTicket>(&opened);
    if (!path.starts_with("/i/") || ticket == nullptr || ticket->format != kImageLabel) {
        const bool expired = std::holds_alternative<TicketProblem>(opened) &&
                             std::get<TicketProblem>(opened) == TicketProblem::expired;
        reply(plain(expired ? 410 : 404, expired ? "image-expired" : "image-unknown"));
        return;
    }
    if (fetching_.fetch_add(1) >= kMostImageFetches) {
        fetching_.fetch_sub(1);
        Answer busy = plain(503, "images-busy");
        busy.retry_after = std::chrono::seconds(1);
        reply(std::move(busy));
        return;
    }
    const bool queued = fetches_.submit([this, picture = ticket->page, reply] {
        Answer answer;
        try {
            answer = fetch_picture(picture, options_);
        } catch (const std::exception&) {
            answer = plain(502, "image-failed");
        }
        fetching_.fetch_sub(1);
        reply(std::move(answer));
    });
    if (!queued) {
        fetching_.fetch_sub(1);
        Answer busy = plain(503, "images-busy");
        busy.retry_after = std::chrono::seconds(1);
        reply(std::move(busy));
    }
}

}  // namespace qinglan::service
