#!/usr/bin/python3
"""What a relay costs, side by side in one run on loopback: a proxied file against a direct
download of the same bytes (time to the first byte, throughput), and each remux and merge against
ffmpeg alone making the same file from the same site (CPU seconds per GB of the relay's whole
cost, memory per relay), from the site over http and over https.

    service/bench/relays.py [PATH/TO/qinglan-service] [--runs N] [--before PATH --before-name NAME]

A 10-minute 720p video (about 300 MB) is made with ffmpeg, cut into HLS segments and into separate
video and audio files, and served by the tests' media site on 127.0.0.1 twice: over http, and over
https with a certificate from a CA made at run time, which the service trusts through
SSL_CERT_FILE, curl through --cacert and ffmpeg alone through -ca_file. Each relay address is
the first row of a page of the site as the service lists it: the tests' extractor plugin lists
the page's one file (behind a Referer that the site wants, for the proxied file), or its picture
and its sound apart for a merge. Each
figure is taken in turns with the one it is compared with, so that the load of a shared machine
falls on both alike; judge the CPU seconds, not the times.

A relay's CPU is the service's and every process it starts (qinglan-confine, which becomes
ffmpeg, reaped by the service), the fetcher's work included; its memory is the confined ffmpeg's
peak resident size plus what the service grows by while it runs.
With --before, the remuxes and merges are made by that service program as well (an earlier
build, named NAME in the report), in turns with this one and with ffmpeg alone.
Goals: a proxied file at least 0.8x the direct throughput; remux and merge at most 1.2x the CPU
of ffmpeg alone; at most 64 MB per relay.
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "service" / "tests"))
import media_site  # noqa: E402
from bench_support import free_port  # noqa: E402

PLUGINS = ROOT / "service" / "tests" / "plugins"

KEY = os.urandom(32)
TICKS = os.sysconf("SC_CLK_TCK")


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


def cpu_seconds(pid):
    """The process's CPU time and that of its children that it has reaped (its ffmpegs)."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return sum(int(fields[i]) for i in (11, 12, 13, 14)) / TICKS


def resident_mib(pid, field="VmRSS"):
    """The process's resident memory (VmRSS), or its part `field` (RssAnon: its own pages, not
    the files it maps, such as its libraries' code, which every ffmpeg shares)."""
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as status:
            for line in status:
                if line.startswith(field + ":"):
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
        self.peak_ffmpeg_own = 0.0  # of it, the pages that are ffmpeg's own (RssAnon)
        self.peak_service = 0.0
        self.ffmpeg_cpu = {}  # the last CPU time seen of each ffmpeg
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.sample)

    def sample(self):
        while not self.stop.is_set():
            ffmpegs = [p for p in children(self.service_pid) if p not in self.workers]
            self.peak_ffmpeg = max(self.peak_ffmpeg, sum(resident_mib(p) for p in ffmpegs))
            self.peak_ffmpeg_own = max(self.peak_ffmpeg_own,
                                       sum(resident_mib(p, "RssAnon") for p in ffmpegs))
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


def download(url, ca_file=None):
    """Downloads with curl, its output dropped: a native client, as a download manager is, so
    that the client's own cost does not decide the throughput; an https site is verified against
    `ca_file`. Returns (seconds to the first byte, seconds in all, bytes)."""
    trust = ["--cacert", ca_file] if ca_file else []
    answer = subprocess.run(["curl", "-sS", "--fail", *trust, "-o", "/dev/null", "-w",
                             "%{time_starttransfer} %{time_total} %{size_download}", url],
                            check=True, capture_output=True, text=True, timeout=300).stdout
    first, seconds, total = answer.split()
    return float(first), float(seconds), int(total)


def command_line(runs):
    """The service program and the number of runs from the command line of a bench:
    [PATH/TO/qinglan-service] [--runs N] (`runs` unless it says)."""
    args = sys.argv[1:]
    if "--runs" in args:
        at = args.index("--runs")
        runs = int(args[at + 1])
        del args[at:at + 2]
    return (args[0] if args else str(ROOT / "build/service/service/qinglan-service")), runs


