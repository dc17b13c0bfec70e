#!/usr/bin/python3
"""Made files kept and resumable: qinglan-service with the real resolver and ffmpeg against the
test site on loopback, downloaded with real clients (aria2c, wget, curl) as separate processes.

    made_files_test.py --service PATH --plugins DIR [unittest arguments]

The first download of a remuxed row streams; one broken off (its client killed after some
bytes) is resumed by wget -c, curl -C - and aria2c into a file identical to one never broken
off. The second download of the row is the made file: a length, ranges (aria2c -x8 takes it in
pieces), an ETag and If-Range honoured, and the MP4's index before its media. The store's cap
evicts the least recently used file, and a file larger than the cap is streamed and not kept.
"""

import hashlib
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import relay_test  # noqa: E402  (parses --service and --plugins)
import media_site  # noqa: E402
from relay_test import KEY, RawAnswer, probe, seal  # noqa: E402

CLIENT_SECONDS = 60
# A first download is broken off after BROKEN_AT bytes of the long clip (about 10 MB), taken at
# SLOW_RATE: far from its end, whatever the sockets between hold.
LONG_PLAYLIST = "/media/long/index.m3u8"
SLOW_RATE = "1M"
BROKEN_AT = 1 << 20


def remux_address(service, site, name, playlist="/media/hls/index.m3u8", label="video-mp4"):
    """A remux row of its own page (`name`): each test makes its own file. Addresses of the
    same page under other labels lead to the same file."""
    page = site.url("/watch/one?" + urllib.parse.urlencode(
        {"src": playlist, "kind": "remux", "title": f"made {name}", "made": name}))
    return service.url(f"/v/{label}/{seal(KEY, page, label=label)}")


def run_client(command, folder):
    subprocess.run(command, cwd=folder, check=True, capture_output=True, timeout=CLIENT_SECONDS)


