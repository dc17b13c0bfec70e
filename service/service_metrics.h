// What the service measures, in one registry for GET /metrics: reads by outcome, the time of a
// resolve, pages answered from the cache, reads waiting, busy workers, relays running, bytes
// relayed, and what was refused by which limit.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "service/metrics/metrics.h"

namespace qinglan::service {

// The counters of one family with one label, each found again by its label's value without
// making the label's text anew: reads and cache hits are counted for every read. The values
// are the service's own words (outcomes, limits), so the map holds as many as the registry.
class LabelledCounters {
  public:
    LabelledCounters(metrics::Registry& registry, std::string_view name, std::string_view help,
                     std::string_view label);
    metrics::Counter& operator[](std::string_view value);

  private:
    metrics::Registry& registry_;
    const std::string name_;
    const std::string help_;
    const std::string label_;
    std::mutex mutex_;
    std::map<std::string, metrics::Counter*, std::less<>> known_;
};

class ServiceMetrics {
  public:
    ServiceMetrics();

    metrics::Registry& registry() { return registry_; }

    void count_read(std::string_view outcome);
    // "read" and "relay" (a client over its rate), "connections", "queue", "relays".
    void count_refusal(std::string_view limit);
    void count_cache_hit(std::string_view where);  // "instance" or "shared"
    void count_relay(std::string_view outcome, std::uint64_t bytes);
    void observe_resolve(double seconds) { resolve_seconds_.observe(seconds); }

    // Taken when /metrics is asked for.
    void set_state(double waiting_reads, double busy_workers, double relays_running);

  private:
    metrics::Registry registry_;
    metrics::Histogram& resolve_seconds_;
    metrics::Counter& relayed_bytes_;
    metrics::Gauge& waiting_reads_;
    metrics::Gauge& busy_workers_;
    metrics::Gauge& relays_running_;
    LabelledCounters reads_;
    LabelledCounters refusals_;
    LabelledCounters cache_hits_;
    LabelledCounters relays_;
};

// The process's one set of measurements.
ServiceMetrics& service_metrics();

}  // namespace qinglan::service
