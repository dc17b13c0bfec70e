/*
 * Builds the service's metrics in one registry: the histogram, the unlabelled byte counter and the
 * three gauges are made once in the constructor, while each labelled family registers a counter
 * for a label value the first time that value is counted and finds it again in its own map
 * afterwards. The count_ methods add to counters, set_state overwrites the gauges, and
 * service_metrics() hands out one instance built on its first call.
 */
#include "service/service_metrics.h"

#include <string>

namespace qinglan::service {

LabelledCounters::LabelledCounters(metrics::Registry& registry, std::string_view name,
                                   std::string_view help, std::string_view label)
    : registry_(registry), name_(name), help_(help), label_(label) {}

metrics::Counter& LabelledCounters::operator[](std::string_view value) {
    // One lock covers both the lookup and the first registration, so two threads counting a new
    // value at once register it only once.
    const std::lock_guard lock(mutex_);
    auto found = known_.find(value);
    if (found == known_.end()) {
        // Only the first count of a value reaches the registry; every later one finds this pointer
        // in known_.
        metrics::Counter& made = registry_.counter(name_, help_, {{label_, std::string(value)}});
        found = known_.emplace(std::string(value), &made).first;
    }
    return *found->second;
}

// registry_ is declared before every reference and family that uses it, so it is built before any
// of them asks it for a metric.
ServiceMetrics::ServiceMetrics()
    : resolve_seconds_(registry_.histogram("qinglan_resolve_seconds",
                                           "Time of a resolve on a worker, from its start",
                                           {0.1, 0.25, 0.5, 1, 2.5, 5, 10, 20, 30, 60})),
      relayed_bytes_(registry_.counter("qinglan_relayed_bytes_total",
                                       "Bytes that relays sent to their clients")),
      waiting_reads_(registry_.gauge("qinglan_waiting_reads",
                                     "Reads waiting for a worker or for another read's resolve")),
      busy_workers_(registry_.gauge("qinglan_busy_workers", "Workers resolving a page now")),
      relays_running_(registry_.gauge("qinglan_relays_running", "Relays running now")),
      reads_(registry_, "qinglan_reads_total", "Reads answered, by outcome", "outcome"),
      refusals_(registry_, "qinglan_refusals_total",
                "Requests refused, by the limit that refused them", "limit"),
      cache_hits_(registry_, "qinglan_cache_hits_total",
                  "Reads answered from a kept page, by where it was kept", "where"),
      relays_(registry_, "qinglan_relays_total", "Relays ended, by outcome", "outcome") {}

void ServiceMetrics::count_read(std::string_view outcome) {
    reads_[outcome].add();
}

void ServiceMetrics::count_refusal(std::string_view limit) {
    refusals_[limit].add();
}

void ServiceMetrics::count_cache_hit(std::string_view where) {
    cache_hits_[where].add();
}

// A relay's end counts once under its outcome and adds all its bytes to one total that has no
// label.
void ServiceMetrics::count_relay(std::string_view outcome, std::uint64_t bytes) {
    relays_[outcome].add();
    relayed_bytes_.add(bytes);
}

void ServiceMetrics::set_state(double waiting_reads, double busy_workers, double relays_running) {
    waiting_reads_.set(waiting_reads);
    busy_workers_.set(busy_workers);
    relays_running_.set(relays_running);
}

ServiceMetrics& service_metrics() {
    // A function-local static: built on the first call, and that first construction runs only once
    // even when threads race to it.
    static ServiceMetrics metrics;
    return metrics;
}

}  // namespace qinglan::service
