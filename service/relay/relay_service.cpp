#include "service/relay/relay_service.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "service/ascii.h"
#include "service/log_line.h"
#include "service/page/result_page.h"
#include "service/relay/media_errors.h"
#include "service/relay/made_files.h"
#include "service/relay/media_process.h"
#include "service/relay/relay_headers.h"
#include "service/relay/site_trust.h"
#include "service/relay/socket_io.h"
#include "service/resolve/target_policy.h"
#include "service/service_metrics.h"

namespace qinglan::service {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kConnectSeconds = 15;
constexpr long kMostRedirects = 5;
constexpr long kProxyBufferBytes = 512 * 1024;
// What the relay takes from ffmpeg's error output at once.
constexpr std::size_t kErrorPieceBytes = 4096;
// How often a running relay asks whether its client has gone: a client that goes away is
// noticed within this, and the question is not asked again for every piece relayed.
constexpr std::chrono::milliseconds kGoneCheckEvery{100};
// The body goes to the client in slices of at most this, with the relay's pace judged between
// them: a client that takes a slice slowly holds the relay no longer than a slice's time.
constexpr std::size_t kPaceSliceBytes = 64 * 1024;
// How often the pace is judged while a client's socket has no room.
constexpr std::chrono::milliseconds kPaceCheckEvery{250};
// After the whole body, how long the relay waits for its client to close its side, which tells
// whether the client took it: one that was killed with the body unread resets the connection.
constexpr std::chrono::milliseconds kDeliveryWait{10'000};
// What a client may still send meanwhile (a request after its answer), read and dropped.
constexpr std::size_t kMostDroppedBytes = 64 * 1024;
// Connections of one download at once: a download manager's pieces, of a proxied file as of a
// made one (whose connections share one making, and then read the kept files).
constexpr std::size_t kConnectionsPerDownload = 16;
// ffmpeg writes its output 32 KiB at a time. Taken one write at a time, each would cost the
// relay a wake-up, a look at the pipe, a chunk line and a splice, and ffmpeg would wait on the
// pipe's lock meanwhile; a relay that finds less than kChunkGoalBytes waiting lets ffmpeg write
// on for kChunkGatherTime first (the pipe holds 1 MiB).
constexpr std::size_t kChunkGoalBytes = 256 * 1024;
constexpr std::chrono::milliseconds kChunkGatherTime{2};

enum class Ending {
    complete,      // the whole file went to the client
    failed,        // it failed; the client was told (502) or sees its download cut short
    site_expired,  // the site refused the address before anything was sent
    client_gone,
    no_aac_filter,  // the sound is not AAC: the AAC filter refused it before anything was sent
    too_slow,       // it sent its client less than the floor in one window
    too_long,       // it ran for the longest time a relay may run
    proxy_failed,   // the site's proxy could not be reached or did not open the tunnel
    // The client closed a piece of its download (a ranged request, or one beside others of the
    // same download) that it no longer needs.
    piece_cancelled,
    format_gone,  // the page no longer offers the ticket's format
    unresolved,   // the ticket's page could not be resolved
    live,         // a playlist or manifest of the relay describes a stream without an end
    // A made file's own address whose file is no longer the one kept (evicted, or made anew).
    made_gone,
};

// What bounds the time a relay holds its slot besides the stall time, which sees only total
// silence: in every window from its start it sends its client at least the floor, and it ends
// once it has run the longest time. A live stream that adds a segment now and then, or a client
// that takes a byte now and then, would otherwise hold a slot for as long as it liked.
class RelayPace {
  public:
    RelayPace(const RelayOptions& options, Clock::time_point started)
        : floor_bytes_(options.floor_bytes),
          window_(options.floor_window),
          window_ends_(started + options.floor_window),
          ends_by_(started + options.longest) {}

    // Why the relay must end now, having sent its client `sent` body bytes in all; nothing
    // while it may go on.
    std::optional<Ending> verdict(std::int64_t sent) {
        const auto now = Clock::now();
        if (now >= ends_by_) {
            return Ending::too_long;
        }
        if (now < window_ends_) {
            return std::nullopt;
        }
        if (sent - sent_before_window_ < floor_bytes_) {
            return Ending::too_slow;
        }
        sent_before_window_ = sent;
        window_ends_ = now + window_;
        return std::nullopt;
    }

  private:
    std::int64_t floor_bytes_;
    std::chrono::milliseconds window_;
    Clock::time_point window_ends_;
    Clock::time_point ends_by_;
    std::int64_t sent_before_window_ = 0;
};

// The short reason a client is given for a relay that its pace ended before its head.
const char* pace_reason(Ending ending) {
    return ending == Ending::too_long ? "the relay ran for too long"
                                      : "the site sent too little for too long";
}

// The client's connection, written to with a deadline for each piece: a client that takes
// nothing for the stall time is given up. For a HEAD request only the head goes out: the relay
// runs as for a GET until its head is ready, so that the head is the one a GET would get, and
// then ends.
class ClientStream {
  public:
    // Every write waits for room with a deadline, so the socket need not block.
    ClientStream(int socket, const RelayOptions& options, Clock::time_point started, bool head_only)
        : socket_(socket), stall_(options.stall), head_only_(head_only), pace_(options, started) {
        fcntl(socket_, F_SETFL, fcntl(socket_, F_GETFL) | O_NONBLOCK);
    }

    bool head_only() const { return head_only_; }
    bool started() const { return started_; }
    // Body bytes that the client has taken.
    std::int64_t sent() const { return body_bytes_; }

    // Body bytes that reached the client's side: those sent less what its kernel has not yet
    // acknowledged.
    std::int64_t acknowledged() const {
        int waiting = 0;
        const bool known = ioctl(socket_, SIOCOUTQ, &waiting) == 0 && waiting > 0;
        return std::max<std::int64_t>(0, body_bytes_ - (known ? waiting : 0));
    }

    // After the whole body: whether the client took it. The service ends its side and waits
    // (bounded) for the client to end its own: a client that read everything closes; one that
    // was killed with bytes unread resets the connection, which the socket buffers would
    // otherwise hide for a body that fitted in them. A client still there at the end of the
    // wait took the body if its kernel acknowledged every byte.
    bool delivered() {
        shutdown(socket_, SHUT_WR);
        const auto ends = Clock::now() + kDeliveryWait;
        std::array<char, 4096> dropped{};
        for (std::size_t dropped_bytes = 0; dropped_bytes < kMostDroppedBytes;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(ends - Clock::now());
            pollfd entry{socket_, POLLIN, 0};
            if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            const ssize_t count = recv(socket_, dropped.data(), dropped.size(), 0);
            if (count == 0) {
                return true;
            }
            if (count < 0 && errno != EAGAIN && errno != EINTR) {
                return false;
            }
            dropped_bytes += static_cast<std::size_t>(std::max<ssize_t>(count, 0));
        }
        return acknowledged() == body_bytes_;
    }

    // Judges the relay's pace by what has reached the client, less what still waits in its
    // socket (which takes megabytes before it has no room): why it must end now, or nothing.
    // Once it must end, it stays so.
    std::optional<Ending> judge_pace() {
        if (!out_of_pace_) {
            out_of_pace_ = pace_.verdict(acknowledged());
        }
        return out_of_pace_;
    }

    // Why the pace ended the relay, if it did, without judging it again.
    std::optional<Ending> out_of_pace() const { return out_of_pace_; }

    // A head that announces chunks is followed by a chunked body: one that ends without its
    // last chunk is seen by the client to have failed. One that announces a length is followed
    // by no more bytes than that, and ends as failed with fewer.
    bool send_head(const RelayHead& head) {
        chunked_ = announces_chunks(head);
        announced_ = announced_length(head);
        started_ = true;
        return write(serialized_head(head));
    }

    bool send_body(std::string_view bytes) {
        if (head_only_ || bytes.empty()) {
            return true;
        }
        if (announced_ && static_cast<std::uint64_t>(body_bytes_) + bytes.size() > *announced_) {
            return false;
        }
        const int stall_ms = static_cast<int>(stall_.count());
        return (!chunked_ ||
                send_all_within(socket_, chunk_size_line(bytes.size()), stall_ms, true)) &&
               send_paced(bytes.size(), [&](std::size_t offset, std::size_t count) {
                   return write(bytes.substr(offset, count));
               });
    }

    // A chunk of `count` bytes that wait in `pipe`, spliced to the client without passing
    // through the service.
    bool send_chunk_from(int pipe, std::size_t count) {
        const int stall_ms = static_cast<int>(stall_.count());
        return send_all_within(socket_, chunk_size_line(count), stall_ms, true) &&
               send_paced(count, [&](std::size_t, std::size_t slice) {
                   return splice_all_within(pipe, socket_, slice, stall_ms, true);
               });
    }

    // `count` bytes of the file `file` from `offset`, sent by the kernel (sendfile): as a
    // chunk when the head announced chunks, else as part of a body of a known length.
    // A chunk that send_file_now left open is finished first.
    bool send_file(int file, std::uint64_t offset, std::size_t count) {
        if (head_only_ || count == 0) {
            return true;
        }
        if (announced_ && static_cast<std::uint64_t>(body_bytes_) + count > *announced_) {
            return false;
        }
        const int stall_ms = static_cast<int>(stall_.count());
        const auto send_from = [&](std::uint64_t from, std::size_t bytes) {
            return send_paced(bytes, [&](std::size_t done, std::size_t slice) {
                return sendfile_all_within(file, socket_, from + done, slice, stall_ms);
            });
        };
        const std::size_t rest_of_chunk = std::min(count, chunk_left_);
        if (rest_of_chunk > 0 && !send_from(offset, rest_of_chunk)) {
            return false;
        }
        chunk_left_ -= rest_of_chunk;
        const std::size_t more = count - rest_of_chunk;
        return more == 0 ||
               ((!chunked_ || send_all_within(socket_, chunk_size_line(more), stall_ms, true)) &&
                send_from(offset + rest_of_chunk, more));
    }

    // Of `count` bytes of the file `file` from `offset` (as a chunk of that size, when the head
    // announced chunks), sends as many as the client's socket takes now: a making does not wait
    // for its client. The bytes sent, the rest of the chunk left open for the next call (or
    // send_file); nothing once the connection broke.
    std::optional<std::size_t> send_file_now(int file, std::uint64_t offset, std::size_t count) {
        if (chunked_ && chunk_left_ == 0 && count > 0) {
            if (!send_all_within(socket_, chunk_size_line(count), static_cast<int>(stall_.count()),
                                 true)) {
                return std::nullopt;
            }
            chunk_left_ = count;
        }
        const std::optional<std::size_t> sent =
            sendfile_now(file, socket_, offset, chunked_ ? std::min(count, chunk_left_) : count);
        if (sent) {
            body_bytes_ += static_cast<std::int64_t>(*sent);
            chunk_left_ -= chunked_ ? *sent : 0;
            judge_pace();
        }
        return sent;
    }

    // What tells the client that the body is whole: the last chunk, for a chunked one.
    bool end_body() {
        if (head_only_) {
            return true;
        }
        if (chunk_left_ > 0) {
            return false;  // a chunk is not whole
        }
        if (!chunked_) {
            return !announced_ || static_cast<std::uint64_t>(body_bytes_) == *announced_;
        }
        return write(chunk_open_ ? "\r\n0\r\n\r\n" : "0\r\n\r\n");
    }

    // A short answer for a relay that could not start.
    void refuse(int status, std::string_view why, std::int64_t retry_after = 0) {
        const std::string body = std::string(why) + "\n";
        if (send_head(refusal_head(static_cast<unsigned>(status), body.size(), retry_after)) &&
            !head_only_) {
            write(body);
        }
    }

    // True once the client has closed its side or its connection broke.
    bool gone() const { return peer_gone(socket_); }

    // gone(), asked at most every kGoneCheckEvery: cheap enough to ask for each piece relayed.
    bool gone_lately() {
        const auto now = Clock::now();
        if (now < next_gone_check_) {
            return false;
        }
        next_gone_check_ = now + kGoneCheckEvery;
        return gone();
    }

    int socket() const { return socket_; }

  private:
    // Sends `count` body bytes a slice at a time with `send_slice(offset, size)`, counting each
    // once the client has taken it; false when a slice fails or the pace ends the relay.
    template <typename SendSlice>
    bool send_paced(std::size_t count, const SendSlice& send_slice) {
        for (std::size_t done = 0; done < count;) {
            const std::size_t slice = std::min(count - done, kPaceSliceBytes);
            if (!room_within_pace() || !send_slice(done, slice)) {
                return false;
            }
            done += slice;
            body_bytes_ += static_cast<std::int64_t>(slice);
            if (judge_pace()) {
                return false;
            }
        }
        return true;
    }

    // Waits until the client's socket has room, judging the pace while it waits, so that a
    // client that takes its bytes slowly is judged as a site that sends slowly. False when the
    // pace ends the relay, the connection broke, or the client takes nothing for the stall time.
    bool room_within_pace() {
        const auto stall_ends = Clock::now() + stall_;
        while (!judge_pace()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(stall_ends - Clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd entry{socket_, POLLOUT, 0};
            if (poll(&entry, 1, static_cast<int>(std::min(left, kPaceCheckEvery).count())) > 0) {
                return (entry.revents & (POLLERR | POLLHUP)) == 0;
            }
        }
        return false;
    }

    // A chunk's size line. The line end that closes a chunk goes out with the next chunk's
    // size, one send fewer per chunk.
    std::string chunk_size_line(std::size_t count) {
        char line[32];
        std::snprintf(line, sizeof(line), "%s%zx\r\n", chunk_open_ ? "\r\n" : "", count);
        chunk_open_ = true;
        return line;
    }

    bool write(std::string_view bytes) {
        return send_all_within(socket_, bytes, static_cast<int>(stall_.count()));
    }

    int socket_;
    std::chrono::milliseconds stall_;
    bool head_only_;
    bool started_ = false;
    bool chunked_ = false;
    bool chunk_open_ = false;     // a chunk's bytes went out without the line end that closes it
    std::size_t chunk_left_ = 0;  // bytes of a chunk that send_file_now left open
    std::optional<std::uint64_t> announced_;
    std::int64_t body_bytes_ = 0;
    Clock::time_point next_gone_check_{};
    RelayPace pace_;
    std::optional<Ending> out_of_pace_;
};

// The site's headers as the extractor used them, those that can be sent as they are (see
// checked_request_headers), less those that would make the site answer in a form that is not the
// file itself.
std::map<std::string, std::string> site_headers(const RelayInput& input) {
    std::map<std::string, std::string> headers;
    for (const auto& [name, value] : checked_request_headers(input.headers)) {
        if (!equals_ignoring_case(name, "Accept-Encoding") &&
            !equals_ignoring_case(name, "Range") && !equals_ignoring_case(name, "Connection") &&
            !equals_ignoring_case(name, "Host")) {
            headers[name] = value;
        }
    }
    return headers;
}

// ---- proxy ------------------------------------------------------------------------------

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

// The site whose cookies a relay's requests may carry: its page's, as the resolve had them. A
// hostile page may name another site's addresses as its formats, and none of them gets that
// site's cookies.
std::string cookie_site_of(const RelaySource& ticket, const RelayOptions& options) {
    return options.cookies != nullptr ? options.cookies->for_site_of_url(ticket.page).site
                                      : std::string();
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

// How a relay whose client's download is cut short ended: the client went away (whatever it was
// sent, a stream, a made file or a piece of either), or the relay failed (the site, the pace, a
// stall).
Ending cut_short(ClientStream& client) {
    return client.out_of_pace().value_or(client.gone() ? Ending::client_gone : Ending::failed);
}

Ending proxy_relay(const RelaySource& ticket, const DownloadName& name, ClientStream& client,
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
    curl_easy_setopt(curl, CURLOPT_URL, ticket.inputs.front().url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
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
    const CURLcode result = curl_easy_perform(curl);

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

// ---- remux and merge --------------------------------------------------------------------

// What a relay of a stream without an end tells its client: the sentence of a read of a live page.
std::string live_refusal() {
    Resolution live;
    live.outcome = Outcome::live;
    return outcome_message(live, {});
}

std::vector<std::string> ffmpeg_command(const RelaySource& ticket, const RelayOptions& options,
                                        bool aac_filter) {
    // ffmpeg's own network namespace holds nothing but the fetcher, listening there.
    const std::string fetch_proxy = "http://127.0.0.1:" + std::to_string(kConfinedFetcherPort);
    std::vector<std::string> command = {options.ffmpeg, "-nostdin", "-hide_banner", "-loglevel",
                                        "level+warning"};
    for (const RelayInput& input : ticket.inputs) {
        std::string header_lines;
        std::string user_agent = "Mozilla/5.0";
        for (const auto& [name, value] : site_headers(input)) {
            if (equals_ignoring_case(name, "User-Agent")) {
                user_agent = value;
            } else {
                header_lines += name + ": " + value + "\r\n";
            }
        }
        command.insert(command.end(), {"-protocol_whitelist", "http,https,httpproxy,tcp,tls,crypto",
                                       "-http_proxy", fetch_proxy, "-user_agent", user_agent});
        if (!header_lines.empty()) {
            command.insert(command.end(), {"-headers", header_lines});
        }
        if (starts_with_ignoring_case(input.url, "https:")) {
            // ffmpeg's TLS peer is the fetcher, which it does not verify (the fetcher verifies
            // the site). Named no CA file, ffmpeg's GnuTLS would load the system's whole trust
            // store for each https input all the same: about 5 MB of memory each.
            command.insert(command.end(), {"-ca_file", "/dev/null"});
        }
        // Longer than the relay's own stall time, so that a stalled site ends the relay as a
        // failure rather than as a short file that looks whole.
        command.insert(command.end(), {"-rw_timeout", "300000000", "-i", input.url});
    }
    const auto map_input = [&](std::size_t index, const char* default_stream) {
        const RelayInput& input = ticket.inputs[index];
        const std::string prefix = std::to_string(index) + ":";
        command.insert(command.end(),
                       {"-map", input.stream.empty() ? prefix + default_stream
                                                     : prefix + "m:id:" + input.stream});
    };
    if (ticket.kind == RelayKind::merge && ticket.inputs.size() == 2) {
        map_input(0, "v:0");
        map_input(1, "a:0");
    } else if (!ticket.inputs.front().stream.empty()) {
        map_input(0, "");
    }
    if (aac_filter) {
        // AAC from MPEG-TS (HLS) carries ADTS headers, which MP4 does not take; the filter
        // passes AAC without them as it is, and refuses other sound, which then goes without.
        command.insert(command.end(), {"-bsf:a", "aac_adtstoasc"});
    }
    command.insert(command.end(),
                   {"-dn", "-sn", "-c", "copy", "-movflags",
                    "frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", "pipe:1"});
    return command;
}

bool read_available(int fd, std::string& into) {
    into.resize(kErrorPieceBytes);
    const ssize_t count = read(fd, into.data(), into.size());
    if (count > 0) {
        into.resize(static_cast<std::size_t>(count));
        return true;
    }
    into.clear();
    return count < 0 && (errno == EAGAIN || errno == EINTR);
}

// The stream of a made file as a relay writes it into the store while it sends it. The entry
// is dropped if the relay ends before the stream is whole, on every path.
class MadeStream {
  public:
    MadeStream() = default;
    MadeStream(const MadeStream&) = delete;
    MadeStream& operator=(const MadeStream&) = delete;
    ~MadeStream() { end(false); }

    // Starts keeping the stream of `key`, unless the store keeps nothing or another relay
    // makes it already.
    void start(MadeFiles& store, const std::string& key) {
        store_ = &store;
        entry_ = store.start(key, file_);
        if (entry_) {
            reader_.reset(open(entry_->stream_path().c_str(), O_RDONLY | O_CLOEXEC));
            if (!reader_.valid()) {
                end(false);
            }
        }
    }

    // The stream's file, opened for reading: the client is sent what is kept from it.
    int reader() const { return reader_.get(); }
    // Bytes written to the store.
    std::uint64_t kept_bytes() const { return kept_bytes_; }

    bool kept() const { return entry_ != nullptr; }
    MadeEntry* entry() const { return entry_.get(); }
    // Bytes that went to the client without being kept.
    void count(std::size_t bytes) { bytes_ += bytes; }
    std::uint64_t bytes() const { return bytes_; }

    // False once the bytes are no longer kept (the store had no room, a write failed).
    bool write(std::string_view bytes) {
        if (entry_ && !store_->append(*entry_, file_.get(), bytes)) {
            entry_.reset();
        }
        bytes_ += bytes.size();
        if (entry_) {
            kept_bytes_ += bytes.size();
        }
        return kept();
    }

    // The stream is whole (or not): the entry waits for its made file, or goes.
    void end(bool whole) {
        if (entry_ && !ended_) {
            ended_ = true;
            file_.reset();
            store_->end_stream(*entry_, whole);
            whole_ = whole;
            if (!whole) {
                entry_.reset();
            }
        }
    }

    // Whether the stream is whole and kept: its made file is to be made.
    bool to_rewrite() const { return entry_ && whole_; }

    // The made file, once the stream is whole: ffmpeg moves the index before the media.
    void make_faststart(std::chrono::milliseconds longest) {
        if (to_rewrite()) {
            store_->make_faststart(*entry_, longest);
        }
    }

  private:
    MadeFiles* store_ = nullptr;
    std::shared_ptr<MadeEntry> entry_;
    UniqueFd file_;
    UniqueFd reader_;
    std::uint64_t bytes_ = 0;
    std::uint64_t kept_bytes_ = 0;
    bool whole_ = false;
    bool ended_ = false;
};

// The head of a file made while it is sent. One that is kept carries its stream's ETag and
// takes ranges: a download that breaks resumes from the kept bytes.
RelayHead streamed_head(const DownloadName& name, const MadeStream& keep) {
    RelayHead head = made_file_head(name);
    if (keep.kept()) {
        set_checked(head, http::field::accept_ranges, "bytes");
        set_checked(head, http::field::etag, keep.entry()->stream_etag());
    }
    return head;
}

// The largest piece of ffmpeg's output that a kept relay reads at once, to write it to the store.
constexpr std::size_t kKeptPieceBytes = 1 << 20;
// The largest chunk of the kept stream for the relay's own client, sent as its socket takes it.
constexpr std::size_t kClientPieceBytes = 256 * 1024;

// Whether a relay that keeps what it makes goes on without a client: its own client went away,
// and the making goes on for the grace while nobody reads it.
class MakingWithoutClient {
  public:
    MakingWithoutClient(const RelayOptions& options, Clock::time_point started,
                        RelayService::Makings& makings, const std::function<void()>& leave_download)
        : grace_(options.made_files.grace),
          pace_(options, started),
          makings_(makings),
          leave_download_(leave_download) {}
    MakingWithoutClient(const MakingWithoutClient&) = delete;
    MakingWithoutClient& operator=(const MakingWithoutClient&) = delete;

    bool client_left() const { return client_left_; }
    // The client's connection leaves its download at once: its slot is free for the client's
    // next connection while the making goes on.
    void note_client_left() {
        client_left_ = true;
        last_read_ = Clock::now();
        leave_download_();
    }

    // Why the making must end now: the grace is over with nobody reading, the service stops,
    // or ffmpeg's own pace (the floor, the longest time) ended it.
    std::optional<Ending> verdict(const MadeStream& stream) {
        if (stream.entry() != nullptr && stream.entry()->readers() > 0) {
            last_read_ = Clock::now();
        }
        if (Clock::now() >= last_read_ + grace_ || makings_.stopping) {
            return Ending::client_gone;
        }
        return pace_.verdict(static_cast<std::int64_t>(stream.bytes()));
    }

  private:
    std::chrono::milliseconds grace_;
    RelayPace pace_;
    bool client_left_ = false;
    Clock::time_point last_read_;  // when a client last read the stream
    RelayService::Makings& makings_;
    const std::function<void()>& leave_download_;
};

// What a relay of a made file keeps of it, with whom it shares its making, and how its
// connection leaves its download when its client goes.
struct Making {
    MadeStream& keep;
    Clock::time_point started;
    RelayService::Makings& makings;
    bool store_keeps;  // the store keeps made files: a GET's making would be kept
    std::function<void()> leave_download;
};

Ending media_relay(const RelaySource& ticket, const DownloadName& name, ClientStream& client,
                   const RelayOptions& options, FetchProxy& fetch_proxy, bool aac_filter,
                   const Making& making) {
    MadeStream& keep = making.keep;
    const Clock::time_point started = making.started;
    RelayService::Makings& makings = making.makings;
    std::string problem;
    const std::unique_ptr<MediaProcess> ffmpeg = MediaProcess::start(
        ffmpeg_command(ticket, options, aac_filter), options.confinement, problem);
    if (!ffmpeg) {
        write_log_line(utc_now() + " relay could not start: " + log_text(problem));
        client.refuse(502, "the relay could not start");
        return Ending::failed;
    }
    // Declared after the process, so that it goes first: the process's way out closes while
    // the process is still there to be ended.
    const std::unique_ptr<FetchProxy::Adopted> way_out =
        fetch_proxy.adopt(ffmpeg->take_fetcher_listener(), cookie_site_of(ticket, options));
    MediaErrors errors;
    bool output_open = true;
    bool errors_open = true;
    auto last_progress = Clock::now();
    std::string piece;
    std::string made;
    std::uint64_t from_store = 0;  // of the kept bytes, those sent to the client
    MakingWithoutClient without_client(options, started, makings, making.leave_download);
    // A stream without an end is refused at once, as a read refuses a live page: before the head
    // when the fetcher found it in time (it judges every playlist before ffmpeg reads it, and
    // ffmpeg reads them all before its first output); else the download is cut short.
    const auto ends_live = [&way_out, &client, &without_client] {
        if (!way_out->found_endless_stream()) {
            return false;
        }
        if (!client.started() && !without_client.client_left()) {
            client.refuse(422, live_refusal());
        }
        return true;
    };
    // ffmpeg is ended with its process object on every return from the loop.
    while (output_open || errors_open) {
        if (ends_live()) {
            return Ending::live;
        }
        if (!without_client.client_left() && client.gone_lately()) {
            if (!keep.kept()) {
                return Ending::client_gone;
            }
            without_client.note_client_left();
        }
        if (without_client.client_left()) {
            if (const std::optional<Ending> ending = without_client.verdict(keep)) {
                return *ending;
            }
        } else if (const std::optional<Ending> out_of_pace = client.judge_pace()) {
            if (!client.started()) {
                client.refuse(502, pace_reason(*out_of_pace));
            }
            return *out_of_pace;
        }
        const auto idle = Clock::now() - last_progress;
        if (idle >= options.stall) {
            if (!client.started()) {
                client.refuse(502, "the site sent nothing for too long");
            }
            return Ending::failed;
        }
        // A kept making goes at ffmpeg's pace, and its client takes the kept bytes as its
        // socket has room.
        const bool client_behind = keep.kept() && !without_client.client_left() &&
                                   client.started() && from_store < keep.kept_bytes();
        pollfd entries[3] = {{output_open ? ffmpeg->output() : -1, POLLIN, 0},
                             {errors_open ? ffmpeg->errors() : -1, POLLIN, 0},
                             {client_behind ? client.socket() : -1, POLLOUT, 0}};
        // Short waits, so that a client that goes away is noticed within a moment.
        if (poll(entries, 3, 250) <= 0) {
            continue;
        }
        if (entries[2].revents != 0) {
            const std::uint64_t piece_bytes =
                std::min<std::uint64_t>(keep.kept_bytes() - from_store, kClientPieceBytes);
            // What its socket takes now: a slow client never holds the making back.
            if (const std::optional<std::size_t> sent =
                    client.send_file_now(keep.reader(), from_store, piece_bytes)) {
                from_store += *sent;
            } else {
                without_client.note_client_left();
            }
        }
        if (entries[1].revents != 0) {
            errors_open = read_available(ffmpeg->errors(), piece);
            errors.take(piece);
        }
        if (entries[0].revents != 0) {
            std::size_t waiting = pipe_bytes_waiting(ffmpeg->output());
            if (waiting > 0 && waiting < kChunkGoalBytes) {
                std::this_thread::sleep_for(kChunkGatherTime);
                waiting = pipe_bytes_waiting(ffmpeg->output());
            }
            if (waiting == 0) {
                output_open = (entries[0].revents & (POLLHUP | POLLERR)) == 0;  // at its end
                continue;
            }
            last_progress = Clock::now();
            if (ends_live()) {
                return Ending::live;
            }
            // A file made while it is sent has no length: download managers take it over one
            // connection, and resume it from the kept bytes if it is kept.
            if (!without_client.client_left() && !client.started() &&
                !client.send_head(streamed_head(name, keep))) {
                if (!keep.kept()) {
                    return Ending::client_gone;
                }
                without_client.note_client_left();
            }
            if (keep.bytes() + waiting > static_cast<std::uint64_t>(options.most_bytes)) {
                return Ending::failed;
            }
            if (!keep.kept() && !without_client.client_left()) {
                if (!client.send_chunk_from(ffmpeg->output(), waiting)) {
                    return cut_short(client);
                }
                keep.count(waiting);
                continue;
            }
            // Kept: what ffmpeg made goes to the store first, then to the client, if it is there.
            made.resize(std::min(waiting, kKeptPieceBytes));
            const ssize_t count = read(ffmpeg->output(), made.data(), made.size());
            if (count <= 0) {
                continue;
            }
            made.resize(static_cast<std::size_t>(count));
            if (keep.write(made)) {
                continue;  // the client takes it from the store
            }
            // No longer kept: the client is sent what it has not had of the kept bytes, and
            // then the rest as it comes.
            if (without_client.client_left() ||
                !client.send_file(keep.reader(), from_store, keep.kept_bytes() - from_store) ||
                !client.send_body(made)) {
                return client.out_of_pace().value_or(Ending::client_gone);
            }
            from_store = keep.kept_bytes();
        }
    }
    const int status = ffmpeg->wait();
    if (ends_live()) {
        return Ending::live;
    }
    // Judged by how ffmpeg ended and what its fetches came to, which the fetcher knows for
    // certain; of its log only the lines that tell of a part it went on without.
    const std::optional<std::string> failed_fetch = way_out->fetches()->first_failed();
    const bool whole =
        WIFEXITED(status) && WEXITSTATUS(status) == 0 && !failed_fetch && !errors.lost_data;
    if (failed_fetch) {
        write_log_line(utc_now() + " relay fetch failed: " + log_text(*failed_fetch));
    }
    // A relay that failed before it sent anything may be tried again (without the AAC filter,
    // after the page is read again) with the same stream, which has nothing in it yet.
    if (whole || client.started() || without_client.client_left()) {
        keep.end(whole);
    }
    if (!without_client.client_left() && client.started() && keep.kept() && whole &&
        !client.send_file(keep.reader(), from_store, keep.kept_bytes() - from_store)) {
        return client.out_of_pace().value_or(Ending::client_gone);
    }
    if (without_client.client_left()) {
        return Ending::client_gone;
    }
    if (client.started()) {
        // Without the last chunk the client sees its download fail, not a short file.
        if (!whole) {
            return Ending::failed;
        }
        return client.end_body() ? Ending::complete : cut_short(client);
    }
    if (!errors.fetcher_refusal.empty()) {
        client.refuse(502, errors.fetcher_refusal);
        return errors.proxy_failed ? Ending::proxy_failed : Ending::failed;
    }
    if (errors.site_refused) {
        return Ending::site_expired;
    }
    if (aac_filter && errors.filter_refused) {
        return Ending::no_aac_filter;
    }
    client.refuse(502,
                  whole ? "the site gave no media" : "the relay failed: " + errors.last_line());
    return Ending::failed;
}

// The head of a file that is made while it is sent, for a HEAD request: what is known without
// making it, as a GET would say it (its type, its name, whether a store that keeps it takes
// ranges), so that a HEAD starts no ffmpeg and fetches nothing from the site. Only the ETag of
// the stream that a GET would start is not known yet.
// A store of made files answers here instead, with the length and validators of a file it holds.
Ending head_of_made_file(const DownloadName& name, ClientStream& client, bool store_keeps) {
    RelayHead head = made_file_head(name);
    if (store_keeps) {
        set_checked(head, http::field::accept_ranges, "bytes");
    }
    return client.send_head(head) ? Ending::complete : Ending::client_gone;
}

Ending relay_once(const RelaySource& ticket, const DownloadName& name, ClientStream& client,
                  std::optional<std::string_view> range, const RelayOptions& options,
                  FetchProxy& fetch_proxy, const Making& making) {
    switch (ticket.kind) {
        case RelayKind::proxy:
            // A HEAD asks the site too: the length comes from there.
            return proxy_relay(ticket, name, client, range, options);
        case RelayKind::remux:
        case RelayKind::merge:
            break;
    }
    if (client.head_only()) {
        return head_of_made_file(name, client, making.store_keeps);
    }
    const Ending ending = media_relay(ticket, name, client, options, fetch_proxy, true, making);
    return ending == Ending::no_aac_filter
               ? media_relay(ticket, name, client, options, fetch_proxy, false, making)
               : ending;
}

// ---- kept files ---------------------------------------------------------------------------

struct KeptRequest {
    std::optional<std::string_view> range;
    std::optional<std::string_view> if_range;
    const std::string& client;
};

// What the relay address answers from an entry of the store.
enum class KeptAnswer {
    stream,   // the streamed bytes: whole, or the range asked
    to_made,  // a 302 to the made file's own address
    // The made file whole (200, with its own ETag), for a client that resumes streamed bytes
    // that are no longer kept: a fresh start, never other bytes at its offset.
    made_afresh,
};

// Whether a request starts a download rather than resuming one: no Range, or "bytes=0-" (what
// a browser's <video> asks first).
bool starts_download(std::optional<std::string_view> range) {
    return !range || *range == "bytes=0-";
}

// One address, one file: the relay address means the streamed bytes for as long as they are
// kept, and the made file has an address of its own. Once the made file is there, a download
// that starts at the relay address is sent on to it. A request that resumes (a Range past the
// start; aria2c -c asks for the whole first, to learn its length) goes on with the file its
// client was given here last: wget -c, curl -C - and aria2c send no If-Range. One with an
// If-Range gets the file that its validator names.
KeptAnswer kept_answer(const MadeEntry& entry, const KeptRequest& request) {
    const std::optional<MadeEntry::Made> made = entry.made();
    if (!made) {
        return KeptAnswer::stream;  // the only file: being made, or its rewrite failed
    }
    // The streamed bytes may have been dropped for room once the made file was there.
    const bool stream_kept = entry.stream().kept;
    std::optional<std::string_view> range = request.range;
    if (range && request.if_range) {
        if (*request.if_range == entry.stream_etag()) {
            return stream_kept ? KeptAnswer::stream : KeptAnswer::made_afresh;
        }
        if (*request.if_range == made->etag || *request.if_range == http_date(made->modified)) {
            return KeptAnswer::to_made;
        }
        range.reset();  // a validator of neither file: the whole is asked for
    }
    const std::optional<MadeEntry::Given> given = entry.given(request.client);
    const bool given_stream = given == MadeEntry::Given::stream;
    if (!range) {
        return given_stream && stream_kept ? KeptAnswer::stream : KeptAnswer::to_made;
    }
    if (starts_download(range) || given == MadeEntry::Given::made) {
        return KeptAnswer::to_made;
    }
    // A resume of the streamed bytes, or of whatever this address gave a client it no longer
    // remembers: the streamed bytes, while they are kept.
    return stream_kept ? KeptAnswer::stream : KeptAnswer::made_afresh;
}

// Counts a download among the readers of an entry's stream while it lasts.
class StreamReader {
  public:
    explicit StreamReader(MadeEntry& entry) : entry_(entry) { entry_.add_reader(); }
    ~StreamReader() { entry_.remove_reader(); }
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

  private:
    MadeEntry& entry_;
};

// A kept file of `size` bytes, whole or the range asked.
Ending send_kept(ClientStream& client, int file, const RangeAsked& asked, KeptFileHead head) {
    const std::uint64_t size = *head.size;
    switch (asked.kind) {
        case RangeAsked::Kind::unsatisfiable:
            return client.send_head(unsatisfiable_range_head(size)) ? Ending::complete
                                                                    : Ending::client_gone;
        case RangeAsked::Kind::span:
            head.span = {asked.span.first, asked.span.last};
            break;
        case RangeAsked::Kind::whole:
            break;
    }
    const std::uint64_t first = head.span ? head.span->first : 0;
    const std::uint64_t count = head.span ? head.span->second - first + 1 : size;
    if (!client.send_head(kept_file_head(head))) {
        return Ending::client_gone;
    }
    return client.send_file(file, first, static_cast<std::size_t>(count)) && client.end_body()
               ? Ending::complete
               : cut_short(client);
}

// The stream of a file still being made, sent in chunks as it grows.
Ending follow_stream(ClientStream& client, const MadeEntry& entry, int file,
                     const RelayOptions& options, const KeptFileHead& head) {
    if (!client.send_head(kept_file_head(head))) {
        return Ending::client_gone;
    }
    if (client.head_only()) {
        return Ending::complete;
    }
    std::uint64_t sent = 0;
    auto last_growth = Clock::now();
    for (;;) {
        if (client.gone_lately()) {
            return Ending::client_gone;
        }
        if (const std::optional<Ending> out_of_pace = client.judge_pace()) {
            return *out_of_pace;
        }
        const MadeEntry::Stream stream = entry.wait_beyond(sent, kGoneCheckEvery);
        if (stream.bytes > sent) {
            if (!client.send_file(file, sent, static_cast<std::size_t>(stream.bytes - sent))) {
                return cut_short(client);
            }
            sent = stream.bytes;
            last_growth = Clock::now();
        } else if (stream.whole) {
            return client.end_body() ? Ending::complete : cut_short(client);
        } else if (stream.failed || Clock::now() - last_growth >= options.stall) {
            return Ending::failed;  // without the last chunk: the client sees it fail
        }
    }
}

// Waits until the stream being made is whole, for a range of it needs its length: its state
// then, or nothing when it failed, stalled or the client went away.
std::optional<MadeEntry::Stream> wait_until_whole(ClientStream& client, const MadeEntry& entry,
                                                  const RelayOptions& options) {
    MadeEntry::Stream stream = entry.stream();
    auto last_growth = Clock::now();
    while (!stream.whole) {
        if (stream.failed || client.gone_lately() || Clock::now() - last_growth >= options.stall) {
            return std::nullopt;
        }
        const std::uint64_t before = stream.bytes;
        stream = entry.wait_beyond(before, kGoneCheckEvery);
        if (stream.bytes > before) {
            last_growth = Clock::now();
        }
    }
    return stream;
}

// The made file's own address: the relay address, a seal of the made file's identity (its
// ETag) under the relay key, and the file's plain ASCII name, for clients that save a file
// under the last part of its address. Unguessable, like the relay address it extends, and
// bound to the one made file: another one made later for the same media has another.
constexpr std::size_t kMadeSealBytes = 16;

std::string made_seal(const RelayKey& key, std::string_view relay_path,
                      const MadeEntry::Made& made) {
    return base64url_encode(
        key.sign("made\n" + std::string(relay_path) + "\n" + made.etag).substr(0, kMadeSealBytes));
}

// What a request needs to be answered from the store.
struct KeptContext {
    MadeFiles& store;
    const RelayKey& key;
    std::string_view relay_path;   // "/v/<label>/<ticket>"
    const std::string& entry_key;  // the store's key of what the relay makes (made_key_of)
    const DownloadName& name;
};

// The made file, whole or the range asked (when `if_range`, if any, names it).
Ending send_made(ClientStream& client, const MadeEntry::Made& made, const KeptContext& context,
                 const KeptRequest& request, int file) {
    KeptFileHead head{context.name, made.etag, made.modified, made.size, std::nullopt};
    const bool validated = !request.if_range || *request.if_range == made.etag ||
                           *request.if_range == http_date(made.modified);
    const RangeAsked asked =
        request.range && validated ? range_asked(request.range, made.size) : RangeAsked{};
    return send_kept(client, file, asked, head);
}

// The answer at a made file's own address: the made file, while it is the one kept; else 410.
Ending serve_made_address(ClientStream& client, const KeptContext& context,
                          const KeptRequest& request, std::string_view seal) {
    const std::shared_ptr<MadeEntry> entry = context.store.find(context.entry_key);
    const std::optional<MadeEntry::Made> made = entry ? entry->made() : std::nullopt;
    const UniqueFd file(made && made_seal(context.key, context.relay_path, *made) == seal
                            ? open(entry->made_path().c_str(), O_RDONLY | O_CLOEXEC)
                            : -1);
    if (!file.valid()) {
        client.refuse(410, "this file is no longer kept here: download it again from its row");
        return Ending::made_gone;
    }
    if (!client.head_only()) {
        entry->note_given(request.client, MadeEntry::Given::made);
    }
    return send_made(client, *made, context, request, file.get());
}

// The streamed bytes of an entry, as the relay address gives them.
Ending serve_stream(ClientStream& client, MadeEntry& entry, const KeptContext& context,
                    const KeptRequest& request, const RelayOptions& options, int file) {
    const StreamReader reading(entry);
    KeptFileHead head{context.name, entry.stream_etag(), std::nullopt, std::nullopt, std::nullopt};
    // A HEAD is answered at once while the stream is made: with the head of a GET that follows
    // the making. Once the stream is whole, a HEAD goes the way of a GET (its range, its
    // length), to be answered with its head, and changes nothing that later requests get.
    if (client.head_only() && !entry.stream().whole) {
        return client.send_head(kept_file_head(head)) ? Ending::complete : Ending::client_gone;
    }
    // A client that was given them before resumes them, and gets them with their length
    // (aria2c resumes only so): once they are whole. Another follows them as they are made,
    // in chunks.
    const bool follows = entry.given(request.client) != MadeEntry::Given::stream;
    if (!client.head_only()) {
        entry.note_given(request.client, MadeEntry::Given::stream);
    }
    const bool validated = !request.if_range || *request.if_range == entry.stream_etag();
    const std::optional<std::string_view> range =
        validated ? request.range : std::optional<std::string_view>();
    if (!range && follows && !entry.stream().whole) {
        return follow_stream(client, entry, file, options, head);
    }
    const auto whole = wait_until_whole(client, entry, options);
    if (!whole && client.gone()) {
        return Ending::client_gone;
    }
    if (!whole) {
        client.refuse(502, "the relay failed");
        return Ending::failed;
    }
    head.size = whole->bytes;
    return send_kept(client, file, range ? range_asked(range, whole->bytes) : RangeAsked{}, head);
}

// The answer from the store at the relay address, when it keeps the row's file: nothing when it
// does not (the relay then makes it).
std::optional<Ending> serve_kept(ClientStream& client, const KeptContext& context,
                                 const KeptRequest& request, const RelayOptions& options) {
    const std::shared_ptr<MadeEntry> entry = context.store.find(context.entry_key);
    if (!entry) {
        return std::nullopt;
    }
    const KeptAnswer answer = kept_answer(*entry, request);
    const std::optional<MadeEntry::Made> made = entry->made();
    switch (answer) {
        case KeptAnswer::to_made: {
            if (!client.head_only()) {
                entry->note_given(request.client, MadeEntry::Given::made);
            }
            const std::string location = std::string(context.relay_path) + "/" +
                                         made_seal(context.key, context.relay_path, *made) + "/" +
                                         ascii_name(context.name);
            return client.send_head(redirect_head(location)) && client.end_body()
                       ? Ending::complete
                       : Ending::client_gone;
        }
        case KeptAnswer::made_afresh: {
            // Opened now: a file evicted from here on is still read whole.
            const UniqueFd file(open(entry->made_path().c_str(), O_RDONLY | O_CLOEXEC));
            if (!file.valid()) {
                return std::nullopt;
            }
            if (!client.head_only()) {
                entry->note_given(request.client, MadeEntry::Given::made);
            }
            return send_made(client, *made, context, KeptRequest{{}, {}, request.client},
                             file.get());
        }
        case KeptAnswer::stream:
            break;
    }
    const UniqueFd file(open(entry->stream_path().c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return std::nullopt;
    }
    return serve_stream(client, *entry, context, request, options, file.get());
}

const char* ending_name(Ending ending) {
    switch (ending) {
        case Ending::complete:
            return "relayed";
        case Ending::failed:
            return "relay-failed";
        case Ending::site_expired:
            return "site-expired";
        case Ending::client_gone:
            return "client-gone";
        case Ending::piece_cancelled:
            return "piece-cancelled";
        case Ending::no_aac_filter:
            return "relay-failed";
        case Ending::too_slow:
            return "relay-too-slow";
        case Ending::too_long:
            return "relay-too-long";
        case Ending::proxy_failed:
            return "proxy-failed";
        case Ending::format_gone:
            return "relay-format-gone";
        case Ending::unresolved:
            return "relay-unresolved";
        case Ending::live:
            return "live";
        case Ending::made_gone:
            return "made-file-gone";
    }
    return "relay-failed";
}

MadeFilesOptions made_files_options(const RelayOptions& options) {
    MadeFilesOptions made = options.made_files;
    made.ffmpeg = options.ffmpeg;
    made.confinement = options.confinement;
    return made;
}

}  // namespace

struct RelayService::Job {
    RelayTicket ticket;
    std::string path;  // the relay address, which its download is counted by
    // At a made file's own address ("<relay address>/<seal>/<name>"): its seal.
    std::optional<std::string> made_seal;
    std::string label;
    std::optional<std::string> range;
    std::optional<std::string> if_range;
    bool head_only;
    std::string client;
    std::uint64_t place_in_download;
    int socket;
    Clock::time_point started;
};

RelayService::RelayService(RelayOptions options, const RelayKey& key, RelaySources sources)
    : options_(std::move(options)),
      key_(key),
      sources_(std::move(sources)),
      downloads_({options_.relays, options_.relays_per_client, options_.download_window}),
      fetch_proxy_(options_.refuse_private, options_.relays * 8, options_.manifest_bytes,
                   options_.cookies, options_.site_proxies),
      made_files_(made_files_options(options_)) {}

RelayService::~RelayService() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    makings_.stopping = true;
    for (const auto& [socket, unused] : sockets_) {
        shutdown(socket, SHUT_RDWR);
    }
    ended_.wait(lock, [this] { return running_ == 0; });
}

std::size_t RelayService::running() const {
    // A making whose client left has left its download too.
    return downloads_.downloads();
}

namespace {

Answer refused_relay(int status, std::string outcome, std::string why,
                     std::chrono::seconds retry_after = std::chrono::seconds(0)) {
    Answer refused;
    refused.status = status;
    refused.outcome = std::move(outcome);
    refused.content_type = "text/plain; charset=utf-8";
    refused.body = std::move(why) + "\n";
    refused.retry_after = retry_after;
    return refused;
}

// The answer to a download that may not start or take one more connection now.
std::optional<Answer> refusal_of(const AdmissionVerdict& verdict) {
    switch (verdict.admission) {
        case Admission::started:
        case Admission::joined:
            return std::nullopt;
        case Admission::busy:
            service_metrics().count_refusal("relays");
            return refused_relay(503, "relays-busy", "too many downloads at once: try again later",
                                 verdict.retry_after);
        case Admission::client_busy:
            service_metrics().count_refusal("client-relays");
            return refused_relay(429, "relays-per-client", "too many downloads at once from here",
                                 verdict.retry_after);
        case Admission::connections:
            service_metrics().count_refusal("download-connections");
            return refused_relay(429, "download-connections",
                                 "too many connections for this download", verdict.retry_after);
        case Admission::rate:
            return refused_relay(429, "limited", "too many downloads started from here lately",
                                 verdict.retry_after);
    }
    return std::nullopt;
}

// The relay address without the file name after its ticket; nothing when that name is not
// one (a name in plain ASCII, as ascii_name makes it). A made file's own address, with a seal
// and a name after the ticket, is left as it is.
std::optional<std::string_view> without_file_name(std::string_view path) {
    const std::size_t label_end = path.find('/', std::min<std::size_t>(3, path.size()));
    const std::size_t ticket_end =
        label_end == std::string_view::npos ? label_end : path.find('/', label_end + 1);
    if (ticket_end == std::string_view::npos) {
        return path;
    }
    const std::string_view name = path.substr(ticket_end + 1);
    if (name.find('/') != std::string_view::npos) {
        return path;
    }
    const bool plain =
        !name.empty() && name.size() <= 200 && std::all_of(name.begin(), name.end(), [](char c) {
            return is_ascii_alphanumeric(c) || c == '-' || c == '_' || c == '.';
        });
    return plain ? std::optional(path.substr(0, ticket_end)) : std::nullopt;
}

}  // namespace

std::optional<Answer> RelayService::take(const RelayRequest& named,
                                         const std::function<int()>& hand_over) {
    // "/v/<label>/<sealed>[/<file name>]": the name is what clients that name files by the
    // address save it as; the download is the address without it.
    const std::optional<std::string_view> path = without_file_name(named.path);
    RelayRequest request = named;
    request.path = path.value_or(named.path);
    const std::string_view rest =
        request.path.substr(std::min<std::size_t>(3, request.path.size()));
    const std::size_t slash = rest.find('/');
    const auto answer = [](int status, std::string outcome, std::string why) {
        return refused_relay(status, std::move(outcome), std::move(why));
    };
    if (!path || !request.path.starts_with("/v/") || slash == std::string_view::npos) {
        return answer(404, "relay-unknown", "no such relay");
    }
    std::string_view sealed = rest.substr(slash + 1);
    // A made file's own address: "<relay address>/<seal>/<name>", counted as its relay address.
    std::optional<std::string_view> made_seal;
    if (const std::size_t more = sealed.find('/'); more != std::string_view::npos) {
        const std::string_view made_part = sealed.substr(more + 1);
        const std::size_t name_slash = made_part.find('/');
        if (name_slash == std::string_view::npos ||
            made_part.find('/', name_slash + 1) != std::string_view::npos) {
            return answer(404, "relay-unknown", "no such relay");
        }
        made_seal = made_part.substr(0, name_slash);
        sealed = sealed.substr(0, more);
    }
    const std::string_view relay_path = request.path.substr(0, 3 + slash + 1 + sealed.size());
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The label is signed with the ticket: one that was changed makes the address forged.
    const std::string_view label = rest.substr(0, slash);
    auto opened = open_ticket(sealed, label, key_, now);
    if (const auto* problem = std::get_if<TicketProblem>(&opened)) {
        switch (*problem) {
            case TicketProblem::malformed:
                return answer(404, "relay-unknown", "no such relay");
            case TicketProblem::forged:
                return answer(403, "relay-forged", "this relay address was not made here");
            case TicketProblem::expired:
                return answer(410, "relay-expired",
                              "this relay address has expired: read the page again");
        }
    }
    RelayTicket& ticket = std::get<RelayTicket>(opened);
    const AdmissionVerdict admitted =
        downloads_.admit(request.client, relay_path, kConnectionsPerDownload, request.may_start);
    if (std::optional<Answer> refused = refusal_of(admitted)) {
        return refused;
    }
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            downloads_.leave(request.client, relay_path);
            return refusal_of({Admission::busy, std::chrono::seconds(1)});
        }
        ++running_;
    }
    const int socket = hand_over();
    {
        std::lock_guard lock(mutex_);
        sockets_[socket] = true;
    }
    // A Range that does not parse is ignored, here once for every kind of relay: the request
    // is one for the whole file, and no site is passed a range the service would not serve.
    const bool well_formed_range = request.range && parse_byte_range(*request.range);
    downloads_.attach(request.client, relay_path, socket);
    Job job{std::move(ticket),
            std::string(relay_path),
            made_seal ? std::optional<std::string>(*made_seal) : std::nullopt,
            std::string(label),
            well_formed_range ? std::optional<std::string>(*request.range) : std::nullopt,
            request.if_range ? std::optional<std::string>(*request.if_range) : std::nullopt,
            request.head_only,
            request.client,
            admitted.place,
            socket,
            Clock::now()};
    std::thread([this, job = std::move(job)]() mutable { run(std::move(job)); }).detach();
    return std::nullopt;
}

namespace {

// The relay of `source`, and once more with what `sources` finds again when the site refused
// its address; `source` is left as the one relayed last.
// `row` is what the address's label says of the file (row_of_label), for its saved name.
Ending relay_from(RelaySource& source, const RelayTicket& ticket, std::string_view row,
                  const RelaySources& sources, ClientStream& client,
                  const std::optional<std::string>& range, const RelayOptions& options,
                  FetchProxy& fetch_proxy, const Making& making, std::string& why) {
    Ending ending = Ending::failed;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DownloadName name{source.title, source.video_id, row, source.ext};
        ending = relay_once(source, name, client,
                            range ? std::optional<std::string_view>(*range) : std::nullopt, options,
                            fetch_proxy, making);
        if (ending != Ending::site_expired || attempt > 0) {
            break;
        }
        RelayLookup fresh = sources(ticket, &source);
        if (!fresh.source) {
            why = fresh.why;
            return fresh.gone ? Ending::format_gone : Ending::site_expired;
        }
        source = std::move(*fresh.source);
    }
    return ending;
}

// The store's key of what a ticket's relay makes: the same media whatever address names it.
std::string made_key_of(const RelayTicket& ticket) {
    return MadeFiles::key_for_row(ticket.page, ticket.part, ticket.format);
}

}  // namespace

namespace {

// A relay's connection as one of its download's: it leaves the download once, as soon as its
// client has its answer or has gone, before its socket is closed.
class DownloadConnection {
  public:
    DownloadConnection(DownloadGroups& groups, const std::string& client,
                       const std::string& address, std::uint64_t place, int socket)
        : groups_(groups), client_(client), address_(address), place_(place), socket_(socket) {}
    ~DownloadConnection() { leave(); }
    DownloadConnection(const DownloadConnection&) = delete;
    DownloadConnection& operator=(const DownloadConnection&) = delete;

    void leave() {
        if (!left_) {
            left_ = true;
            shared_ = groups_.shared(client_, address_, place_);
            groups_.leave(client_, address_, socket_);
        }
    }
    // Once left: whether the download had other connections while this one was in it.
    bool shared() const { return shared_; }

  private:
    DownloadGroups& groups_;
    const std::string& client_;
    const std::string& address_;
    std::uint64_t place_;
    int socket_;
    bool left_ = false;
    bool shared_ = false;
};

}  // namespace

void RelayService::run(Job job) {
    // The relay's slot is given back once every other part of it has ended: made first, this is
    // destroyed last. A service that stops waits for its relays' slots and then destroys the
    // store and the fetcher, which a part that ends (a making's stream) still uses.
    struct SlotGiver {
        RelayService& service;
        const Job& job;
        ~SlotGiver() { service.finish(job.socket); }
    } const slot{*this, job};
    ClientStream client(job.socket, options_, job.started, job.head_only);
    DownloadConnection connection(downloads_, job.client, job.path, job.place_in_download,
                                  job.socket);
    const std::function<void()> leave_download = [&connection] { connection.leave(); };
    Ending ending = Ending::failed;
    std::string why;
    std::optional<RelayKind> kind;
    // From the store when it keeps the file, else made (and kept as it is made) or passed on.
    const auto serve_or_make = [&](RelaySource& source, MadeStream& keep) {
        const std::string key = made_key_of(job.ticket);
        const DownloadName name{source.title, source.video_id, row_of_label(job.label), source.ext};
        const KeptRequest kept_request{job.range, job.if_range, job.client};
        const KeptContext context{made_files_, key_, job.path, key, name};
        if (job.made_seal) {
            return serve_made_address(client, context, kept_request, *job.made_seal);
        }
        if (source.kind != RelayKind::proxy && made_files_.keeping()) {
            if (const auto served = serve_kept(client, context, kept_request, options_)) {
                return *served;
            }
            if (!job.head_only) {
                keep.start(made_files_, key);
                if (keep.kept()) {
                    keep.entry()->note_given(job.client, MadeEntry::Given::stream);
                } else if (const auto served =
                               serve_kept(client, context, kept_request, options_)) {
                    return *served;  // another relay started it meanwhile: one making for all
                }
            }
        }
        return relay_from(
            source, job.ticket, row_of_label(job.label), sources_, client, job.range, options_,
            fetch_proxy_,
            Making{keep, job.started, makings_, made_files_.keeping(), leave_download}, why);
    };
    bool page_proxy_failed = false;  // the ticket's page could not be resolved: its proxy failed
    // A fault here (memory that cannot be had, say) ends this relay alone: its client sees its
    // download fail, and its slot and socket are given back below.
    MadeStream keep;
    try {
        RelayLookup found = sources_(job.ticket, nullptr);
        if (found.source) {
            kind = found.source->kind;
            ending = serve_or_make(*found.source, keep);
        } else {
            ending = found.gone ? Ending::format_gone : Ending::unresolved;
            page_proxy_failed = found.proxy_failed;
            why = found.why;
        }
    } catch (const std::exception&) {
        ending = Ending::failed;
    }
    if (ending == Ending::site_expired) {
        client.refuse(
            502, why.empty() ? "the site no longer gives this video: read the page again" : why);
    } else if (ending == Ending::format_gone || ending == Ending::unresolved) {
        client.refuse(ending == Ending::format_gone ? 410 : 502, why);
        // Counted and logged as the proxy's failure, as when it fails for the site's file.
        if (page_proxy_failed) {
            ending = Ending::proxy_failed;
        }
    }
    // The answer is out (or its client gone): the connection leaves its download now, not once
    // its client has closed it, so that a client's next connection finds its slot free.
    connection.leave();
    // Measured before the wait for the client's close: a reset empties the queue.
    std::int64_t bytes_out = client.acknowledged();
    if (ending == Ending::complete && !job.head_only) {
        if (client.delivered()) {
            bytes_out = client.sent();
        } else {
            ending = Ending::client_gone;
        }
    }
    // A download manager cancels a piece by closing its connection, a ranged one or its first
    // GET, once other connections of the download have the rest (they may have ended first).
    if (ending == Ending::client_gone && (job.range || connection.shared())) {
        ending = Ending::piece_cancelled;
    }
    const auto duration =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - job.started);
    write_log_line(utc_now() + (job.head_only ? " HEAD /v/" : " GET /v/") + log_text(job.label) +
                   " relay=" + (kind ? relay_kind_name(*kind) : "none") +
                   " outcome=" + ending_name(ending) + " bytes=" + std::to_string(bytes_out) +
                   " duration_ms=" + std::to_string(duration.count()) +
                   (why.empty() ? "" : " why=" + log_text(why)));
    service_metrics().count_relay(ending_name(ending), static_cast<std::uint64_t>(bytes_out));
    if (keep.to_rewrite()) {
        // The client has its whole file: its connection ends before the made file is made.
        shutdown(job.socket, SHUT_RDWR);
        try {
            keep.make_faststart(options_.longest);
        } catch (const std::exception&) {
            // the stream stays served as it is
        }
    }
}

std::optional<std::uint64_t> RelayService::made_size(const std::string& key) {
    const std::shared_ptr<MadeEntry> entry = made_files_.find(key);
    const std::optional<MadeEntry::Made> made = entry ? entry->made() : std::nullopt;
    return made ? std::optional<std::uint64_t>(made->size) : std::nullopt;
}

void RelayService::finish(int socket) {
    std::lock_guard lock(mutex_);
    // Out of the registry before it is closed, so that a stop never shuts down a socket that
    // has gone to someone else under the same number.
    sockets_.erase(socket);
    close(socket);
    --running_;
    ended_.notify_all();
}

}  // namespace qinglan::service
