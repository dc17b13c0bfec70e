#include "service/shared/shared_store.h"

#include <hiredis/hiredis.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>

#include <array>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "lookup/hex.h"
#include "service/ascii.h"
#include "service/authority.h"
#include "service/log_line.h"
#include "service/whole_url.h"

namespace qinglan::service {
namespace {

using Clock = std::chrono::steady_clock;

// How long a Redis that is gone is left alone before it is tried again.
constexpr std::chrono::milliseconds kRetryPause{1000};

// A steady-clock millisecond count, used only to compare against `retry_after_ms_` and never as
// wall time.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

struct ContextDeleter {
    void operator()(redisContext* context) const { redisFree(context); }
};
struct ReplyDeleter {
    void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

// Gives every store a distinct id. Thread-local connections are keyed by it, so two stores never
// share a connection.
std::atomic<std::uint64_t> g_next_store{1};

}  // namespace

struct SharedStore::Connection {
    std::unique_ptr<redisContext, ContextDeleter> context;
};

std::optional<RedisAddress> parse_redis_url(std::string_view text) {
    if (!text.starts_with("redis://")) {
        return std::nullopt;
    }
    const std::optional<WholeUrl> url = parse_whole_url(text);
    if (!url || url->has_userinfo || url->has_query || url->has_fragment ||
        !is_plain_host(url->host)) {
        return std::nullopt;
    }
    RedisAddress address;
    // A path selects the database: "/12" gives database 12, while a path above 99 or not a decimal
    // is refused. The port falls back to RedisAddress's default.
    if (!url->path.empty()) {
        const std::optional<std::uint64_t> database =
            decimal_at_most(std::string_view(url->path).substr(1), 99);
        if (!database) {
            return std::nullopt;
        }
        address.database = static_cast<int>(*database);
    }
    address.port = url->port.value_or(address.port);
    address.host = url->host;
    return address;
}

SharedStore::SharedStore(RedisAddress address, std::chrono::milliseconds timeout)
    : address_(std::move(address)), timeout_(timeout), id_(g_next_store++) {}

SharedStore::~SharedStore() = default;

void SharedStore::note(bool reached) {
    // `exchange` makes each change from reached to gone, or back, be logged once even when several
    // threads report it.
    const bool was = available_.exchange(reached);
    if (was != reached) {
        write_log_line(utc_now() + (reached ? " redis=back: the shared state is used again"
                                            : " redis=gone: each instance goes on with its own "
                                              "cache and limits"));
    }
    if (!reached) {
        // Each failure pushes the next connect attempt kRetryPause into the future.
        retry_after_ms_ = now_ms() + kRetryPause.count();
    }
}

SharedStore::Connection* SharedStore::connection() {
    // One connection per thread and store.
    thread_local std::map<std::uint64_t, Connection> connections;
    // One connection per thread and store. A context whose `err` is set is never reused; `open`
    // replaces it.
    Connection& mine = connections[id_];
    if (mine.context && mine.context->err == 0) {
        return &mine;
    }
    return open(mine) ? &mine : nullptr;
}

bool SharedStore::open(Connection& link) {
    // The old context is dropped first, so a failed open leaves the slot empty rather than broken.
    link.context.reset();
    // While Redis is marked gone and the pause has not passed, the call fails at once instead of
    // waiting out a connect time-out.
    if (!available_ && now_ms() < retry_after_ms_.load()) {
        return false;
    }
    // The time-out is split into seconds and microseconds. Example: 1500 ms gives {1, 500000}. It
    // bounds both the connect and, through `redisSetTimeout`, every later command on the
    // connection.
    const timeval limit{static_cast<time_t>(timeout_.count() / 1000),
                        static_cast<suseconds_t>((timeout_.count() % 1000) * 1000)};
    link.context.reset(redisConnectWithTimeout(address_.host.c_str(), address_.port, limit));
    if (!link.context || link.context->err != 0 ||
        redisSetTimeout(link.context.get(), limit) != REDIS_OK) {
        link.context.reset();
        note(false);
        return false;
    }
    // The database is chosen per connection, so every new connection must select it again.
    if (address_.database != 0) {
        const Reply selected(static_cast<redisReply*>(
            redisCommand(link.context.get(), "SELECT %d", address_.database)));
        if (!selected || selected->type == REDIS_REPLY_ERROR) {
            link.context.reset();
            note(false);
            return false;
        }
    }
    return true;
}

namespace {

// Runs one command on `connection`; a reply, or null when Redis was not reached.
template <typename... Args>
Reply command(redisContext* context, const char* format, Args... args) {
    Reply reply(static_cast<redisReply*>(redisCommand(context, format, args...)));
    // A reply with `err` set on the context still means the connection failed; the null result
    // marks Redis as not reached.
    if (!reply || context->err != 0) {
        return nullptr;
    }
    return reply;
}

}  // namespace

bool SharedStore::ping() {
    // A second attempt follows only when the connection was closed from the far end.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Connection* link = connection();
        if (link == nullptr) {
            return false;
        }
        const Reply reply = command(link->context.get(), "PING");
        if (reply) {
            note(true);
            return true;
        }
        // Closed by the other side: a Redis that was restarted, which a new connection reaches.
        // A time-out is Redis gone, and is not waited for twice.
        if (link->context->err != REDIS_ERR_EOF) {
            break;
        }
        link->context.reset();
    }
    note(false);
    return false;
}

std::optional<std::string> SharedStore::get(const std::string& key) {
    Connection* link = connection();
    if (link == nullptr) {
        return std::nullopt;
    }
    const Reply reply = command(link->context.get(), "GET %b", key.data(), key.size());
    // A nil reply for a missing key still counts as Redis reached; only a non-string reply yields
    // nullopt.
    note(reply != nullptr);
    if (!reply || reply->type != REDIS_REPLY_STRING) {
        return std::nullopt;
    }
    return std::string(reply->str, reply->len);
}

bool SharedStore::set(const std::string& key, const std::string& value,
                      std::chrono::milliseconds ttl) {
    Connection* link = connection();
    if (link == nullptr) {
        return false;
    }
    const Reply reply = command(link->context.get(), "SET %b %b PX %lld", key.data(), key.size(),
                                value.data(), value.size(), static_cast<long long>(ttl.count()));
    note(reply != nullptr);
    return reply && reply->type == REDIS_REPLY_STATUS;
}

std::optional<bool> SharedStore::set_if_absent(const std::string& key, const std::string& value,
                                               std::chrono::milliseconds ttl) {
    Connection* link = connection();
    if (link == nullptr) {
        return std::nullopt;
    }
    const Reply reply = command(link->context.get(), "SET %b %b NX PX %lld", key.data(), key.size(),
                                value.data(), value.size(), static_cast<long long>(ttl.count()));
    note(reply != nullptr);
    // Gives three answers: nullopt when Redis was not reached or returned an error, true when the
    // key was set (status OK), and false when it already existed (nil, which is not a status).
    if (!reply || reply->type == REDIS_REPLY_ERROR) {
        return std::nullopt;
    }
    return reply->type == REDIS_REPLY_STATUS;
}

namespace {

// The holder's token is compared and the key changed in one step, which no other client's
// command can come between.
constexpr std::string_view kRenewIfHeld =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then "
    "return {redis.call('PEXPIRE', KEYS[1], ARGV[2])} end return {0}";
// Deletes only when the token matches, but publishes on `announce_on` whenever that is non-empty,
// held or not, so waiters look again even after the lock had expired.
constexpr std::string_view kReleaseIfHeld =
    "local held = redis.call('GET', KEYS[1]) == ARGV[1] "
    "if held then redis.call('DEL', KEYS[1]) end "
    "if ARGV[2] ~= '' then redis.call('PUBLISH', ARGV[2], '') end "
    "return {held and 1 or 0}";

}  // namespace

// 16 random bytes, written in hex, identify this holder. If no random bytes can be had, the call
// throws rather than hand out a weak token.
std::string SharedStore::new_lock_token() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
        throw std::runtime_error("no random bytes for a lock");
    }
    return hex_bytes(bytes);
}

