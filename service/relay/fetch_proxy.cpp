#include "service/relay/fetch_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "service/loop_coroutines.h"
#include "service/ascii.h"
#include "service/authority.h"
#include "service/http/head_feed.h"
#include "service/log_line.h"
#include "service/relay/endless_manifest.h"
#include "service/relay/fetcher_addresses.h"
#include "service/relay/media_errors.h"
#include "service/relay/relay_headers.h"
#include "service/relay/socket_io.h"
#include "service/resolve/direct_file.h"
#include "service/resolve/target_policy.h"
#include "service/unique_fd.h"
#include "service/whole_url.h"

namespace qinglan::service {

struct FetchTarget {
    std::string host;
    std::uint16_t port = 0;
    std::string path;  // the request's target in origin form; empty for CONNECT
    // Asked for in the plain form of an https address (fetcher_addresses.h): the site is
    // reached over TLS.
    bool tls = false;
};

namespace http = boost::beast::http;

// A request head as Beast's parser read it, and what the fetcher needs to know of it.
struct RequestHead {
    http::request<http::empty_body> message;
    bool keep_alive = false;  // the client keeps its connection after this request
    bool has_body = false;
};

namespace {

using Clock = std::chrono::steady_clock;

// The most of a head, a chunk-size line with its extensions, or a chunked answer's trailers that
// the fetcher holds while it waits for their end.
constexpr std::size_t kHeadBytes = 16 * 1024;
constexpr std::size_t kReadBytes = 64 * 1024;
constexpr int kHeadTimeMs = 10'000;
constexpr int kConnectTimeMs = 10'000;
// A tunnel that carries nothing either way for this long is ended; the relay that it serves
// has ended by then, since a relay's stall time is at most 120 s.
constexpr int kIdleMs = 150'000;
// The most of a fetch's address that a note of its failure keeps.
constexpr std::size_t kMostNotedAddress = 200;

// A head as Beast writes it.
template <bool is_request>
std::string serialized(const http::header<is_request>& head) {
    std::ostringstream written;
    written << head;
    return std::move(written).str();
}

// An answer of the fetcher's own, without a body: a refusal, which also ends the connection, or
// the go-ahead of a CONNECT.
std::string own_answer(http::status status, std::string_view reason = {}) {
    http::response<http::empty_body> answer{status, 11};
    if (!reason.empty()) {
        answer.reason(reason);
    }
    if (status != http::status::ok) {
        answer.keep_alive(false);
        answer.content_length(0);
    }
    return serialized(answer.base());
}

const std::string kBadRequest = own_answer(http::status::bad_request);
// A target that the rules refuse, or that could not be reached.
const std::string kForbidden = own_answer(http::status::forbidden);
// A site whose certificate did not verify; a playlist or manifest larger than the service takes.
// ffmpeg fails the relay on either, and its log names the reason.
const std::string kUnverified = own_answer(http::status::bad_gateway, kUnverifiedSitePhrase);
const std::string kTooLarge = own_answer(http::status::bad_gateway, kManifestTooLargePhrase);
const std::string kProxyFailed = own_answer(http::status::bad_gateway, kSiteProxyFailedPhrase);
// A playlist or manifest of a stream without an end (a live one), or one that came encoded,
// which ffmpeg did not ask for and the fetcher cannot judge.
const std::string kEndless = own_answer(http::status::bad_gateway, "Live Stream Refused");
const std::string kEncoded = own_answer(http::status::bad_gateway, "Encoded Playlist Refused");
const std::string kConnected = own_answer(http::status::ok, "Connection established");

bool send_all(const Link& link, std::string_view bytes) {
    return link.send(bytes, kIdleMs);
}

enum class HeadRead { whole, nothing, broken, not_http };

// Reads a head from `link` within `time_ms`, each piece given to `parser` as it comes (see
// feed_head): the bytes that the parser takes as the head go to `head`, to be passed on as they
// came, and what follows the head (a body, the next request) stays in `buffer`, which may hold
// the head's start already. `nothing`: the peer ended, or the time passed, before a byte came;
// `broken`: it ended, or the time passed, before the head's end, or the head grew past
// kHeadBytes; `not_http`: the parser refused the bytes. `waiting`: the side that waits for the
// head (-1 for none); if it goes, so does the wait.
template <bool is_request, class Body>
HeadRead read_head(const Link& link, http::parser<is_request, Body>& parser, std::string& buffer,
                   std::string& head, int time_ms, int waiting = -1) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(time_ms);
    head.clear();
    for (;;) {
        if (!buffer.empty()) {
            switch (feed_head(parser, buffer, head, kHeadBytes)) {
                case HeadFed::whole:
                    return HeadRead::whole;
                case HeadFed::more:
                    break;
                case HeadFed::too_long:
                    return HeadRead::broken;
                case HeadFed::not_http:
                    return HeadRead::not_http;
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !link.receive(buffer, 4096, static_cast<int>(left), waiting)) {
            return head.empty() && buffer.empty() ? HeadRead::nothing : HeadRead::broken;
        }
    }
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
        if (wait_ready(entries, 2, kIdleMs) <= 0) {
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

// Room for the pieces that pass through the fetcher's hands, made once per pass and never
// filled before it is read into.
class PieceBuffer {
  public:
    PieceBuffer() : bytes_(std::make_unique_for_overwrite<char[]>(kReadBytes)) {}

    // Moves up to `most` bytes (at most kReadBytes) that `from` has to `to`: how many, 0 once
    // `from` ends or `to` takes nothing.
    std::size_t pass_some(const Link& from, const Link& to, std::size_t most) {
        const std::size_t count =
            from.receive_into(bytes_.get(), std::min(most, kReadBytes), kIdleMs, to.socket());
        return count > 0 && send_all(to, std::string_view(bytes_.get(), count)) ? count : 0;
    }

  private:
    std::unique_ptr<char[]> bytes_;
};

// As tunnel, when either side speaks TLS: the bytes pass through the fetcher's hands.
void tunnel(const Link& a, const Link& b) {
    if (a.plain() && b.plain()) {
        tunnel(a.socket(), b.socket());
        return;
    }
    PieceBuffer piece;
    for (;;) {
        pollfd entries[2] = {{a.socket(), POLLIN, 0}, {b.socket(), POLLIN, 0}};
        if (!a.has_pending() && !b.has_pending() && wait_ready(entries, 2, kIdleMs) <= 0) {
            return;
        }
        const bool ready_a = a.has_pending() || entries[0].revents != 0;
        const bool ready_b = b.has_pending() || entries[1].revents != 0;
        if ((ready_a && piece.pass_some(a, b, kReadBytes) == 0) ||
            (ready_b && piece.pass_some(b, a, kReadBytes) == 0)) {
            return;
        }
    }
}

// Passes exactly `count` bytes from `from` to `to`: spliced between plain sockets, else read and
// written a piece at a time. False when `from` ends before them or either side stalls.
bool pass_exactly(const Link& from, const Link& to, std::uint64_t count) {
    if (from.plain() && to.plain()) {
        return SplicePipe().pass_exactly(from.socket(), to.socket(), count, kIdleMs);
    }
    PieceBuffer piece;
    while (count > 0) {
        const std::size_t moved = piece.pass_some(
            from, to, static_cast<std::size_t>(std::min<std::uint64_t>(count, kReadBytes)));
        if (moved == 0) {
            return false;
        }
        count -= moved;
    }
    return true;
}

using Target = FetchTarget;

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

// The target of "CONNECT host:port" or "GET http://host[:port]/path?query": an address with
// user information, or with a host written in escapes, is none (the fetcher would look up one
// host and name another to the site). A host with the mark of the plain form is the https site
// under it, judged as every other. The fragment stays with ffmpeg.
std::optional<Target> target_of(const http::request<http::empty_body>& message, bool& is_connect) {
    const std::string_view address(message.target().data(), message.target().size());
    is_connect = message.method() == http::verb::connect;
    if (is_connect) {
        return target_at(address, 443);
    }
    const std::optional<WebAddress> web = parse_web_address(address);
    if (!web || web->scheme != "http" || web->userinfo || web->host_has_escapes) {
        return std::nullopt;
    }
    Target target;
    target.host = web->host;
    if (const std::optional<std::string_view> site_host = host_under_tls_mark(web->host)) {
        if (site_host->empty() || host_under_tls_mark(*site_host)) {
            return std::nullopt;
        }
        target.host = std::string(*site_host);
        target.tls = true;
    }
    target.port = web->port.value_or(target.tls ? 443 : 80);
    const std::string_view path = web->rest.substr(0, web->rest.find('#'));
    target.path = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
    return target;
}

// A request inside a CONNECT's TLS: "GET /path", to the host and port of the CONNECT.
std::optional<Target> target_in_tunnel(const http::request<http::empty_body>& message,
                                       const Target& tunnel) {
    const std::string_view path(message.target().data(), message.target().size());
    if (!path.starts_with('/')) {
        return std::nullopt;
    }
    Target target = tunnel;
    target.path = std::string(path);
    return target;
}

// The site whose cookies the connection served on this thread may carry ("": none), as its
// relay adopted the listener it came on, and where it tells its relay what it found (null: the
// fetcher's own port, no relay's). On the loop, where connections take turns on one thread, each
// sets them again as it resumes.
thread_local std::string connection_cookie_site;
// Where the connection served on this thread notes its failed fetches (none: nowhere).
thread_local FetchProxy::Fetches* connection_fetches = nullptr;
// The rules of the resolver worker whose connection is served on this thread (none: a relay's,
// or the fetcher's own port).
thread_local FetchProxy::WorkerRules* connection_worker = nullptr;

// Notes for the worker whose connection this is what stopped its fetch.
void note_worker_stop(FetchProxy::WorkerRules::Stop stop, std::string message) {
    if (connection_worker != nullptr) {
        connection_worker->note(stop, std::move(message));
    }
}

// Whether `host` is the cookie site `site` or a host under it, case and a final dot aside; ""
// is no site, and then any host is.
bool in_cookie_site(std::string_view host, std::string_view site) {
    while (host.ends_with('.')) {
        host.remove_suffix(1);
    }
    if (site.empty() || equals_ignoring_case(host, site)) {
        return true;
    }
    return host.size() > site.size() && host[host.size() - site.size() - 1] == '.' &&
           equals_ignoring_case(host.substr(host.size() - site.size()), site);
}

// Notes the fetch of `target` as failed for the relay that the connection serves, unless its
// client (ffmpeg) has gone: ffmpeg closes a connection whose answer it no longer needs, to seek.
// Called before the client hears of the failure.
void note_failed_fetch(const Link& client, const Target& target, std::string_view why) {
    if (connection_fetches == nullptr || peer_gone(client.socket())) {
        return;
    }
    std::string address = target.host + ":" + std::to_string(target.port) + target.path;
    connection_fetches->note_failed(address.substr(0, kMostNotedAddress) + ": " + std::string(why));
}

// The head for the site: the request in origin form, with the client's fields but those for
// the proxy and the connection; `keep_open`: the site may keep the connection for another.
// `cookies`: the operator's that go with it, before those ffmpeg keeps of the site's answers.
std::string head_for_site(http::request<http::empty_body> message, const Target& target,
                          bool keep_open, std::string_view cookies = {}) {
    message.target(target.path);
    if (target.tls) {
        // ffmpeg named the plain form's host: the site is told its own.
        set_checked(
            message, http::field::host,
            target.port == 443 ? target.host : target.host + ":" + std::to_string(target.port));
    }
    // A worker's cookies stay in its resolve's site, whichever part of it set the header.
    if (connection_worker != nullptr &&
        !in_cookie_site(target.host, connection_worker->cookie_site())) {
        message.erase(http::field::cookie);
    }
    std::vector<std::string> for_the_proxy;
    for (const auto& field : message) {
        const std::string_view name(field.name_string().data(), field.name_string().size());
        if (starts_with_ignoring_case(name, "proxy-")) {
            for_the_proxy.emplace_back(name);
        }
    }
    for (const std::string& name : for_the_proxy) {
        message.erase(name);
    }
    message.erase(http::field::connection);
    message.erase(http::field::keep_alive);
    message.keep_alive(keep_open);
    if (!cookies.empty()) {
        const std::string kept(message[http::field::cookie]);
        set_checked(message, http::field::cookie,
                    kept.empty() ? std::string(cookies) : std::string(cookies) + "; " + kept);
    }
    return serialized(message.base());
}

// The next request's head from `link` (see read_head), into `request` when it is whole.
HeadRead read_request(const Link& link, std::string& buffer, std::optional<RequestHead>& request,
                      int time_ms) {
    http::request_parser<http::empty_body> parser;
    std::string head;
    const HeadRead read = read_head(link, parser, buffer, head, time_ms);
    if (read == HeadRead::whole) {
        const bool keep_alive = parser.keep_alive();
        const bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
        request = RequestHead{parser.release(), keep_alive, has_body};
    }
    return read;
}

// A body that is let go: the fetcher passes the site's bytes on as they came, and needs Beast's
// parser only to say where an answer ends. A playlist's or manifest's body is kept as well (the
// parser's body limit bounds it), without its chunks' framing, to be judged before it goes on.
struct PassedBody {
    struct value_type {
        bool keep = false;
        std::string kept;
    };

    class reader {
      public:
        template <bool is_request, class Fields>
        reader(http::header<is_request, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& error) {
            error = {};
        }

        template <class Buffers>
        std::size_t put(const Buffers& buffers, boost::beast::error_code& error) {
            error = {};
            if (body_.keep) {
                for (const auto piece : boost::beast::buffers_range_ref(buffers)) {
                    body_.kept.append(static_cast<const char*>(piece.data()), piece.size());
                }
            }
            return boost::asio::buffer_size(buffers);
        }

        void finish(boost::beast::error_code& error) { error = {}; }

      private:
        value_type& body_;
    };
};

using AnswerParser = http::response_parser<PassedBody>;

}  // namespace

// An answer's head as Beast's parser read it from a site (see read_head): the parser, which goes
// on to find where the body ends, the head's bytes as they came, and what came after them.
struct SiteAnswer {
    std::optional<AnswerParser> parser;
    std::string head;
    std::string buffer;
};

namespace {

// The head of a new answer to `asked` from `site`, after what `answer.buffer` holds already.
HeadRead read_answer_head(const Link& site, const RequestHead& asked, SiteAnswer& answer,
                          int waiting) {
    answer.parser.emplace();
    answer.parser->skip(asked.message.method() == http::verb::head);
    answer.parser->body_limit(boost::none);
    return read_head(site, *answer.parser, answer.buffer, answer.head, kIdleMs, waiting);
}

// Gives `bytes` to the parser; how many it took, or nothing on an error. It takes less than all
// when it needs more to go on, and nothing beyond the end of the answer.
std::optional<std::size_t> parse_more(AnswerParser& parser, std::string_view bytes) {
    boost::beast::error_code error;
    const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), error);
    if (error && error != http::error::need_more) {
        return std::nullopt;
    }
    return used;
}

// How the passing of an answer to the client ended.
enum class Passed {
    kept,   // whole, and both connections may carry another request
    ended,  // whole as far as can be told (a body that ends with the connection), and the
            // connections end with it
    cut,    // before its end, or refused: the client has less than the site meant to send
};

// An answer in chunks, passed on as it comes while the parser finds where it ends: kept when it
// ended where its chunks said, with nothing after it. What the parser has not taken is a
// chunk-size line with its extensions, or the trailers: held up to a head's size, and a site
// that sends more of either without its end loses the connection.
Passed pass_chunks(const Link& site, const Link& client, AnswerParser& parser,
                   std::string waiting) {
    for (;;) {
        const std::optional<std::size_t> used = parse_more(parser, waiting);
        if (!used || !send_all(client, std::string_view(waiting).substr(0, *used))) {
            return Passed::cut;
        }
        waiting.erase(0, *used);
        if (parser.is_done()) {
            return waiting.empty() ? Passed::kept : Passed::ended;
        }
        if (waiting.size() > kHeadBytes ||
            !site.receive(waiting, kReadBytes, kIdleMs, client.socket())) {
            return Passed::cut;
        }
    }
}

// Passes the body of an answer whose head the parser has read, from the site to the client:
// `start` (what came with the head), then the rest. Kept when the body ended where its head
// said, so that both connections can carry another request. A body with a length is spliced
// (between plain sockets); one in chunks is read, to find its end; one that ends when the site
// closes ends both.
Passed pass_body(const Link& site, const Link& client, AnswerParser& parser,
                 std::string_view start) {
    if (parser.is_done()) {
        return start.empty() ? Passed::kept : Passed::ended;
    }
    if (const boost::optional<std::uint64_t> length = parser.content_length()) {
        return start.size() <= *length && send_all(client, start) &&
                       pass_exactly(site, client, *length - start.size())
                   ? Passed::kept
                   : Passed::cut;
    }
    if (parser.chunked()) {
        return pass_chunks(site, client, parser, std::string(start));
    }
    if (!send_all(client, start)) {
        return Passed::cut;
    }
    tunnel(client, site);
    return Passed::ended;
}

// A playlist or manifest whose addresses were written in their plain forms (fetcher_addresses.h):
// its site's head with a length for the new body, which goes instead of the site's. `whole`: how
// the site's answer ended.
Passed pass_rewritten_manifest(const Link& client, const http::response_header<>& site_head,
                               std::string_view body, Passed whole) {
    http::response_header<> head(site_head);
    head.erase(http::field::transfer_encoding);
    head.set(http::field::content_length, std::to_string(body.size()));
    return send_all(client, serialized(head)) && send_all(client, body) ? whole : Passed::cut;
}

// The head of a redirect to an https address, written anew with the plain form of its Location
// (fetcher_addresses.h), so that ffmpeg follows it through the fetcher as plain http too;
// nothing for any other answer. `over_tls`: the request went to an https site, against which a
// Location without a scheme ("//host/path") is an https one.
std::optional<std::string> with_plain_redirect(const http::response_header<>& site_head,
                                               bool over_tls) {
    if (site_head.result_int() / 100 != 3) {
        return std::nullopt;
    }
    const auto location = site_head[http::field::location];
    const std::optional<std::string> plain =
        plain_fetch_address(std::string_view(location.data(), location.size()), over_tls);
    if (!plain) {
        return std::nullopt;
    }
    http::response_header<> head(site_head);
    set_checked(head, http::field::location, *plain);
    return serialized(head);
}

// A playlist or manifest, which ffmpeg reads whole into its memory before anything else: by its
// type, or by its path when a site serves it as anything.
bool is_manifest(const http::fields& head, std::string_view path) {
    static constexpr std::array<std::string_view, 4> kTypes = {
        "application/vnd.apple.mpegurl", "application/x-mpegurl", "audio/mpegurl",
        "application/dash+xml"};
    const std::string_view type =
        trim_spaces_and_tabs(std::string_view(head[http::field::content_type])
                                 .substr(0, head[http::field::content_type].find(';')));
    for (const std::string_view known : kTypes) {
        if (equals_ignoring_case(type, known)) {
            return true;
        }
    }
    return has_list_extension(path);
}

// The body of a playlist or manifest held until it is whole (its length, its last chunk, or the
// connection's end), judged, and only then passed on with its head; one larger than `limit` is
// refused, and so is one that describes a stream without an end (the relay is told). Kept when
// it ended where its head said, so that both connections can carry another request.
Passed pass_held_manifest(const Link& site, const Link& client, AnswerParser& parser,
                          std::string_view head, std::string held, std::size_t limit,
                          bool over_tls) {
    parser.body_limit(limit);
    parser.get().body().keep = true;
    std::size_t taken = 0;
    while (!parser.is_done()) {
        const std::optional<std::size_t> used =
            parse_more(parser, std::string_view(held).substr(taken));
        if (!used) {
            send_all(client, kTooLarge);  // past the limit, or not HTTP
            return Passed::cut;
        }
        taken += *used;
        if (parser.is_done()) {
            break;
        }
        if (held.size() - taken > kHeadBytes || held.size() > limit + kHeadBytes) {
            send_all(client, kTooLarge);
            return Passed::cut;
        }
        if (!site.receive(held, kReadBytes, kIdleMs, client.socket())) {
            // The end of an answer that ends with the connection; one in chunks was cut short.
            boost::beast::error_code error;
            if (parser.chunked() || (parser.put_eof(error), error)) {
                return Passed::cut;
            }
        }
    }
    // Judged when it is one: an error page at a playlist's address is passed on as it is.
    if (parser.get().result_int() / 100 == 2 &&
        describes_endless_stream(parser.get().body().kept)) {
        if (connection_fetches != nullptr) {
            connection_fetches->note_endless_stream();
        }
        send_all(client, kEndless);
        return Passed::cut;
    }
    const Passed whole = !parser.need_eof() && taken == held.size() ? Passed::kept : Passed::ended;
    if (parser.get().result_int() == 200) {
        if (const std::optional<std::string> plain =
                with_plain_fetch_addresses(parser.get().body().kept, over_tls)) {
            return pass_rewritten_manifest(client, parser.get(), *plain, whole);
        }
    }
    if (!send_all(client, head) || !send_all(client, std::string_view(held).substr(0, taken))) {
        return Passed::cut;
    }
    return whole;
}

// Passes an answer whose head the parser has read on to the client: `head`, then its body,
// `start` first. A playlist or manifest is held to `manifest_limit`, judged, and its addresses
// go on in their plain forms (`over_tls`: it came from an https site). Kept when it ended where
// its head said, so that both connections can carry another request.
Passed pass_answer(const Link& client, const Link& site, AnswerParser& parser, const Target& target,
                   const RequestHead& asked, std::string_view head, std::string start,
                   std::size_t manifest_limit, bool over_tls) {
    if (connection_worker == nullptr && asked.message.method() != http::verb::head &&
        is_manifest(parser.get(), target.path)) {
        if (const boost::optional<std::uint64_t> length = parser.content_length();
            length && *length > manifest_limit) {
            send_all(client, kTooLarge);  // refused without reading it
            return Passed::cut;
        }
        if (is_encoded(parser.get())) {
            send_all(client, kEncoded);
            return Passed::cut;
        }
        return pass_held_manifest(site, client, parser, head, std::move(start), manifest_limit,
                                  over_tls);
    }
    return send_all(client, head) ? pass_body(site, client, parser, start) : Passed::cut;
}

// Whether an answer of `status` to a GET gives ffmpeg what it asked for, or leads to it (a
// redirect), or says that there is nothing more (a range past the end).
bool answers_the_fetch(unsigned status) {
    return status / 100 == 2 || status / 100 == 3 || status == 416;
}

// The site a kept connection goes to: a plain form's over TLS, never over a plain connection to
// the same host and port.
std::string authority_of(const Target& target) {
    return (target.tls ? "tls " : "") + target.host + " " + std::to_string(target.port);
}

}  // namespace

FetchProxy::FetchProxy(bool refuse_private, std::size_t most_connections,
                       std::size_t manifest_limit, CookieJar* cookies, SiteProxies site_proxies,
                       boost::asio::io_context* loop)
    : connector_("fetcher", refuse_private, std::move(site_proxies), kConnectTimeMs),
      most_connections_(most_connections),
      manifest_limit_(manifest_limit),
      cookies_(cookies),
      loop_(loop) {
    UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    std::optional<PipeEnds> wake = make_pipe(O_CLOEXEC | O_NONBLOCK);
    if (!listener.valid() || !wake ||
        bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener.get(), 64) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return;
    }
    listener_ = std::move(listener);
    wake_ = std::move(wake);
    port_ = ntohs(address.sin_port);
    accepting_ = true;
    run_apart(loop_, [this] {
        accept_loop();
        std::lock_guard lock(mutex_);
        accepting_ = false;
        ended_.notify_all();
    });
}