def write_key(folder):
    """The relay key that the benches seal with, in a file of `folder` for the service."""
    key_file = os.path.join(folder, "relay.key")
    with open(key_file, "wb") as key:
        key.write(KEY)
    return key_file


def start_service(program, folder, key_file, *options, trusted_ca=None):
    """The service with the tests' extractor plugin; with `trusted_ca`, it trusts that CA's
    sites (SSL_CERT_FILE)."""
    port = free_port()
    environment = dict(os.environ, HOME=folder)
    if trusted_ca:
        environment["SSL_CERT_FILE"] = trusted_ca
    service = subprocess.Popen([program, "--listen", f"127.0.0.1:{port}", "--relay-key-file",
                                key_file, "--extractor-plugins", str(PLUGINS), *options],
                               stderr=subprocess.DEVNULL, env=environment)
    for _ in range(600):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/healthz", timeout=1):
                return service, port
        except OSError:
            time.sleep(0.1)
    service.terminate()
    raise SystemExit("the service did not get ready")


def stop_service(service):
    service.terminate()
    service.wait(timeout=30)


def before_program():
    """The earlier service program and its name, from --before PATH --before-name NAME (taken
    off the command line), or None."""
    if "--before" not in sys.argv:
        return None
    at = sys.argv.index("--before")
    program = sys.argv[at + 1]
    del sys.argv[at:at + 2]
    name = "before"
    if "--before-name" in sys.argv:
        at = sys.argv.index("--before-name")
        name = sys.argv[at + 1]
        del sys.argv[at:at + 2]
    return program, name


class Measured:
    """A running service program whose relays are measured: its name in the report, its port,
    its process and the worker processes it started with (not ffmpegs)."""

    def __init__(self, name, process, port):
        self.name = name
        self.process = process
        self.port = port
        self.workers = children(process.pid)


def main():
    before = before_program()
    program, runs = command_line(runs=3)
    with tempfile.TemporaryDirectory() as folder:
        key_file = write_key(folder)
        # The https site's certificate comes from a CA made now, which the service trusts
        # through SSL_CERT_FILE and ffmpeg alone through its -ca_file.
        ca = media_site.make_ca(folder, "bench")
        sites = Sites(media_site.RunningSite(folder),
                      media_site.RunningSite(
                          folder, tls=(*media_site.make_certificate(folder, "site", ca), ca[0])),
                      ca[0])
        service = None
        earlier = None
        try:
            for site in (sites.plain, sites.tls):
                site.start()  # one after the other: both make the small media in the folder
            # The sites serve their folder's media/ at /media/.
            size = make_media(os.path.join(folder, "media"))
            # Nothing kept: every run makes its file (made_files.py measures the kept ones).
            service, port = start_service(program, folder, key_file, "--made-files-size", "0",
                                          trusted_ca=ca[0])
            services = [Measured("this build", service, port)]
            if before:
                earlier, earlier_port = start_service(before[0], folder, key_file,
                                                      "--made-files-size", "0", trusted_ca=ca[0])
                services.insert(0, Measured(before[1], earlier, earlier_port))
            measure(sites, services, size, runs)
        finally:
            for running in (service, earlier):
                if running:
                    stop_service(running)
            sites.plain.stop()
            sites.tls.stop()


class Sites:
    """The media site over http and over https, serving the same folder."""

    def __init__(self, plain, tls, ca_file):
        self.plain = plain
        self.tls = tls
        self.ca_file = ca_file

    def of(self, scheme):
        return self.tls if scheme == "https" else self.plain


# The relay's own output options: fragmented MP4, streams copied.
RELAY_OUTPUT = ["-dn", "-sn", "-c", "copy", "-movflags",
                "frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", "pipe:1"]


