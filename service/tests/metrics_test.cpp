// The metrics registry and the text format it renders for /metrics.
#include "service/metrics/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qinglan::service::metrics {
namespace {

// The expected text puts families in name order (reads, relayed, resolve, workers), not the order
// they were registered in. Series within a family follow label-value order, so busy comes before
// ok. HELP and TYPE appear once per family, however many series it has.
TEST(MetricsText, SmallRegistryRendersExactly) {
    Registry registry;
    registry.counter("qinglan_reads_total", "Reads by outcome", {{"outcome", "ok"}}).add(3);
    registry.counter("qinglan_reads_total", "Reads by outcome", {{"outcome", "busy"}}).add();
    registry.gauge("qinglan_workers_busy", "Workers resolving a page now").set(2);
    // Three bounds give four cumulative counts. The last is for +Inf, which render adds itself.
    Histogram& resolve =
        registry.histogram("qinglan_resolve_seconds", "Time of one resolve", {0.5, 1, 2.5});
    resolve.observe(0.25);
    resolve.observe(1.2);
    // Traced: 0.25 is under 0.5, so le=0.5 is 1; nothing falls in (0.5, 1], so le=1 stays 1; 1.2
    // raises le=2.5 to 2; 40 exceeds every bound and counts only in +Inf, giving 3. The sum is
    // 0.25 + 1.2 + 40 = 41.45.
    resolve.observe(40);
    // A whole value this large must still render as the plain integer 1048576, not in exponent
    // form.
    registry.counter("qinglan_relayed_bytes_total", "Bytes sent by relays").add(1048576);

    EXPECT_EQ(registry.render(),
              "# HELP qinglan_reads_total Reads by outcome\n"
              "# TYPE qinglan_reads_total counter\n"
              "qinglan_reads_total{outcome=\"busy\"} 1\n"
              "qinglan_reads_total{outcome=\"ok\"} 3\n"
              "# HELP qinglan_relayed_bytes_total Bytes sent by relays\n"
              "# TYPE qinglan_relayed_bytes_total counter\n"
              "qinglan_relayed_bytes_total 1048576\n"
              "# HELP qinglan_resolve_seconds Time of one resolve\n"
              "# TYPE qinglan_resolve_seconds histogram\n"
              "qinglan_resolve_seconds_bucket{le=\"0.5\"} 1\n"
              "qinglan_resolve_seconds_bucket{le=\"1\"} 1\n"
              "qinglan_resolve_seconds_bucket{le=\"2.5\"} 2\n"
              "qinglan_resolve_seconds_bucket{le=\"+Inf\"} 3\n"
              "qinglan_resolve_seconds_sum 41.45\n"
              "qinglan_resolve_seconds_count 3\n"
              "# HELP qinglan_workers_busy Workers resolving a page now\n"
              "# TYPE qinglan_workers_busy gauge\n"
              "qinglan_workers_busy 2\n");
}

// The series' own labels come first and le is appended last, on bucket lines only; _sum and _count
// carry just the series' labels.
TEST(MetricsText, HistogramLabelsComeBeforeLe) {
    Registry registry;
    // An observation exactly on the bound 1 counts in le="1", and so in +Inf too.
    registry.histogram("relay_seconds", "h", {1}, {{"kind", "remux"}}).observe(1);
    EXPECT_EQ(registry.render(),
              "# HELP relay_seconds h\n"
              "# TYPE relay_seconds histogram\n"
              "relay_seconds_bucket{kind=\"remux\",le=\"1\"} 1\n"
              "relay_seconds_bucket{kind=\"remux\",le=\"+Inf\"} 1\n"
              "relay_seconds_sum{kind=\"remux\"} 1\n"
              "relay_seconds_count{kind=\"remux\"} 1\n");
}

TEST(MetricsText, EscapesLabelValuesAndHelp) {
    // In a label value, backslash, double quote and line feed each gain a backslash, the line feed
    // written as backslash n.
    EXPECT_EQ(escape_label_value(R"(a\b"c)"
                                 "\n"
                                 "d"),
              R"(a\\b\"c\nd)");
    // A HELP text keeps its quotes: only backslash and line feed are escaped there.
    EXPECT_EQ(escape_help("say \"hi\"\\\nbye"), R"(say "hi"\\\nbye)");