FetchProxy::~FetchProxy() {
    if (!listening()) {
        return;
    }
    stop();
    const auto ended = [this] { return running_ == 0 && !accepting_; };
    if (loop_ != nullptr) {
        // Nothing else runs the loop any more: this fetcher's coroutines are run to their end
        // here.
        run_loop_until(*loop_, [&] {
            std::lock_guard lock(mutex_);
            return ended();
        });
        return;
    }
    std::unique_lock lock(mutex_);
    ended_.wait(lock, ended);
}

void FetchProxy::stop() {
    if (!listening()) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Tunnels that are still open end at once: their clients' sockets read as closed.
        for (const int client : open_) {
            shutdown(client, SHUT_RDWR);
        }
    }
    wake();
}

void FetchProxy::Fetches::note_failed(std::string what) {
    std::lock_guard lock(mutex_);
    if (!first_failed_) {
        first_failed_ = std::move(what);
    }
}

std::optional<std::string> FetchProxy::Fetches::first_failed() const {
    std::lock_guard lock(mutex_);
    return first_failed_;
}

std::string FetchProxy::address() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::unique_ptr<FetchProxy::Adopted> FetchProxy::adopt(UniqueFd listener, std::string cookie_site) {
    auto handle = std::make_unique<Adopted>(*this, std::move(cookie_site));
    {
        std::lock_guard lock(mutex_);
        adopted_[handle.get()] = std::move(listener);
    }
    wake();
    return handle;
}

