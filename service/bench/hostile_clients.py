#!/usr/bin/python3
"""What hostile clients cost qinglan-service: its memory under a header that asks for 2,700
ranges, and under 1,000 idle plus 500 slow connections, and the time of a read with those
connections open against the same read with none. All on loopback, in one run.

    service/bench/hostile_clients.py [PATH/TO/qinglan-service] [--reads N]

The program defaults to build/service/service/qinglan-service (the Release build). It runs
with the stand-in resolver of the tests, so that a read times the service and not a site. The
attacking connections come from 40 loopback addresses (127.0.0.2 and on), each under the cap
of connections of one client, so that all of them are held open at once.
"""

import resource
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.request
from pathlib import Path
from bench_support import free_port  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
FAKE_RESOLVER = ROOT / "service" / "tests" / "fake_resolver.py"
IDLE = 1000
SLOW = 500
SOURCES = 40
GOAL_RATIO = 1.5


def resident_mib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def get(port, target, headers=None, timeout=30):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{target}", headers=headers or {})
    with urllib.request.urlopen(request, timeout=timeout) as reply:
        return reply.status, reply.read()


def median_read(port, reads):
    times = []
    for i in range(reads):
        start = time.perf_counter()
        status, _ = get(port, f"/parse.php?kw=http://fake.test/echo?n={i}")
        times.append(time.perf_counter() - start)
        if status != 200:
            raise SystemExit(f"read {i} answered {status}")
    return statistics.median(times)


def start_service(program, port):
    service = subprocess.Popen(
        [program, "--listen", f"127.0.0.1:{port}", "--resolver", str(FAKE_RESOLVER)],
        stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            if get(port, "/healthz", timeout=1)[0] == 200:
                return service
        except OSError:
            pass
        time.sleep(0.05)
    service.kill()
    raise SystemExit("the service did not get ready")


def range_attack(port, pid):
    """The same large answer without and then with 2,700 ranges: what the ranges add."""
    target = "/parse.json?kw=http://fake.test/many/10000"
    before = resident_mib(pid)
    _, plain = get(port, target)
    plain_mib = resident_mib(pid)
    status, ranged = get(port, target, {"Range": "bytes=0-" + ",0-" * 2699})
    ranged_mib = resident_mib(pid)
    print(f"  A 10,000-address answer: {len(plain):,} bytes, service {before:.1f} -> "
          f"{plain_mib:.1f} MiB; asked again with 2,700 ranges: status {status}, "
          f"{len(ranged):,} bytes, service {ranged_mib:.1f} MiB")


def open_connections(port):
    sockets = []
    for i in range(IDLE + SLOW):
        peer = socket.socket()
        peer.bind((f"127.0.0.{2 + i % SOURCES}", 0))
        peer.connect(("127.0.0.1", port))
        sockets.append(peer)
    return sockets[:IDLE], sockets[IDLE:]


def drip(slow, stop):
    """A byte of a request line every 2 s on each slow connection, for as long as the run
    lasts (at most the 15 s that the service gives a head)."""
    line = b"GET /healthz HTTP/1.1\r\n"
    for byte in line:
        if stop.is_set():
            return
        for peer in slow:
            try:
                peer.send(bytes([byte]))
            except OSError:
                pass
        stop.wait(2)


def main():
    args = sys.argv[1:]
    reads = 100
    if "--reads" in args:
        reads = int(args[args.index("--reads") + 1])
        del args[args.index("--reads"):args.index("--reads") + 2]
    program = args[0] if args else str(ROOT / "build/service/service/qinglan-service")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))

    port = free_port()
    service = start_service(program, port)
    try:
        quiet = median_read(port, reads)
        quiet_mib = resident_mib(service.pid)
        print(f"  Idle service: {quiet_mib:.1f} MiB; median read {quiet * 1000:.2f} ms "
              f"over {reads} reads")
        range_attack(port, service.pid)
        idle, slow = open_connections(port)
        stop = threading.Event()
        dripping = threading.Thread(target=drip, args=(slow, stop))
        dripping.start()
        time.sleep(1)
        loaded = median_read(port, reads)
        loaded_mib = resident_mib(service.pid)
        stop.set()
        dripping.join()
        for peer in idle + slow:
            peer.close()
        ratio = loaded / quiet
        print(f"  With {IDLE:,} idle and {SLOW} slow connections open: {loaded_mib:.1f} MiB; "
              f"median read {loaded * 1000:.2f} ms ({ratio:.2f}x the quiet read)")
        verdict = "met" if ratio <= GOAL_RATIO else "MISSED"
        print(f"  Goal: a read with those connections open <= {GOAL_RATIO}x: {verdict}")
    finally:
        service.terminate()
        service.wait(timeout=30)


if __name__ == "__main__":
    main()
