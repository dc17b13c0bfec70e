#include "service/http/http_front.h"

#include <arpa/inet.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "service/ascii.h"
#include "service/authority.h"
#include "service/http/http_rules.h"
#include "service/http/request_policy.h"
#include "service/log_line.h"
#include "service/service_metrics.h"
#include "service/resolve/watch_address.h"
#include "service/web/web_page.h"

namespace qinglan::service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

// After its answer, what a client still sends is read and dropped for a moment before the
// connection is closed: unread bytes would make the kernel reset the connection, and the client
// could lose the answer before reading it.
constexpr std::chrono::milliseconds kLingerTime{2'000};
constexpr std::size_t kLingerBytes = 1024 * 1024;
// When the process is out of file descriptors, accepting is retried after this pause.
constexpr std::chrono::milliseconds kAcceptRetry{100};
// How long /healthz waits for its ping of Redis before it says what the last ping found: a
// Redis that answers late is still there, and a load balancer's check must not wait for it.
constexpr std::chrono::milliseconds kHealthWait{5};
// How long a request waits for its client's rate from Redis before this instance's own bucket
// answers, as while Redis is gone: a Redis that answers late holds up no read for longer.
constexpr std::chrono::milliseconds kLimitWait{5};

// The shared rate checks of the reads and relays, asked of Redis together: while one batch is
// asked from the pool of Redis calls, the checks that come meanwhile gather for the next, so
// that a busy instance makes one round trip (and two thread switches) for many requests
// rather than for each. Each check still takes one token from its client's shared bucket, in
// the order the checks came, and each still waits kLimitWait at most: then this instance's own
// bucket answers it, and Redis's verdict, when it comes, is dropped. While Redis is later than
// that (with the batch it has, or with the last one), new checks do not wait for it at all. On
// the loop.
class LimitBatches {
  public:
    LimitBatches(asio::io_context& loop, BlockingPool& pool, RateLimits& limits)
        : loop_(loop), pool_(pool), limits_(limits), timer_(loop) {}

    void ask(LimitKind kind, const std::string& client, std::function<void(LimitVerdict)> then);

  private:
    struct Check {
        RateLimits::Ask ask;
        Clock::time_point due;
        std::function<void(LimitVerdict)> then;
        bool answered = false;
    };
    using Checks = std::vector<std::shared_ptr<Check>>;

    static void deliver(Check& check, LimitVerdict verdict);
    void send();
    void on_verdicts(const Checks& batch, const std::vector<LimitVerdict>& verdicts);
    void arm_timer();
    void on_timer();

    // At most this many checks wait to be sent (beyond, this instance's bucket answers at once,
    // as when the pool is full), and at most this many go in one round trip: Redis runs their
    // scripts one after the other, and a check that waits behind a batch of them must still be
    // answered well within kLimitWait.
    static constexpr std::size_t kMostWaiting = 4096;
    static constexpr std::size_t kMostInBatch = 64;

    asio::io_context& loop_;
    BlockingPool& pool_;
    RateLimits& limits_;
    Checks waiting_;                                 // not sent yet, in the order they came
    std::deque<std::shared_ptr<Check>> unanswered_;  // sent or not, in the order they came
    bool sending_ = false;
    Clock::time_point sent_at_;  // when the batch that Redis has now was sent
    bool late_ = false;          // the last batch was answered later than kLimitWait
    asio::steady_timer timer_;
    bool timer_armed_ = false;
};

void LimitBatches::ask(LimitKind kind, const std::string& client,
                       std::function<void(LimitVerdict)> then) {
    if (waiting_.size() >= kMostWaiting) {
        then(limits_.take_here(kind, client));
        return;
    }
    const Clock::time_point now = Clock::now();
    auto check = std::make_shared<Check>(Check{{kind, client}, now + kLimitWait, std::move(then)});
    waiting_.push_back(check);
    if (late_ || (sending_ && now - sent_at_ > kLimitWait)) {
        // Redis is late with the batch it has, or was with the last one: the check does not wait
        // for it, as it would wait in vain, and is still sent, to be counted in the shared bucket
        // when Redis answers.
        deliver(*check, limits_.take_here(kind, client));
    } else {
        unanswered_.push_back(std::move(check));
        arm_timer();
    }
    if (!sending_) {
        send();
    }
}

void LimitBatches::deliver(Check& check, LimitVerdict verdict) {
    if (!check.answered) {
        check.answered = true;
        check.then(verdict);
    }
}

void LimitBatches::send() {
    if (waiting_.empty()) {
        return;
    }
    const std::size_t count = std::min(waiting_.size(), kMostInBatch);
    Checks batch(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(count));
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(count));
    std::vector<RateLimits::Ask> asks;
    for (const auto& check : batch) {
        asks.push_back(check->ask);
    }
    // The guard keeps the loop running until the verdicts have been handed to it.
    sent_at_ = Clock::now();
    sending_ = pool_.submit([this, batch, asks = std::move(asks),
                             guard = WorkGuard(loop_.get_executor())] {
        std::vector<LimitVerdict> verdicts = limits_.take_each(asks);
        asio::post(loop_,
                   [this, batch, verdicts = std::move(verdicts)] { on_verdicts(batch, verdicts); });
    });
    if (!sending_) {
        // The pool is full of calls to a Redis that answers late: this instance's buckets.
        for (const auto& check : batch) {
            deliver(*check, limits_.take_here(check->ask.kind, check->ask.client));
        }
        send();
    }
}