std::unique_ptr<FetchProxy::Adopted> FetchProxy::adopt_worker(UniqueFd listener) {
    auto handle = std::make_unique<Adopted>(*this);
    {
        std::lock_guard lock(mutex_);
        adopted_[handle.get()] = std::move(listener);
    }
    wake();
    return handle;
}

std::string FetchProxy::authority_pem() const {
    return tls_ ? tls_->authority_pem() : std::string();
}

void FetchProxy::WorkerRules::begin(std::string cookie_site, bool refuse_private) {
    std::lock_guard lock(mutex_);
    cookie_site_ = std::move(cookie_site);
    refuse_private_ = refuse_private;
    stop_ = Stop::none;
    message_.clear();
}

std::string FetchProxy::WorkerRules::cookie_site() const {
    std::lock_guard lock(mutex_);
    return cookie_site_;
}

bool FetchProxy::WorkerRules::refuses_private() const {
    std::lock_guard lock(mutex_);
    return refuse_private_;
}

void FetchProxy::WorkerRules::note(Stop stop, std::string message) {
    std::lock_guard lock(mutex_);
    if (stop_ == Stop::none || (stop == Stop::proxy_failed && stop_ == Stop::refused)) {
        stop_ = stop;
        message_ = std::move(message);
    }
}

std::pair<FetchProxy::WorkerRules::Stop, std::string> FetchProxy::WorkerRules::stopped() const {
    std::lock_guard lock(mutex_);
    return {stop_, message_};
}

