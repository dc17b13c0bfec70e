#!/usr/bin/python3
"""A read of a page in 200 parts against a read of a page of one part: time and memory.

    service/bench/parts_read.py [PATH/TO/qinglan-service] [--runs N]

The tests' media site on 127.0.0.1 serves a video in parts as sites of series do (listed by the
tests' extractor plugin): /watch/parts?n=N is a playlist of N parts, each a page of its own,
and /watch/parts?p=P one part's own page with its formats. A read of the page with parts costs
one flat listing, not a resolve of every part; it lists one relay row per part. Each run reads
a page the service has not kept (a query of its own), one read at a time; the time is the
read's from the client, the memory the most that the service and its worker held together
during the read (and how much of it the read added). Goal: the 200-part read at most 2x the time
and memory of the one-part one.
"""

import statistics
import tempfile
import threading
import time
import urllib.parse
import urllib.request

import relays


def rss_mib(pids):
    return sum(relays.resident_mib(pid) for pid in pids)


def read(port, page, pids):
    """Seconds, the most MiB held during the read, that above what was held before it, rows,
    and bytes of the answer."""
    before = rss_mib(pids)
    most = [before]
    done = threading.Event()

    def sample():
        while not done.is_set():
            most[0] = max(most[0], rss_mib(pids))
            done.wait(0.005)

    sampler = threading.Thread(target=sample)
    sampler.start()
    started = time.monotonic()
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/parse.json?kw=" +
                                    urllib.parse.quote(page, safe=""), timeout=120) as reply:
            body = reply.read()
    finally:
        seconds = time.monotonic() - started
        done.set()
        sampler.join()
    rows = body.count(b'"label"')
    return seconds, most[0], most[0] - before, rows, len(body)


def main():
    program, runs = relays.command_line(runs=7)
    with tempfile.TemporaryDirectory() as folder:
        key_file = relays.write_key(folder)
        site = relays.media_site.RunningSite(folder)
        site.start()
        # One worker, so that every read is measured on the same process.
        service, port = relays.start_service(program, folder, key_file, "--workers", "1")
        try:
            pids = [service.pid, *relays.children(service.pid)]
            print(f"  Reads of pages not kept, medians of {runs} runs (one worker):")
            results = {}
            for name, page in (("one-part page", "/watch/parts?n=1"),
                               ("a part's own page", "/watch/parts?p=1"),
                               ("200-part page", "/watch/parts?n=200")):
                measured = [read(port, site.url(f"{page}&r={run}"), pids) for run in range(runs)]
                seconds = statistics.median(m[0] for m in measured) * 1000
                held = max(m[1] for m in measured)
                grown = statistics.median(m[2] for m in measured)
                results[name] = (seconds, held)
                print(f"  {name:<18} {seconds:>8.1f} ms, {held:>6.1f} MiB held at most "
                      f"(service and worker; {grown:+.1f} MiB during the read), "
                      f"{measured[0][3]:>3} rows, {measured[0][4]:>6} bytes of JSON")
            for other in ("one-part page", "a part's own page"):
                one, many = results[other], results["200-part page"]
                print(f"  200 parts against {other}: {many[0] / one[0]:.2f}x the time, "
                      f"{many[1] / one[1]:.2f}x the memory (goal <= 2x: "
                      f"{'met' if many[0] <= 2 * one[0] and many[1] <= 2 * one[1] else 'MISSED'})")
        finally:
            relays.stop_service(service)
            site.stop()


if __name__ == "__main__":
    main()
