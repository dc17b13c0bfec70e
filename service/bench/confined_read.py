#!/usr/bin/python3
"""What confining the workers costs a read: a read of a page not yet kept, through this
qinglan-service (its worker confined, every fetch through the pool's fetcher) against the same
read through an earlier build's, the same page on the same machine, in one run.

    service/bench/confined_read.py PATH/TO/qinglan-service --before PATH [--before-name NAME]
                                   [--requests N]

A watch page with an HTML5 video of two sources is served on 127.0.0.1, over http and over https
(a test CA made at run time, which both services trust through SSL_CERT_FILE); any other path is
an HTML page too, so the browser checks of both files are made and fail, as on many sites. Both
services listen on free loopback ports with one worker each, private targets allowed; each read
names the page with a query of its own, so that no read finds it kept. The reads alternate
between the two services, so that whatever else the machine does falls on both alike. Prints
the median read of each, over http and over https, and their ratio (goal: at most 1.1).
"""

import argparse
import http.server
import json
import os
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "service" / "tests"))
import media_site  # noqa: E402
from bench_support import WatchPage, free_port, get  # noqa: E402

READY_SECONDS = 60


class Service:
    def __init__(self, program, trusted_ca):
        self.port = free_port()
        self.process = subprocess.Popen(
            [program, "--listen", f"127.0.0.1:{self.port}", "--workers", "1",
             "--allow-private-targets"],
            stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=dict(os.environ, SSL_CERT_FILE=trusted_ca))
        deadline = time.monotonic() + READY_SECONDS
        while True:
            try:
                if get(self.url("/healthz"))[0] == 200:
                    return
            except OSError:
                pass
            if time.monotonic() > deadline or self.process.poll() is not None:
                self.stop()
                sys.exit(f"{program} did not get ready")
            time.sleep(0.05)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def read(self, page):
        """Seconds for one read of `page`, which must list both files."""
        start = time.perf_counter()
        status, body = get(self.url("/parse.json?kw=" + page))
        took = time.perf_counter() - start
        answer = json.loads(body) if status == 200 else {}
        if answer.get("outcome") != "ok" or len(answer.get("addresses", [])) != 2:
            self.stop()
            sys.exit(f"a read failed (status {status}): {body[:300]!r}")
        return took

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--before", required=True)
    parser.add_argument("--before-name", default="before")
    parser.add_argument("--requests", type=int, default=30)
    arguments = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="qinglan-bench-confined-") as folder:
        ca = media_site.make_ca(folder, "bench")
        certificate, key = media_site.make_certificate(folder, "site", ca)
        sites = {}
        for scheme in ("http", "https"):
            site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), WatchPage)
            if scheme == "https":
                context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                context.load_cert_chain(certificate, key)
                site.socket = context.wrap_socket(site.socket, server_side=True)
            threading.Thread(target=site.serve_forever, daemon=True).start()
            sites[scheme] = site
        services = {"confined": Service(arguments.program, ca[0]),
                    arguments.before_name: Service(arguments.before, ca[0])}
        times = {(scheme, name): [] for scheme in sites for name in services}
        try:
            for scheme, site in sites.items():
                page = f"{scheme}://127.0.0.1:{site.server_port}/watch"
                for name, service in services.items():
                    service.read(f"{page}?warm={name}")  # the first read is not counted
                for number in range(arguments.requests):
                    for name, service in services.items():
                        times[scheme, name].append(
                            service.read(f"{page}?read={number}&by={name}"))
        finally:
            for service in services.values():
                service.stop()
            for site in sites.values():
                site.shutdown()

    for (scheme, name), taken in times.items():
        print(f"{scheme:>5} {name:>12}: median {statistics.median(taken) * 1000:.1f} ms "
              f"(min {min(taken) * 1000:.1f}, max {max(taken) * 1000:.1f}, "
              f"{len(taken)} reads)")
    for scheme in sites:
        ratio = (statistics.median(times[scheme, "confined"])
                 / statistics.median(times[scheme, arguments.before_name]))
        print(f"{scheme:>5}: confined against {arguments.before_name}: {ratio:.2f}x the time "
              f"(goal <= 1.1x)")


if __name__ == "__main__":
    main()