def kill_after(command, folder, path, least_bytes):
    """Starts a client and kills it once `path` holds at least `least_bytes`."""
    client = subprocess.Popen(command, cwd=folder, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + CLIENT_SECONDS
        while time.monotonic() < deadline and client.poll() is None:
            if os.path.exists(path) and os.path.getsize(path) >= least_bytes:
                break
            time.sleep(0.02)
        if client.poll() is not None:
            raise AssertionError(f"{command[0]} ended ({client.returncode}) before it was "
                                 f"broken off, {os.path.getsize(path)} bytes in")
    finally:
        client.send_signal(signal.SIGKILL)
        client.wait()
    return os.path.getsize(path)


def gone_once_answered(address, headers=None):
    """Asks for `address` and goes as a killed client goes once its answer's head has come: the
    connection closed with the answer unread, which resets it."""
    target = urllib.parse.urlsplit(address)
    request = (f"GET {target.path} HTTP/1.1\r\nHost: {target.netloc}\r\n"
               + "".join(f"{k}: {v}\r\n" for k, v in (headers or {}).items()) + "\r\n")
    with socket.create_connection((target.hostname, target.port), timeout=CLIENT_SECONDS) as c:
        c.sendall(request.encode("ascii"))
        while b"\r\n\r\n" not in (waiting := c.recv(65536, socket.MSG_PEEK)):
            if not waiting:
                raise AssertionError("the connection ended before its answer")
            time.sleep(0.01)


def relays_running(service):
    """How many relays the service counts as running: a making whose client left is not one."""
    for line in service.metrics().splitlines():
        if line.startswith("qinglan_relays_running "):
            return float(line.split()[1])
    raise AssertionError("no qinglan_relays_running in /metrics")


def wait_until(condition, what, seconds=20):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {seconds} s: {what}")
        time.sleep(0.1)


def relay_line(service, label, seconds=20):
    """The log line of the relay of `label` once it has ended."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for line in service.log_lines():
            if f" /v/{label} " in line and " relay=" in line:
                return line
        time.sleep(0.1)
    raise AssertionError(f"no relay of {label} logged")


class DroppedLine:
    """A line that drops: one connection passed on to `url`'s host until at least `least_bytes`
    of the answer went through, then cut on both sides. Its address stands for `url`. (curl's
    --limit-rate does not hold curl back on loopback, so curl's first download is broken off
    here rather than killed.)"""

    def __init__(self, url, least_bytes):
        target = urllib.parse.urlsplit(url)
        self.target = (target.hostname, target.port)
        self.least_bytes = least_bytes
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = url.replace(f":{target.port}/", f":{self.listener.getsockname()[1]}/", 1)
        self.thread = threading.Thread(target=self.pass_once, daemon=True)
        self.thread.start()

    def pass_once(self):
        self.listener.settimeout(CLIENT_SECONDS)
        with self.listener, self.listener.accept()[0] as client, \
                socket.create_connection(self.target, timeout=CLIENT_SECONDS) as service:
            client.settimeout(CLIENT_SECONDS)
            request = b""
            while b"\r\n\r\n" not in request and (piece := client.recv(65536)):
                request += piece
            service.sendall(request)
            passed = 0
            while passed < self.least_bytes and (piece := service.recv(65536)):
                client.sendall(piece)
                passed += len(piece)

    def join(self):
        self.thread.join(CLIENT_SECONDS)


def boxes(path, most=64):
    """The top-level MP4 boxes of a file, in order."""
    found = []
    with open(path, "rb") as media:
        while len(found) < most:
            header = media.read(8)
            if len(header) < 8:
                return found
            size, kind = struct.unpack(">I4s", header)
            if size == 1:
                size = struct.unpack(">Q", media.read(8))[0]
                media.seek(size - 16, os.SEEK_CUR)
            else:
                media.seek(size - 8, os.SEEK_CUR)
            found.append(kind.decode("latin-1"))
    return found


def make_long_clip(folder):
    """20 s of 640x360 at 4 Mb/s as HLS, in about a second."""
    os.makedirs(folder)
    subprocess.run(
        ["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
         "testsrc2=size=640x360:rate=25:duration=20", "-f", "lavfi", "-i",
         "sine=frequency=440:duration=20", "-c:v", "libx264", "-preset", "ultrafast", "-b:v",
         "4M", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "hls", "-hls_time", "1",
         "-hls_playlist_type", "vod", "-hls_segment_filename",
         os.path.join(folder, "index%d.ts"), os.path.join(folder, "index.m3u8")],
        check=True, capture_output=True, timeout=120)


def digest(data):
    return hashlib.sha256(data).hexdigest()


SITE = None
HOME = None
STORE = None
SERVICE = None


def setUpModule():
    global SITE, HOME, STORE, SERVICE
    HOME = tempfile.mkdtemp(prefix="qinglan-made-home-")
    STORE = os.path.join(HOME, "store")
    relay_test.KEY_FILE = os.path.join(HOME, "relay.key")
    with open(relay_test.KEY_FILE, "wb") as key:
        key.write(KEY)
    relay_test.TRUSTED_CA = relay_test.make_ca(HOME, "trusted")[0]
    site_folder = tempfile.mkdtemp(prefix="qinglan-made-site-", dir=HOME)
    SITE = media_site.RunningSite(site_folder)
    SITE.start()
    make_long_clip(os.path.join(site_folder, "media", "long"))
    SERVICE = relay_test.Service(HOME, relay_test.KEY_FILE, "--made-files", STORE,
                                 "--made-files-size", "1", "--made-files-grace", "30")


def tearDownModule():
    for running in (SERVICE, SITE):
        if running is not None:
            running.stop()
    shutil.rmtree(HOME, ignore_errors=True)
    shutil.rmtree(relay_test.SITE_FOLDER, ignore_errors=True)  # made (empty) as it is imported


def whole_stream(address):
    """The first download of a row, as it streams: its body and head."""
    answer = RawAnswer(address)
    assert answer.status == 200 and answer.whole, (answer.status, answer.lines)
    return answer


def wait_for_length(address, made=False, seconds=30):
    """The head of the row once the store serves it with a length: the made file (`made`), or
    whichever the store gives this client."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        status, head, _ = relay_test.raw_head(address)
        if status == 200 and "content-length" in head and (
                not made or not head["etag"].endswith('-stream"')):
            return head
        time.sleep(0.2)
    raise AssertionError("the store did not serve the row with a length")


def wait_for_made(address):
    return wait_for_length(address, made=True)


class BrokenFirstDownloads(unittest.TestCase):
    def test_a_broken_first_download_resumes_into_the_whole_file(self):
        # What a first download that nobody broke off gets (another page, the same media).
        never_broken = whole_stream(remux_address(SERVICE, SITE, "never-broken", LONG_PLAYLIST))
        self.assertEqual(never_broken.field("accept-ranges"), b"bytes")
        self.assertTrue(never_broken.field("etag").endswith(b'-stream"'))
        clients = {
            "wget": (["wget", "-q", "--limit-rate", SLOW_RATE, "-O", "video.mp4", "{url}"],
                     ["wget", "-q", "-c", "-O", "video.mp4", "{url}"]),
            "curl": (None, ["curl", "-sf", "-C", "-", "-o", "video.mp4", "{url}"]),
            "aria2c": (["aria2c", "-q", "--disk-cache=0", "--max-download-limit", SLOW_RATE,
                        "--auto-file-renaming=false", "-o", "video.mp4", "{url}"],
                       ["aria2c", "-q", "-c", "--auto-file-renaming=false", "-o", "video.mp4",
                        "{url}"]),
        }
        for name, (first, resume) in clients.items():
            with self.subTest(client=name), tempfile.TemporaryDirectory() as folder:
                address = remux_address(SERVICE, SITE, f"broken-{name}", LONG_PLAYLIST)
                target = os.path.join(folder, "video.mp4")
                if first:
                    broken_at = kill_after([part.format(url=address) for part in first], folder,
                                           target, BROKEN_AT)
                else:
                    line = DroppedLine(address, BROKEN_AT)
                    dropped = subprocess.run(["curl", "-sf", "-o", "video.mp4", line.url],
                                             cwd=folder, capture_output=True,
                                             timeout=CLIENT_SECONDS)
                    line.join()
                    self.assertNotEqual(dropped.returncode, 0)  # curl saw its download fail
                    broken_at = os.path.getsize(target)
                    self.assertGreaterEqual(broken_at, BROKEN_AT)
                self.assertLess(broken_at, len(never_broken.body))
                run_client([part.format(url=address) for part in resume], folder)
                with open(target, "rb") as resumed:
                    data = resumed.read()
                self.assertEqual((len(data), digest(data)),
                                 (len(never_broken.body), digest(never_broken.body)))

    def test_a_making_goes_on_for_the_grace_after_its_client_left(self):
        # A live playlist: its making never ends by itself, so whether it goes on after its
        # client left is the grace's doing alone.
        for grace, kept in (("30", True), ("0", False)):
            with self.subTest(grace=grace), tempfile.TemporaryDirectory() as folder:
                service = relay_test.Service(
                    HOME, relay_test.KEY_FILE, "--made-files",
                    tempfile.mkdtemp(prefix="store-", dir=HOME), "--made-files-size", "1",
                    "--made-files-grace", grace)
                self.addCleanup(service.stop)
                address = remux_address(service, SITE, "left",
                                        f"/live/left-{time.monotonic_ns()}/index.m3u8")
                kill_after(["curl", "-sf", "-o", "video.mp4", address], folder,
                           os.path.join(folder, "video.mp4"), 1)
                # The relay has seen its client gone: it no longer counts as running, and
                # without a grace its making has ended and its line is logged.
                wait_until(lambda: relays_running(service) == 0 and (
                    kept or " relay=" in service.log_text()), "the relay saw its client gone")
                status, head, _ = relay_test.raw_head(address)
                self.assertEqual(status, 200)
                # Still being made and kept: the stream's ETag, no length yet. Not kept: the
                # head of a making started for the HEAD, which keeps nothing.
                self.assertEqual(head.get("etag", "").endswith('-stream"'), kept, head)
                self.assertNotIn("content-length", head)
                # A making without a client does not hold the service's stop for its grace:
                # it ends, and the service exits by itself (not killed after 20 s).
                service.stop()
                self.assertEqual(service.process.returncode, 0)

    def test_makings_in_their_grace_end_before_the_service_that_stops(self):
        # Makings that their clients left are in their grace when the service stops: each ends,
        # and with it all it uses of the service, before the service is gone. (The end of one
        # that touched the store after it was gone would be a fault of memory, which the
        # sanitizers make the service's exit status.)
        service = relay_test.Service(HOME, relay_test.KEY_FILE, "--made-files",
                                     tempfile.mkdtemp(prefix="store-", dir=HOME),
                                     "--made-files-size", "1", "--made-files-grace", "30")
        self.addCleanup(service.stop)
        with tempfile.TemporaryDirectory() as folder:
            for n in range(4):
                address = remux_address(service, SITE, f"stopped-{n}",
                                        f"/live/stopped-{n}-{time.monotonic_ns()}/index.m3u8")
                kill_after(["curl", "-sf", "-o", f"{n}.mp4", address], folder,
                           os.path.join(folder, f"{n}.mp4"), 1)
        wait_until(lambda: relays_running(service) == 0, "the relays saw their clients gone")
        service.stop()
        self.assertEqual(service.process.returncode, 0)

    def test_another_client_follows_a_making_in_progress(self):
        never_broken = whole_stream(remux_address(SERVICE, SITE, "followed-reference",
                                                  LONG_PLAYLIST))
        address = remux_address(SERVICE, SITE, "followed", LONG_PLAYLIST)
        SITE.reset()
        target = urllib.parse.urlsplit(address)
        with tempfile.TemporaryDirectory() as folder, socket.create_connection(
                (target.hostname, target.port), timeout=CLIENT_SECONDS) as first:
            # The first client takes the start of its answer and then nothing more, for as long
            # as the second takes: slower than any site.
            first.sendall(f"GET {target.path} HTTP/1.1\r\nHost: {target.netloc}\r\n\r\n"
                          .encode("ascii"))
            self.assertTrue(first.recv(65536).startswith(b"HTTP/1.1 200"))
            # Another client (another address on loopback) while the first is being made: it
            # follows the same making from the start, in chunks (a finished one would come with
            # its length), and has it whole within CLIENT_SECONDS.
            run_client(["curl", "-sf", "--interface", "127.0.0.2", "-D", "head.txt", "-o",
                        "second.mp4", address], folder)
            # The making went at the site's pace, not at that of the first client, which is
            # still there, its answer waiting for it.
            self.assertTrue(first.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT))
            with open(os.path.join(folder, "head.txt"), "rb") as head:
                self.assertIn(b"transfer-encoding: chunked", head.read().lower())
            with open(os.path.join(folder, "second.mp4"), "rb") as second:
                self.assertEqual(digest(second.read()), digest(never_broken.body))
        # One ffmpeg made it for both: the site gave the playlist once.
        self.assertEqual(SITE.requests()["counts"].get("/media/long/index.m3u8"), 1)

    def test_an_if_range_of_the_stream_gets_the_streamed_bytes_after_the_made_file(self):
        address = remux_address(SERVICE, SITE, "if-range")
        streamed = whole_stream(address)
        etag = streamed.field("etag").decode("ascii")
        wait_for_made(address)
        # After the made file is there, the stream's ETag still names the streamed bytes; any
        # other validator gets the made file whole.
        resumed = RawAnswer(address, {"Range": "bytes=1000-", "If-Range": etag})
        self.assertEqual(resumed.status, 206)
        self.assertEqual(resumed.field("content-range"),
                         f"bytes 1000-{len(streamed.body) - 1}/{len(streamed.body)}".encode())
        self.assertEqual(resumed.body, streamed.body[1000:])
        other = RawAnswer(address, {"Range": "bytes=1000-", "If-Range": '"something-else"'})
        self.assertEqual(other.status, 200)
        self.assertNotEqual(other.field("etag"), etag.encode())


