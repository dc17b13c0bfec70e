#!/usr/bin/python3
"""Reads through the public deployment's shape on loopback (scripts/cluster.sh: Redis, three
instances, HAProxy), with wrk at 200 connections, side by side in one run:

  - a small fixed answer that HAProxy gives by itself (http-request return): the floor of the path;
  - HAProxy passing reads to a frontend of its own that answers a fixed page: a free backend;
  - HAProxy as deployed (the cluster's own configuration) passing reads to another HAProxy
    process that answers a fixed page: a free backend in the cluster's shape;
  - reads answered from the cache, through HAProxy to three instances, with the CPU time that
    HAProxy and the instances spend per read;
  - the same reads straight to one instance;
  - the same instances without the cache (every read resolved, by the tests' stand-in resolver);
  - cached reads through HAProxy while one instance is killed with SIGKILL: failed reads;
  - cached reads through HAProxy with a read limit that refuses none but is asked of Redis for
    every read, as a deployment's limits are (with Redis's CPU time per read).

    service/bench/cluster_reads.py [PATH/TO/qinglan-service] [--seconds N]
                                   [--before PATH --before-name NAME]

With --before, the cached reads through HAProxy of that build's instances, without a limit and
with it, are measured in turns with this one's, twice each, in the same run.

Goals: cached reads at least 0.8x HAProxy passing to a free backend, p99 at most 50 ms at 200
connections, no failed read during the kill.
"""

import argparse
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
# Every read comes from one client here (HAProxy's address), which the public limits would refuse:
# the reads are measured without a read limit, and with one so high that it refuses none but is
# still asked of Redis for every read, as in a deployment.
NO_LIMIT = ("--read-rate", "0")
LIMIT_ASKED = ("--read-rate", "1000000", "--read-burst", "1000000")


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


def pid_of(matches):
    """The process whose command line's words `matches` takes."""
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                if matches(cmdline.read().split(b"\0")):
                    return int(entry)
        except OSError:
            pass
    raise SystemExit("no such process")


class Cluster:
    def __init__(self, program, folder, *options, limit=NO_LIMIT):
        # Other programs on the machine may take a port between scripts/cluster.sh choosing it
        # and a part of the cluster listening on it: such a start is tried again.
        for attempt in range(3):
            self.process, self.ports = self.start(program, f"{folder}-{attempt}", limit, options)
            if self.ports:
                return
        raise SystemExit("the cluster did not start:\n" + self.said)

    def start(self, program, folder, limit, options):
        os.makedirs(folder, exist_ok=True)
        ports_file = os.path.join(folder, "ports")
        output = os.path.join(folder, "cluster.out")
        with open(output, "wb") as said:
            process = subprocess.Popen(
                [str(ROOT / "scripts" / "cluster.sh"), "--ports-file", ports_file, "--log-dir",
                 os.path.join(folder, "logs"), "--service", program, "--no-build", "--",
                 "--resolver", str(FAKE_RESOLVER), *limit, *options],
                stdout=said, stderr=said, start_new_session=True, env=dict(os.environ, HOME=folder))
        deadline = time.monotonic() + 120
        while not os.path.exists(ports_file):
            if process.poll() is not None or time.monotonic() > deadline:
                if process.poll() is None:
                    os.killpg(process.pid, signal.SIGTERM)
                process.wait()
                with open(output, encoding="utf-8", errors="replace") as said:
                    self.said = said.read()
                return process, None
            time.sleep(0.2)
        with open(ports_file, encoding="ascii") as ports:
            return process, dict(line.strip().split("=", 1) for line in ports if "=" in line)

    def url(self, part="haproxy"):
        return f"http://127.0.0.1:{self.ports[part]}{PAGE}"

    def instance_pid(self, number):
        wanted = f"127.0.0.1:{self.ports[f'instance{number}']}".encode()
        return pid_of(lambda words: wanted in words)

    def haproxy_pid(self):
        return pid_of(lambda words: os.path.join(self.ports["logs"], "haproxy.cfg").encode()
                      in words)

    def redis_pid(self):
        # Redis names its process by its address: "redis-server 127.0.0.1:PORT".
        return pid_of(lambda words: words[0] == f"redis-server 127.0.0.1:{self.ports['redis']}"
                      .encode())

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)


