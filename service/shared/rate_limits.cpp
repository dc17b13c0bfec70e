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

const char* kind_name(LimitKind kind) {
    return kind == LimitKind::read ? "read" : "relay";
}

std::chrono::seconds whole_seconds(double milliseconds) {
    return std::chrono::seconds(
        std::max<long long>(1, static_cast<long long>(std::ceil(milliseconds / 1000))));
}

}  // namespace

RateLimits::RateLimits(RateLimit reads, RateLimit relays, SharedStore* shared)
    : reads_(reads), relays_(relays), shared_(shared) {}

LimitVerdict RateLimits::take(LimitKind kind, const std::string& client) {
    const RateLimit& limit = kind == LimitKind::read ? reads_ : relays_;
    const std::string key = redis_keys::limit(kind_name(kind), client);
    if (shared_ != nullptr) {
        const auto shared = shared_->eval_integers(
            kSharedBucket, {key}, {std::to_string(limit.per_minute), std::to_string(limit.burst)});
        if (shared && shared->size() == 2) {
            return {(*shared)[0] == 1, (*shared)[0] == 1
                                           ? std::chrono::seconds(0)
                                           : whole_seconds(static_cast<double>((*shared)[1]))};
        }
    }
    return take_locally(limit, key);
}

LimitVerdict RateLimits::take_here(LimitKind kind, const std::string& client) {
    return take_locally(kind == LimitKind::read ? reads_ : relays_,
                        redis_keys::limit(kind_name(kind), client));
}

LimitVerdict RateLimits::take_locally(const RateLimit& limit, const std::string& key) {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex_);
    if (buckets_.size() >= kMostBuckets) {
        buckets_.clear();  // every client starts with a full bucket again
    }
    const auto [found, added] = buckets_.try_emplace(key, Bucket{limit.burst, now});
    Bucket& bucket = found->second;
    const double minutes = std::chrono::duration<double, std::ratio<60>>(now - bucket.at).count();
    bucket.tokens = std::min(limit.burst, bucket.tokens + minutes * limit.per_minute);
    bucket.at = now;
    if (bucket.tokens >= 1) {
        bucket.tokens -= 1;
        return {true, std::chrono::seconds(0)};
    }
    return {false, whole_seconds((1 - bucket.tokens) * 60000 / limit.per_minute)};
}

}  // namespace qinglan::service
