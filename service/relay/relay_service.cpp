#include "service/relay/relay_service.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "service/ascii.h"
#include "service/log_line.h"
#include "service/relay/media_errors.h"
#include "service/relay/media_process.h"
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
constexpr std::size_t kTitleBytes = 120;
// What the relay takes from ffmpeg's error output at once.
constexpr std::size_t kErrorPieceBytes = 4096;
// How often a running relay asks whether its client has gone: a client that goes away is
// noticed within this, and the question is not asked again for every piece relayed.
constexpr std::chrono::milliseconds kGoneCheckEvery{100};

enum class Ending {
    complete,      // the whole file went to the client
    failed,        // it failed; the client was told (502) or sees its download cut short
    site_expired,  // the site refused the address before anything was sent
    client_gone,
    no_aac_filter,  // the sound is not AAC: the AAC filter refused it before anything was sent
};

// The client's connection, written to with a deadline for each piece: a client that takes
// nothing for the stall time is given up. For a HEAD request only the head goes out: the relay
// runs as for a GET until its head is ready, so that the head is the one a GET would get, and
// then ends.
class ClientStream {
  public:
    // Every write waits for room with a deadline, so the socket need not block.
    ClientStream(int socket, std::chrono::milliseconds stall, bool head_only)
        : socket_(socket), stall_(stall), head_only_(head_only) {
        fcntl(socket_, F_SETFL, fcntl(socket_, F_GETFL) | O_NONBLOCK);
    }

    bool head_only() const { return head_only_; }
    bool started() const { return started_; }
    std::int64_t sent() const { return body_bytes_; }

    // With "Transfer-Encoding: chunked" among `headers`, the body goes out in chunks: one that
    // ends without its last chunk is seen by the client to have failed.
    bool send_head(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
        std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
        for (const auto& [name, value] : headers) {
            head += name + ": " + value + "\r\n";
            chunked_ = chunked_ || (name == "Transfer-Encoding" && value == "chunked");
        }
        head += "Connection: close\r\n\r\n";
        started_ = true;
        return write(head);
    }

    bool send_body(std::string_view bytes) {
        if (head_only_ || bytes.empty()) {
            return true;
        }
        body_bytes_ += static_cast<std::int64_t>(bytes.size());
        const int stall_ms = static_cast<int>(stall_.count());
        return (!chunked_ ||
                send_all_within(socket_, chunk_size_line(bytes.size()), stall_ms, true)) &&
               write(bytes);
    }

    // A chunk of `count` bytes that wait in `pipe`, spliced to the client without passing
    // through the service.
    bool send_chunk_from(int pipe, std::size_t count) {
        body_bytes_ += static_cast<std::int64_t>(count);
        const int stall_ms = static_cast<int>(stall_.count());
        return send_all_within(socket_, chunk_size_line(count), stall_ms, true) &&
               splice_all_within(pipe, socket_, count, stall_ms, true);
    }

    // What tells the client that the body is whole: the last chunk, for a chunked one.
    bool end_body() {
        if (head_only_ || !chunked_) {
            return true;
        }
        return write(chunk_open_ ? "\r\n0\r\n\r\n" : "0\r\n\r\n");
    }

    // A short answer for a relay that could not start.
    void refuse(int status, std::string_view why) {
        const std::string body = std::string(why) + "\n";
        if (send_head(status, {{"Content-Type", "text/plain; charset=utf-8"},
                               {"Content-Length", std::to_string(body.size())}}) &&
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
    // A chunk's size line. The line end that closes a chunk goes out with the next chunk's
    // size, one send fewer per chunk.
    std::string chunk_size_line(std::size_t count) {
        char line[32];
        std::snprintf(line, sizeof(line), "%s%zx\r\n", chunk_open_ ? "\r\n" : "", count);
        chunk_open_ = true;
        return line;
    }

    static const char* reason(int status) {
        switch (status) {
            case 200:
                return "OK";
            case 206:
                return "Partial Content";
            case 416:
                return "Range Not Satisfiable";
            default:
                return "Bad Gateway";
        }
    }

    bool write(std::string_view bytes) {
        return send_all_within(socket_, bytes, static_cast<int>(stall_.count()));
    }

    int socket_;
    std::chrono::milliseconds stall_;
    bool head_only_;
    bool started_ = false;
    bool chunked_ = false;
    bool chunk_open_ = false;  // a chunk's bytes went out without the line end that closes it
    std::int64_t body_bytes_ = 0;
    Clock::time_point next_gone_check_{};
};

// The saved file's name: the video's title (no path separators or control characters) and the
// extension, as RFC 6266 has it, with a plain ASCII name for clients that know no other.
std::string content_disposition(const RelayTicket& ticket) {
    std::string title;
    for (const char c : ticket.title) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F &&
            std::string_view("/\\:*?\"<>|").find(c) == std::string_view::npos) {
            title += c;
        }
    }
    if (title.size() > kTitleBytes) {
        std::size_t cut = kTitleBytes;
        while (cut > 0 && (static_cast<unsigned char>(title[cut]) & 0xC0) == 0x80) {
            --cut;  // not inside a UTF-8 sequence
        }
        title.resize(cut);
    }
    if (title.empty()) {
        title = "video";
    }
    const std::string ext = ticket.ext.empty() ? "mp4" : ticket.ext;
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : title + "." + ext) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
            (byte >= '0' && byte <= '9') ||
            std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0F];
        }
    }
    return "attachment; filename=\"video." + ext + "\"; filename*=UTF-8''" + encoded;
}