std::optional<bool> SharedStore::take_lock(const std::string& key, const std::string& token,
                                           std::chrono::milliseconds ttl) {
    return set_if_absent(key, token, ttl);
}

bool SharedStore::renew_lock(const std::string& key, const std::string& token,
                             std::chrono::milliseconds ttl) {
    const auto renewed =
        eval_integers(std::string(kRenewIfHeld), {key}, {token, std::to_string(ttl.count())});
    // True only for the script's {1}, meaning the token still matched and PEXPIRE took effect. A
    // lost lock or an unreachable Redis gives false.
    return renewed && renewed->size() == 1 && renewed->front() == 1;
}

bool SharedStore::release_lock(const std::string& key, const std::string& token,
                               const std::string& announce_on) {
    const auto released = eval_integers(std::string(kReleaseIfHeld), {key}, {token, announce_on});
    return released && released->size() == 1 && released->front() == 1;
}

std::optional<std::chrono::milliseconds> SharedStore::lock_life_left(const std::string& key) {
    Connection* link = connection();
    if (link == nullptr) {
        return std::nullopt;
    }
    const Reply reply = command(link->context.get(), "PTTL %b", key.data(), key.size());
    note(reply != nullptr);
    // PTTL gives -2 for a missing key, read as no lock, and -1 for a key without expiry, read as
    // the largest duration.
    if (!reply || reply->type != REDIS_REPLY_INTEGER || reply->integer == -2) {
        return std::nullopt;
    }
    if (reply->integer < 0) {
        return std::chrono::milliseconds::max();  // -1: no time to live
    }
    return std::chrono::milliseconds(reply->integer);
}