    Registry registry;
    // Both escapers meet in one render: the help's line feed is escaped, and the label value's
    // quote, backslash and line feed are all escaped inside its quotes.
    registry.counter("c_total", "line one\nline two", {{"page", "x\"y\\z\n"}}).add();
    EXPECT_EQ(registry.render(),
              "# HELP c_total line one\\nline two\n"
              "# TYPE c_total counter\n"
              "c_total{page=\"x\\\"y\\\\z\\n\"} 1\n");
}

TEST(MetricsText, LabelsAreSortedAndOrderDoesNotMakeAnotherSeries) {
    Registry registry;
    // Label sets are sorted by name before lookup, so b,a and a,b name one series and both calls
    // return the same Counter.
    Counter& first = registry.counter("c_total", "h", {{"b", "2"}, {"a", "1"}});
    Counter& again = registry.counter("c_total", "h", {{"a", "1"}, {"b", "2"}});
    EXPECT_EQ(&first, &again);
    first.add();
    again.add();
    // Both adds went to the one series, so it shows 2, with its labels in sorted order.
    EXPECT_NE(registry.render().find("c_total{a=\"1\",b=\"2\"} 2\n"), std::string::npos);
}

TEST(MetricsText, ValuesReadBackAsTheSameNumber) {
    // Values are written as typed, 30 with no decimal point; infinities and NaN are spelled +Inf,
    // -Inf and NaN as the text format reads them.
    EXPECT_EQ(format_value(0.1), "0.1");
    EXPECT_EQ(format_value(2.5), "2.5");
    EXPECT_EQ(format_value(30), "30");
    EXPECT_EQ(format_value(-1), "-1");
    EXPECT_EQ(format_value(std::numeric_limits<double>::infinity()), "+Inf");
    EXPECT_EQ(format_value(-std::numeric_limits<double>::infinity()), "-Inf");
    EXPECT_EQ(format_value(std::nan("")), "NaN");
    const double third = 1.0 / 3.0;
    // 1/3 has no short decimal form; what counts is that parsing the text gives back the identical
    // double.
    EXPECT_EQ(std::stod(format_value(third)), third);
}

TEST(Histogram, BucketsAreCumulative) {
    Histogram histogram({0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30});
    for (const double seconds : {0.05, 0.1, 0.2, 0.7, 0.9, 3.0, 31.0, 1000.0}) {
        histogram.observe(seconds);
    }
    // Traced: 0.05 and 0.1 give 2 at le=0.1; 0.2 makes 3 at 0.25, unchanged at 0.5; 0.7 and 0.9
    // make 5 at 1, unchanged at 2.5; 3.0 makes 6 at 5, unchanged at 10 and 30; 31 and 1000 exceed
    // every bound and reach only +Inf, giving 8.
    const HistogramSnapshot snapshot = histogram.snapshot();
    // An observation on a bound counts in that bound's bucket (le: less or equal).
    EXPECT_EQ(snapshot.cumulative, (std::vector<std::uint64_t>{2, 3, 3, 5, 5, 6, 6, 6, 8}));
    EXPECT_EQ(snapshot.count, 8u);
    EXPECT_DOUBLE_EQ(snapshot.sum, 0.05 + 0.1 + 0.2 + 0.7 + 0.9 + 3.0 + 31.0 + 1000.0);
}

TEST(Histogram, NaNIsNotCounted) {
    Histogram histogram({1});
    // A NaN observation is dropped from both count and sum. Added to the sum, it would leave the
    // sum NaN from then on.
    histogram.observe(std::nan(""));
    histogram.observe(0.5);
    const HistogramSnapshot snapshot = histogram.snapshot();
    EXPECT_EQ(snapshot.count, 1u);
    EXPECT_EQ(snapshot.sum, 0.5);
}