class MadeFiles(unittest.TestCase):
    def test_the_second_download_is_the_made_file_with_ranges(self):
        address = remux_address(SERVICE, SITE, "second")
        SITE.reset()
        first = whole_stream(address)
        head = wait_for_made(address)
        size = int(head["content-length"])
        self.assertEqual(head["accept-ranges"], "bytes")
        self.assertIn("last-modified", head)
        made = RawAnswer(address)
        made.check_well_formed(self)
        self.assertEqual((made.status, made.whole, len(made.body)), (200, True, size))
        # Made once: the site gave the playlist once, for the first download.
        with tempfile.TemporaryDirectory() as folder:
            target = os.path.join(folder, "made.mp4")
            with open(target, "wb") as written:
                written.write(made.body)
            # The index before the media: the duration is in the header, and the file is an
            # ordinary MP4, not the fragments that streamed.
            kinds = boxes(target)
            self.assertLess(kinds.index("moov"), kinds.index("mdat"), kinds)
            self.assertNotIn("moof", kinds)
            with open(target, "r+b") as cut:
                cut.truncate(self.header_bytes(target))
            duration = float(probe(target)["format"]["duration"])
            self.assertAlmostEqual(duration, relay_test.CLIP_SECONDS, delta=0.2)
            self.assertNotEqual(digest(made.body), digest(first.body))
            # In pieces over eight connections, as a download manager takes it.
            run_client(["aria2c", "-q", "-x8", "-s8", "-k1M", "--min-split-size=1M",
                        "--auto-file-renaming=false", "-o", "pieces.mp4", address], folder)
            with open(os.path.join(folder, "pieces.mp4"), "rb") as pieces:
                self.assertEqual(digest(pieces.read()), digest(made.body))
        # Made once: the site gave the playlist once, for the first download.
        self.assertEqual(SITE.requests()["counts"].get("/media/hls/index.m3u8"), 1)
        etag = head["etag"]
        cases = [  # (request headers, status, body, Content-Range)
            ({"Range": "bytes=100-199"}, 206, made.body[100:200], f"bytes 100-199/{size}"),
            ({"Range": "bytes=-100"}, 206, made.body[-100:], f"bytes {size - 100}-{size - 1}/{size}"),
            ({"Range": f"bytes={size - 10}-"}, 206, made.body[-10:],
             f"bytes {size - 10}-{size - 1}/{size}"),
            ({"Range": "bytes=100-199", "If-Range": etag}, 206, made.body[100:200],
             f"bytes 100-199/{size}"),
            ({"Range": "bytes=100-199", "If-Range": head["last-modified"]}, 206,
             made.body[100:200], f"bytes 100-199/{size}"),
            ({"Range": "bytes=100-199", "If-Range": '"stale"'}, 200, made.body, None),
            ({"Range": "bytes=0-9,20-29"}, 200, made.body, None),
            ({"Range": f"bytes={size}-"}, 416, b"", f"bytes */{size}"),
        ]
        for headers, status, body, content_range in cases:
            with self.subTest(headers=headers):
                answer = RawAnswer(address, headers)
                answer.check_well_formed(self)
                self.assertEqual((answer.status, answer.body), (status, body))
                self.assertEqual(answer.field("content-range"),
                                 content_range.encode() if content_range else None)
                if status != 416:
                    self.assertEqual(answer.field("etag"), etag.encode())

    @staticmethod
    def header_bytes(path):
        """The bytes before the media: what a player reads first."""
        with open(path, "rb") as media:
            offset = 0
            while True:
                size, kind = struct.unpack(">I4s", media.read(8))
                if kind == b"mdat":
                    return offset + 64 * 1024  # and a little media
                offset += size
                media.seek(offset)

    def test_a_client_gone_while_its_made_file_is_sent_is_logged_as_gone(self):
        # The long clip's made file (about 10 MB) is more than the sockets between hold: its
        # client goes while the service still sends it, which is the client's doing, not a
        # relay that failed.
        address = remux_address(SERVICE, SITE, "gone-while-sent", LONG_PLAYLIST)
        whole_stream(address)
        size = int(wait_for_made(address)["content-length"])
        cases = [("the whole file", "360p-mp4", None, "client-gone"),
                 ("a piece of it", "480p-mp4", "bytes=1000-", "piece-cancelled")]
        for what, label, byte_range, outcome in cases:
            with self.subTest(what):
                gone_once_answered(
                    remux_address(SERVICE, SITE, "gone-while-sent", LONG_PLAYLIST, label),
                    {"Range": byte_range} if byte_range else {})
                line = relay_line(SERVICE, label)
                self.assertIn(f" outcome={outcome} ", line)
                self.assertLess(int(line.split(" bytes=")[1].split()[0]), size, line)