std::unique_ptr<SharedStore::ChannelWatch> SharedStore::watch(std::string channel) {
    // Subscribes at once. On failure the watch stays usable with an empty link, and `wait_for`
    // tries again.
    std::unique_ptr<ChannelWatch> watch(new ChannelWatch(*this, std::move(channel)));
    watch->subscribe();
    return watch;
}

SharedStore::ChannelWatch::ChannelWatch(SharedStore& store, std::string channel)
    : store_(store), channel_(std::move(channel)), link_(std::make_unique<Connection>()) {}

SharedStore::ChannelWatch::~ChannelWatch() = default;

bool SharedStore::ChannelWatch::subscribe() {
    if (!store_.open(*link_)) {
        return false;
    }
    // The answer to SUBSCRIBE: ["subscribe", channel, count].
    const Reply reply =
        command(link_->context.get(), "SUBSCRIBE %b", channel_.data(), channel_.size());
    store_.note(reply != nullptr);
    if (!reply || reply->type != REDIS_REPLY_ARRAY) {
        link_->context.reset();
        return false;
    }
    return true;
}

// Returns on a message, a broken connection, or `limit` passing; the caller cannot tell which and
// just looks again. When unsubscribed and the retry fails, it sleeps the whole `limit` so a
// caller's loop does not spin.
void SharedStore::ChannelWatch::wait_for(std::chrono::milliseconds limit) {
    if (!link_->context) {
        if (!subscribe()) {
            std::this_thread::sleep_for(limit);
        }
        return;
    }
    redisContext* context = link_->context.get();
    void* message = nullptr;
    // A message that came in one read with an earlier one waits in hiredis's buffer.
    if (redisReaderGetReply(context->reader, &message) == REDIS_OK && message != nullptr) {
        freeReplyObject(message);
        return;
    }
    const auto until = Clock::now() + limit;
    pollfd entry{context->fd, POLLIN, 0};
    int ready = 0;
    do {
        // The remaining time is recomputed after each EINTR and clamped to poll's int range.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        ready =
            poll(&entry, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX)));
    } while (ready < 0 && errno == EINTR);
    // On a time-out or a poll error the subscription is kept as it is.
    if (ready <= 0) {
        return;
    }
    // Whatever came (a message, or the end of the connection), it is read within the time-out.
    if (redisGetReply(context, &message) != REDIS_OK || context->err != 0) {
        // A broken connection is dropped here, and the next `wait_for` subscribes again.
        link_->context.reset();
    }
    if (message != nullptr) {
        freeReplyObject(message);
    }
}

namespace {

// The name by which Redis knows a script that it has run: its SHA-1 digest, in hex.
std::string script_digest(const std::string& script) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(script.data(), script.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1) {
        // An empty digest makes `eval_integers_each` skip EVALSHA and send the text directly.
        return {};
    }
    return hex_bytes(std::span<const unsigned char>(digest.data(), size));
}

// The words of one run of a script: EVALSHA with its digest, or EVAL with its text.
std::vector<std::string> eval_words(const char* command, const std::string& script,
                                    const SharedStore::ScriptRun& run) {
    // Example: a rate-limit run gives {"EVALSHA", digest, "1", key, rate, burst}.
    std::vector<std::string> words = {command, script, std::to_string(run.keys.size())};
    words.insert(words.end(), run.keys.begin(), run.keys.end());
    words.insert(words.end(), run.args.begin(), run.args.end());
    return words;
}

