// Prints a small registry as /metrics would, for metrics_parser_test.py to read back with the
// Prometheus client's own parser. The values here are the ones that test expects.
#include <cstdio>

#include "service/metrics/metrics.h"

int main() {
    using namespace qinglan::service::metrics;
    Registry registry;
    registry.counter("qinglan_reads_total", "Reads by outcome", {{"outcome", "ok"}}).add(7);
    registry.counter("qinglan_reads_total", "Reads by outcome", {{"outcome", "busy"}}).add(2);
    registry
        .counter("qinglan_odd_total", "Help with a \\ backslash\nand a second line",
                 {{"page", "say \"hi\"\\n\nnext 青岚"}, {"kind", ""}})
        .add();
    registry.gauge("qinglan_reads_waiting", "Reads waiting for a worker").set(-2.5);
    Histogram& resolve = registry.histogram("qinglan_resolve_seconds", "Time of one resolve",
                                            {0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30});
    for (const double seconds : {0.05, 0.3, 0.3, 1.2, 45.0}) {
        resolve.observe(seconds);
    }
    registry.histogram("qinglan_relay_seconds", "Relay time", {60}, {{"relay", "remux"}})
        .observe(1.0 / 3.0);
    const std::string text = registry.render();
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
