#include "service/relay/fetch_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <set>
#include <utility>

#include "service/ascii.h"
#include "service/authority.h"
#include "service/relay/socket_io.h"
#include "service/resolve/target_policy.h"
#include "service/unique_fd.h"

namespace qinglan::service {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeadBytes = 16 * 1024;
constexpr int kHeadTimeMs = 10'000;
constexpr int kConnectTimeMs = 10'000;
constexpr std::chrono::milliseconds kLookupTime{10'000};
// A tunnel that carries nothing either way for this long is ended; the relay that it serves
// has ended by then, since a relay's stall time is at most 120 s.
constexpr int kIdleMs = 150'000;

bool send_all(int socket, std::string_view bytes) {
    return send_all_within(socket, bytes, kIdleMs);
}

// The request head, up to its empty line; what came after it stays in `rest`.
bool read_head(int socket, std::string& head, std::string& rest) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kHeadTimeMs);
    std::string received;
    while (received.size() < kHeadBytes) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd entry{socket, POLLIN, 0};
        if (left <= 0 || poll(&entry, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t count = recv(socket, buffer, sizeof(buffer), 0);
        if (count <= 0) {
            return false;
        }
        received.append(buffer, static_cast<std::size_t>(count));
        const std::size_t end = received.find("\r\n\r\n");
        if (end != std::string::npos) {
            head = received.substr(0, end + 4);
            rest = received.substr(end + 4);
            return true;
        }
    }
    return false;
}

void set_non_blocking(int socket) {
    fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) | O_NONBLOCK);
}