TEST(Registry, RefusesWhatTheFormatCannotSay) {
    Registry registry;
    registry.counter("reads_total", "Reads");
    // A name keeps the type it was first registered with, and the same name with other help throws
    // too, since a family has one HELP line.
    EXPECT_THROW(registry.gauge("reads_total", "Reads"), std::invalid_argument);
    EXPECT_THROW(registry.counter("reads_total", "Other help"), std::invalid_argument);
    // Metric names may not start with a digit or contain a hyphen; label names follow the same
    // rule, and the reserved __name__ and a repeated label name are refused.
    EXPECT_THROW(registry.counter("2reads", "h"), std::invalid_argument);
    EXPECT_THROW(registry.counter("re-ads", "h"), std::invalid_argument);
    EXPECT_THROW(registry.counter("c_total", "h", {{"bad-name", "v"}}), std::invalid_argument);
    EXPECT_THROW(registry.counter("c_total", "h", {{"__name__", "v"}}), std::invalid_argument);
    EXPECT_THROW(registry.counter("c_total", "h", {{"a", "1"}, {"a", "2"}}), std::invalid_argument);
    // A histogram may not take le as a label, since rendering appends le to each bucket line
    // itself.
    EXPECT_THROW(registry.histogram("h_seconds", "h", {1}, {{"le", "1"}}), std::invalid_argument);
    // Bounds must strictly increase: equal or descending bounds throw, and so does an explicit
    // +Inf bound.
    EXPECT_THROW(registry.histogram("h_seconds", "h", {1, 1}), std::invalid_argument);
    EXPECT_THROW(registry.histogram("h_seconds", "h", {2, 1}), std::invalid_argument);
    EXPECT_THROW(registry.histogram("h_seconds", "h", {1, std::numeric_limits<double>::infinity()}),
                 std::invalid_argument);
    // Once h_seconds exists with bounds {1, 2}, asking for it with {1, 3} throws rather than
    // returning a histogram with other buckets.
    registry.histogram("h_seconds", "h", {1, 2});
    EXPECT_THROW(registry.histogram("h_seconds", "h", {1, 3}), std::invalid_argument);
    // A colon in a metric name, a label name led by an underscore and an empty label value are all
    // accepted.
    EXPECT_NO_THROW(registry.counter("c:rule_total", "h", {{"_a", ""}}));
}

// GaugeHold adds one when made and takes it off when destroyed; a moved-from hold takes nothing
// off, so the gauge ends at 0, not -1.
TEST(Gauge, HoldTakesItsOneOffOnEveryWayOut) {
    Gauge running;
    {
        GaugeHold first(running);
        GaugeHold second(running);
        EXPECT_EQ(running.value(), 2);
        GaugeHold moved(std::move(second));
        EXPECT_EQ(running.value(), 2);
    }
    EXPECT_EQ(running.value(), 0);
    running.add(5);
    // Gauges take fractional steps: 0 + 5 - 1.5 = 3.5.
    running.sub(1.5);
    EXPECT_EQ(running.value(), 3.5);
}

TEST(Metrics, ConcurrentUpdatesAreAllCounted) {
    Registry registry;
    constexpr int kThreads = 8;
    constexpr int kEach = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Eight threads each make 20000 updates on shared series and render now and then; no
        // update may be lost.
        threads.emplace_back([&registry, t] {
            // Every thread also looks the series up itself, as a call site might.
            Counter& reads = registry.counter("reads_total", "Reads", {{"outcome", "ok"}});
            Gauge& waiting = registry.gauge("waiting", "Waiting");
            Histogram& seconds = registry.histogram("seconds", "Seconds", {1, 2});
            for (int i = 0; i < kEach; ++i) {
                reads.add();
                // The hold is made and destroyed each iteration, so the gauge must end at 0.
                const GaugeHold hold(waiting);
                // Even threads observe 0.5, in the le=1 bucket; odd threads observe 1.5, in le=2.
                seconds.observe(t % 2 == 0 ? 0.5 : 1.5);
                if (i % 1000 == 0) {
                    EXPECT_FALSE(registry.render().empty());
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Looked up again after join, the counter must hold 8 × 20000 = 160000.
    EXPECT_EQ(registry.counter("reads_total", "Reads", {{"outcome", "ok"}}).value(),
              std::uint64_t{kThreads} * kEach);
    EXPECT_EQ(registry.gauge("waiting", "Waiting").value(), 0);
    const HistogramSnapshot snapshot = registry.histogram("seconds", "Seconds", {1, 2}).snapshot();
    EXPECT_EQ(snapshot.count, std::uint64_t{kThreads} * kEach);
    // Traced: four even threads give 80000 at le=1; all 160000 are at or under 2, and +Inf holds
    // the same 160000.
    EXPECT_EQ(snapshot.cumulative, (std::vector<std::uint64_t>{
                                       kThreads / 2 * kEach, kThreads * kEach, kThreads * kEach}));
    // Sum: 80000 × 0.5 + 80000 × 1.5 = 40000 + 120000 = 160000.
    EXPECT_DOUBLE_EQ(snapshot.sum, kThreads / 2 * kEach * 0.5 + kThreads / 2 * kEach * 1.5);
}

}  // namespace
}  // namespace qinglan::service::metrics