void LimitBatches::on_verdicts(const Checks& batch, const std::vector<LimitVerdict>& verdicts) {
    // The next batch goes first: a handler that throws ends its own connection, not the checks.
    late_ = Clock::now() - sent_at_ > kLimitWait;
    sending_ = false;
    send();
    for (std::size_t i = 0; i < batch.size(); ++i) {
        deliver(*batch[i], verdicts[i]);
    }
}

void LimitBatches::arm_timer() {
    while (!unanswered_.empty() && unanswered_.front()->answered) {
        unanswered_.pop_front();
    }
    if (timer_armed_ || unanswered_.empty()) {
        return;
    }
    // The checks came in order, so the first one unanswered is the first one due.
    timer_armed_ = true;
    timer_.expires_at(unanswered_.front()->due);
    timer_.async_wait([this](beast::error_code) { on_timer(); });
}

void LimitBatches::on_timer() {
    timer_armed_ = false;
    const Clock::time_point now = Clock::now();
    while (!unanswered_.empty() &&
           (unanswered_.front()->answered || unanswered_.front()->due <= now)) {
        const std::shared_ptr<Check> check = std::move(unanswered_.front());
        unanswered_.pop_front();
        if (!check->answered) {
            deliver(*check, limits_.take_here(check->ask.kind, check->ask.client));
        }
    }
    arm_timer();
}

// The answer to a connection over the limits, serialized by Beast once.
const std::string& refused_connection_answer() {
    static const std::string written = [] {
        http::response<http::string_body> refused{http::status::service_unavailable, 11, "503\n"};
        refused.set(http::field::content_type, "text/plain");
        refused.set(http::field::retry_after, "1");
        refused.keep_alive(false);
        refused.prepare_payload();
        std::ostringstream bytes;
        bytes << refused;
        return std::move(bytes).str();
    }();
    return written;
}

// What the log line says about a request.
struct RequestLog {
    Clock::time_point arrived = Clock::now();
    std::string method;
    std::string raw_target;
    bool target_overlong = false;
    bool parse_route = false;
    int status = 0;
    std::string outcome;
    std::size_t addresses = 0;
};

// A request's log line (without its line feed).
std::string log_line(const RequestLog& request) {
    const auto duration =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - request.arrived);
    const RequestTarget target = split_request_target(request.raw_target);
    std::string line = utc_now() + " " + log_text(request.method) + " " + log_text(target.path);
    if (request.parse_route) {
        const std::optional<std::string_view> kw = raw_kw_value(target.query);
        line += " kw=\"" +
                (request.target_overlong ? std::string("(overlong)") : log_text(kw.value_or(""))) +
                "\"";
    }
    line += " outcome=" +
            (request.outcome.empty() ? "http-" + std::to_string(request.status) : request.outcome);
    if (request.parse_route && request.outcome == "ok") {
        line += " addresses=" + std::to_string(request.addresses);
    }
    line += " status=" + std::to_string(request.status);
    line += " duration_ms=" + std::to_string(duration.count());
    return line;
}

Answer plain_answer(int status) {
    Answer answer;
    answer.status = status;
    answer.content_type = "text/plain";
    answer.body = std::to_string(status) + "\n";
    return answer;
}

// The method and target of a request line that arrived only in part: the method up to the
// first space, the target up to the next one (or to the end of what arrived).
std::pair<std::string, std::string> start_of_request_line(std::string_view received) {
    received = received.substr(0, received.find_first_of("\r\n"));
    const std::size_t space = received.find(' ');
    if (space == std::string_view::npos) {
        return {std::string(received), {}};
    }
    const std::string_view target = received.substr(space + 1);
    return {std::string(received.substr(0, space)),
            std::string(target.substr(0, target.find(' ')))};
}

template <typename Name>
std::optional<std::string_view> header_of(const http::request<http::empty_body>& request,
                                          Name name) {
    const auto found = request.find(name);
    if (found == request.end()) {
        return std::nullopt;
    }
    return std::string_view(found->value().data(), found->value().size());
}