// The site's headers as the extractor used them, less those that would make the site answer in
// a form that is not the file itself.
std::map<std::string, std::string> site_headers(const RelayInput& input) {
    std::map<std::string, std::string> headers;
    for (const auto& [name, value] : input.headers) {
        if (!equals_ignoring_case(name, "Accept-Encoding") &&
            !equals_ignoring_case(name, "Range") && !equals_ignoring_case(name, "Connection") &&
            !equals_ignoring_case(name, "Host") &&
            value.find_first_of("\r\n") == std::string::npos) {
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
    const RelayTicket& ticket;
    std::int64_t most_bytes;
    bool refuse_private;
    long status = 0;
    std::map<std::string, std::string> headers;  // of the latest response, names lower-cased
    bool refused_target = false;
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
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (line.starts_with("HTTP/")) {
        transfer.headers.clear();  // a new response: after a redirect, or a 100
        const std::size_t space = line.find(' ');
        transfer.status = space == std::string_view::npos ? 0 : std::atol(line.data() + space + 1);
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        for (char& c : name) {
            c = ascii_lower(c);
        }
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        transfer.headers[name] = std::string(value);
    }
    return size * count;
}

std::vector<std::pair<std::string, std::string>> proxied_head(const ProxyTransfer& transfer) {
    std::vector<std::pair<std::string, std::string>> head;
    const auto copy = [&](const char* name, const char* as) {
        const auto found = transfer.headers.find(name);
        if (found != transfer.headers.end()) {
            head.emplace_back(as, found->second);
        }
    };
    copy("content-type", "Content-Type");
    copy("content-length", "Content-Length");
    copy("content-range", "Content-Range");
    copy("last-modified", "Last-Modified");
    copy("etag", "ETag");
    if (!transfer.headers.contains("content-length")) {
        // A site that sends no length: chunks, so that a transfer cut short is not taken for
        // the whole file.
        head.emplace_back("Transfer-Encoding", "chunked");
    }
    head.emplace_back("Accept-Ranges", "bytes");
    head.emplace_back("Content-Disposition", content_disposition(transfer.ticket));
    return head;
}

bool passes_through(long status) {
    return status == 200 || status == 206 || status == 416;
}

std::size_t on_site_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<ProxyTransfer*>(user);
    const std::size_t bytes = size * count;
    if (!transfer.client.started()) {
        if (!passes_through(transfer.status) ||
            !transfer.client.send_head(static_cast<int>(transfer.status), proxied_head(transfer)) ||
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
    return transfer.client.gone_lately() || !transfer.send_pending() ? 1 : 0;
}

// Every connection the transfer makes, redirects included, is to an address the rules allow.
curl_socket_t open_checked_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto& transfer = *static_cast<ProxyTransfer*>(user);
    if (transfer.refuse_private && !is_public_address(address->addr)) {
        transfer.refused_target = true;
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

Ending proxy_relay(const RelayTicket& ticket, ClientStream& client,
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
    for (const auto& [name, value] : site_headers(ticket.inputs.front())) {
        add_header(name + ": " + value);
    }
    add_header("Accept-Encoding: identity");
    if (range && range->find_first_of("\r\n") == std::string_view::npos) {
        add_header("Range: " + std::string(*range));
    }
    ProxyTransfer transfer{client, ticket, options.most_bytes, options.refuse_private, 0, {},
                           false,  {}};
    CURL* curl = handle.get();
    curl_easy_setopt(curl, CURLOPT_URL, ticket.inputs.front().url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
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
    trust_site_authorities(curl);
    const CURLcode result = curl_easy_perform(curl);

    if (client.started()) {
        const bool whole = client.head_only() ||
                           (result == CURLE_OK && transfer.send_pending() && client.end_body());
        return whole ? Ending::complete : Ending::failed;
    }
    if (result == CURLE_OK && passes_through(transfer.status)) {
        return client.send_head(static_cast<int>(transfer.status), proxied_head(transfer)) &&
                       client.end_body()
                   ? Ending::complete  // an empty file
                   : Ending::failed;
    }
    if (transfer.status == 403 || transfer.status == 404 || transfer.status == 410) {
        return Ending::site_expired;
    }
    if (client.gone()) {
        return Ending::client_gone;
    }
    client.refuse(
        502, transfer.refused_target ? "the site's address is not a public one"
             : transfer.status != 0
                 ? "the site answered " + std::to_string(transfer.status)
                 : std::string("the site could not be reached: ") + curl_easy_strerror(result));
    return Ending::failed;
}

// ---- remux and merge --------------------------------------------------------------------

std::vector<std::string> ffmpeg_command(const RelayTicket& ticket, const RelayOptions& options,
                                        const std::string& fetch_proxy, bool aac_filter) {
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

Ending media_relay(const RelayTicket& ticket, ClientStream& client, const RelayOptions& options,
                   const std::string& fetch_proxy, bool aac_filter) {
    std::string problem;
    const std::unique_ptr<MediaProcess> ffmpeg =
        MediaProcess::start(ffmpeg_command(ticket, options, fetch_proxy, aac_filter), problem);
    if (!ffmpeg) {
        client.refuse(502, "the relay could not start");
        return Ending::failed;
    }
    MediaErrors errors;
    bool output_open = true;
    bool errors_open = true;
    auto last_progress = Clock::now();
    std::string piece;
    while (output_open || errors_open) {
        if (client.gone_lately()) {
            return Ending::client_gone;  // ffmpeg is ended with its process object
        }
        const auto idle = Clock::now() - last_progress;
        if (idle >= options.stall) {
            if (!client.started()) {
                client.refuse(502, "the site sent nothing for too long");
            }
            return Ending::failed;
        }
        pollfd entries[2] = {{output_open ? ffmpeg->output() : -1, POLLIN, 0},
                             {errors_open ? ffmpeg->errors() : -1, POLLIN, 0}};
        // Short waits, so that a client that goes away is noticed within a moment.
        if (poll(entries, 2, 250) <= 0) {
            continue;
        }
        if (entries[1].revents != 0) {
            errors_open = read_available(ffmpeg->errors(), piece);
            errors.take(piece);
        }
        if (entries[0].revents != 0) {
            const std::size_t waiting = pipe_bytes_waiting(ffmpeg->output());
            if (waiting == 0) {
                output_open = (entries[0].revents & (POLLHUP | POLLERR)) == 0;  // at its end
                continue;
            }
            last_progress = Clock::now();
            // A file made while it is sent has no ranges: download managers that would fetch
            // it in pieces over several connections are told so and take it over one.
            if (!client.started() &&
                !client.send_head(200, {{"Content-Type", "video/mp4"},
                                        {"Transfer-Encoding", "chunked"},
                                        {"Accept-Ranges", "none"},
                                        {"Content-Disposition", content_disposition(ticket)}})) {
                return Ending::client_gone;
            }
            if (client.head_only()) {
                return Ending::complete;  // ffmpeg is ended with its process object
            }
            if (client.sent() + static_cast<std::int64_t>(waiting) > options.most_bytes ||
                !client.send_chunk_from(ffmpeg->output(), waiting)) {
                return Ending::failed;
            }
        }
    }
    const int status = ffmpeg->wait();
    const bool whole = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !errors.lost_data;
    if (client.started()) {
        // Without the last chunk the client sees its download fail, not a short file.
        return whole && client.end_body() ? Ending::complete : Ending::failed;
    }
    if (!errors.fetcher_refusal.empty()) {
        client.refuse(502, errors.fetcher_refusal);
        return Ending::failed;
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
        case Ending::no_aac_filter:
            return "relay-failed";
    }
    return "relay-failed";
}

}  // namespace

struct RelayService::Job {
    RelayTicket ticket;
    std::string label;
    std::optional<std::string> range;
    bool head_only;
    std::string client;
    int socket;
    Clock::time_point started;
};

RelayService::RelayService(RelayOptions options, const RelayKey& key, RelayRefresh refresh)
    : options_(std::move(options)),
      key_(key),
      refresh_(std::move(refresh)),
      fetch_proxy_(options_.refuse_private, options_.relays * 8) {
    fetch_proxy_.set_manifest_limit(options_.manifest_bytes);
}

RelayService::~RelayService() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    for (const auto& [socket, unused] : sockets_) {
        shutdown(socket, SHUT_RDWR);
    }
    ended_.wait(lock, [this] { return running_ == 0; });
}

std::size_t RelayService::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::optional<Answer> RelayService::take(const RelayRequest& request,
                                         const std::function<int()>& hand_over) {
    // "/v/<label>/<sealed>"
    const std::string_view rest =
        request.path.substr(std::min<std::size_t>(3, request.path.size()));
    const std::size_t slash = rest.find('/');
    const auto answer = [](int status, std::string outcome, std::string why) {
        Answer refused;
        refused.status = status;
        refused.outcome = std::move(outcome);
        refused.content_type = "text/plain; charset=utf-8";
        refused.body = std::move(why) + "\n";
        return refused;
    };
    if (!request.path.starts_with("/v/") || slash == std::string_view::npos) {
        return answer(404, "relay-unknown", "no such relay");
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    auto opened = open_ticket(rest.substr(slash + 1), key_, now);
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
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || running_ >= options_.relays) {
            service_metrics().count_refusal("relays");
            return answer(503, "relays-busy", "too many downloads at once: try again later");
        }
        const auto found = per_client_.find(request.client);
        if (found != per_client_.end() && found->second >= options_.relays_per_client) {
            service_metrics().count_refusal("client-relays");
            return answer(429, "relays-per-client", "too many downloads at once from here");
        }
        ++per_client_[request.client];
        ++running_;
    }
    const int socket = hand_over();
    {
        std::lock_guard lock(mutex_);
        sockets_[socket] = true;
    }
    Job job{std::move(std::get<RelayTicket>(opened)),
            std::string(rest.substr(0, slash)),
            request.range ? std::optional<std::string>(*request.range) : std::nullopt,
            request.head_only,
            request.client,
            socket,
            Clock::now()};
    std::thread([this, job = std::move(job)]() mutable { run(std::move(job)); }).detach();
    return std::nullopt;
}

void RelayService::run(Job job) {
    ClientStream client(job.socket, options_.stall, job.head_only);
    RelayTicket ticket = std::move(job.ticket);
    Ending ending = Ending::failed;
    for (int attempt = 0; attempt < 2; ++attempt) {
        ending = ticket.kind == RelayKind::proxy
                     ? proxy_relay(ticket, client, job.range, options_)
                     : media_relay(ticket, client, options_, fetch_proxy_.address(), true);
        if (ending == Ending::no_aac_filter) {
            ending = media_relay(ticket, client, options_, fetch_proxy_.address(), false);
        }
        if (ending != Ending::site_expired || attempt > 0) {
            break;
        }
        std::optional<RelayTicket> fresh = refresh_(ticket);
        if (!fresh) {
            break;
        }
        ticket = std::move(*fresh);
    }
    if (ending == Ending::site_expired) {
        client.refuse(502, "the site no longer gives this video: read the page again");
    }
    const auto duration =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - job.started);
    write_log_line(utc_now() + (job.head_only ? " HEAD /v/" : " GET /v/") + log_text(job.label) +
                   " relay=" + relay_kind_name(ticket.kind) + " outcome=" + ending_name(ending) +
                   " bytes=" + std::to_string(client.sent()) +
                   " duration_ms=" + std::to_string(duration.count()));
    service_metrics().count_relay(ending_name(ending), static_cast<std::uint64_t>(client.sent()));
    finish(job.client, job.socket);
}

void RelayService::finish(const std::string& client, int socket) {
    std::lock_guard lock(mutex_);
    // Out of the registry before it is closed, so that a stop never shuts down a socket that
    // has gone to someone else under the same number.
    sockets_.erase(socket);
    close(socket);
    const auto found = per_client_.find(client);
    if (found != per_client_.end() && --found->second == 0) {
        per_client_.erase(found);
    }
    --running_;
    ended_.notify_all();
}

}  // namespace qinglan::service