class StoreBounds(unittest.TestCase):
    """Services whose caps are a few clips: each clip keeps its stream and its made file, about
    70 KB each."""

    def small_store(self, gigabytes):
        store = tempfile.mkdtemp(prefix="store-", dir=HOME)
        service = relay_test.Service(HOME, relay_test.KEY_FILE, "--made-files", store,
                                     "--made-files-size", gigabytes)
        self.addCleanup(service.stop)
        return service, store

    @staticmethod
    def kept(address):
        """Whether the store serves the row: its head has a length, not chunks."""
        status, head, _ = relay_test.raw_head(address)
        return status == 200 and "content-length" in head

    @staticmethod
    def store_bytes(store):
        return sum(os.path.getsize(os.path.join(store, name)) for name in os.listdir(store))

    def test_the_cap_drops_streamed_bytes_first_then_the_least_recently_used(self):
        cap = 0.0003  # 322 KB: two clips with their streamed bytes, or four made files alone
        service, store = self.small_store(str(cap))
        addresses = [remux_address(service, SITE, f"evict-{name}") for name in "abcd"]
        for address in addresses[:2]:
            whole_stream(address)
            wait_for_made(address)
        # The first is used again, so the second is now the least recently used.
        self.assertEqual(RawAnswer(addresses[0]).status, 200)
        for address in addresses[2:]:
            whole_stream(address)
            wait_for_made(address)
        self.assertEqual([self.kept(a) for a in addresses], [True, False, True, True])
        self.assertLessEqual(self.store_bytes(store), cap * (1 << 30))
        log = service.log_text()
        self.assertIn("streamed bytes dropped", log)
        self.assertEqual(log.count(" evicted"), 1, log)

    def test_a_file_larger_than_the_cap_is_streamed_and_not_kept(self):
        service, store = self.small_store("0.00005")  # 53 KB: less than one clip's stream
        address = remux_address(service, SITE, "too-large")
        for _ in range(2):
            streamed = whole_stream(address)
            self.assertEqual(len(probe_bytes(streamed.body)["streams"]), 2)
        self.assertFalse(self.kept(address))
        self.assertEqual(self.store_bytes(store), 0)
        self.assertIn("is not kept: it is larger than the store", service.log_text())


def probe_bytes(data):
    with tempfile.NamedTemporaryFile(suffix=".mp4") as media:
        media.write(data)
        media.flush()
        return probe(media.name)


if __name__ == "__main__":
    unittest.main()