class Front;

// What a relay request names, kept while its client's rate is asked.
struct RelayStart {
    std::string path;
    std::optional<std::string> range;
    std::optional<std::string> if_range;
    bool head_only = false;
};

// One client connection: its request head is read against a deadline and a budget of bytes,
// the request is routed, and the answer is written (against a deadline as well) once it is
// there, from whichever thread it came.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(Front& front, tcp::socket socket, std::string peer, std::string client);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void start();
    void fresh_parser();
    void next_request();
    // Ends the connection if it has not sent a whole request yet; on the loop.
    void close_if_reading_head();

  private:
    void on_head(beast::error_code error);
    void on_request();
    void route(std::string_view path, std::string_view query);
    bool route_web(std::string_view path, std::string_view query);
    void read(std::string_view query, bool as_json, Reply reply);
    // Where relay addresses and the page's QR code point: the public address, or the one that
    // the client named.
    std::string service_address() const;
    void start_relay(RelayStart start);
    // Hands the request to the relays, which ask `may_start` if it is a new download; their
    // refusal, or nothing once they have the socket.
    std::optional<Answer> offer_relay(const RelayStart& start,
                                      const std::function<LimitVerdict()>& may_start);
    void health();
    Answer metrics_answer();
    // The client's verdict of this kind, handed to `then` on the loop. The shared store is
    // asked from the pool of Redis calls, never from here; when that pool is full or Redis
    // has not answered within kLimitWait, this instance's own bucket answers, as while Redis is
    // gone.
    void check_limit(LimitKind kind, std::function<void(LimitVerdict)> then);
    static LimitVerdict counted(LimitKind kind, LimitVerdict verdict);
    void answer(Answer answer);
    Reply reply_on_loop();
    void on_written(beast::error_code error);
    void linger();
    void on_lingering_read(beast::error_code error, std::size_t bytes);

    Front& front_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    // One for each request: a parser cannot be used again.
    std::optional<http::request_parser<http::empty_body>> parser_;
    http::response<http::string_body> response_;
    std::string peer_;       // the address the connection came from
    std::string client_;     // the key its connections are counted under
    std::string requester_;  // the key of who sent the request, behind a trusted proxy too
    RequestLog log_;
    bool reading_head_ = true;
    bool keep_alive_ = false;  // the client asked for the connection to stay open
    std::size_t lingered_bytes_ = 0;
    std::array<char, 4096> scratch_{};
};

class Front {
  public:
    Front(asio::io_context& io, AddressService& service, const FrontOptions& options)
        : service_(service), options_(options), io_(io), acceptor_(io_), retry_(io_) {
        if (options.limits != nullptr && options.limits->shared() &&
            options.redis_calls != nullptr) {
            limit_batches_.emplace(io_, *options.redis_calls, *options.limits);
        }
    }

    bool bind();
    // Runs the loop on this thread until stopped and every connection has ended.
    void run();
    // From any thread.
    void stop();
    // Stopped, and its last connection ended.
    bool ended();

    AddressService& service() { return service_; }
    bool stopping() const { return stopping_; }  // on the loop
    const FrontOptions& options() const { return options_; }
    asio::io_context& io() { return io_; }
    // The shared rate checks, when the limits have a shared store and a pool to ask it from.
    LimitBatches* limit_batches() { return limit_batches_ ? &*limit_batches_ : nullptr; }

    // The connection registry, which both the loop and (through a connection's last owner) a
    // read queue thread may change.
    void forget(const std::weak_ptr<Connection>& connection, const std::string& client);

    // Keeps a request's log line, to be written on standard error (on the loop).
    void log(const std::string& line);

    // Whether Redis is there, for /healthz, handed to `then` on the loop: one ping at a time
    // is asked from the pool of Redis calls, and a check waits kHealthWait at most for it (not
    // at all while pings come later than that).
    void redis_state(std::function<void(bool)> then);

  private:
    struct HealthWait {
        explicit HealthWait(asio::io_context& io, std::function<void(bool)> answer)
            : timer(io), then(std::move(answer)) {}
        asio::steady_timer timer;
        std::function<void(bool)> then;
        bool answered = false;
    };
    void on_ping(bool reached);
    void write_log();

    void accept();
    void on_accept(beast::error_code error, tcp::socket socket);
    // Counts the connection in unless the client or the service is at its cap; a trusted proxy
    // is held to the service's cap alone.
    bool admit(const std::string& client, bool trusted_proxy);
    // Serves a connection that admit counted in; if it cannot be made, it is counted out again.
    void start_connection(tcp::socket socket, std::string address, const std::string& client);
    // Counts out a connection of `client`.
    void release(const std::string& client);