def ffmpeg_alone(inputs, options, ca_file):
    """ffmpeg making what a relay makes of the same inputs, reading them from the site itself
    (no service, no fetcher), its output read and dropped as a client would: what ffmpeg costs
    by itself, the floor of a remux or merge. Over https it verifies the site against the test
    CA, as the fetcher does. Returns (CPU seconds, bytes, peak MB)."""
    command = ["ffmpeg", "-nostdin", "-v", "error"]
    for url in inputs:
        if url.startswith("https:"):
            command += ["-tls_verify", "1", "-ca_file", ca_file]
        command += ["-i", url]
    process = subprocess.Popen(command + list(options) + RELAY_OUTPUT, stdout=subprocess.PIPE)
    total = 0
    while piece := process.stdout.read(1 << 20):
        total += len(piece)
    _, status, usage = os.wait4(process.pid, 0)
    if status != 0:
        raise SystemExit("ffmpeg alone failed")
    return usage.ru_utime + usage.ru_stime, total, usage.ru_maxrss / 1024


def page_of(site, kind, src, **query):
    """The site's page of one format (see the tests' extractor plugin)."""
    return site.url("/watch/one?" + urllib.parse.urlencode({"src": src, "kind": kind, **query}))


def relay_url(port, page):
    """The first row of the page as the service lists it: its relay address."""
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/parse.json?kw=" +
                                urllib.parse.quote(page, safe=""), timeout=120) as reply:
        row = json.load(reply)["addresses"][0]
    if not row["relayed"]:
        raise SystemExit(f"the first row of {page} is not a relay")
    return row["url"]


def relayed(port, service_pid, workers, url):
    """One download of `url` through the service: its figures, CPU per GB and peak memory."""
    cpu_before = cpu_seconds(service_pid)
    resident_before = resident_mib(service_pid)
    with PeakMemory(service_pid, workers) as memory:
        first, seconds, total = download(url)
    time.sleep(0.1)  # the ffmpeg of the relay is reaped
    gigabytes = total / 1e9
    return {
        "first": first * 1000, "rate": total / seconds / 1e6, "bytes": total,
        "cpu": (cpu_seconds(service_pid) - cpu_before) / gigabytes,
        "ffmpeg cpu": sum(memory.ffmpeg_cpu.values()) / gigabytes,
        "ffmpeg MB": memory.peak_ffmpeg, "ffmpeg own MB": memory.peak_ffmpeg_own,
        "service MB": memory.peak_service,
        "service growth": max(0.0, memory.peak_service - resident_before),
    }


def median(results, name):
    return statistics.median(result[name] for result in results)


def measure(sites, services, size, runs):
    print(f"  Video: {size / 1e6:.1f} MB, 10 min, 1280x720; medians of {runs} runs")
    this = services[-1]
    measure_files(sites, this.port, this.process.pid, this.workers, runs)
    measure_made_files(sites, services, runs)


def measure_files(sites, port, service_pid, workers, runs):
    """A file downloaded from the site directly against the same file proxied by the service."""
    print(f"  {'path':<26} {'first byte':>11} {'throughput':>12} {'CPU s/GB':>9} "
          f"{'service MB':>11}")
    for scheme in ("http", "https"):
        site = sites.of(scheme)
        proxied = relay_url(port, page_of(site, "proxy", "/media/big.mp4"))
        direct, through = [], []
        for _ in range(runs):  # in turns, so that the machine's load falls on both alike
            direct.append(downloaded_directly(site.url("/media/big.mp4"), sites.ca_file))
            through.append(relayed(port, service_pid, workers, proxied))
        for name, results in ((f"direct download, {scheme}", direct),
                              (f"proxied file, {scheme}", through)):
            relayed_here = "cpu" in results[0]
            cpu = f"{median(results, 'cpu'):>9.2f}" if relayed_here else f"{'-':>9}"
            memory = (f"{max(result['service MB'] for result in results):>11.1f}"
                      if relayed_here else f"{'-':>11}")
            print(f"  {name:<26} {median(results, 'first'):>8.1f} ms "
                  f"{median(results, 'rate'):>7.0f} MB/s {cpu} {memory}")
        ratio = median(through, "rate") / median(direct, "rate")
        print(f"    proxied file over {scheme}: {ratio:.2f}x the direct throughput "
              f"(goal >= 0.8x: {'met' if ratio >= 0.8 else 'MISSED'})")