// Passes bytes both ways, spliced, until one side ends or neither sends for the idle time.
void tunnel(int a, int b) {
    SplicePipe a_to_b;
    SplicePipe b_to_a;
    if (!a_to_b.usable() || !b_to_a.usable()) {
        return;
    }
    set_non_blocking(a);
    set_non_blocking(b);
    for (;;) {
        pollfd entries[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (poll(entries, 2, kIdleMs) <= 0) {
            return;
        }
        const bool ready_a = (entries[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        const bool ready_b = (entries[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        if ((ready_a && !a_to_b.pass_on(a, b, kIdleMs)) ||
            (ready_b && !b_to_a.pass_on(b, a, kIdleMs))) {
            return;
        }
    }
}

// A socket connected to `address`, or none.
UniqueFd connect_within(const sockaddr_storage& address, int timeout_ms) {
    UniqueFd owned(socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!owned.valid()) {
        return owned;
    }
    const int socket_fd = owned.get();
    const socklen_t length =
        address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (connect(socket_fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        pollfd entry{socket_fd, POLLOUT, 0};
        int problem = 0;
        socklen_t size = sizeof(problem);
        if (errno != EINPROGRESS || poll(&entry, 1, timeout_ms) <= 0 ||
            getsockopt(socket_fd, SOL_SOCKET, SO_ERROR, &problem, &size) != 0 || problem != 0) {
            return {};
        }
    }
    fcntl(socket_fd, F_SETFL, fcntl(socket_fd, F_GETFL) & ~O_NONBLOCK);
    return owned;
}

struct Target {
    std::string host;
    std::uint16_t port = 0;
    std::string path;  // for an absolute http address; empty for CONNECT
};

// The site that an authority names, with the scheme's port when it names none.
std::optional<Target> target_at(std::string_view authority, std::uint16_t default_port) {
    const std::optional<Authority> split = split_authority(authority);
    if (!split) {
        return std::nullopt;
    }
    Target target;
    target.host = std::string(split->host);
    target.port = split->port.value_or(default_port);
    return target;
}

// "CONNECT host:port HTTP/1.1" or "GET http://host[:port]/path HTTP/1.1".
std::optional<Target> target_of(std::string_view request_line, bool& is_connect) {
    const std::size_t first = request_line.find(' ');
    const std::size_t last = request_line.rfind(' ');
    if (first == std::string_view::npos || last <= first) {
        return std::nullopt;
    }
    const std::string_view method = request_line.substr(0, first);
    const std::string_view address = request_line.substr(first + 1, last - first - 1);
    is_connect = method == "CONNECT";
    if (is_connect) {
        return target_at(address, 443);
    }
    if (!starts_with_ignoring_case(address, "http://")) {
        return std::nullopt;
    }
    const std::string_view rest = address.substr(7);
    const std::size_t slash = rest.find('/');
    std::optional<Target> target = target_at(rest.substr(0, slash), 80);
    if (target) {
        target->path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    }
    return target;
}

// The head for the site: the request line in origin form, the client's headers but those for
// the proxy and the connection, and one request per connection.
std::string head_for_site(std::string_view head, const Target& target) {
    const std::size_t line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const std::string_view method = line.substr(0, line.find(' '));
    std::string rewritten = std::string(method) + " " + target.path +
                            std::string(line.substr(line.rfind(' '))) + "\r\n";
    std::string_view headers = head.substr(line_end + 2);
    while (!headers.empty() && !headers.starts_with("\r\n")) {
        const std::size_t end = headers.find("\r\n");
        const std::string_view header = headers.substr(0, end);
        headers.remove_prefix(end == std::string_view::npos ? headers.size() : end + 2);
        if (starts_with_ignoring_case(header, "proxy-") ||
            starts_with_ignoring_case(header, "connection:") ||
            starts_with_ignoring_case(header, "keep-alive:")) {
            continue;
        }
        rewritten += std::string(header) + "\r\n";
    }
    return rewritten + "Connection: close\r\n\r\n";
}

BoundedLookups& proxy_lookups() {
    static BoundedLookups lookups(&look_up_with_getaddrinfo, kMostRunningTargetLookups);
    return lookups;
}

}  // namespace

FetchProxy::FetchProxy(bool refuse_private, std::size_t most_connections)
    : refuse_private_(refuse_private), most_connections_(most_connections) {
    UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    std::optional<PipeEnds> wake = make_pipe(O_CLOEXEC);
    if (!listener.valid() || !wake ||
        bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener.get(), 64) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return;
    }
    listener_ = std::move(listener);
    wake_ = std::move(wake);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

FetchProxy::~FetchProxy() {
    if (!listening()) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    [[maybe_unused]] const ssize_t woken = write(wake_->write.get(), "x", 1);
    acceptor_.join();
    std::unique_lock lock(mutex_);
    // Tunnels that are still open end at once: their clients' sockets read as closed.
    for (const int client : open_) {
        shutdown(client, SHUT_RDWR);
    }
    ended_.wait(lock, [this] { return running_ == 0; });
}

std::string FetchProxy::address() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void FetchProxy::accept_loop() {
    for (;;) {
        pollfd entries[2] = {{listener_.get(), POLLIN, 0}, {wake_->read.get(), POLLIN, 0}};
        if (poll(entries, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        if (entries[1].revents != 0) {
            return;
        }
        if ((entries[0].revents & POLLIN) == 0) {
            continue;
        }
        UniqueFd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client.valid()) {
            continue;
        }
        std::lock_guard lock(mutex_);
        if (stopping_ || running_ >= most_connections_) {
            continue;
        }
        ++running_;
        open_.insert(client.get());
        std::thread([this, client = std::move(client)]() mutable {
            serve(client.get());
            std::lock_guard done(mutex_);
            // Out of the registry before it is closed, so that a stop never shuts down a
            // descriptor number that has gone to another socket.
            open_.erase(client.get());
            client.reset();
            --running_;
            ended_.notify_all();
        }).detach();
    }
}

void FetchProxy::serve(int client) {
    std::string head;
    std::string rest;
    bool is_connect = false;
    if (!read_head(client, head, rest)) {
        return;
    }
    const std::optional<Target> target = target_of(head.substr(0, head.find("\r\n")), is_connect);
    if (!target) {
        send_all(client, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
        return;
    }
    const UniqueFd site = connect_checked(target->host, target->port);
    if (!site.valid()) {
        send_all(client, "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n");
        return;
    }
    const bool started = is_connect
                             ? send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")
                             : send_all(site.get(), head_for_site(head, *target));
    if (started && send_all(site.get(), rest)) {
        tunnel(client, site.get());
    }
}

UniqueFd FetchProxy::connect_checked(const std::string& host, std::uint16_t port) {
    const std::optional<HostAddresses> found = proxy_lookups().find(host, kLookupTime);
    if (!found || found->empty()) {
        return {};
    }
    for (const sockaddr_storage& address : *found) {
        if (refuse_private_ && !is_public_address(reinterpret_cast<const sockaddr&>(address))) {
            ++refused_;
            return {};
        }
    }
    for (sockaddr_storage address : *found) {
        if (address.ss_family == AF_INET) {
            reinterpret_cast<sockaddr_in&>(address).sin_port = htons(port);
        } else if (address.ss_family == AF_INET6) {
            reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(port);
        } else {
            continue;
        }
        if (UniqueFd connected = connect_within(address, kConnectTimeMs); connected.valid()) {
            return connected;
        }
    }
    return {};
}

}  // namespace qinglan::service
