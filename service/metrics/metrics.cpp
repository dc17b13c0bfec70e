/*
 * Keeps a registry of Prometheus-style metric families and writes them out in the text exposition
 * format. Each family, found by name, keeps its help, type and histogram bounds, and maps a sorted
 * label text to one series that owns a counter, a gauge or a histogram. Asking again with the same
 * name and labels returns the same object, while a different type, help text or set of bounds
 * throws. render walks the families and their series in order under the registry's mutex, writing
 * HELP and TYPE lines and then the samples. A histogram locks its own mutex, so observe and
 * snapshot need not take the registry's.
 */
#include "service/metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <stdexcept>

namespace qinglan::service::metrics {
namespace {

constexpr std::string_view kCounter = "counter";
constexpr std::string_view kGauge = "gauge";
constexpr std::string_view kHistogram = "histogram";

// Leaves out ':' so that label names, which may not hold one, can share it; valid_metric_name
// allows ':' on its own.
bool name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool name_char(char c) {
    return name_start(c) || (c >= '0' && c <= '9');
}

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool valid_metric_name(std::string_view name) {
    return !name.empty() && (name_start(name[0]) || name[0] == ':') &&
           std::all_of(name.begin(), name.end(), [](char c) { return name_char(c) || c == ':'; });
}

// [a-zA-Z_][a-zA-Z0-9_]*, and names starting with "__" are Prometheus's own.
bool valid_label_name(std::string_view name) {
    return !name.empty() && name_start(name[0]) && !name.starts_with("__") &&
           std::all_of(name.begin(), name.end(), name_char);
}

void require(bool condition, std::string_view name, std::string_view what) {
    if (!condition) {
        throw std::invalid_argument("metric " + std::string(name) + ": " + std::string(what));
    }
}

// The labels as they stand between the braces, sorted by name: also the series' identity.
std::string label_text(std::string_view metric, Labels labels, std::string_view type) {
    // Labels is taken by value, so this sort reorders a copy. After sorting, {b, a} and {a, b}
    // give the same text and so the same series.
    std::sort(labels.begin(), labels.end());
    std::string text;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const auto& [name, value] = labels[i];
        require(valid_label_name(name), metric, "bad label name '" + name + "'");
        // After the sort equal names sit side by side, so comparing with the one before finds any
        // repeat.
        require(i == 0 || labels[i - 1].first != name, metric, "label '" + name + "' twice");
        // A histogram's buckets carry "le" of their own.
        require(type != kHistogram || name != "le", metric, "a histogram's label 'le'");
        if (i > 0) {
            text += ',';
        }
        text += name + "=\"" + escape_label_value(value) + '"';
    }
    return text;
}

std::vector<double> checked_bounds(std::vector<double> bounds) {
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        // !(a < b) rejects both equal and falling bounds, such as {1, 1} or {2, 1}. Empty bounds
        // pass and leave only the +Inf bucket.
        if (!std::isfinite(bounds[i]) || (i > 0 && !(bounds[i - 1] < bounds[i]))) {
            throw std::invalid_argument("histogram bounds must be finite and strictly increasing");
        }
    }
    return bounds;
}

// One sample line: name{labels} value.
void append_sample(std::string& out, std::string_view name, std::string_view labels,
                   std::string_view value) {
    out += name;
    if (!labels.empty()) {
        out += '{';
        out += labels;
        out += '}';
    }
    out += ' ';
    out += value;
    out += '\n';
}

// join_labels("method=\"GET\"", "le=\"0.5\"") gives method="GET",le="0.5"; with no labels only the
// le pair is written.
std::string join_labels(std::string_view labels, std::string_view more) {
    if (labels.empty()) {
        return std::string(more);
    }
    return std::string(labels) + ',' + std::string(more);
}

void append_histogram(std::string& out, std::string_view name, std::string_view labels,
                      const Histogram& histogram) {
    const HistogramSnapshot snapshot = histogram.snapshot();
    const std::string bucket = std::string(name) + "_bucket";
    // cumulative has one more entry than bounds, and that last entry is +Inf. Bounds {0.1, 1} give
    // three bucket lines: le="0.1", le="1" and le="+Inf".
    for (std::size_t i = 0; i < snapshot.cumulative.size(); ++i) {
        const std::string le =
            i < snapshot.bounds.size() ? format_value(snapshot.bounds[i]) : "+Inf";
        append_sample(out, bucket, join_labels(labels, "le=\"" + le + '"'),
                      std::to_string(snapshot.cumulative[i]));
    }
    append_sample(out, std::string(name) + "_sum", labels, format_value(snapshot.sum));
    append_sample(out, std::string(name) + "_count", labels, std::to_string(snapshot.count));
}

}  // namespace

struct Registry::Family {
    struct Series {
        std::unique_ptr<Counter> counter;
        std::unique_ptr<Gauge> gauge;
        std::unique_ptr<Histogram> histogram;
    };

    std::string help;
    // Always points at kCounter, kGauge or kHistogram, which live for the whole program, so the
    // view never dangles.
    std::string_view type;
    std::vector<double> bounds;
    std::map<std::string, Series, std::less<>> series;  // by label text

