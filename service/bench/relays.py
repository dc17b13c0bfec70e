#!/usr/bin/python3
"""What a relay costs against a direct download of the same bytes, side by side in one run on
loopback: time to the first byte, throughput, CPU seconds per GB (the service and its ffmpeg
processes together) and memory per relay.

    service/bench/relays.py [PATH/TO/qinglan-service] [--runs N]

A 10-minute 720p video (about 300 MB) is made with ffmpeg, cut into HLS segments and into separate
video and audio files, and served by the tests' media site on 127.0.0.1 (a Referer needed for
the proxied file). Relay addresses are sealed with a key that the bench gives the service.
Goals: a proxied file at least 0.8x the direct throughput; remux and merge at most 2 CPU s per GB
(the streams are copied, never re-encoded); at most 64 MB per relay.
"""

import base64
import hashlib
import hmac
import json
import os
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
sys.path.insert(0, str(ROOT / "service" / "tests"))
import media_site  # noqa: E402

KEY = os.urandom(32)
TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *args], check=True)


def make_media(folder):
    """A 10-minute video: a minute encoded once and repeated (stream copy), so that the fixed
    cost of starting ffmpeg (about 0.1 CPU s) does not hide what each GB costs."""
    minute = os.path.join(folder, "minute.mp4")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:duration=60", "-f", "lavfi",
           "-i", "sine=frequency=440:duration=60", "-c:v", "libx264", "-preset", "ultrafast",
           "-b:v", "4M", "-g", "50", "-pix_fmt", "yuv420p", "-c:a", "aac", minute)
    listing = os.path.join(folder, "minutes.txt")
    with open(listing, "w", encoding="ascii") as minutes:
        minutes.write("file 'minute.mp4'\n" * 10)
    clip = os.path.join(folder, "big.mp4")
    ffmpeg("-f", "concat", "-safe", "0", "-i", listing, "-c", "copy", clip)
    os.makedirs(os.path.join(folder, "bighls"), exist_ok=True)
    ffmpeg("-i", clip, "-c", "copy", "-f", "hls", "-hls_time", "4", "-hls_playlist_type", "vod",
           os.path.join(folder, "bighls", "index.m3u8"))
    ffmpeg("-i", clip, "-map", "0:v", "-c", "copy", os.path.join(folder, "bigv.mp4"))
    ffmpeg("-i", clip, "-map", "0:a", "-c", "copy", os.path.join(folder, "biga.m4a"))
    return os.path.getsize(clip)


def seal(ticket, label):
    """The ticket for the address /v/<label>/<sealed>: the label is signed with it."""
    def encode(raw):
        return base64.urlsafe_b64encode(raw).rstrip(b"=").decode("ascii")
    payload = encode(json.dumps(ticket).encode("utf-8"))
    signed = f"{label}/{payload}".encode()
    return payload + "." + encode(hmac.new(KEY, signed, hashlib.sha256).digest())