    AddressService& service_;
    const FrontOptions& options_;
    asio::io_context& io_;
    tcp::acceptor acceptor_;
    asio::steady_timer retry_;
    std::optional<WorkGuard> running_;
    bool stopping_ = false;
    std::mutex registry_mutex_;
    std::size_t connections_ = 0;
    std::map<std::string, std::size_t> per_client_;
    std::set<std::weak_ptr<Connection>, std::owner_less<>> open_;
    // On the loop: the ping of Redis under way, what the last one found, and the checks that
    // wait for it.
    bool ping_running_ = false;
    Clock::time_point ping_started_;
    bool ping_late_ = false;  // the last ping took longer than a check waits
    bool redis_reached_ = true;
    std::vector<std::shared_ptr<HealthWait>> health_waits_;
    // On the loop: the log lines of the requests answered while the loop had other handlers
    // ready. They are written with one call once those have run, rather than with a call for
    // each request, and in whole lines of at most PIPE_BUF bytes a call.
    std::string log_lines_;
    bool log_turn_posted_ = false;
    std::optional<LimitBatches> limit_batches_;
};

Connection::Connection(Front& front, tcp::socket socket, std::string peer, std::string client)
    : front_(front),
      stream_(std::move(socket)),
      buffer_(front.options().head_bytes),
      peer_(std::move(peer)),
      client_(std::move(client)),
      requester_(client_) {
    fresh_parser();
}

void Connection::fresh_parser() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(front_.options().head_bytes));
}

// The connection stays open for another request, which has the same deadline for its head
// (counted from now: an idle kept connection is closed after it).
void Connection::next_request() {
    response_ = {};
    log_ = RequestLog{};
    keep_alive_ = false;
    reading_head_ = true;
    requester_ = client_;
    fresh_parser();
    start();
}

// The weak pointer still names this connection's control block, by which the registry finds it.
Connection::~Connection() {
    front_.forget(weak_from_this(), client_);
}

void Connection::start() {
    stream_.expires_after(front_.options().head_time);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code error, std::size_t) {
                                self->on_head(error);
                            });
}

void Connection::close_if_reading_head() {
    if (reading_head_) {
        beast::error_code ignored;
        stream_.socket().close(ignored);
    }
}

void Connection::on_head(beast::error_code error) {
    // A read's wait is timed from here, on a kept connection as on a new one: a load balancer's
    // connection may have been idle for longer than the wait limit before this request came.
    log_.arrived = Clock::now();
    if (!error) {
        on_request();
        return;
    }
    reading_head_ = false;
    const std::string_view received(static_cast<const char*>(buffer_.data().data()),
                                    buffer_.size());
    if (error == http::error::header_limit || error == http::error::buffer_overflow) {
        // A request line too long to keep is still a request: the result page says why it lists
        // nothing. Headers over the budget are not.
        auto [method, target] = start_of_request_line(received);
        log_.method = std::move(method);
        log_.raw_target = std::move(target);
        if (received.find('\n') == std::string_view::npos) {
            log_.target_overlong = true;
            const RequestTarget parts = split_request_target(log_.raw_target);
            route(parts.path, parts.query);
        } else {
            answer(plain_answer(431));
        }
        return;
    }
    if (error == http::error::body_limit) {
        // A body announced as larger than the parser would ever take: refused like any other.
        auto [method, target] = start_of_request_line(received);
        log_.method = std::move(method);
        log_.raw_target = std::move(target);
        answer(plain_answer(413));
        return;
    }
    if (error.category() == http::make_error_code(http::error::bad_target).category() &&
        error != http::error::end_of_stream && error != http::error::partial_message) {
        auto [method, target] = start_of_request_line(received);
        log_.method = std::move(method);
        log_.raw_target = std::move(target);
        answer(plain_answer(400));
        return;
    }
    // Silence, a deadline passed, or a peer that went away: nothing to answer.
    beast::error_code ignored;
    stream_.socket().close(ignored);
}