def downloaded_directly(url, ca_file):
    first, seconds, total = download(url, ca_file)
    return {"first": first * 1000, "rate": total / seconds / 1e6}


# What a relay makes: the page of one format that lists it (page_of's kind and query), the site
# files it is made from, and the options that ffmpeg alone needs to make the same: the relay's
# ffmpeg takes AAC through aac_adtstoasc and maps a merge's streams.
MADE_FILES = {
    "HLS remux": (("remux", {}), ["/media/bighls/index.m3u8"], ["-bsf:a", "aac_adtstoasc"]),
    "merge of two files": (("proxy", {"audio": "/media/biga.m4a"}),
                           ["/media/bigv.mp4", "/media/biga.m4a"],
                           ["-map", "0:v:0", "-map", "1:a:0", "-bsf:a", "aac_adtstoasc"]),
}
CPU_GOAL = 1.2  # the relay's whole cost against ffmpeg alone
MEMORY_GOAL_MB = 64  # per relay: ffmpeg's peak and what the service grows by


def measure_made_files(sites, services, runs):
    """Each remux and merge through each service against ffmpeg alone making the same file from
    the same site, in turns: CPU seconds per GB of the relay's whole cost (the service, its
    fetcher and the confined ffmpeg) and of ffmpeg alone, and the memory of one relay."""
    print(f"  {'made file':<26} {'relay CPU s/GB':>15} {'(its ffmpeg)':>13} {'ffmpeg alone':>13} "
          f"{'ratio':>6} {'ffmpeg MB':>10} {'(own)':>6} {'service +MB':>12} "
          f"{'per relay MB':>13} {'alone MB':>9}")
    for scheme in ("http", "https"):
        site = sites.of(scheme)
        for name, ((kind, query), paths, options) in MADE_FILES.items():
            inputs = [site.url(path) for path in paths]
            urls = [relay_url(service.port, page_of(site, kind, paths[0], **query))
                    for service in services]
            results = [[] for _ in services]
            ratios = [[] for _ in services]
            alone = []
            for _ in range(runs):
                made = [relayed(service.port, service.process.pid, service.workers, url)
                        for service, url in zip(services, urls)]
                cpu, total, peak = ffmpeg_alone(inputs, options, sites.ca_file)
                for result in made:
                    if abs(result["bytes"] - total) > total // 100:
                        raise SystemExit(f"{name} over {scheme}: the relay made "
                                         f"{result['bytes']} bytes, ffmpeg alone {total}")
                alone.append({"cpu": cpu / (total / 1e9), "MB": peak})
                for index, result in enumerate(made):
                    results[index].append(result)
                    ratios[index].append(result["cpu"] / alone[-1]["cpu"])
            for service, service_results, service_ratios in zip(services, results, ratios):
                label = name + ", " + scheme
                if len(services) > 1:
                    label += f" ({service.name})"
                print_made_file(label, service_results, alone, service_ratios)


def print_made_file(label, results, alone, ratios):
    """One row of the made files' table, and its goals."""
    per_relay = max(r["ffmpeg MB"] + r["service growth"] for r in results)
    ratio = statistics.median(ratios)
    print(f"  {label:<26} {median(results, 'cpu'):>15.2f} "
          f"{median(results, 'ffmpeg cpu'):>13.2f} {median(alone, 'cpu'):>13.2f} "
          f"{ratio:>5.2f}x {max(r['ffmpeg MB'] for r in results):>10.1f} "
          f"{max(r['ffmpeg own MB'] for r in results):>6.1f} "
          f"{max(r['service growth'] for r in results):>12.1f} {per_relay:>13.1f} "
          f"{max(a['MB'] for a in alone):>9.1f}")
    print(f"    goal <= {CPU_GOAL}x ffmpeg alone: "
          f"{'met' if ratio <= CPU_GOAL else 'MISSED'} (runs: "
          f"{', '.join(f'{r:.2f}' for r in ratios)}); <= {MEMORY_GOAL_MB} MB per relay: "
          f"{'met' if per_relay <= MEMORY_GOAL_MB else 'MISSED'}")


if __name__ == "__main__":
    main()