FetchProxy::Adopted::~Adopted() {
    {
        std::lock_guard lock(proxy_.mutex_);
        const auto found = proxy_.adopted_.find(this);
        proxy_.let_go_.push_back(std::move(found->second));
        proxy_.adopted_.erase(found);
    }
    proxy_.wake();
}

void FetchProxy::wake() {
    [[maybe_unused]] const ssize_t woken = write(wake_->write.get(), "x", 1);
}

void FetchProxy::accept_loop() {
    std::vector<pollfd> entries;
    std::vector<ForRelay> relays;  // what each entry serves
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            let_go_.clear();
            entries = {{wake_->read.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
            relays = {{}, {}};
            for (const auto& [handle, listener] : adopted_) {
                entries.push_back({listener.get(), POLLIN, 0});
                relays.push_back(handle->relay());
            }
        }
        if (wait_ready(entries.data(), entries.size(), -1) < 0 && errno != EINTR) {
            return;
        }
        if (entries[0].revents != 0) {
            char drained[64];
            [[maybe_unused]] const ssize_t count =
                read(wake_->read.get(), drained, sizeof(drained));
            continue;  // a stop, or listeners that came or went
        }
        for (std::size_t index = 1; index < entries.size(); ++index) {
            if ((entries[index].revents & POLLIN) != 0) {
                accept_one(entries[index].fd, relays[index]);
            }
        }
    }
}