void Connection::on_request() {
    reading_head_ = false;
    const http::request<http::empty_body>& request = parser_->get();
    log_.method = std::string(request.method_string());
    log_.raw_target = std::string(request.target());
    // The service reads no request body: one that is announced is refused before any of it is
    // read.
    if (parser_->chunked() || parser_->content_length().value_or(0) > 0) {
        answer(plain_answer(413));
        return;
    }
    // Only a request read whole may leave the connection open for another: a load balancer
    // then need not connect anew for every read.
    keep_alive_ = request.keep_alive();
    if (front_.options().refuses_other_sites &&
        refuses_request_on_loopback(
            {header_of(request, http::field::host),
             header_of(request, std::string_view("Sec-Fetch-Site")),
             header_of(request, http::field::origin),
             request.count(http::field::forwarded) > 0 || request.count("X-Forwarded-For") > 0 ||
                 request.count(http::field::via) > 0},
            front_.options().listen.port)) {
        answer(plain_answer(403));
        return;
    }
    requester_ =
        client_key(client_address(peer_, header_of(request, std::string_view("X-Forwarded-For")),
                                  front_.options().trusted_proxies));
    const RequestTarget parts = split_request_target(log_.raw_target);
    // Download managers ask for a file's head before they fetch it.
    if (parts.path.starts_with("/v/") && front_.options().relays != nullptr &&
        (log_.method == "GET" || log_.method == "HEAD")) {
        const auto owned = [](std::optional<std::string_view> value) {
            return value ? std::optional<std::string>(*value) : std::nullopt;
        };
        start_relay({std::string(parts.path), owned(header_of(request, http::field::range)),
                     owned(header_of(request, http::field::if_range)), log_.method == "HEAD"});
        return;
    }
    route(parts.path, parts.query);
}

LimitVerdict Connection::counted(LimitKind kind, LimitVerdict verdict) {
    if (!verdict.allowed) {
        service_metrics().count_refusal(kind == LimitKind::read ? "read" : "relay");
    }
    return verdict;
}

void Connection::check_limit(LimitKind kind, std::function<void(LimitVerdict)> then) {
    RateLimits* limits = front_.options().limits;
    if (limits == nullptr) {
        then(LimitVerdict{});
        return;
    }
    LimitBatches* batches = front_.limit_batches();
    if (batches == nullptr) {
        then(counted(kind, limits->take(kind, requester_)));
        return;
    }
    batches->ask(kind, requester_, [kind, then = std::move(then)](LimitVerdict verdict) {
        then(counted(kind, verdict));
    });
}

std::optional<Answer> Connection::offer_relay(const RelayStart& start,
                                              const std::function<LimitVerdict()>& may_start) {
    const auto view = [](const std::optional<std::string>& value) {
        return value ? std::optional<std::string_view>(*value) : std::nullopt;
    };
    return front_.options().relays->take({start.path, view(start.range), start.head_only,
                                          requester_, may_start, view(start.if_range)},
                                         [this] {
                                             // The relay answers on the socket from now on, on a
                                             // thread of its own.
                                             beast::error_code ignored;
                                             log_.status = 0;
                                             return stream_.release_socket().release(ignored);
                                         });
}

void Connection::start_relay(RelayStart start) {
    // A relay start is taken from the client's rate only for a new download, not for each of
    // a download manager's connections: the relays ask for it while they admit the request.
    RateLimits* limits = front_.options().limits;
    if (front_.limit_batches() == nullptr) {
        const std::optional<Answer> refused = offer_relay(start, [this, limits] {
            return limits == nullptr
                       ? LimitVerdict{}
                       : counted(LimitKind::relay, limits->take(LimitKind::relay, requester_));
        });
        if (refused) {
            answer(*refused);
        }
        return;
    }
    // With a shared store the rate is Redis's, which the loop does not wait for: the request
    // is offered without a verdict first, and only when the relays ask for one (a new download)
    // is it asked from the pool of Redis calls and the request offered again with it. Asked
    // for, the relays refuse the first offer and keep nothing of it.
    bool wanted = false;
    const std::optional<Answer> first = offer_relay(start, [&wanted] {
        wanted = true;
        return LimitVerdict{false, std::chrono::seconds(1)};
    });
    if (!wanted) {
        if (first) {
            answer(*first);
        }
        return;
    }
    check_limit(LimitKind::relay,
                [self = shared_from_this(), start = std::move(start)](LimitVerdict verdict) {
                    const std::optional<Answer> refused =
                        self->offer_relay(start, [verdict] { return verdict; });
                    if (refused) {
                        self->answer(*refused);
                    }
                });
}

void Connection::route(std::string_view path, std::string_view query) {
    const bool parse_page = path == "/parse.php";
    const bool parse_json = path == "/parse.json";
    if (path == "/metrics" && log_.method == "GET") {
        answer(metrics_answer());
        return;
    }
    if (route_web(path, query)) {
        return;
    }
    if (!parse_page && !parse_json && path != "/healthz") {
        answer(plain_answer(404));
        return;
    }
    if (log_.method != "GET") {
        answer(plain_answer(405));
        return;
    }
    if (!parse_page && !parse_json) {
        health();
        return;
    }
    if (parse_json) {
        read(query, true, [reply = reply_on_loop(), query = std::string(query)](Answer json) {
            reply(with_read_address(query, std::move(json)));
        });
        return;
    }
    read(query, false, reply_on_loop());
}