    void render(std::string& out, std::string_view name) const {
        out += "# HELP " + std::string(name) + ' ' + escape_help(help) + '\n';
        out += "# TYPE " + std::string(name) + ' ' + std::string(type) + '\n';
        // family() throws before series[] makes an entry when the type differs, so each series
        // holds only the pointer of its family's type.
        for (const auto& [labels, one] : series) {
            if (one.counter) {
                append_sample(out, name, labels, std::to_string(one.counter->value()));
            } else if (one.gauge) {
                append_sample(out, name, labels, format_value(one.gauge->value()));
            } else {
                append_histogram(out, name, labels, *one.histogram);
            }
        }
    }
};

GaugeHold::~GaugeHold() {
    // A hold with no gauge does nothing; otherwise the gauge's sub() runs when the hold ends.
    if (gauge_ != nullptr) {
        gauge_->sub();
    }
}

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(checked_bounds(std::move(bounds))), counts_(bounds_.size() + 1, 0) {}

void Histogram::observe(double value) {
    if (std::isnan(value)) {
        return;
    }
    // The first bucket whose bound is at least the value; past all of them, +Inf.
    const auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), value);
    const auto index = static_cast<std::size_t>(std::distance(bounds_.begin(), bucket));
    const std::lock_guard lock(mutex_);
    ++counts_[index];
    sum_ += value;
}

HistogramSnapshot Histogram::snapshot() const {
    HistogramSnapshot snapshot;
    snapshot.bounds = bounds_;
    {
        // Counts and sum are copied under one lock so that they match each other; the running
        // totals are built afterwards without the lock.
        const std::lock_guard lock(mutex_);
        snapshot.cumulative = counts_;
        snapshot.sum = sum_;
    }
    std::uint64_t running = 0;
    // Per-bucket counts {2, 3, 1} become {2, 5, 6}, and the total count is 6.
    for (std::uint64_t& count : snapshot.cumulative) {
        running += count;
        count = running;
    }
    snapshot.count = running;
    return snapshot;
}

Registry::Registry() = default;
Registry::~Registry() = default;

Registry::Family& Registry::family(std::string_view name, std::string_view help,
                                   std::string_view type, const std::vector<double>& bounds) {
    // The name is checked before the lookup, so a bad name never makes a family.
    require(valid_metric_name(name), name, "bad name");
    auto found = families_.find(name);
    if (found == families_.end()) {
        auto made = std::make_unique<Family>();
        made->help = help;
        made->type = type;
        made->bounds = bounds;
        found = families_.emplace(std::string(name), std::move(made)).first;
    }
    Family& family = *found->second;
    // The first call fixes the type, help and bounds. A later call that differs throws
    // std::invalid_argument, and the family stays as it was.
    require(family.type == type, name, "already a " + std::string(family.type));
    require(family.help == help, name, "already has another help text");
    require(family.bounds == bounds, name, "already has other buckets");
    return family;
}

Counter& Registry::counter(std::string_view name, std::string_view help, Labels labels) {
    // label_text may throw, and it runs before the lock is taken.
    std::string key = label_text(name, std::move(labels), kCounter);
    const std::lock_guard lock(mutex_);
    auto& series = family(name, help, kCounter, {}).series[std::move(key)];
    if (!series.counter) {
        series.counter = std::make_unique<Counter>();
    }
    return *series.counter;
}

Gauge& Registry::gauge(std::string_view name, std::string_view help, Labels labels) {
    std::string key = label_text(name, std::move(labels), kGauge);
    const std::lock_guard lock(mutex_);
    auto& series = family(name, help, kGauge, {}).series[std::move(key)];
    if (!series.gauge) {
        series.gauge = std::make_unique<Gauge>();
    }
    return *series.gauge;
}

Histogram& Registry::histogram(std::string_view name, std::string_view help,
                               std::vector<double> bounds, Labels labels) {
    // Bounds are checked here as well, so family() compares them in the form the Histogram keeps.
    bounds = checked_bounds(std::move(bounds));
    std::string key = label_text(name, std::move(labels), kHistogram);
    const std::lock_guard lock(mutex_);
    auto& series = family(name, help, kHistogram, bounds).series[std::move(key)];
    if (!series.histogram) {
        // Only the first call builds the histogram; family() has already made sure later calls
        // pass equal bounds.
        series.histogram = std::make_unique<Histogram>(std::move(bounds));
    }
    return *series.histogram;
}

std::string Registry::render() const {
    std::string out;
    const std::lock_guard lock(mutex_);
    for (const auto& [name, family] : families_) {
        family->render(out, name);
    }
    return out;
}

std::string escape_label_value(std::string_view value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (const char c : value) {
        // Backslash, double quote and newline are escaped because the value is written inside
        // quotes. escape_help leaves quotes alone since help text is not quoted.
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '"') {
            escaped += "\\\"";
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string escape_help(std::string_view help) {
    std::string escaped;
    escaped.reserve(help.size());
    for (const char c : help) {
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string format_value(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    char buffer[32];
    // to_chars without a precision writes the shortest text that reads back to the same double,
    // for example 0.5 gives "0.5". 32 bytes are enough for any double in that form.
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return std::string(buffer, result.ptr);
}

}  // namespace qinglan::service::metrics