void FetchProxy::accept_one(int listener, const ForRelay& relay) {
    // Non-blocking: every read and write of the connection waits with wait_ready, so that on
    // the loop no call of its blocks the loop's thread.
    UniqueFd client(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client.valid()) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || running_ >= most_connections_) {
            return;
        }
        ++running_;
        open_.insert(client.get());
    }
    run_apart(loop_, [this, client = std::make_shared<UniqueFd>(std::move(client)),
                      relay]() mutable { serve_accepted(std::move(*client), relay); });
}

void FetchProxy::serve_accepted(UniqueFd client, const ForRelay& relay) {
    // The relay's record lives as long as its connection is served.
    const auto take_relay = [&relay] {
        connection_cookie_site = relay.cookie_site;
        connection_fetches = relay.fetches.get();
        connection_worker = relay.worker.get();
    };
    take_relay();
    on_each_resume(take_relay);
    serve(client.get());
    on_each_resume(nullptr);
    std::lock_guard done(mutex_);
    // Out of the registry before it is closed, so that a stop never shuts down a descriptor
    // number that has gone to another socket.
    open_.erase(client.get());
    client.reset();
    --running_;
    ended_.notify_all();
}

void FetchProxy::serve(int client) {
    // Whatever goes wrong with one connection (a std::bad_alloc among it) ends that one only.
    try {
        serve_connection(client);
    } catch (const std::exception&) {
    }
}

