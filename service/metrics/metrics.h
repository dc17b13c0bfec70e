// The service's measurements in Prometheus's text format (version 0.0.4): counters, gauges and
// histograms with labels, kept in one registry and rendered whole for GET /metrics.
//
// Look a series up once and keep the reference: the lookup takes the registry's lock, while
// adding to a counter or gauge is one atomic operation and observing a histogram takes only that
// histogram's lock. References stay valid as long as the registry.
//
//     Counter& ok = registry.counter("qinglan_reads_total", "Reads by outcome",
//                                    {{"outcome", "ok"}});
//     ok.add();
//     Histogram& resolve = registry.histogram("qinglan_resolve_seconds", "Resolve time",
//                                             {0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30});
//     resolve.observe(1.2);
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qinglan::service::metrics {

// The Content-Type of what Registry::render gives.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// A series' labels as name and value. Their order does not matter: a series is the same whatever
// the order, and is rendered with its labels sorted by name.
using Labels = std::vector<std::pair<std::string, std::string>>;

// A count that only grows (requests, bytes).
class Counter {
  public:
    void add(std::uint64_t amount = 1) noexcept {
        value_.fetch_add(amount, std::memory_order_relaxed);
    }
    std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

  private:
    std::atomic<std::uint64_t> value_{0};
};

// A value that goes up and down (reads waiting, relays running).
class Gauge {
  public:
    void set(double value) noexcept { value_.store(value, std::memory_order_relaxed); }
    void add(double amount = 1) noexcept { value_.fetch_add(amount, std::memory_order_relaxed); }
    void sub(double amount = 1) noexcept { value_.fetch_sub(amount, std::memory_order_relaxed); }
    double value() const noexcept { return value_.load(std::memory_order_relaxed); }

  private:
    std::atomic<double> value_{0};
};

// Adds one to a gauge for as long as it lives, so that every way out of a scope takes it off
// again: `GaugeHold running(relays_running);`.
class GaugeHold {
  public:
    explicit GaugeHold(Gauge& gauge) noexcept : gauge_(&gauge) { gauge_->add(); }
    GaugeHold(GaugeHold&& other) noexcept : gauge_(std::exchange(other.gauge_, nullptr)) {}
    GaugeHold(const GaugeHold&) = delete;
    GaugeHold& operator=(const GaugeHold&) = delete;
    GaugeHold& operator=(GaugeHold&&) = delete;
    ~GaugeHold();

  private:
    Gauge* gauge_;
};

// What a histogram has counted, its buckets already cumulative: cumulative[i] observations were
// at most bounds[i], and the last entry, for +Inf, equals count.
struct HistogramSnapshot {
    std::vector<double> bounds;
    std::vector<std::uint64_t> cumulative;
    double sum = 0;
    std::uint64_t count = 0;
};

// Observations (durations, sizes) counted in buckets by their upper bounds.
class Histogram {
  public:
    // `bounds`: finite and strictly increasing; +Inf is always added.
    explicit Histogram(std::vector<double> bounds);

    // A NaN is not counted: it would make the sum NaN for the rest of the process's life.
    void observe(double value);
    HistogramSnapshot snapshot() const;
    const std::vector<double>& bounds() const noexcept { return bounds_; }

  private:
    const std::vector<double> bounds_;
    mutable std::mutex mutex_;
    std::vector<std::uint64_t> counts_;  // per bucket, not cumulative; the last one is +Inf
    double sum_ = 0;
};

// All of a process's metrics. Asking again for the same name and labels gives the same series.
// Asking for a name that is already another type, another help text or other buckets, or for a
// name or label that the format does not allow, is a mistake in the program: std::invalid_argument.
class Registry {
  public:
    Registry();
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    Counter& counter(std::string_view name, std::string_view help, Labels labels = {});
    Gauge& gauge(std::string_view name, std::string_view help, Labels labels = {});
    Histogram& histogram(std::string_view name, std::string_view help, std::vector<double> bounds,
                         Labels labels = {});

    // Every metric, families sorted by name and series by labels, each family with its HELP and
    // TYPE lines.
    std::string render() const;

  private:
    struct Family;
    Family& family(std::string_view name, std::string_view help, std::string_view type,
                   const std::vector<double>& bounds);

    mutable std::mutex mutex_;
    std::map<std::string, std::unique_ptr<Family>, std::less<>> families_;
};

// The text format's escapes: a label value's backslash, double quote and line feed; a HELP
// text's backslash and line feed.
std::string escape_label_value(std::string_view value);
std::string escape_help(std::string_view help);

// A sample value as the format writes it: the shortest text that reads back as the same double,
// "+Inf", "-Inf" or "NaN".
std::string format_value(double value);

}  // namespace qinglan::service::metrics
