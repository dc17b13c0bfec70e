// The state that the instances of one service share, in Redis (Debian's redis-server, reached
// with hiredis): kept pages, resolves in progress, the clients' limits and the relay key.
//
// Every call is short and bounded in time: a Redis that does not answer within the time-out
// counts as gone. While it is gone, calls fail at once (the callers go on with their own state),
// and a connection is tried again now and then; the log says when Redis goes and comes back.
// Each thread has a connection of its own, as hiredis's are not to be shared, and one more
// while it waits for word on a channel (ChannelWatch).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qinglan::service {

struct RedisAddress {
    std::string host = "127.0.0.1";
    int port = 6379;
    int database = 0;
};

// "redis://HOST[:PORT][/DB]"; nothing when it is not that.
std::optional<RedisAddress> parse_redis_url(std::string_view url);

class SharedStore {
  public:
    SharedStore(RedisAddress address, std::chrono::milliseconds timeout);
    ~SharedStore();
    SharedStore(const SharedStore&) = delete;
    SharedStore& operator=(const SharedStore&) = delete;

    // Whether the last call reached Redis.
    bool available() const { return available_.load(); }
    // Asks Redis whether it is there now (while it is gone, at most once a second): what
    // /healthz says, with no read needed to notice that Redis went or came back. A connection
    // that a restarted Redis closed is replaced at once rather than taken for Redis gone.
    bool ping();

    std::optional<std::string> get(const std::string& key);
    bool set(const std::string& key, const std::string& value, std::chrono::milliseconds ttl);
    // SET NX with a time to live: true when this call set it.
    std::optional<bool> set_if_absent(const std::string& key, const std::string& value,
                                      std::chrono::milliseconds ttl);
    // A lock that only its holder renews and releases: its value is a random token of the
    // holder's own (new_lock_token), so an instance whose lock expired and was taken by another
    // cannot renew or delete the other's. Each check and change is one Lua script.
    static std::string new_lock_token();
    // True when this call took the lock; nothing when Redis was not reached.
    std::optional<bool> take_lock(const std::string& key, const std::string& token,
                                  std::chrono::milliseconds ttl);
    // False when the lock is gone, is another's, or Redis is.
    bool renew_lock(const std::string& key, const std::string& token,
                    std::chrono::milliseconds ttl);
    // When `announce_on` is named, publishes on that channel in the same step, whether or not
    // the lock was still this holder's: those that wait for the lock look again (ChannelWatch).
    bool release_lock(const std::string& key, const std::string& token,
                      const std::string& announce_on = {});
    // How long the lock `key` lives yet unless it is renewed (milliseconds::max() for one without
    // a time to live); nothing when it is gone or Redis is not reached.
    std::optional<std::chrono::milliseconds> lock_life_left(const std::string& key);
    // A connection of its own, subscribed to `channel` (when Redis is reached).
    class ChannelWatch;
    std::unique_ptr<ChannelWatch> watch(std::string channel);
    // A Lua script with its keys and arguments; its integer results, or nothing.
    std::optional<std::vector<long long>> eval_integers(const std::string& script,
                                                        const std::vector<std::string>& keys,
                                                        const std::vector<std::string>& args);
    // One run of a script: its keys and arguments.
    struct ScriptRun {
        std::vector<std::string> keys;
        std::vector<std::string> args;
    };
    // The same Lua script once for each run, the runs sent together and answered in their
    // order: one round trip for all of them (each run is atomic on its own, as with
    // eval_integers). The integer results of each run, or nothing for a run that Redis did not
    // answer.
    std::vector<std::optional<std::vector<long long>>> eval_integers_each(
        const std::string& script, const std::vector<ScriptRun>& runs);

  private:
    struct Connection;
    Connection* connection();
    // Makes `link` a new connection; false when Redis is not reached, or was found gone less
    // than a pause ago.
    bool open(Connection& link);
    void note(bool reached);
    // Sends `command` (EVALSHA or EVAL) with `script` (its digest or its text) for the runs
    // numbered `which`, together, and puts their results in `results`, the numbers of the
    // runs that Redis did not know the script for in `unknown`; false when Redis was not reached.
    bool run_scripts(Connection& link, const char* command, const std::string& script,
                     const std::vector<ScriptRun>& runs, const std::vector<std::size_t>& which,
                     std::vector<std::optional<std::vector<long long>>>& results,
                     std::vector<std::size_t>& unknown);

    RedisAddress address_;
    std::chrono::milliseconds timeout_;
    std::atomic<bool> available_{true};
    std::atomic<std::int64_t> retry_after_ms_{0};  // steady-clock time of the next try
    const std::uint64_t id_;
};

// Word of what is published on one channel, for a thread that waits for it (an instance waiting
// for another's resolve): on a connection of its own, as a subscribed connection takes no other
// command. Subscribed before the caller looks at what it waits for, so that nothing published
// after that look is missed.
class SharedStore::ChannelWatch {
  public:
    ~ChannelWatch();
    ChannelWatch(const ChannelWatch&) = delete;
    ChannelWatch& operator=(const ChannelWatch&) = delete;

    // Returns when something is published on the channel, or after `limit`, or at once when
    // the connection is lost or made again (what was published meanwhile is missed: the caller
    // looks again). A connection that cannot be made again leaves the whole `limit` to wait.
    // Never longer than `limit` and the store's time-out.
    void wait_for(std::chrono::milliseconds limit);

  private:
    friend class SharedStore;
    ChannelWatch(SharedStore& store, std::string channel);
    bool subscribe();

    SharedStore& store_;
    const std::string channel_;
    std::unique_ptr<Connection> link_;
};

}  // namespace qinglan::service