void FetchProxy::serve_connection(int client) {
    const Link plain_client(client);
    std::string buffer;
    std::optional<RequestHead> request;
    const HeadRead read = read_request(plain_client, buffer, request, kHeadTimeMs);
    if (read == HeadRead::nothing || read == HeadRead::broken) {
        return;
    }
    bool is_connect = false;
    const std::optional<Target> target =
        request ? target_of(request->message, is_connect) : std::nullopt;
    if (!target || (is_connect && !buffer.empty())) {
        send_all(plain_client, kBadRequest);
    } else if (is_connect) {
        serve_tls(client, *target);
    } else {
        pass_requests(plain_client, nullptr, std::move(*request), std::move(buffer), {});
    }
}

void FetchProxy::serve_tls(int client, const FetchTarget& target) {
    const Link plain_client(client);
    // The site is reached, and its certificate verified, before ffmpeg hears that it may go on:
    // a site that fails either is refused as an unreachable one.
    SiteConnection site = open_site(target, true);
    if (!site.socket.valid()) {
        note_failed_fetch(plain_client, target, refusal_reason(site));
        send_all(plain_client, refusal(site));
        return;
    }
    if (!send_all(plain_client, kConnected)) {
        return;
    }
    set_non_blocking(client);
    const SslSession session = connection_worker != nullptr
                                   ? tls_->accept_client_as(client, target.host, kHeadTimeMs)
                                   : tls_->accept_client(client, kHeadTimeMs);
    if (!session) {
        return;
    }
    const Link tls_client(client, session.get());
    std::string buffer;
    std::optional<RequestHead> request;
    const HeadRead read = read_request(tls_client, buffer, request, kHeadTimeMs);
    if (read == HeadRead::whole) {
        pass_requests(tls_client, &target, std::move(*request), std::move(buffer), std::move(site));
    } else if (read == HeadRead::not_http) {
        send_all(tls_client, kBadRequest);
    }
    tls_client.end();
}