void Connection::read(std::string_view query, bool as_json, Reply reply) {
    log_.parse_route = true;
    check_limit(LimitKind::read, [self = shared_from_this(), query = std::string(query), as_json,
                                  reply = std::move(reply)](LimitVerdict verdict) mutable {
        AddressService& service = self->front_.service();
        if (!verdict.allowed) {
            reply(service.answer_limited(as_json, verdict.retry_after));
            return;
        }
        service.answer_parse(query, self->log_.target_overlong, as_json, self->log_.arrived,
                             self->service_address(), std::move(reply));
    });
}

void Connection::health() {
    front_.redis_state([self = shared_from_this()](bool redis_reached) {
        self->answer(self->front_.service().answer_health(redis_reached));
    });
}

std::string Connection::service_address() const {
    return front_.options().public_address.empty()
               ? service_address_for(header_of(parser_->get(), http::field::host),
                                     front_.options().listen)
               : front_.options().public_address;
}

// The web page (web_page.h), its files and its pictures. A read of the page is a read like any
// other (the same limits, kept pages and single resolve), answered in the JSON form and
// rendered as the page.
bool Connection::route_web(std::string_view path, std::string_view query) {
    const bool page = path == "/";
    std::optional<Answer> asset = page                ? std::nullopt
                                  : path == "/web/qr" ? web_qr_answer(query, service_address())
                                                      : web_asset(path);
    const bool image = path.starts_with("/i/") && front_.options().images != nullptr;
    if (!page && !asset && !image) {
        return false;
    }
    if (log_.method != "GET" && log_.method != "HEAD") {
        answer(plain_answer(405));
    } else if (asset) {
        answer(std::move(*asset));
    } else if (image) {
        front_.options().images->take(path, reply_on_loop());
    } else if (!raw_kw_value(query) && !log_.target_overlong) {
        answer(web_form_page());
    } else {
        read(query, true,
             [reply = reply_on_loop(), query = std::string(query), address = service_address()](
                 const Answer& json) { reply(web_result_page(query, json, address)); });
    }
    return true;
}

Answer Connection::metrics_answer() {
    RelayService* relays = front_.options().relays;
    front_.service().measure_state(relays != nullptr ? relays->running() : 0);
    Answer metrics;
    metrics.content_type = std::string(metrics::kContentType);
    metrics.body = service_metrics().registry().render();
    metrics.outcome = "metrics";
    return metrics;
}

Reply Connection::reply_on_loop() {
    // The guard keeps the loop running until the answer has been handed to it. An answer made
    // on the loop (a kept page's) is written at once; one from another thread is posted.
    return [self = shared_from_this(),
            guard = WorkGuard(front_.io().get_executor())](Answer answer) mutable {
        asio::io_context& loop = self->front_.io();
        asio::dispatch(loop, [self = std::move(self), answer = std::move(answer)]() mutable {
            self->answer(std::move(answer));
        });
    };
}

void Connection::answer(Answer answer) {
    log_.status = answer.status;
    log_.outcome = std::move(answer.outcome);
    log_.addresses = answer.addresses;
    response_.version(11);
    response_.result(static_cast<unsigned>(answer.status));
    set_checked(response_, http::field::content_type, answer.content_type);
    response_.set(http::field::cache_control, "no-store");
    response_.set("X-Content-Type-Options", "nosniff");
    response_.set("Referrer-Policy", "no-referrer");
    for (const auto& [name, value] : answer.headers) {
        set_checked(response_, name, value);
    }
    if (answer.status == 405) {
        response_.set(http::field::allow, "GET");
    }
    if (answer.retry_after.count() > 0) {
        set_checked(response_, http::field::retry_after,
                    std::to_string(answer.retry_after.count()));
    }
    response_.keep_alive(keep_alive_);
    response_.body() = std::move(answer.body);
    response_.prepare_payload();
    if (log_.method == "HEAD") {
        response_.body().clear();  // the head tells what a GET gets; no body follows it
    }
    stream_.expires_after(front_.options().answer_time);
    http::async_write(stream_, response_,
                      [self = shared_from_this()](beast::error_code error, std::size_t) {
                          self->on_written(error);
                      });
}

void Connection::on_written(beast::error_code error) {
    front_.log(log_line(log_));
    if (log_.parse_route) {
        service_metrics().count_read(log_.outcome);
    }
    if (error) {
        beast::error_code ignored;
        stream_.socket().close(ignored);
        return;
    }
    if (keep_alive_ && !front_.stopping()) {
        next_request();
        return;
    }
    linger();
}

void Connection::linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);
    stream_.async_read_some(
        asio::buffer(scratch_),
        [self = shared_from_this()](beast::error_code error, std::size_t bytes) {
            self->on_lingering_read(error, bytes);
        });
}

