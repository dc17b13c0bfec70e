/*
 * Limits each client per kind with token buckets. `take_each` turns every ask into one run of a
 * Lua token-bucket script and sends them all to the shared store in one batch. Each ask whose
 * answer is a two-integer array takes its verdict from it; any other ask falls back to an
 * in-process bucket under the same key. Local buckets live in a map under `mutex_` and are
 * refilled from elapsed time on each take.
 */
#include "service/shared/rate_limits.h"

#include <algorithm>
#include <cmath>

#include "service/shared/redis_keys.h"

namespace qinglan::service {
namespace {

using Clock = std::chrono::steady_clock;

// Buckets of clients not seen for a while are full again and need not be kept.
constexpr std::size_t kMostBuckets = 100'000;

// The same bucket in Redis, with Redis's own clock, so that every instance sees one state.
constexpr const char* kSharedBucket = R"lua(
local rate = tonumber(ARGV[1])
local burst = tonumber(ARGV[2])
local time = redis.call('TIME')
local now = tonumber(time[1]) * 1000 + math.floor(tonumber(time[2]) / 1000)
local state = redis.call('HMGET', KEYS[1], 'tokens', 'at')
local tokens = tonumber(state[1]) or burst
local at = tonumber(state[2]) or now
tokens = math.min(burst, tokens + (now - at) * rate / 60000)
local allowed, wait = 0, 0
if tokens >= 1 then
  tokens = tokens - 1
  allowed = 1
else
  wait = math.ceil((1 - tokens) * 60000 / rate)
end
redis.call('HSET', KEYS[1], 'tokens', tostring(tokens), 'at', now)
redis.call('PEXPIRE', KEYS[1], math.ceil(burst * 60000 / rate) + 1000)
return {allowed, wait}
)lua";

// The kind's name becomes part of the bucket key, so reads and relays by one client draw from
// separate buckets.
const char* kind_name(LimitKind kind) {
    return kind == LimitKind::read ? "read" : "relay";
}

// Rounds a wait up to whole seconds, at least 1, so a refusal never suggests retrying at once.
// Example: 1200 ms gives 2 s, and 0 ms gives 1 s.
std::chrono::seconds whole_seconds(double milliseconds) {
    return std::chrono::seconds(
        std::max<long long>(1, static_cast<long long>(std::ceil(milliseconds / 1000))));
}

}  // namespace

RateLimits::RateLimits(RateLimit reads, RateLimit relays, SharedStore* shared)
    : reads_(reads), relays_(relays), shared_(shared) {}

const RateLimit& RateLimits::limit_of(LimitKind kind) const {
    return kind == LimitKind::read ? reads_ : relays_;
}

LimitVerdict RateLimits::take(LimitKind kind, const std::string& client) {
    // A single take is a batch of one.
    return take_each({{kind, client}}).front();
}

std::vector<LimitVerdict> RateLimits::take_each(const std::vector<Ask>& asks) {
    std::vector<SharedStore::ScriptRun> runs;
    for (const Ask& ask : asks) {
        const RateLimit& limit = limit_of(ask.kind);
        // Each run has one key and two arguments, the rate and the burst as decimal text, which
        // the script reads as ARGV[1] and ARGV[2].
        runs.push_back({{redis_keys::limit(kind_name(ask.kind), ask.client)},
                        {std::to_string(limit.per_minute), std::to_string(limit.burst)}});
    }
    // Starts with every result empty, so with no store each ask falls through to the local bucket.
    std::vector<std::optional<std::vector<long long>>> shared(asks.size());
    if (shared_ != nullptr) {
        shared = shared_->eval_integers_each(kSharedBucket, runs);
    }
    std::vector<LimitVerdict> verdicts;
    for (std::size_t i = 0; i < asks.size(); ++i) {
        const std::optional<std::vector<long long>>& found = shared[i];
        // The script answers [allowed, wait in ms]. Any other shape, or no answer, is treated as
        // the store being unavailable for this ask.
        if (found && found->size() == 2) {
            const bool allowed = (*found)[0] == 1;
            verdicts.push_back({allowed, allowed
                                             ? std::chrono::seconds(0)
                                             : whole_seconds(static_cast<double>((*found)[1]))});
        } else {
            // The local bucket is keyed by the same string as the Redis key, so `take` and
            // `take_here` share one local bucket per client and kind.
            verdicts.push_back(take_locally(limit_of(asks[i].kind), runs[i].keys.front()));
        }
    }
    return verdicts;
}

LimitVerdict RateLimits::take_here(LimitKind kind, const std::string& client) {
    return take_locally(limit_of(kind), redis_keys::limit(kind_name(kind), client));
}

LimitVerdict RateLimits::take_locally(const RateLimit& limit, const std::string& key) {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex_);
    if (buckets_.size() >= kMostBuckets) {
        // Clearing the whole map bounds its size; every client starts over with a full bucket.
        buckets_.clear();  // every client starts with a full bucket again
    }
    // A client seen for the first time starts with `burst` tokens as of now.
    const auto [found, added] = buckets_.try_emplace(key, Bucket{limit.burst, now});
    Bucket& bucket = found->second;
    const double minutes = std::chrono::duration<double, std::ratio<60>>(now - bucket.at).count();
    // Refill is capped at `burst`. Example: 30 per minute with 0.5 minutes elapsed adds 15 tokens,
    // but no more than the burst allows.
    bucket.tokens = std::min(limit.burst, bucket.tokens + minutes * limit.per_minute);
    bucket.at = now;
    if (bucket.tokens >= 1) {
        bucket.tokens -= 1;
        return {true, std::chrono::seconds(0)};
    }
    // The wait is the time needed to refill the missing part of one token. Example: 0.4 tokens at
    // 30 per minute gives 0.6 × 60000 / 30 = 1200 ms, reported as 2 s.
    return {false, whole_seconds((1 - bucket.tokens) * 60000 / limit.per_minute)};
}

}  // namespace qinglan::service