def cpu_seconds(pid):
    """The process's CPU time and that of its children that it has reaped (its ffmpegs)."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return sum(int(fields[i]) for i in (11, 12, 13, 14)) / TICKS


def resident_mib(pid):
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def children(pid):
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children", encoding="ascii") as listed:
                found += [int(child) for child in listed.read().split()]
        except OSError:
            pass  # a thread that has just ended
    return found


def own_cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS
    except OSError:
        return 0.0


class PeakMemory:
    """Samples the service and its ffmpeg processes while a download runs."""

    def __init__(self, service_pid, workers):
        self.service_pid = service_pid
        self.workers = set(workers)
        self.peak_ffmpeg = 0.0
        self.peak_service = 0.0
        self.ffmpeg_cpu = {}  # the last CPU time seen of each ffmpeg
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.sample)

    def sample(self):
        while not self.stop.is_set():
            ffmpegs = [p for p in children(self.service_pid) if p not in self.workers]
            self.peak_ffmpeg = max(self.peak_ffmpeg, sum(resident_mib(p) for p in ffmpegs))
            for p in ffmpegs:
                self.ffmpeg_cpu[p] = max(self.ffmpeg_cpu.get(p, 0.0), own_cpu_seconds(p))
            self.peak_service = max(self.peak_service, resident_mib(self.service_pid))
            self.stop.wait(0.02)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def download(url):
    """Downloads with curl, its output dropped: a native client, as a download manager is, so
    that the client's own cost does not decide the throughput. Returns (seconds to the first
    byte, seconds in all, bytes)."""
    answer = subprocess.run(["curl", "-sS", "--fail", "-o", "/dev/null", "-w",
                             "%{time_starttransfer} %{time_total} %{size_download}", url],
                            check=True, capture_output=True, text=True, timeout=300).stdout
    first, seconds, total = answer.split()
    return float(first), float(seconds), int(total)


def main():
    args = sys.argv[1:]
    runs = 3
    if "--runs" in args:
        runs = int(args[args.index("--runs") + 1])
        del args[args.index("--runs"):args.index("--runs") + 2]
    program = args[0] if args else str(ROOT / "build/service/service/qinglan-service")
    with tempfile.TemporaryDirectory() as folder:
        key_file = os.path.join(folder, "relay.key")
        with open(key_file, "wb") as key:
            key.write(KEY)
        site = media_site.RunningSite(folder)
        site.start()
        # The site serves its folder's media/ at /media/.
        size = make_media(os.path.join(folder, "media"))
        port = free_port()
        # Nothing kept: every run makes its file (made_files.py measures the kept ones).
        service = subprocess.Popen([program, "--listen", f"127.0.0.1:{port}",
                                    "--relay-key-file", key_file, "--made-files-size", "0"],
                                   stderr=subprocess.DEVNULL, env=dict(os.environ, HOME=folder))
        try:
            for _ in range(300):
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{port}/healthz", timeout=1):
                        break
                except OSError:
                    time.sleep(0.1)
            measure(site, port, service.pid, size, runs)
        finally:
            service.terminate()
            service.wait(timeout=30)
            site.stop()


# The relay's own output options: fragmented MP4, streams copied.
RELAY_OUTPUT = ["-dn", "-sn", "-c", "copy", "-movflags",
                "frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", "pipe:1"]


def ffmpeg_alone(inputs, *options):
    """CPU seconds of ffmpeg making what a relay makes of the same inputs, reading them from the
    site itself (no service, no fetcher), its output read and dropped as a client would: what
    ffmpeg costs by itself, the floor of a remux or merge. Returns (CPU seconds, bytes)."""
    command = ["ffmpeg", "-nostdin", "-v", "error"]
    for url in inputs:
        command += ["-i", url]
    process = subprocess.Popen(command + list(options) + RELAY_OUTPUT, stdout=subprocess.PIPE)
    total = 0
    while piece := process.stdout.read(1 << 20):
        total += len(piece)
    _, status, usage = os.wait4(process.pid, 0)
    if status != 0:
        raise SystemExit("ffmpeg alone failed")
    return usage.ru_utime + usage.ru_stime, total


def relay_url(port, kind, format_id, inputs):
    ticket = {"k": kind, "p": "http://bench.invalid/watch", "f": format_id, "t": "bench",
              "e": "mp4", "x": int(time.time()) + 3600, "i": inputs}
    return f"http://127.0.0.1:{port}/v/720p-mp4/{seal(ticket, '720p-mp4')}"


def measure(site, port, service_pid, size, runs):
    referer = {"Referer": site.url("/watch/referer")}
    paths = {
        "direct download": site.url("/media/big.mp4"),
        "proxied file": relay_url(port, "proxy", "big",
                                  [{"u": site.url("/media/referer/big.mp4"), "h": referer}]),
        "HLS remux": relay_url(port, "remux", "hls",
                               [{"u": site.url("/media/bighls/index.m3u8")}]),
        "merge of two files": relay_url(port, "merge", "v+a",
                                        [{"u": site.url("/media/bigv.mp4")},
                                         {"u": site.url("/media/biga.m4a")}]),
    }
    workers = children(service_pid)
    print(f"  Video: {size / 1e6:.1f} MB, 10 min, 1280x720; medians of {runs} runs")
    print(f"  {'path':<20} {'first byte':>11} {'throughput':>12} {'CPU s/GB':>9} "
          f"{'of ffmpeg':>10} {'ffmpeg MB':>10} {'service MB':>11}")
    results = {}
    for name, url in paths.items():
        firsts, rates, cpus, ffmpeg_cpus, ffmpeg_peaks, service_peaks = [], [], [], [], [], []
        for _ in range(runs):
            cpu_before = cpu_seconds(service_pid)
            with PeakMemory(service_pid, workers) as memory:
                first, seconds, total = download(url)
            time.sleep(0.1)  # the ffmpeg of the relay is reaped
            cpu = cpu_seconds(service_pid) - cpu_before
            firsts.append(first * 1000)
            rates.append(total / seconds / 1e6)
            cpus.append(cpu / (total / 1e9))
            ffmpeg_cpus.append(sum(memory.ffmpeg_cpu.values()) / (total / 1e9))
            ffmpeg_peaks.append(memory.peak_ffmpeg)
            service_peaks.append(memory.peak_service)
        results[name] = statistics.median(rates)
        print(f"  {name:<20} {statistics.median(firsts):>8.1f} ms "
              f"{statistics.median(rates):>7.0f} MB/s {statistics.median(cpus):>9.2f} "
              f"{statistics.median(ffmpeg_cpus):>10.2f} "
              f"{max(ffmpeg_peaks):>10.1f} {max(service_peaks):>11.1f}")
        if name in ("HLS remux", "merge of two files"):
            verdict = "met" if statistics.median(cpus) <= 2 else "MISSED"
            print(f"    goal <= 2 CPU s per GB: {verdict}; <= 64 MB per relay: "
                  f"{'met' if max(ffmpeg_peaks) <= 64 else 'MISSED'}")
    floors = {
        "HLS remux": ([site.url("/media/bighls/index.m3u8")], ["-bsf:a", "aac_adtstoasc"]),
        "merge of two files": ([site.url("/media/bigv.mp4"), site.url("/media/biga.m4a")],
                               ["-map", "0:v:0", "-map", "1:a:0"]),
    }
    for name, (inputs, options) in floors.items():
        per_gb = []
        for _ in range(runs):
            cpu, total = ffmpeg_alone(inputs, *options)
            per_gb.append(cpu / (total / 1e9))
        print(f"  ffmpeg alone from the site, {name}: {statistics.median(per_gb):.2f} CPU s/GB")
    ratio = results["proxied file"] / results["direct download"]
    print(f"  Proxied file: {ratio:.2f}x the direct throughput "
          f"(goal >= 0.8x: {'met' if ratio >= 0.8 else 'MISSED'})")


if __name__ == "__main__":
    main()
