#!/usr/bin/python3
"""What waits on the service's event loop, side by side for two builds in one run on loopback:

  - cached reads with the shared limits on (every read asks Redis for its client's rate) against
    a quick Redis and against the same Redis answering 200 ms late (the tests' delaying proxy in
    front of a real redis-server), with /metrics and /healthz asked every 50 ms throughout;
  - the threads of the service process (/proc/<pid>/task, by name): idle, with 200 idle
    keep-alive connections, and with 32 relays of a proxied file running (clients that take the
    first bytes and then stop reading, so that each relay stays on).

    service/bench/one_loop.py [PATH/TO/qinglan-service] [--before PATH --before-name NAME]
                              [--seconds N]

The program defaults to build/service/service/qinglan-service (the Release build); --before is
another build of the service (scripts/bench.sh loop builds one from QINGLAN_BENCH_BEFORE). Reads
run with the stand-in resolver of the tests, so that they time the service and not a site; the
relays with the real resolver and the tests' extractor plugins against the tests' media site.
"""

import argparse
import collections
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(Path(__file__).resolve().parent))
import relays  # noqa: E402  (the media site, the relay key, the service with plugins)
from bench_support import free_port  # noqa: E402

FAKE_RESOLVER = ROOT / "service" / "tests" / "fake_resolver.py"
DELAYING_PROXY = ROOT / "service" / "tests" / "delaying_proxy.py"
PAGE = "/parse.json?kw=http://8.8.8.8/echo?bench=1"  # the stand-in resolver connects nowhere
REDIS_DELAY_MS = 200
READ_CONNECTIONS = 20
IDLE_CONNECTIONS = 200
RELAYS = 32
SOURCES = 8  # loopback addresses of the relays' clients: 4 downloads each, the cap of one
P99_GOAL_RATIO = 2.0
CHECK_GOAL_MS = 10.0


def wait_for_port(port, process, what):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise SystemExit(f"{what} ended")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"{what} does not listen")


def stop(process):
    if process and process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def get(port, target, timeout=30):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{target}", timeout=timeout) as reply:
        return reply.status, reply.read()


