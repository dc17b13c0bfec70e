#!/usr/bin/env python3
"""Reads what metrics_sample prints with the Prometheus client's own text parser and checks that
every family, label (escapes included) and value comes back as the sample set it."""
import argparse
import math
import subprocess
import sys

from prometheus_client.parser import text_string_to_metric_families


def parse(text):
    families = {}
    for family in text_string_to_metric_families(text):
        samples = {}
        for sample in family.samples:
            key = (sample.name, tuple(sorted(sample.labels.items())))
            if key in samples:
                raise AssertionError(f"sample {key} twice")
            samples[key] = sample.value
        families[family.name] = (family.type, family.documentation, samples)
    return families


def expected():
    buckets = {"0.1": 1, "0.25": 1, "0.5": 3, "1": 3, "2.5": 4, "5": 4, "10": 4, "30": 4,
               "+Inf": 5}
    resolve = {("qinglan_resolve_seconds_bucket", (("le", le),)): count
               for le, count in buckets.items()}
    resolve[("qinglan_resolve_seconds_sum", ())] = 0.05 + 0.3 + 0.3 + 1.2 + 45.0
    resolve[("qinglan_resolve_seconds_count", ())] = 5
    remux = (("relay", "remux"),)
    return {
        # The parser names a counter's family without its _total.
        "qinglan_reads": ("counter", "Reads by outcome", {
            ("qinglan_reads_total", (("outcome", "busy"),)): 2,
            ("qinglan_reads_total", (("outcome", "ok"),)): 7,
        }),
        "qinglan_odd": ("counter", "Help with a \\ backslash\nand a second line", {
            ("qinglan_odd_total", (("kind", ""), ("page", 'say "hi"\\n\nnext 青岚'))): 1,
        }),
        "qinglan_reads_waiting": ("gauge", "Reads waiting for a worker", {
            ("qinglan_reads_waiting", ()): -2.5,
        }),
        "qinglan_resolve_seconds": ("histogram", "Time of one resolve", resolve),
        "qinglan_relay_seconds": ("histogram", "Relay time", {
            ("qinglan_relay_seconds_bucket", remux + (("le", "60"),)): 1,
            ("qinglan_relay_seconds_bucket", remux + (("le", "+Inf"),)): 1,
            ("qinglan_relay_seconds_sum", remux): 1.0 / 3.0,
            ("qinglan_relay_seconds_count", remux): 1,
        }),
    }


def normalise(families):
    """The parser keeps `le` as written; compare bounds as numbers so that "1" and "1.0" agree."""
    result = {}
    for name, (kind, documentation, samples) in families.items():
        fixed = {}
        for (sample, labels), value in samples.items():
            labels = tuple(sorted((k, float(v) if k == "le" else v) for k, v in labels))
            fixed[(sample, labels)] = value
        result[name] = (kind, documentation, fixed)
    return result


def main():
    arguments = argparse.ArgumentParser()
    arguments.add_argument("--sample", required=True)
    options = arguments.parse_args()
    text = subprocess.run([options.sample], check=True, capture_output=True, timeout=30,
                          encoding="utf-8").stdout
    got = normalise(parse(text))
    want = normalise(expected())
    if got != want:
        print("metrics text read back differently:\n" + text, file=sys.stderr)
        for name in sorted(set(got) | set(want)):
            if got.get(name) != want.get(name):
                print(f"  {name}:\n    got  {got.get(name)}\n    want {want.get(name)}",
                      file=sys.stderr)
        return 1
    # Every bucket line is cumulative: never fewer than the one before.
    counts = [v for (s, _), v in sorted(got["qinglan_resolve_seconds"][2].items(),
                                        key=lambda item: dict(item[0][1]).get("le", math.inf))
              if s.endswith("_bucket")]
    if counts != sorted(counts):
        print(f"buckets are not cumulative: {counts}", file=sys.stderr)
        return 1
    print(f"metrics: {len(got)} families read back as written")
    return 0


if __name__ == "__main__":
    sys.exit(main())
