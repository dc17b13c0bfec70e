#!/usr/bin/python3
"""Reads through the public deployment's shape on loopback (scripts/cluster.sh: Redis, three
instances, HAProxy), with wrk at 200 connections, side by side in one run:

  - a small fixed answer that HAProxy gives by itself (http-request return): the floor of the path;
  - reads answered from the cache, through HAProxy to three instances;
  - the same reads straight to one instance;
  - the same instances without the cache (every read resolved, by the tests' stand-in resolver);
  - cached reads through HAProxy while one instance is killed with SIGKILL: failed reads.

    service/bench/cluster_reads.py [PATH/TO/qinglan-service] [--seconds N]

Goals: cached reads at least 0.5x the floor, p99 at most 50 ms at 200 connections, no failed
read during the kill.
"""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path
from bench_support import free_port  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
FAKE_RESOLVER = ROOT / "service" / "tests" / "fake_resolver.py"
CONNECTIONS = 200
PAGE = "/parse.php?kw=http://8.8.8.8/echo?bench=1"  # public: the stand-in resolver connects nowhere


def wrk(url, seconds):
    output = subprocess.run(
        ["wrk", "-t2", f"-c{CONNECTIONS}", f"-d{seconds}s", "--latency", "--timeout", "10s", url],
        capture_output=True, text=True, timeout=seconds + 60).stdout

    def number(pattern, default=0.0):
        found = re.search(pattern, output)
        return float(found.group(1)) if found else default

    def milliseconds(label):
        found = re.search(rf"^\s*{label}%\s+([\d.]+)(us|ms|s)\s*$", output, re.MULTILINE)
        if not found:
            return float("nan")
        scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[found.group(2)]
        return float(found.group(1)) * scale

    errors = sum(int(n) for n in re.findall(r"(?:connect|read|write|timeout) (\d+)", output))
    return {"rate": number(r"Requests/sec:\s+([\d.]+)"), "p50": milliseconds("50"),
            "p99": milliseconds("99"), "non2xx": number(r"Non-2xx or 3xx responses: (\d+)"),
            "errors": errors, "requests": number(r"(\d+) requests in")}


class Cluster:
    def __init__(self, program, folder, *options):
        os.makedirs(folder, exist_ok=True)
        self.ports_file = os.path.join(folder, "ports")
        self.process = subprocess.Popen(
            [str(ROOT / "scripts" / "cluster.sh"), "--ports-file", self.ports_file, "--log-dir",
             os.path.join(folder, "logs"), "--service", program, "--no-build", "--",
             "--resolver", str(FAKE_RESOLVER), "--read-rate", "0",
             *options],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
            env=dict(os.environ, HOME=folder))
        deadline = time.monotonic() + 120
        while not os.path.exists(self.ports_file):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("the cluster did not start")
            time.sleep(0.2)
        with open(self.ports_file, encoding="ascii") as ports:
            self.ports = dict(line.strip().split("=", 1) for line in ports if "=" in line)

    def url(self, part="haproxy"):
        return f"http://127.0.0.1:{self.ports[part]}{PAGE}"

    def instance_pid(self, number):
        wanted = f"127.0.0.1:{self.ports[f'instance{number}']}".encode()
        for entry in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                    if wanted in cmdline.read().split(b"\0"):
                        return int(entry)
            except OSError:
                pass
        raise SystemExit("no such instance")

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)


def haproxy_floors(folder, seconds):
    """The same HAProxy answering by itself: what the path costs without any instance (the
    floor); and HAProxy passing each read to a second frontend of its own that answers it at
    once, over kept connections: what reads through HAProxy reach on this machine with a backend
    that costs nothing, the most that any instance behind it could give. (With maxconn 1000, as
    scripts/cluster.sh runs HAProxy here, passing reads on went at half this rate; the cached
    reads through the instances did not change with it.)"""
    port, passing_port, answering_port = free_port(), free_port(), free_port()
    config = os.path.join(folder, "floor.cfg")
    with open(config, "w", encoding="ascii") as text:
        text.write(f"""global
    maxconn 5000
defaults
    mode http
    timeout connect 5s
    timeout client 30s
    timeout server 30s
    timeout http-keep-alive 10s
frontend floor
    bind 127.0.0.1:{port}
    http-request return status 200 content-type text/plain string "ok"
frontend passing
    bind 127.0.0.1:{passing_port}
    default_backend answering
backend answering
    server answering 127.0.0.1:{answering_port}
frontend answering
    bind 127.0.0.1:{answering_port}
    http-request return status 200 content-type text/plain string "ok"
""")
    proxy = subprocess.Popen(["haproxy", "-db", "-f", config], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        return (wrk(f"http://127.0.0.1:{port}/", seconds),
                wrk(f"http://127.0.0.1:{passing_port}/", seconds))
    finally:
        proxy.terminate()
        proxy.wait(timeout=10)


def line(name, figures):
    return (f"  {name:<44} {figures['rate']:>9.0f}/s  p50 {figures['p50']:>7.2f} ms  "
            f"p99 {figures['p99']:>7.2f} ms  non-2xx {figures['non2xx']:>6.0f}  "
            f"socket errors {figures['errors']}")


def main():
    args = sys.argv[1:]
    seconds = 10
    if "--seconds" in args:
        seconds = int(args[args.index("--seconds") + 1])
        del args[args.index("--seconds"):args.index("--seconds") + 2]
    program = args[0] if args else str(ROOT / "build/service/service/qinglan-service")
    with tempfile.TemporaryDirectory() as folder:
        floor, passing = haproxy_floors(folder, seconds)
        print(line("HAProxy's own fixed answer (the floor)", floor))
        print(line("HAProxy passing reads to a free backend", passing))
        cached = Cluster(program, os.path.join(folder, "cached"))
        try:
            urllib.request.urlopen(cached.url(), timeout=30).read()  # resolved once, then kept
            # A short load first, not counted: the figures are of the steady state, after HAProxy
            # has opened its connections to the instances.
            wrk(cached.url(), 2)
            through = wrk(cached.url(), seconds)
            print(line("cached reads, HAProxy and three instances", through))
            print(line("cached reads, one instance directly", wrk(cached.url("instance1"), seconds)))
            killer = subprocess.Popen(["sh", "-c", f"sleep {seconds // 3}; kill -9 "
                                       f"{cached.instance_pid(2)}"])
            killed = wrk(cached.url(), seconds)
            killer.wait()
            print(line("cached reads while an instance is killed", killed))
        finally:
            cached.stop()
        uncached = Cluster(program, os.path.join(folder, "uncached"), "--cache-seconds", "0")
        try:
            print(line("the same reads without the cache", wrk(uncached.url(), seconds)))
        finally:
            uncached.stop()
    ratio = through["rate"] / floor["rate"] if floor["rate"] else 0
    reachable = passing["rate"] / floor["rate"] if floor["rate"] else 0
    print(f"  A backend that costs nothing reaches {reachable:.2f}x the floor here; the instances "
          f"reach {through['rate'] / passing['rate'] if passing['rate'] else 0:.2f}x of that")
    print(f"  Cached reads: {ratio:.2f}x the floor (goal >= 0.5x: "
          f"{'met' if ratio >= 0.5 else 'MISSED'}); p99 {through['p99']:.1f} ms (goal <= 50 ms: "
          f"{'met' if through['p99'] <= 50 else 'MISSED'}); failed reads during the kill: "
          f"{killed['non2xx'] + killed['errors']:.0f} (goal 0: "
          f"{'met' if killed['non2xx'] + killed['errors'] == 0 else 'MISSED'})")


if __name__ == "__main__":
    main()