def start_service(program, *options):
    port = free_port()
    service = subprocess.Popen([program, "--listen", f"127.0.0.1:{port}", *options],
                               stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            if get(port, "/healthz", timeout=2)[0] == 200:
                return service, port
        except OSError:
            time.sleep(0.05)
    stop(service)
    raise SystemExit("the service did not get ready")


def wrk(url, seconds):
    output = subprocess.run(
        ["wrk", "-t1", f"-c{READ_CONNECTIONS}", f"-d{seconds}s", "--latency", "--timeout", "10s",
         url], capture_output=True, text=True, timeout=seconds + 60).stdout

    def milliseconds(label):
        found = re.search(rf"^\s*{label}%\s+([\d.]+)(us|ms|s)\s*$", output, re.MULTILINE)
        if not found:
            return float("nan")
        return float(found.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[found.group(2)]

    rate = re.search(r"Requests/sec:\s+([\d.]+)", output)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", output)
    return {"rate": float(rate.group(1)) if rate else 0.0, "p50": milliseconds("50"),
            "p99": milliseconds("99"), "non2xx": int(non2xx.group(1)) if non2xx else 0}


def timed_get(port, target):
    """One GET on a new connection: milliseconds from connecting to the whole answer."""
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as connection:
        connection.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Connection: close\r\n\r\n".encode())
        while connection.recv(65536):
            pass
    return (time.perf_counter() - start) * 1000


class Checks(threading.Thread):
    """/metrics and /healthz in turn every 50 ms while the reads run: their times."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.times = {"/metrics": [], "/healthz": []}
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            for target, times in self.times.items():
                times.append(timed_get(self.port, target))
            self.done.wait(0.05)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.join()


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def reads_against(program, redis_url, seconds):
    service, port = start_service(program, "--resolver", str(FAKE_RESOLVER), "--redis",
                                  redis_url, "--read-rate", "1000000", "--read-burst", "1000000")
    try:
        get(port, PAGE)  # kept from now on
        wrk(f"http://127.0.0.1:{port}{PAGE}", 2)
        with Checks(port) as checks:
            reads = wrk(f"http://127.0.0.1:{port}{PAGE}", seconds)
        return reads, checks.times
    finally:
        stop(service)


def late_redis(name, program, seconds):
    redis_port, proxy_port = free_port(), free_port()
    redis = proxy = None
    try:
        redis = subprocess.Popen(["redis-server", "--bind", "127.0.0.1", "--port",
                                  str(redis_port), "--save", "", "--appendonly", "no"],
                                 stdout=subprocess.DEVNULL)
        wait_for_port(redis_port, redis, "redis-server")
        proxy = subprocess.Popen([sys.executable, str(DELAYING_PROXY), "--listen-port",
                                  str(proxy_port), "--target-port", str(redis_port),
                                  "--delay-ms", str(REDIS_DELAY_MS)])
        wait_for_port(proxy_port, proxy, "the delaying proxy")
        results = {}
        for kind, port in (("quick", redis_port), ("late", proxy_port)):
            results[kind] = reads_against(program, f"redis://127.0.0.1:{port}", seconds)
    finally:
        stop(proxy)
        stop(redis)
    print(f"  {name}: cached reads ({READ_CONNECTIONS} connections, {seconds} s each), "
          f"Redis quick and {REDIS_DELAY_MS} ms late")
    print(f"    {'Redis':<7} {'reads/s':>9} {'p50':>9} {'p99':>9} {'non-2xx':>8} "
          f"{'metrics p50/p99/max':>22} {'healthz p50/p99/max':>22}")
    for kind, (reads, checks) in results.items():
        figures = []
        for target in ("/metrics", "/healthz"):
            times = checks[target]
            figures.append(f"{statistics.median(times):6.1f}/{percentile(times, 0.99):6.1f}/"
                           f"{max(times):6.1f}")
        print(f"    {kind:<7} {reads['rate']:>9.0f} {reads['p50']:>6.2f} ms {reads['p99']:>6.2f} ms "
              f"{reads['non2xx']:>8} {figures[0]:>22} {figures[1]:>22}")
    ratio = results["late"][0]["p99"] / results["quick"][0]["p99"]
    worst_check = max(percentile(times, 0.99) for _, checks in results.values()
                      for times in checks.values())
    print(f"    late against quick, reads' p99: {ratio:.2f}x (goal <= {P99_GOAL_RATIO}x: "
          f"{'met' if ratio <= P99_GOAL_RATIO else 'MISSED'}); /metrics and /healthz p99 at "
          f"most {worst_check:.1f} ms (goal <= {CHECK_GOAL_MS:.0f} ms: "
          f"{'met' if worst_check <= CHECK_GOAL_MS else 'MISSED'})")


def threads_of(pid):
    names = collections.Counter()
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm", encoding="utf-8") as comm:
                names[comm.read().strip()] += 1
        except OSError:
            pass
    return names


def described(names):
    return f"{sum(names.values()):>3} ({', '.join(f'{n} {c}' for n, c in sorted(names.items()))})"


def kept_connections(port):
    """IDLE_CONNECTIONS connections from ten loopback addresses, each answered once and kept."""
    kept = []
    for i in range(IDLE_CONNECTIONS):
        connection = socket.create_connection(("127.0.0.1", port), timeout=10,
                                              source_address=(f"127.0.0.{2 + i % 10}", 0))
        connection.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        kept.append(connection)
    for connection in kept:
        received = b""
        while b"\r\n\r\n" not in received:
            received += connection.recv(65536)
        length = int(re.search(rb"Content-Length: (\d+)", received).group(1))
        while len(received) - received.index(b"\r\n\r\n") - 4 < length:
            received += connection.recv(65536)
    return kept


def running_relays(port, url):
    """RELAYS downloads of `url` from SOURCES loopback addresses that take the head and a first
    piece and then stop reading: their relays stay on, held by the clients' full windows."""
    address = url.split("//", 1)[1]
    path = address[address.index("/"):]
    held = []
    for i in range(RELAYS):
        connection = socket.create_connection(("127.0.0.1", port), timeout=30,
                                              source_address=(f"127.0.0.{20 + i % SOURCES}", 0))
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        connection.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        first = connection.recv(65536)
        if not first.startswith(b"HTTP/1.1 200"):
            raise SystemExit(f"relay {i} answered {first[:40]!r}")
        held.append(connection)
    return held


def threads(name, program, media):
    folder, site = media
    key_file = relays.write_key(folder)
    service, port = relays.start_service(program, folder, key_file, "--made-files-size", "0")
    try:
        # A read (of the media site on loopback) and the checks once, so that whatever the
        # service starts for them is there.
        url = relays.relay_url(port, relays.page_of(site, "proxy", "/media/clip.mp4"))
        get(port, "/metrics")
        get(port, "/healthz")
        time.sleep(0.5)
        idle = threads_of(service.pid)
        kept = kept_connections(port)
        time.sleep(0.5)
        with_kept = threads_of(service.pid)
        for connection in kept:
            connection.close()
        held = running_relays(port, url)
        time.sleep(1)
        with_relays = threads_of(service.pid)
        for connection in held:
            connection.close()
    finally:
        relays.stop_service(service)
    print(f"  {name}: threads of the service process")
    print(f"    idle:                            {described(idle)}")
    print(f"    {IDLE_CONNECTIONS} idle keep-alive connections:  {described(with_kept)}")
    print(f"    {RELAYS} relays of a proxied file:      {described(with_relays)}")


def make_clip(folder):
    """A 30-second video of about 15 MB: more than the socket buffers that a stopped client's
    relay fills."""
    media = os.path.join(folder, "media")
    os.makedirs(media, exist_ok=True)
    relays.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=30", "-c:v",
                  "libx264", "-preset", "ultrafast", "-b:v", "4M", "-pix_fmt", "yuv420p",
                  os.path.join(media, "clip.mp4"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program", nargs="?",
                        default=str(ROOT / "build" / "service" / "service" / "qinglan-service"))
    parser.add_argument("--before")
    parser.add_argument("--before-name", default="before")
    parser.add_argument("--seconds", type=int, default=10)
    args = parser.parse_args()
    builds = [("this build", args.program)]
    if args.before:
        builds.insert(0, (args.before_name, args.before))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    for name, program in builds:
        late_redis(name, program, args.seconds)
    with tempfile.TemporaryDirectory() as folder:
        make_clip(folder)
        site = relays.media_site.RunningSite(folder)
        site.start()
        try:
            for name, program in builds:
                threads(name, program, (folder, site))
        finally:
            site.stop()


if __name__ == "__main__":
    main()