void Connection::on_lingering_read(beast::error_code error, std::size_t bytes) {
    lingered_bytes_ += bytes;
    if (error || lingered_bytes_ >= kLingerBytes) {
        beast::error_code ignored;
        stream_.socket().close(ignored);
        return;
    }
    stream_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code next, std::size_t more) {
                                self->on_lingering_read(next, more);
                            });
}

bool Front::bind() {
    beast::error_code error;
    tcp::resolver resolver(io_);
    const auto found = resolver.resolve(options_.listen.host, std::to_string(options_.listen.port),
                                        tcp::resolver::numeric_service, error);
    if (error || found.empty()) {
        return false;
    }
    const tcp::endpoint endpoint = found.begin()->endpoint();
    acceptor_.open(endpoint.protocol(), error);
    // The address may be taken again while connections of an earlier server on it wait out
    // their TIME_WAIT; but only one server listens there at a time (no SO_REUSEPORT).
    acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
    acceptor_.bind(endpoint, error);
    if (!error) {
        acceptor_.listen(asio::socket_base::max_listen_connections, error);
    }
    return !error;
}

void Front::run() {
    running_.emplace(io_.get_executor());
    accept();
    for (;;) {
        // A handler that throws (std::bad_alloc, say) ends its connection alone: the handler,
        // which owns the connection, is destroyed as the exception leaves run(), and with its
        // last owner the connection is closed and counted out. Asio lets run() go on after a
        // handler threw, with every other connection and the acceptor as they were.
        try {
            io_.run();
            write_log();
            return;
        } catch (const std::exception&) {
        }
    }
}

bool Front::ended() {
    std::lock_guard lock(registry_mutex_);
    return stopping_ && connections_ == 0;
}

void Front::log(const std::string& line) {
    if (!log_turn_posted_) {
        // The first line since the loop last ran out of ready handlers is written at once, as a
        // lone request's is; those that come before it does again are gathered, and written
        // together when it does.
        write_log_line(line);
        log_turn_posted_ = true;
        asio::post(io_, [this] {
            log_turn_posted_ = false;
            write_log();
        });
        return;
    }
    // A write of at most PIPE_BUF bytes to a pipe is never split by another thread's line.
    if (!log_lines_.empty() && log_lines_.size() + line.size() + 1 > PIPE_BUF) {
        write_log();
    }
    log_lines_ += line;
    log_lines_ += '\n';
}

void Front::write_log() {
    if (!log_lines_.empty()) {
        write_log_lines(log_lines_);
        log_lines_.clear();
    }
}

void Front::stop() {
    asio::post(io_, [this] {
        stopping_ = true;
        beast::error_code ignored;
        acceptor_.close(ignored);
        retry_.cancel();
        std::vector<std::shared_ptr<Connection>> open;
        {
            std::lock_guard lock(registry_mutex_);
            for (const std::weak_ptr<Connection>& connection : open_) {
                if (auto alive = connection.lock()) {
                    open.push_back(std::move(alive));
                }
            }
        }
        for (const auto& connection : open) {
            connection->close_if_reading_head();
        }
        running_.reset();
    });
}

void Front::redis_state(std::function<void(bool)> then) {
    SharedStore* shared = service_.shared_store();
    if (shared == nullptr) {
        then(true);
        return;
    }
    if (options_.redis_calls == nullptr) {
        then(shared->ping());
        return;
    }
    if (!ping_running_) {
        ping_started_ = Clock::now();
        ping_running_ =
            options_.redis_calls->submit([this, shared, guard = WorkGuard(io_.get_executor())] {
                const bool reached = shared->ping();
                asio::post(io_, [this, reached] { on_ping(reached); });
            });
    }
    // The pool is full of calls to a Redis that answers late (one that has gone fails them at
    // once and leaves room), or the last ping came late: no check waits for it, and what the
    // last ping found stands.
    if (!ping_running_ || ping_late_) {
        then(redis_reached_);
        return;
    }
    auto wait = std::make_shared<HealthWait>(io_, std::move(then));
    health_waits_.push_back(wait);
    wait->timer.expires_after(kHealthWait);
    wait->timer.async_wait([this, wait](beast::error_code) {
        if (!wait->answered) {
            wait->answered = true;
            wait->then(redis_reached_);
        }
        std::erase(health_waits_, wait);
    });
}

void Front::on_ping(bool reached) {
    ping_running_ = false;
    ping_late_ = Clock::now() - ping_started_ > kHealthWait;
    redis_reached_ = reached;
    const std::vector<std::shared_ptr<HealthWait>> waiting = std::move(health_waits_);
    health_waits_.clear();
    for (const std::shared_ptr<HealthWait>& wait : waiting) {
        wait->timer.cancel();
        if (!wait->answered) {
            wait->answered = true;
            wait->then(reached);
        }
    }
}