bool is_unknown_script(const redisReply& reply) {
    return reply.type == REDIS_REPLY_ERROR &&
           std::string_view(reply.str, reply.len).starts_with("NOSCRIPT");
}

// Adds a command to what `context` sends next.
bool append_command(redisContext* context, const std::vector<std::string>& words) {
    // The pointers refer into `words`, which outlives the call that copies them into hiredis's
    // output buffer.
    std::vector<const char*> pointers;
    std::vector<std::size_t> lengths;
    for (const std::string& word : words) {
        pointers.push_back(word.data());
        lengths.push_back(word.size());
    }
    return redisAppendCommandArgv(context, static_cast<int>(words.size()), pointers.data(),
                                  lengths.data()) == REDIS_OK;
}

// A script's integer results, or nothing when the reply is not an array of integers.
std::optional<std::vector<long long>> integers_of(const redisReply& reply) {
    if (reply.type != REDIS_REPLY_ARRAY) {
        return std::nullopt;
    }
    std::vector<long long> values;
    for (std::size_t i = 0; i < reply.elements; ++i) {
        // A single non-integer element refuses the whole reply.
        if (reply.element[i]->type != REDIS_REPLY_INTEGER) {
            return std::nullopt;
        }
        values.push_back(reply.element[i]->integer);
    }
    return values;
}

}  // namespace

std::optional<std::vector<long long>> SharedStore::eval_integers(
    const std::string& script, const std::vector<std::string>& keys,
    const std::vector<std::string>& args) {
    return eval_integers_each(script, {{keys, args}}).front();
}

std::vector<std::optional<std::vector<long long>>> SharedStore::eval_integers_each(
    const std::string& script, const std::vector<ScriptRun>& runs) {
    // Every result starts empty. If Redis is not reached, or there are no runs, callers see "no
    // answer" for each.
    std::vector<std::optional<std::vector<long long>>> results(runs.size());
    Connection* link = connection();
    if (link == nullptr || runs.empty()) {
        return results;
    }
    // Each run names the script by its digest rather than sending its text; a Redis that does
    // not know it yet (just started, or its scripts flushed) runs none of those, and they are
    // sent again with the text.
    const std::string digest = script_digest(script);
    std::vector<std::size_t> pending(runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        pending[i] = i;
    }
    // Two passes: by digest, then by text for only those runs that Redis answered NOSCRIPT. Runs
    // still unknown after the text pass stay empty.
    for (const bool by_digest : {true, false}) {
        if (pending.empty() || (by_digest && digest.empty())) {
            continue;
        }
        std::vector<std::size_t> unknown;
        if (!run_scripts(*link, by_digest ? "EVALSHA" : "EVAL", by_digest ? digest : script, runs,
                         pending, results, unknown)) {
            // A failed pass returns what earlier runs gave; the runs left stay empty.
            return results;
        }
        pending = std::move(unknown);
    }
    return results;
}

// Pipelines the runs: appends every command, then reads the replies in the same order, matching
// each reply to its run by position.
bool SharedStore::run_scripts(Connection& link, const char* command, const std::string& script,
                              const std::vector<ScriptRun>& runs,
                              const std::vector<std::size_t>& which,
                              std::vector<std::optional<std::vector<long long>>>& results,
                              std::vector<std::size_t>& unknown) {
    redisContext* context = link.context.get();
    for (const std::size_t i : which) {
        if (!append_command(context, eval_words(command, script, runs[i]))) {
            // Nothing was sent yet: the connection is dropped with what it holds.
            link.context.reset();
            note(false);
            return false;
        }
    }
    for (const std::size_t i : which) {
        void* answer = nullptr;
        // A failed read leaves `err` set on the context, so `connection` opens a new one on the
        // next call.
        if (redisGetReply(context, &answer) != REDIS_OK || context->err != 0) {
            note(false);
            return false;
        }
        const Reply reply(static_cast<redisReply*>(answer));
        if (is_unknown_script(*reply)) {
            unknown.push_back(i);
        } else {
            results[i] = integers_of(*reply);
        }
    }
    note(true);
    return true;
}

}  // namespace qinglan::service
