#include "service/relay/site_transfer.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "service/loop_coroutines.h"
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

// The longest that a coroutine's transfer waits before it lets libcurl look at its timers again,
// as curl_easy_perform's own loop does: a transfer that waits for no socket and no timer (one
// paused by its callback) is looked at this often rather than never.
constexpr std::chrono::milliseconds kLongestWait{1000};

// What curl_easy_perform says when its multi handle fails, said the same here.
CURLcode easy_result_of(CURLMcode failure) {
    return failure == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
}

// One easy handle's transfer, run in a coroutine through a multi handle of its own: libcurl says
// which sockets it waits for and when its next timer is due (its socket and timer callbacks), each
// round waits for those through wait_ready, which suspends the coroutine alone, and tells libcurl
// what came of it. The easy handle is the caller's; it leaves the multi handle before this ends.
class CoroutineTransfer {
  public:
    explicit CoroutineTransfer(CURL* easy) : easy_(easy), multi_(curl_multi_init()) {
        CURLM* multi = multi_.get();
        if (multi == nullptr) {
            failure_ = CURLM_OUT_OF_MEMORY;
            return;
        }
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CoroutineTransfer::on_socket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CoroutineTransfer::on_timer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
        failure_ = curl_multi_add_handle(multi, easy);
        added_ = failure_ == CURLM_OK;
    }
    CoroutineTransfer(const CoroutineTransfer&) = delete;
    CoroutineTransfer& operator=(const CoroutineTransfer&) = delete;

    ~CoroutineTransfer() {
        if (added_) {
            curl_multi_remove_handle(multi_.get(), easy_);
        }
    }

    CURLcode run() {
        while (failure_ == CURLM_OK && !result_) {
            step();
        }
        return failure_ != CURLM_OK ? easy_result_of(failure_) : *result_;
    }

  private:
    struct MultiFree {
        void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
    };

    static int on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
        auto& transfer = *static_cast<CoroutineTransfer*>(user);
        if (what == CURL_POLL_REMOVE) {
            transfer.sockets_.erase(socket);
        } else {
            transfer.sockets_[socket] = what;
        }
        return 0;
    }

    // libcurl's next timer: due in `timeout_ms` from now, or none (-1). It stands until libcurl
    // sets another, even once it has been acted on.
    static int on_timer(CURLM*, long timeout_ms, void* user) {
        auto& transfer = *static_cast<CoroutineTransfer*>(user);
        transfer.due_ = timeout_ms < 0 ? std::nullopt
                                       : std::optional(std::chrono::steady_clock::now() +
                                                       std::chrono::milliseconds(timeout_ms));
        return 0;
    }

    // One wait for libcurl's sockets until its timer is due, and libcurl told what came of it.
    void step() {
        std::vector<pollfd> entries;
        for (const auto& [socket, what] : sockets_) {
            entries.push_back(pollfd{socket, events_of(what), 0});
        }
        const int ready = wait_ready(entries.data(), entries.size(), wait_ms());
        if (ready < 0 && errno != EINTR) {
            failure_ = CURLM_UNRECOVERABLE_POLL;
            return;
        }
        if (ready <= 0) {
            act(CURL_SOCKET_TIMEOUT, 0);  // libcurl runs each of its timers that is due
        }
        for (const pollfd& entry : entries) {
            // A socket that libcurl let go of meanwhile, while acting on another, is left alone.
            const auto watched = sockets_.find(entry.fd);
            if (entry.revents != 0 && watched != sockets_.end() && failure_ == CURLM_OK) {
                act(entry.fd, selected_of(entry.revents, watched->second));
            }
        }
        take_messages();
        if (running_ == 0 && !result_ && failure_ == CURLM_OK) {
            failure_ = CURLM_INTERNAL_ERROR;  // ended without a word of how: never left waiting
        }
    }

    int wait_ms() const {
        auto wait = kLongestWait;
        if (due_) {
            wait = std::min(wait, std::max(std::chrono::milliseconds(0),
                                           std::chrono::ceil<std::chrono::milliseconds>(
                                               *due_ - std::chrono::steady_clock::now())));
        }
        return static_cast<int>(wait.count());
    }

    void act(curl_socket_t socket, int selected) {
        const CURLMcode code = curl_multi_socket_action(multi_.get(), socket, selected, &running_);
        if (code != CURLM_OK) {
            failure_ = code;
        }
    }

    void take_messages() {
        int left = 0;
        while (const CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) {
                result_ = message->data.result;
            }
        }
    }

    static short events_of(int what) {
        short events = 0;
        if ((what & CURL_POLL_IN) != 0) {
            events |= POLLIN;
        }
        if ((what & CURL_POLL_OUT) != 0) {
            events |= POLLOUT;
        }
        return events;
    }

    // What poll found, told to libcurl as curl_easy_perform's own wait tells it: a socket that
    // ended or failed is one to read or write, where libcurl learns how it ended.
    static int selected_of(short revents, int what) {
        int selected = 0;
        if ((what & CURL_POLL_IN) != 0 && (revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
            selected |= CURL_CSELECT_IN;
        }
        if ((what & CURL_POLL_OUT) != 0 && (revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            selected |= CURL_CSELECT_OUT;
        }
        if ((revents & POLLNVAL) != 0) {
            selected |= CURL_CSELECT_ERR;
        }
        return selected;
    }

    CURL* easy_;
    std::map<curl_socket_t, int> sockets_;  // each socket's CURL_POLL_IN, _OUT or _INOUT
    std::optional<std::chrono::steady_clock::time_point> due_;
    std::optional<CURLcode> result_;
    int running_ = 1;  // as libcurl last counted its transfers
    CURLMcode failure_ = CURLM_OK;
    bool added_ = false;
    // Last, so that it is cleaned up first: its cleanup closes the connections it keeps and tells
    // on_socket, which must find the members above still there.
    std::unique_ptr<CURLM, MultiFree> multi_;
};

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

CURLcode SiteTransfer::perform() {
    if (!in_loop_coroutine()) {
        return curl_easy_perform(curl_.get());
    }
    return CoroutineTransfer(curl_.get()).run();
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
