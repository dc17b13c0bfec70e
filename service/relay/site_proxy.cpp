/*
 * Parses "SUFFIX=URL" site proxy rules, picks a rule for a host by the longest suffix that ends on
 * a label boundary, and opens a tunnel to a site through the chosen proxy. connect_through looks
 * up and connects to the proxy, then runs either an HTTP CONNECT exchange or a SOCKS5 exchange
 * without authentication. One Deadline is shared by the look-up, the connect and every read and
 * write of the handshake, so the whole of it is bounded by the time given. Each failure leaves a
 * message in `problem`, which log_proxy_failure can turn into a log line.
 */
#include "service/relay/site_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <boost/beast/http.hpp>
#include <chrono>
#include <sstream>

#include "service/loop_coroutines.h"
#include "service/ascii.h"
#include "service/authority.h"
#include "service/http/head_feed.h"
#include "service/log_line.h"
#include "service/relay/socket_io.h"
#include "service/resolve/target_policy.h"
#include "service/whole_url.h"

namespace qinglan::service {
namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

// The most of a CONNECT answer's head that is held while waiting for its end.
constexpr std::size_t kMostProxyHeadBytes = 16 * 1024;

// A suffix is "*" or host name labels (letters, digits, '-', '_') between single dots.
bool is_suffix(std::string_view suffix) {
    // "*" is accepted before the character checks, so it is the one suffix that may hold a
    // character outside the label set.
    if (suffix == "*") {
        return true;
    }
    // Rejects an empty suffix, a dot at either end and an empty label, so "a..b" fails;
    // parse_site_proxy strips only one leading dot, so ".example.com" is accepted and
    // "..example.com" is not.
    if (suffix.empty() || suffix.front() == '.' || suffix.back() == '.' ||
        suffix.find("..") != std::string_view::npos) {
        return false;
    }
    for (const char c : suffix) {
        // Upper case letters are not in the set, so a suffix has to be lowered before it is
        // checked, as parse_site_proxy does.
        const bool allowed =
            (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

std::string lower(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        c = ascii_lower(c);
    }
    return lowered;
}

// Whether `host` is `suffix` or ends with it after a dot.
bool ends_on_label(std::string_view host, std::string_view suffix) {
    // "example.com" matches "a.example.com", where the byte before it is '.', but not
    // "badexample.com"; the size test keeps that index in range.
    return host == suffix || (host.size() > suffix.size() && host.ends_with(suffix) &&
                              host[host.size() - suffix.size() - 1] == '.');
}

class Deadline {
  public:
    // A time of 0 or less leaves a deadline that is already over, so left_ms gives 0 from the
    // start.
    explicit Deadline(int time_ms) : ends_(Clock::now() + std::chrono::milliseconds(time_ms)) {}

    // What is left, at least 0.
    int left_ms() const {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(ends_ - Clock::now()).count();
        return left > 0 ? static_cast<int>(left) : 0;
    }

  private:
    Clock::time_point ends_;
};

// Adds at most `most` bytes that `socket` has to `into`, waiting for them until the deadline;
// false at the end of the input, on an error or when the time is up.
bool receive_some(int socket, std::string& into, std::size_t most, const Deadline& deadline) {
    pollfd entry{socket, POLLIN, 0};
    // A timeout and a failed wait both return false here, so callers tell them apart by whether
    // left_ms has reached 0.
    if (wait_ready(&entry, 1, deadline.left_ms()) <= 0) {
        return false;
    }
    std::array<char, 4096> piece{};
    // Reads at most min(most, 4096) bytes, which lets receive_exactly ask for just the bytes it
    // still lacks; a count of 0 means the peer closed the connection.
    const ssize_t count = recv(socket, piece.data(), std::min(most, piece.size()), MSG_DONTWAIT);
    if (count <= 0) {
        return false;
    }
    into.append(piece.data(), static_cast<std::size_t>(count));
    return true;
}

// Exactly `count` more bytes into `into`, never one of what follows them.
bool receive_exactly(int socket, std::string& into, std::size_t count, const Deadline& deadline) {
    // With 2 bytes already held and count 5, wanted is 7, and each round asks only for what is
    // still missing.
    const std::size_t wanted = into.size() + count;
    while (into.size() < wanted) {
        if (!receive_some(socket, into, wanted - into.size(), deadline)) {
            return false;
        }
    }
    return true;
}

bool send_within(int socket, std::string_view bytes, const Deadline& deadline) {
    // Passes at least 1 ms, so a send still gets a short wait after the deadline has reached 0.
    return send_all_within(socket, bytes, std::max(deadline.left_ms(), 1));
}

// "host:port", an IPv6 address in brackets.
std::string authority_text(const std::string& host, std::uint16_t port) {
    // Any colon is taken as IPv6: "::1" and 443 give "[::1]:443", while "example.com" and 80 give
    // "example.com:80".
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// An HTTP CONNECT to host:port; true once the proxy answered it with a 2xx and nothing more.
bool open_connect_tunnel(int socket, const std::string& host, std::uint16_t port,
                         const Deadline& deadline, std::string& problem) {
    const std::string authority = authority_text(host, port);
    // An authority-form target over HTTP/1.1, with the same text in the Host field.
    http::request<http::empty_body> request{http::verb::connect, authority, 11};
    request.set(http::field::host, authority);
    std::ostringstream written;
    written << request;
    if (!send_within(socket, std::move(written).str(), deadline)) {
        problem = "the proxy took no request";
        return false;
    }
    // The answer's head, given to the parser as it comes.
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT's answer has no body: the tunnel follows it
    std::string received;
    std::string head;
    // Reads until feed_head reports a whole head; a head past kMostProxyHeadBytes or one that is
    // not HTTP ends the attempt.
    for (HeadFed fed = HeadFed::more; fed != HeadFed::whole;) {
        if (!receive_some(socket, received, kMostProxyHeadBytes, deadline)) {
            // receive_some fails the same way on a timeout and on a closed socket, so the
            // remaining time picks the message.
            problem = deadline.left_ms() == 0 ? "the proxy did not answer in time"
                                              : "the proxy ended without an answer";
            return false;
        }
        fed = feed_head(parser, received, head, kMostProxyHeadBytes);
        if (fed == HeadFed::too_long || fed == HeadFed::not_http) {
            problem = fed == HeadFed::too_long ? "the proxy's answer has a head without end"
                                               : "the proxy's answer is not HTTP";
            return false;
        }
    }
    // A site speaks only once it is spoken to: bytes after the head are not the site's.
    if (!received.empty()) {
        problem = "the proxy sent more than its answer";
        return false;
    }
    const unsigned status = parser.get().result_int();
    // 200 passes, while 407 fails with "the proxy answered 407".
    if (status / 100 != 2) {
        problem = "the proxy answered " + std::to_string(status);
        return false;
    }
    return true;
}

// The SOCKS5 address of the site: an IP address as one, a name as it is (the proxy looks it up).
bool append_socks_address(std::string& request, const std::string& host, std::string& problem) {
    in_addr ipv4{};
    in6_addr ipv6{};
    // SOCKS5 address types: 0x01 followed by four IPv4 bytes, 0x04 followed by sixteen IPv6 bytes,
    // 0x03 followed by a length byte and the name.
    if (inet_pton(AF_INET, host.c_str(), &ipv4) == 1) {
        request += '\x01';
        request.append(reinterpret_cast<const char*>(&ipv4), sizeof(ipv4));
    } else if (inet_pton(AF_INET6, host.c_str(), &ipv6) == 1) {
        request += '\x04';
        request.append(reinterpret_cast<const char*>(&ipv6), sizeof(ipv6));
    } else if (!host.empty() && host.size() <= 255) {
        request += '\x03';
        request += static_cast<char>(host.size());
        request += host;
    } else {
        problem = "the site's name is too long for SOCKS5";
        return false;
    }
    return true;
}

// SOCKS5 without authentication, CONNECT to host:port; true once the proxy granted it.
bool open_socks_tunnel(int socket, const std::string& host, std::uint16_t port,
                       const Deadline& deadline, std::string& problem) {
    std::string reply;
    // The greeting is version 5, one method, method 0; only the exact reply version 5, method 0
    // lets the exchange go on.
    if (!send_within(socket, std::string_view("\x05\x01\x00", 3), deadline) ||
        !receive_exactly(socket, reply, 2, deadline)) {
        problem = deadline.left_ms() == 0 ? "the proxy did not answer in time"
                                          : "the proxy ended without an answer";
        return false;
    }
    if (reply != std::string_view("\x05\x00", 2)) {
        problem = "the proxy does not take SOCKS5 without a login";
        return false;
    }
    // Version 5, command 1 (CONNECT) and a reserved 0, followed by the address and then the port
    // in network byte order.
    std::string request("\x05\x01\x00", 3);
    if (!append_socks_address(request, host, problem)) {
        return false;
    }
    // Port 443 (0x01BB) is sent as the bytes 0x01 and 0xBB.
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xff);
    reply.clear();
    // The reply's version, code, a reserved byte, the address type and the address's first byte.
    if (!send_within(socket, request, deadline) || !receive_exactly(socket, reply, 5, deadline)) {
        problem = deadline.left_ms() == 0 ? "the proxy did not answer in time"
                                          : "the proxy ended without an answer";
        return false;
    }
    // reply[1] is the proxy's reply code; any value other than 0 is put into the message.
    if (reply[0] != '\x05' || reply[1] != '\x00') {
        problem = "the proxy could not reach the site (SOCKS5 reply " +
                  std::to_string(static_cast<unsigned char>(reply[1])) + ")";
        return false;
    }
    const char type = reply[3];
    // The bytes left after the address's first byte: IPv4 gives 3 + 2 = 5, IPv6 gives 15 + 2 = 17,
    // and a name of 11 bytes gives 11 + 2 = 13; an unknown type gives 0 and is refused.
    const std::size_t rest = type == '\x01'   ? 4 - 1 + 2
                             : type == '\x04' ? 16 - 1 + 2
                             : type == '\x03' ? static_cast<unsigned char>(reply[4]) + 2
                                              : 0;
    if (rest == 0 || !receive_exactly(socket, reply, rest, deadline)) {
        problem = "the proxy's SOCKS5 reply does not hold together";
        return false;
    }
    return true;
}

// A connection to the proxy itself: its host is the operator's, and is not judged.
UniqueFd connect_to_proxy(const SiteProxy& proxy, const Deadline& deadline) {
    // The look-up waits only for what is left of the shared deadline; no result leaves an empty
    // list, so nothing is connected.
    const std::optional<HostAddresses> found =
        host_lookups().find(proxy.host, std::chrono::milliseconds(std::max(deadline.left_ms(), 1)));
    // Each address is a copy, so setting its port does not change `found`.
    for (sockaddr_storage address : found.value_or(HostAddresses{})) {
        if (address.ss_family == AF_INET) {
            reinterpret_cast<sockaddr_in&>(address).sin_port = htons(proxy.port);
        } else if (address.ss_family == AF_INET6) {
            reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(proxy.port);
        } else {
            continue;
        }
        // Each address gets the time that is left, and the first connect that succeeds is
        // returned; if every one fails, the result is an empty UniqueFd.
        if (UniqueFd connected = connect_within(address, std::max(deadline.left_ms(), 1));
            connected.valid()) {
            return connected;
        }
    }
    return {};
}

}  // namespace

std::optional<SiteProxy> parse_site_proxy(std::string_view rule, std::string& problem) {
    // Splits at the first '=', so the URL part may itself hold '='.
    const std::size_t equals = rule.find('=');
    if (equals == std::string_view::npos) {
        problem = "wants SUFFIX=URL";
        return std::nullopt;
    }
    SiteProxy proxy;
    proxy.rule = std::string(rule);
    std::string_view suffix = rule.substr(0, equals);
    // Only one leading dot is removed before the suffix is lowered and checked.
    if (suffix.starts_with('.')) {
        suffix.remove_prefix(1);
    }
    proxy.suffix = lower(suffix);
    if (!is_suffix(proxy.suffix)) {
        problem = "wants a host name suffix (such as bilibili.com) or * before '='";
        return std::nullopt;
    }
    const std::string_view text = rule.substr(equals + 1);
    if (starts_with_ignoring_case(text, "socks5h://")) {
        proxy.kind = SiteProxyKind::socks5h;
    } else if (!starts_with_ignoring_case(text, "http://")) {
        problem = "wants a proxy http://HOST:PORT or socks5h://HOST:PORT";
        return std::nullopt;
    }
    const std::optional<WholeUrl> url = parse_whole_url(text);
    // The port has to be written out and must not be 0; a path is allowed only when it is empty or
    // "/".
    if (!url || url->has_userinfo || (!url->path.empty() && url->path != "/") || url->has_query ||
        url->has_fragment || !url->port || *url->port == 0 || !is_plain_host(url->host)) {
        problem =
            "wants the proxy's HOST:PORT (a host name or IP address, a port of its own, no "
            "login or path)";
        return std::nullopt;
    }
    proxy.host = url->host;
    proxy.port = *url->port;
    return proxy;
}

bool SiteProxies::add(std::string_view rule, std::string& problem) {
    std::optional<SiteProxy> proxy = parse_site_proxy(rule, problem);
    if (!proxy) {
        return false;
    }
    // Suffixes are compared after lowering and dot stripping, so "Example.com" and ".example.com"
    // count as the same rule.
    for (const SiteProxy& known : proxies_) {
        if (known.suffix == proxy->suffix) {
            problem = "has a proxy for " + proxy->suffix + " already";
            return false;
        }
    }
    proxies_.push_back(std::move(*proxy));
    return true;
}

const SiteProxy* SiteProxies::for_host(std::string_view host) const {
    // The host is lowered so that it compares with the suffixes, which are stored in lower case.
    const std::string lowered = lower(host);
    const SiteProxy* best = nullptr;
    for (const SiteProxy& proxy : proxies_) {
        const bool matches = proxy.suffix == "*" || ends_on_label(lowered, proxy.suffix);
        // Any named suffix is longer than "*", which matches only when no other does.
        const std::size_t length = proxy.suffix == "*" ? 0 : proxy.suffix.size();
        const std::size_t best_length =
            best == nullptr || best->suffix == "*" ? 0 : best->suffix.size();
        // For "a.b.example.com" with the rules "example.com" and "b.example.com", the second one
        // wins, 13 > 11.
        if (matches && (best == nullptr || length > best_length)) {
            best = &proxy;
        }
    }
    return best;
}

UniqueFd connect_through(const SiteProxy& proxy, const std::string& host, std::uint16_t port,
                         int time_ms, std::string& problem) {
    // The host is checked before anything is sent over the network.
    if (!is_plain_host(host)) {
        problem = "the site's name cannot be given to a proxy";
        return {};
    }
    // A single deadline covers the proxy look-up, the connect and the handshake together.
    const Deadline deadline(time_ms);
    UniqueFd socket = connect_to_proxy(proxy, deadline);
    if (!socket.valid()) {
        problem = "the proxy could not be reached";
        return {};
    }
    bool opened = false;
    switch (proxy.kind) {
        case SiteProxyKind::http_connect:
            opened = open_connect_tunnel(socket.get(), host, port, deadline, problem);
            break;
        case SiteProxyKind::socks5h:
            opened = open_socks_tunnel(socket.get(), host, port, deadline, problem);
            break;
    }
    // When the handshake fails, an empty UniqueFd is returned and `problem` holds the message set
    // by the tunnel function.
    return opened ? std::move(socket) : UniqueFd();
}

void log_proxy_failure(std::string_view who, const SiteProxy& proxy, const std::string& host,
                       std::uint16_t port, std::string_view problem) {
    // The site, the proxy and the message each go through log_text before they are joined into the
    // line.
    write_log_line(utc_now() + " " + std::string(who) +
                   " site=" + log_text(authority_text(host, port)) +
                   " proxy=" + log_text(authority_text(proxy.host, proxy.port)) + " failed=\"" +
                   log_text(problem) + "\"");
}

}  // namespace qinglan::service