void FetchProxy::pass_through(const Link& client, const FetchTarget& target, bool over_tls,
                              std::string_view to_site) {
    const SiteConnection site = open_site(target, over_tls);
    if (!site.socket.valid()) {
        send_all(client, refusal(site));
    } else if (send_all(site.link(), to_site)) {
        tunnel(client, site.link());
    }
}

void FetchProxy::pass_requests(const Link& client, const FetchTarget* tunnelled,
                               RequestHead request, std::string buffer, SiteConnection site) {
    set_non_blocking(client.socket());
    for (;;) {
        bool is_connect = false;
        const std::optional<Target> target = tunnelled
                                                 ? target_in_tunnel(request.message, *tunnelled)
                                                 : target_of(request.message, is_connect);
        if (!target || is_connect) {
            send_all(client, kBadRequest);
            return;
        }
        // ffmpeg sends GETs (and a HEAD now and then). Anything else gets a connection of its
        // own, and the bytes pass both ways until either side ends.
        const http::verb method = request.message.method();
        const bool over_tls = tunnelled != nullptr || target->tls;
        if (request.has_body || (method != http::verb::get && method != http::verb::head)) {
            pass_through(client, *target, over_tls,
                         head_for_site(request.message, *target, false) + buffer);
            return;
        }
        if (!exchange(client, site, *target, over_tls, request) || !request.keep_alive) {
            return;
        }
        std::optional<RequestHead> next;
        const HeadRead read = read_request(client, buffer, next, kIdleMs);
        if (read == HeadRead::not_http) {
            send_all(client, kBadRequest);
        }
        if (read != HeadRead::whole) {
            return;
        }
        request = std::move(*next);
    }
}

bool FetchProxy::send_and_read_head(const Link& client, SiteConnection& site,
                                    const FetchTarget& target, bool over_tls,
                                    std::string_view request, const RequestHead& asked,
                                    SiteAnswer& answer) {
    for (int attempt = 0;; ++attempt) {
        const bool reused = site.socket.valid() && site.authority == authority_of(target);
        if (!reused) {
            site = open_site(target, over_tls);
            if (!site.socket.valid()) {
                note_failed_fetch(client, target, refusal_reason(site));
                send_all(client, refusal(site));
                return false;
            }
        }
        answer.buffer.clear();
        const HeadRead read = send_all(site.link(), request)
                                  ? read_answer_head(site.link(), asked, answer, client.socket())
                                  : HeadRead::nothing;
        if (read == HeadRead::whole) {
            return true;
        }
        const bool tunnelled = site.tunnelled;
        site = {};
        if (read == HeadRead::not_http) {
            note_failed_fetch(client, target, "the site's answer is not HTTP");
            return false;
        }
        // A kept connection that the site closed meanwhile, as sites do with idle ones: the
        // request goes once more, on a new one. A GET or HEAD may be sent twice.
        if (reused && read == HeadRead::nothing && attempt == 0 && !peer_gone(client.socket())) {
            continue;
        }
        // A new tunnel that ended before a byte of an answer came: the site's proxy dropped it
        // (a site that took a connection answers it), and ffmpeg is told so, as when the proxy
        // refuses.
        if (tunnelled && !reused && read == HeadRead::nothing && !peer_gone(client.socket())) {
            log_proxy_failure("fetcher", *connector_.proxy_for(target.host), target.host,
                              target.port, kTunnelDroppedProblem);
            note_worker_stop(
                WorkerRules::Stop::proxy_failed,
                "the proxy for " + target.host + " failed: " + std::string(kTunnelDroppedProblem));
            note_failed_fetch(client, target, kSiteProxyFailedPhrase);
            send_all(client, kProxyFailed);
            return false;
        }
        note_failed_fetch(client, target, "the site did not answer");
        return false;
    }
}

