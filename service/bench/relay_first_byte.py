#!/usr/bin/python3
"""A relay's time to its first byte with its page's resolution kept, against the same relay
served by an instance that keeps nothing and resolves the page first.

    service/bench/relay_first_byte.py [PATH/TO/qinglan-service] [--runs N]

A relay address names its page and format; the instance that serves it takes the site's
addresses from the page's kept resolution, or resolves the page again. The tests' media site on
127.0.0.1 serves the pages (its 4 s clip, listed by the tests' extractor plugin): a proxied file
and an HLS remux. Each run reads a page of its own from one instance (so its rows are kept
there), asks that instance for the first row's first byte, then asks a second instance with the
same relay key and --cache-seconds 0, which keeps nothing and resolves the page for the relay.
"""

import http.client
import statistics
import tempfile
import time

import relays


def main():
    program, runs = relays.command_line(runs=5)
    with tempfile.TemporaryDirectory() as folder:
        key_file = relays.write_key(folder)
        site = relays.media_site.RunningSite(folder)
        site.start()
        keeping, port = relays.start_service(program, folder, key_file)
        cold, cold_port = relays.start_service(program, folder, key_file, "--cache-seconds", "0")
        try:
            print(f"  Relay's first byte, medians of {runs} runs: page kept / page resolved again")
            for name, kind, src in (("proxied file", "proxy", "/media/clip.mp4"),
                                    ("HLS remux", "remux", "/media/hls/index.m3u8")):
                kept, resolved = [], []
                for run in range(runs):
                    url = relays.relay_url(port, relays.page_of(site, kind, src, run=str(run)))
                    path = url[url.index("/v/"):]
                    kept.append(first_byte_ms(port, path))
                    resolved.append(first_byte_ms(cold_port, path))
                print(f"  {name:<14} kept {statistics.median(kept):>7.1f} ms   "
                      f"resolved again {statistics.median(resolved):>7.1f} ms")
        finally:
            relays.stop_service(cold)
            relays.stop_service(keeping)
            site.stop()


def first_byte_ms(port, path):
    """Milliseconds from the request to the first byte of the body; the rest is not read."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        started = time.monotonic()
        connection.request("GET", path)
        answer = connection.getresponse()
        if answer.status != 200 or not answer.read(1):
            raise SystemExit(f"the relay answered {answer.status}")
        return (time.monotonic() - started) * 1000
    finally:
        connection.close()


if __name__ == "__main__":
    main()