void Front::accept() {
    acceptor_.async_accept([this](beast::error_code error, tcp::socket socket) {
        on_accept(error, std::move(socket));
    });
}

void Front::on_accept(beast::error_code error, tcp::socket socket) {
    if (error == asio::error::operation_aborted || !acceptor_.is_open()) {
        return;
    }
    if (error) {
        // Out of descriptors or memory for a moment: try again shortly rather than spin.
        retry_.expires_after(kAcceptRetry);
        retry_.async_wait([this](beast::error_code waited) {
            if (!waited) {
                accept();
            }
        });
        return;
    }
    // The next one is awaited first: whatever goes wrong with this connection ends it alone.
    accept();
    beast::error_code ignored;
    const tcp::endpoint peer = socket.remote_endpoint(ignored);
    std::string address = peer.address().to_string();
    std::string client = client_key(address);
    if (admit(client, any_contains(options_.trusted_proxies, address))) {
        start_connection(std::move(socket), std::move(address), client);
    } else {
        service_metrics().count_refusal("connections");
        // Told so in one write that never waits, and closed: a refused connection costs
        // nothing more.
        socket.non_blocking(true, ignored);
        socket.send(asio::buffer(refused_connection_answer()), 0, ignored);
        socket.close(ignored);
    }
}

void Front::start_connection(tcp::socket socket, std::string address, const std::string& client) {
    std::shared_ptr<Connection> connection;
    try {
        connection =
            std::make_shared<Connection>(*this, std::move(socket), std::move(address), client);
    } catch (const std::exception&) {
        release(client);  // a connection that was never made is not counted out by its end
        throw;
    }
    {
        std::lock_guard lock(registry_mutex_);
        open_.insert(connection);
    }
    connection->start();
}

bool Front::admit(const std::string& client, bool trusted_proxy) {
    std::lock_guard lock(registry_mutex_);
    const auto found = per_client_.find(client);
    const std::size_t from_client = found == per_client_.end() ? 0 : found->second;
    if (connections_ >= options_.connections ||
        (!trusted_proxy && from_client >= options_.connections_per_client)) {
        return false;
    }
    ++per_client_[client];  // first: if it cannot be had, nothing has been counted
    ++connections_;
    return true;
}

void Front::forget(const std::weak_ptr<Connection>& connection, const std::string& client) {
    release(client);
    std::lock_guard lock(registry_mutex_);
    open_.erase(connection);
}

void Front::release(const std::string& client) {
    std::lock_guard lock(registry_mutex_);
    --connections_;
    const auto found = per_client_.find(client);
    if (found != per_client_.end() && --found->second == 0) {
        per_client_.erase(found);
    }
}

std::mutex g_front_mutex;
Front* g_front = nullptr;

}  // namespace

std::string service_address_for(std::optional<std::string_view> host_header,
                                const ListenAddress& listen) {
    const bool plain_host = host_header && !host_header->empty() && host_header->size() <= 255 &&
                            host_header->find_first_not_of(
                                "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                "0123456789.-:[]") == std::string_view::npos;
    if (plain_host) {
        return "http://" + std::string(*host_header);
    }
    const bool v6 = listen.host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + listen.host + "]" : listen.host) + ":" +
           std::to_string(listen.port);
}

std::string client_key(std::string_view numeric_address) {
    const std::string text(numeric_address);
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) {
        return text;
    }
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        char v4[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, v6.s6_addr + 12, v4, sizeof(v4));
        return v4;
    }
    std::fill(v6.s6_addr + 8, v6.s6_addr + 16, std::uint8_t{0});
    char network[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &v6, network, sizeof(network));
    return std::string(network) + "/64";
}

std::optional<ListenAddress> parse_listen_address(std::string_view text) {
    const std::optional<Authority> authority = split_authority(text);
    if (!authority || !authority->port) {
        return std::nullopt;
    }
    return ListenAddress{std::string(authority->host), *authority->port};
}

bool run_http_front(asio::io_context& loop, AddressService& service, const FrontOptions& options) {
    Front front(loop, service, options);
    if (!front.bind()) {
        return false;
    }
    {
        std::lock_guard lock(g_front_mutex);
        g_front = &front;
    }
    front.run();
    {
        std::lock_guard lock(g_front_mutex);
        g_front = nullptr;
    }
    return true;
}

bool run_http_front(AddressService& service, const FrontOptions& options) {
    asio::io_context loop{1};
    return run_http_front(loop, service, options);
}

void stop_http_front() {
    std::lock_guard lock(g_front_mutex);
    if (g_front != nullptr) {
        g_front->stop();
    }
}

bool http_front_ended() {
    std::lock_guard lock(g_front_mutex);
    return g_front != nullptr && g_front->ended();
}

}  // namespace qinglan::service