bool FetchProxy::exchange(const Link& client, SiteConnection& site, const FetchTarget& target,
                          bool over_tls, const RequestHead& asked) {
    // Only a request to a host of the relay's own page's site carries cookies: a hostile
    // playlist may name any host.
    const bool with_cookies = cookies_ != nullptr && !connection_cookie_site.empty() &&
                              site_of(target.host) == connection_cookie_site;
    const std::string request = head_for_site(
        asked.message, target, asked.keep_alive,
        with_cookies ? cookies_->header_for(over_tls, target.host, target.path) : std::string());
    SiteAnswer answer;
    if (!send_and_read_head(client, site, target, over_tls, request, asked, answer)) {
        return false;
    }
    // An interim answer (103 Early Hints, say) is passed on, and the final one follows it.
    while (answer.parser->get().result_int() / 100 == 1) {
        const HeadRead read = send_all(client, answer.head)
                                  ? read_answer_head(site.link(), asked, answer, client.socket())
                                  : HeadRead::broken;
        if (read != HeadRead::whole) {
            note_failed_fetch(client, target,
                              read == HeadRead::not_http ? "the site's answer is not HTTP"
                                                         : "the site did not answer");
            site = {};
            return false;
        }
    }
    AnswerParser& parser = *answer.parser;
    // Only ffmpeg is handed plain forms: a worker's redirects go on as the site wrote them, as
    // the addresses it finds become rows.
    if (std::optional<std::string> plain = connection_worker == nullptr
                                               ? with_plain_redirect(parser.get(), over_tls)
                                               : std::nullopt) {
        answer.head = std::move(*plain);
    }
    // From here on the body is given to the parser in pieces, each taken as far as it goes.
    parser.eager(true);
    const unsigned status = parser.get().result_int();
    if (asked.message.method() == http::verb::get && !answers_the_fetch(status)) {
        note_failed_fetch(client, target, "the site answered " + std::to_string(status));
    }
    const Passed passed = pass_answer(client, site.link(), parser, target, asked, answer.head,
                                      std::move(answer.buffer), manifest_limit_, over_tls);
    if (passed == Passed::cut) {
        note_failed_fetch(client, target, "the answer ended before its end");
    }
    const bool kept = passed == Passed::kept && parser.keep_alive();
    if (!kept) {
        site = {};
    }
    return kept;
}

std::string_view FetchProxy::refusal(const SiteConnection& site) {
    return site.unverified ? kUnverified : site.proxy_failed ? kProxyFailed : kForbidden;
}

std::string_view FetchProxy::refusal_reason(const SiteConnection& site) {
    return site.unverified     ? kUnverifiedSitePhrase
           : site.proxy_failed ? kSiteProxyFailedPhrase
                               : "refused, or out of reach";
}

FetchProxy::SiteConnection FetchProxy::open_site(const FetchTarget& target, bool over_tls) {
    SiteConnection site;
    if (over_tls && !tls_) {
        site.unverified = true;  // OpenSSL could not make the fetcher's contexts
        return site;
    }
    // A worker's resolve may refuse private targets where the fetcher itself does not.
    const bool worker_refuses =
        connection_worker != nullptr && connection_worker->refuses_private();
    ReachedSite reached =
        over_tls ? connector_.connect_tls(target.host, target.port, *tls_, worker_refuses)
                 : connector_.connect(target.host, target.port, worker_refuses);
    switch (reached.failure) {
        case SiteFailure::none:
            break;
        case SiteFailure::private_target:
            ++refused_;
            note_worker_stop(WorkerRules::Stop::refused, target.host + " is not a public address");
            break;
        case SiteFailure::proxy_failed:
            site.proxy_failed = true;
            note_worker_stop(WorkerRules::Stop::proxy_failed,
                             "the proxy for " + target.host + " failed: " + reached.problem);
            break;
        case SiteFailure::unverified:
            site.unverified = true;
            break;
        case SiteFailure::unreachable:
            break;
    }
    site.authority = authority_of(target);
    site.socket = std::move(reached.socket);
    site.tls = std::move(reached.tls);
    site.tunnelled = reached.tunnelled;
    return site;
}

}  // namespace qinglan::service
