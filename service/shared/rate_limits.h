// How often one client may read, and start relays: a token bucket per client and kind, with a
// short burst allowed. With a shared store the buckets are shared by every instance, so a
// client over its limit on one is over it on all; without one, or while it is gone, each
// instance keeps buckets of its own.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "service/shared/shared_store.h"

namespace qinglan::service {

struct RateLimit {
    double per_minute = 30;
    double burst = 10;
};

enum class LimitKind { read, relay };

struct LimitVerdict {
    bool allowed = true;
    std::chrono::seconds retry_after{0};  // when refused: until a new one is allowed
};

class RateLimits {
  public:
    RateLimits(RateLimit reads, RateLimit relays, SharedStore* shared);

    // Asks the shared store when there is one (a call that blocks for up to its time-out).
    LimitVerdict take(LimitKind kind, const std::string& client);
    // A token for each client of `asks`, each as take would give it, asked of the shared store
    // in one round trip (a call that blocks for up to its time-out); the verdicts in order.
    struct Ask {
        LimitKind kind;
        std::string client;
    };
    std::vector<LimitVerdict> take_each(const std::vector<Ask>& asks);
    // This instance's own bucket, as while the shared store is gone; never blocks.
    LimitVerdict take_here(LimitKind kind, const std::string& client);
    // Whether take asks a shared store, and so must be kept off the event loop.
    bool shared() const { return shared_ != nullptr; }

  private:
    struct Bucket {
        double tokens;
        std::chrono::steady_clock::time_point at;
    };

    LimitVerdict take_locally(const RateLimit& limit, const std::string& key);
    const RateLimit& limit_of(LimitKind kind) const;

    RateLimit reads_;
    RateLimit relays_;
    SharedStore* shared_;
    std::mutex mutex_;
    std::map<std::string, Bucket> buckets_;
};

}  // namespace qinglan::service