def cpu_seconds(pid):
    """User and system CPU seconds of a process so far."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tick, int(fields[12]) / tick


def wrk_with_cpu(url, seconds, pids):
    """wrk's figures, with the CPU microseconds per read (user + system) of each group of pids."""
    before = {name: [cpu_seconds(pid) for pid in group] for name, group in pids.items()}
    figures = wrk(url, seconds)
    reads = max(figures["requests"], 1)
    figures["cpu"] = {}
    for name, group in pids.items():
        spent = sum(user + system for user, system in (cpu_seconds(pid) for pid in group))
        spent -= sum(user + system for user, system in before[name])
        figures["cpu"][name] = spent * 1e6 / reads
    return figures


def through_cluster(cluster, seconds):
    """Cached reads through HAProxy and the three instances, with their CPU per read."""
    pids = {"HAProxy": [cluster.haproxy_pid()],
            "instances": [cluster.instance_pid(number) for number in (1, 2, 3)]}
    return wrk_with_cpu(cluster.url(), seconds, pids)


def deployed_free_backend(cluster, folder, seconds):
    """HAProxy with the cluster's own configuration (deploy/haproxy.cfg as scripts/cluster.sh
    runs it: its log, its header rules, its retries) passing reads to another HAProxy process
    that answers a fixed page on three ports: what the cluster's shape reaches with backends
    that cost nothing beyond their sockets."""
    with open(os.path.join(cluster.ports["logs"], "haproxy.cfg"), encoding="utf-8") as text:
        config = text.read()
    port = free_port()
    config = config.replace(f"127.0.0.1:{cluster.ports['haproxy']}", f"127.0.0.1:{port}")
    answering = [free_port() for _ in range(3)]
    for number, answering_port in enumerate(answering, 1):
        config = re.sub(rf"127\.0\.0\.1:{cluster.ports[f'instance{number}']}\b",
                        f"127.0.0.1:{answering_port}", config)
    deployed = os.path.join(folder, "deployed.cfg")
    with open(deployed, "w", encoding="utf-8") as text:
        text.write(config)
    fixed = os.path.join(folder, "fixed.cfg")
    with open(fixed, "w", encoding="ascii") as text:
        text.write("global\n    maxconn 5000\ndefaults\n    mode http\n    timeout connect 5s\n"
                   "    timeout client 30s\n    timeout server 30s\nfrontend fixed\n" +
                   "".join(f"    bind 127.0.0.1:{p}\n" for p in answering) +
                   '    http-request return status 200 content-type text/plain string "ok"\n')
    with open(os.path.join(folder, "deployed.log"), "wb") as log:
        backend = subprocess.Popen(["haproxy", "-db", "-f", fixed], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        proxy = subprocess.Popen(["haproxy", "-db", "-f", deployed], stdout=log, stderr=log)
        try:
            time.sleep(1)
            url = f"http://127.0.0.1:{port}{PAGE}"
            wrk(url, 2)
            return wrk_with_cpu(url, seconds, {"HAProxy": [proxy.pid],
                                               "fixed page": [backend.pid]})
        finally:
            for process in (proxy, backend):
                process.terminate()
                process.wait(timeout=10)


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
    text = (f"  {name:<52} {figures['rate']:>9.0f}/s  p50 {figures['p50']:>7.2f} ms  "
            f"p99 {figures['p99']:>7.2f} ms  non-2xx {figures['non2xx']:>6.0f}  "
            f"socket errors {figures['errors']}")
    if "cpu" in figures:
        text += "\n    CPU per read: " + ", ".join(
            f"{name} {microseconds:.1f} us" for name, microseconds in figures["cpu"].items())
    return text


def warm_cluster(program, folder, *options, limit=NO_LIMIT):
    """A cluster with the page kept and HAProxy's connections to the instances open."""
    cluster = Cluster(program, folder, *options, limit=limit)
    try:
        urllib.request.urlopen(cluster.url(), timeout=30).read()  # resolved once, then kept
        # A short load first, not counted: the figures are of the steady state, after HAProxy
        # has opened its connections to the instances.
        wrk(cluster.url(), 2)
    except BaseException:
        cluster.stop()
        raise
    return cluster


def limited_reads(program, folder, seconds):
    """Cached reads through HAProxy with the read limit asked of Redis for every read."""
    cluster = warm_cluster(program, folder, limit=LIMIT_ASKED)
    try:
        pids = {"HAProxy": [cluster.haproxy_pid()],
                "instances": [cluster.instance_pid(number) for number in (1, 2, 3)],
                "Redis": [cluster.redis_pid()]}
        return wrk_with_cpu(cluster.url(), seconds, pids)
    finally:
        cluster.stop()


def in_turns(builds, folder, seconds):
    """Cached reads through HAProxy of each build's instances, without a limit and with the
    limit asked of Redis, in turns, twice each."""
    for turn in (1, 2):
        for number, (name, program) in enumerate(builds):
            cluster = warm_cluster(program, os.path.join(folder, f"turn{turn}-build{number}"))
            try:
                print(line(f"cached reads, {name} (turn {turn})",
                           through_cluster(cluster, seconds)), flush=True)
            finally:
                cluster.stop()
            print(line(f"  with the limit asked of Redis, {name}",
                       limited_reads(program, os.path.join(folder, f"turn{turn}-limited{number}"),
                                     seconds)), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program", nargs="?",
                        default=str(ROOT / "build/service/service/qinglan-service"))
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--before")
    parser.add_argument("--before-name", default="before")
    args = parser.parse_args()
    seconds, program = args.seconds, args.program
    with tempfile.TemporaryDirectory() as folder:
        floor, passing = haproxy_floors(folder, seconds)
        print(line("HAProxy's own fixed answer (the floor)", floor))
        print(line("HAProxy passing reads to a free backend", passing))
        cached = warm_cluster(program, os.path.join(folder, "cached"))
        try:
            deployed = deployed_free_backend(cached, folder, seconds)
            print(line("HAProxy as deployed, to a fixed page in another process", deployed))
            through = through_cluster(cached, seconds)
            print(line("cached reads, HAProxy and three instances", through))
            direct = wrk(cached.url("instance1"), seconds)
            print(line("cached reads, one instance directly", direct))
            killer = subprocess.Popen(["sh", "-c", f"sleep {seconds // 3}; kill -9 "
                                       f"{cached.instance_pid(2)}"])
            killed = wrk(cached.url(), seconds)
            killer.wait()
            print(line("cached reads while an instance is killed", killed))
        finally:
            cached.stop()
        print(line("cached reads with the limit asked of Redis",
                   limited_reads(program, os.path.join(folder, "limited"), seconds)))
        uncached = Cluster(program, os.path.join(folder, "uncached"), "--cache-seconds", "0")
        try:
            print(line("the same reads without the cache", wrk(uncached.url(), seconds)))
        finally:
            uncached.stop()
        if args.before:
            in_turns([(args.before_name, args.before), ("this build", program)], folder, seconds)

    def share(part, whole):
        return part["rate"] / whole["rate"] if whole["rate"] else 0

    print(f"  A free backend reaches {share(passing, floor):.2f}x the floor here, the deployed "
          f"HAProxy with one in another process {share(deployed, floor):.2f}x; the instances "
          f"reach {share(through, floor):.2f}x the floor and {share(through, deployed):.2f}x of "
          f"the deployed HAProxy's free backend")
    ratio = share(through, passing)
    print(f"  Cached reads: {ratio:.2f}x HAProxy passing to a free backend (goal >= 0.8x: "
          f"{'met' if ratio >= 0.8 else 'MISSED'}); p99 {through['p99']:.1f} ms (goal <= 50 ms: "
          f"{'met' if through['p99'] <= 50 else 'MISSED'}); failed reads during the kill: "
          f"{killed['non2xx'] + killed['errors']:.0f} (goal 0: "
          f"{'met' if killed['non2xx'] + killed['errors'] == 0 else 'MISSED'})")


if __name__ == "__main__":
    main()
