#!/usr/bin/python3
"""What serving a made file costs against the proxied relay of a file of the same size, side by
side in one run on loopback: the service's CPU seconds per GB and throughput; and the store's
disk per hour of 1080p video, from the bitrate of an encode like a site's.

    service/bench/made_files.py [PATH/TO/qinglan-service] [--runs N]

The 10-minute 720p video of relays.py (about 300 MB) is served by the tests' media site: as HLS,
which the service remuxes once and keeps (the made file), and as one file, which it proxies.
Both are downloaded with curl, output dropped. Goal: a made file costs the service at most
1.0x the CPU per GB of the proxied file.
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import relays  # noqa: E402  (the video, the sealing, curl and the CPU counters)

ROOT = relays.ROOT
media_site = relays.media_site


def made_head(url):
    """The made file's own address and length once the store serves it (a download that starts
    at the row's address is sent on to it), or None while it does not."""
    request = urllib.request.Request(url, method="HEAD", headers={"Range": "bytes=0-"})
    with urllib.request.urlopen(request, timeout=60) as reply:
        etag = reply.headers.get("ETag", "")
        length = reply.headers.get("Content-Length")
        made = length and reply.url != url and not etag.endswith('-stream"')
        return (reply.url, int(length)) if made else None


def wait_for_made(url, seconds=300):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        made = made_head(url)
        if made:
            return made
        time.sleep(0.5)
    raise SystemExit("the made file did not come")


def served_per_gb(url, service_pid, runs):
    """Medians of the service's CPU seconds per GB and of the throughput (MB/s)."""
    # The service's own CPU, without its children: the made file needs no ffmpeg.
    cpus, rates = [], []
    for _ in range(runs):
        before = relays.own_cpu_seconds(service_pid)
        _, seconds, total = relays.download(url)
        time.sleep(0.1)
        cpus.append((relays.own_cpu_seconds(service_pid) - before) / (total / 1e9))
        rates.append(total / seconds / 1e6)
    return statistics.median(cpus), statistics.median(rates), total


def encode_bitrate(folder):
    """Bits per second of 20 s of 1080p25 encoded as sites encode for the web: H.264 at CRF 23
    with a cap of 6 Mb/s (x264 veryfast), AAC at 128 kb/s; the picture is ffmpeg's test pattern
    with film grain (temporal noise), which gives the encoder real work, unlike a still pattern."""
    encoded = os.path.join(folder, "1080p.mp4")
    subprocess.run(
        ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
         "testsrc2=size=1920x1080:rate=25:duration=20,noise=alls=12:allf=t", "-f", "lavfi",
         "-i", "sine=frequency=440:duration=20", "-c:v", "libx264", "-preset", "veryfast",
         "-crf", "23", "-maxrate", "6M", "-bufsize", "12M", "-pix_fmt", "yuv420p", "-c:a", "aac",
         "-b:a", "128k", encoded], check=True)
    return os.path.getsize(encoded) * 8 / 20


def main():
    program, runs = relays.command_line(runs=3)
    with tempfile.TemporaryDirectory() as folder:
        key_file = relays.write_key(folder)
        site = media_site.RunningSite(folder)
        site.start()
        size = relays.make_media(os.path.join(folder, "media"))
        service, port = relays.start_service(program, folder, key_file, "--made-files",
                                             os.path.join(folder, "store"),
                                             "--made-files-size", "2")
        try:
            measure(site, port, service.pid, size, runs, folder)
        finally:
            relays.stop_service(service)
            site.stop()


def measure(site, port, service_pid, size, runs, folder):
    made = relays.relay_url(port, relays.page_of(site, "remux", "/media/bighls/index.m3u8"))
    proxied = relays.relay_url(port, relays.page_of(site, "proxy", "/media/big.mp4"))
    first_started = time.monotonic()
    relays.download(made)  # the first download: made while it streams
    made, made_bytes = wait_for_made(made)
    made_seconds = time.monotonic() - first_started
    store = os.path.join(folder, "store")
    kept = sum(os.path.getsize(os.path.join(store, name)) for name in os.listdir(store))
    print(f"  Video: {size / 1e6:.1f} MB, 10 min, 1280x720; made file {made_bytes / 1e6:.1f} MB "
          f"(streamed, kept and rewritten in {made_seconds:.1f} s); store {kept / 1e6:.1f} MB "
          f"(the streamed bytes and the made file); medians of {runs} runs")
    print(f"  {'path':<22} {'service CPU s/GB':>17} {'throughput':>12}")
    results = {}
    for name, url in (("proxied file", proxied), ("made file", made)):
        cpu, rate, total = served_per_gb(url, service_pid, runs)
        results[name] = cpu
        print(f"  {name:<22} {cpu:>17.3f} {rate:>7.0f} MB/s   ({total / 1e6:.1f} MB)")
    ratio = results["made file"] / results["proxied file"]
    print(f"  Made file: {ratio:.2f}x the proxied file's CPU per GB "
          f"(goal <= 1.0x: {'met' if ratio <= 1.0 else 'MISSED'})")
    bitrate = encode_bitrate(folder)
    per_hour = bitrate * 3600 / 8
    print(f"  1080p as sites encode it (x264 veryfast CRF 23, cap 6 Mb/s, AAC 128 kb/s): "
          f"{bitrate / 1e6:.2f} Mb/s, {per_hour / 1e9:.2f} GB per hour of video; kept as the "
          f"streamed bytes and the made file: {2 * per_hour / 1e9:.2f} GB per hour in the store")


if __name__ == "__main__":
    main()
