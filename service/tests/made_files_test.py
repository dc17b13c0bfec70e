#!/usr/bin/python3
"""Made files kept and resumable: qinglan-service with the real resolver and ffmpeg against the
test site on loopback, downloaded with real clients (aria2c, wget, curl) as separate processes.

    made_files_test.py --service PATH --plugins DIR [unittest arguments]

The first download of a remuxed row streams; one broken off (its client killed after some
bytes) is resumed by wget -c, curl -C - and aria2c into a file identical to one never broken
off. Once the file is made, a download that starts at the row's address is sent on to the made
file's own address: a length, ranges (aria2c -x8 takes it in pieces), an ETag and If-Range
honoured, a Range that does not parse ignored, and the MP4's index before its media; media whose
playlists, key and segments redirect to another host is made and kept like any other. One
address gives one file: wget -c, curl -C - and aria2c -c -x8 broken off during and after the
making finish with one whole file, ten times over, and a <video> in headless Chromium closed
during the making and opened after it shows the whole duration and seeks. A download manager's
sixteen connections are never refused, and connections that come at once are held to the caps
exactly. A client that leaves a made file is logged and counted client-gone; a HEAD gets the head
of its GET, before the making and after it. The store's cap, counting all it writes, evicts the
least recently used file, and a file larger than the cap is streamed and not kept.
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
LONG_SECONDS = 20
# The same, made at the site's pace: a segment every media_site.DELAYED_SEGMENT_SECONDS, the whole
# in about 5 s, so that a client can be cut while it is made.
DELAYED_PLAYLIST = "/delayed/long/index.m3u8"
# A clip of about 20 MB: sixteen pieces of 1 MB for a download manager.
WIDE_PLAYLIST = "/media/wide/index.m3u8"
SLOW_RATE = "1M"
BROKEN_AT = 1 << 20
# Real clients broken off and resumed, and download managers' connections: each so many times.
ROUNDS = 10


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


def relay_line(service, label, seconds=20, since=0):
    """The log line of the relay of `label` once it has ended (of the lines after the first
    `since`)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for line in service.log_lines()[since:]:
            if f" /v/{label} " in line and " relay=" in line:
                return line
        time.sleep(0.1)
    raise AssertionError(f"no relay of {label} logged")


class DroppedLine:
    """A line that drops: `connections` connections, one after the other, passed on to `url`'s
    host (from `source`, the client's address as the service sees it) until at least
    `least_bytes` of each answer went through, then cut on both sides. Its address stands for
    `url`. (curl's --limit-rate does not hold curl back on loopback, so curl's download is
    broken off here rather than killed.)"""

    def __init__(self, url, least_bytes, source="127.0.0.1", connections=1):
        target = urllib.parse.urlsplit(url)
        self.target = (target.hostname, target.port)
        self.least_bytes = least_bytes
        self.source = source
        self.connections = connections
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = url.replace(f":{target.port}/", f":{self.listener.getsockname()[1]}/", 1)
        self.thread = threading.Thread(target=self.pass_all, daemon=True)
        self.thread.start()

    def pass_all(self):
        self.listener.settimeout(CLIENT_SECONDS)
        with self.listener:
            for _ in range(self.connections):
                try:
                    accepted = self.listener.accept()[0]
                except OSError:
                    return  # closed: the client is done
                self.pass_one(accepted)

    def pass_one(self, accepted):
        with accepted as client, socket.create_connection(
                self.target, timeout=CLIENT_SECONDS,
                source_address=(self.source, 0)) as service:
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
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes a waiting accept
        except OSError:
            pass  # closed already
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


def make_long_clip(folder, bitrate="4M"):
    """20 s of 640x360 at `bitrate` as HLS, in about a second."""
    os.makedirs(folder)
    subprocess.run(
        ["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
         f"testsrc2=size=640x360:rate=25:duration={LONG_SECONDS}", "-f", "lavfi", "-i",
         f"sine=frequency=440:duration={LONG_SECONDS}", "-c:v", "libx264", "-preset",
         "ultrafast", "-b:v", bitrate, "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f",
         "hls", "-hls_time", "1",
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
    make_long_clip(os.path.join(site_folder, "media", "wide"), bitrate="8M")
    with open(os.path.join(site_folder, "media", "wide-file.bin"), "wb") as wide_file:
        wide_file.write(os.urandom(20 << 20))  # a proxied file of sixteen pieces and more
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


def made_location(address):
    """The made file's own address, where the row's address sends a download that starts once
    the file is made; None while it is not."""
    status, head, _ = relay_test.raw_head(address, {"Range": "bytes=0-"})
    if status != 302:
        return None
    origin = urllib.parse.urlsplit(address)
    return f"{origin.scheme}://{origin.netloc}{head['location']}"


def wait_for_made(address, seconds=30):
    """The made file's own address and its head, once it is made."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        location = made_location(address)
        if location:
            status, head, _ = relay_test.raw_head(location)
            assert status == 200 and "content-length" in head, (status, head)
            return location, head
        time.sleep(0.2)
    raise AssertionError("the store did not make the row's file")


def stream_of(address, etag):
    """The streamed bytes, whole, as a resume that names them gets them."""
    answer = RawAnswer(address, {"Range": "bytes=0-", "If-Range": etag})
    assert answer.status == 206 and answer.whole, (answer.status, answer.lines)
    return answer.body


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
        # A playlist at a live broadcast's pace, for hours: its making does not end by itself,
        # so whether it goes on after its client left is the grace's doing alone.
        for grace, kept in (("30", True), ("0", False)):
            with self.subTest(grace=grace), tempfile.TemporaryDirectory() as folder:
                service = relay_test.Service(
                    HOME, relay_test.KEY_FILE, "--made-files",
                    tempfile.mkdtemp(prefix="store-", dir=HOME), "--made-files-size", "1",
                    "--made-files-grace", grace)
                self.addCleanup(service.stop)
                address = remux_address(service, SITE, "left",
                                        f"/paced/left-{time.monotonic_ns()}/index.m3u8")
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
                                        f"/paced/stopped-{n}-{time.monotonic_ns()}/index.m3u8")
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
        location, made_head = wait_for_made(address)
        # After the made file is there, the stream's ETag still names the streamed bytes; any
        # other validator but the made file's gets the whole of the file this client was given
        # here, the streamed bytes; the made file's sends it on to the made file's address.
        resumed = RawAnswer(address, {"Range": "bytes=1000-", "If-Range": etag})
        self.assertEqual(resumed.status, 206)
        self.assertEqual(resumed.field("content-range"),
                         f"bytes 1000-{len(streamed.body) - 1}/{len(streamed.body)}".encode())
        self.assertEqual(resumed.body, streamed.body[1000:])
        other = RawAnswer(address, {"Range": "bytes=1000-", "If-Range": '"something-else"'})
        self.assertEqual((other.status, other.body), (200, streamed.body))
        self.assertEqual(other.field("etag"), etag.encode())
        sent_on = RawAnswer(address, {"Range": "bytes=1000-", "If-Range": made_head["etag"]})
        self.assertEqual((sent_on.status, sent_on.body), (302, b""))
        self.assertEqual(address.split("/v/", 1)[0] + sent_on.field("location").decode(),
                         location)


class MadeFiles(unittest.TestCase):
    def test_the_second_download_is_the_made_file_with_ranges(self):
        address = remux_address(SERVICE, SITE, "second")
        SITE.reset()
        first = whole_stream(address)
        location, head = wait_for_made(address)
        size = int(head["content-length"])
        self.assertEqual(head["accept-ranges"], "bytes")
        self.assertIn("last-modified", head)
        self.assertIn("filename*=UTF-8''", head["content-disposition"])
        # Its own address ends in a plain name, for clients that name a file by its address.
        self.assertRegex(location, r"/[A-Za-z0-9_-]+-[0-9a-z]+\.mp4$")
        made = RawAnswer(location)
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
            # In pieces over eight connections, as a download manager takes it, from the row's
            # address (another client's: this one was given the streamed bytes there).
            run_client(["aria2c", "-q", "-x8", "-s8", "-k1M", "--min-split-size=1M",
                        "--interface=127.0.0.2",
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
            # Ranges that do not parse are ignored, never read as the last bytes.
            ({"Range": "bytes=x-10"}, 200, made.body, None),
            ({"Range": "bytes=99999999999999999999-10"}, 200, made.body, None),
            ({"Range": "bytes= 0-9"}, 200, made.body, None),
            ({"Range": f"bytes={size}-"}, 416, b"", f"bytes */{size}"),
        ]
        for headers, status, body, content_range in cases:
            with self.subTest(headers=headers):
                answer = RawAnswer(location, headers)
                answer.check_well_formed(self)
                self.assertEqual((answer.status, answer.body), (status, body))
                self.assertEqual(answer.field("content-range"),
                                 content_range.encode() if content_range else None)
                if status != 416:
                    self.assertEqual(answer.field("etag"), etag.encode())

    def test_a_row_gives_its_made_files_exact_size_once_it_is_made(self):
        # The page's rows as a read gives them: before the making a remuxed row has no size of
        # its own (the page says it is made as it downloads); once made, the made file's.
        page = SITE.url("/watch/one?" + urllib.parse.urlencode(
            {"src": "/media/hls/index.m3u8", "kind": "remux", "title": "made sized",
             "made": "sized"}))
        before = SERVICE.rows(page)[0]
        self.assertEqual(before["relay_kind"], "remux")
        self.assertIsNone(before["size"])
        whole_stream(before["url"])
        _, head = wait_for_made(before["url"])
        after = next(row for row in SERVICE.rows(page) if row["label"] == before["label"])
        self.assertEqual((after["size"], after["size_is_estimate"]),
                         (int(head["content-length"]), False))

    def test_media_whose_parts_redirect_to_another_host_is_made_and_kept(self):
        # Playlists, a key and segments (or DASH fragments) each redirect to the site under
        # another name: ffmpeg says "Cannot reuse HTTP connection for different host" and loses
        # nothing.
        for page in ("/watch/hls-elsewhere", "/watch/hls-key", "/watch/dash-elsewhere"):
            with self.subTest(page), tempfile.TemporaryDirectory() as folder:
                address = SERVICE.rows(SITE.url(page))[0]["url"]
                streamed = whole_stream(address)
                location, head = wait_for_made(address)
                made = RawAnswer(location)
                self.assertEqual((made.status, made.whole, len(made.body)),
                                 (200, True, int(head["content-length"])))
                for name, answer in (("streamed", streamed), ("made", made)):
                    target = os.path.join(folder, f"{name}.mp4")
                    with open(target, "wb") as written:
                        written.write(answer.body)
                    streams = probe(target)["streams"]
                    video = next(s for s in streams if s["codec_type"] == "video")
                    self.assertGreaterEqual(int(video["nb_read_frames"]),
                                            relay_test.CLIP_FRAMES - 2, name)
                    self.assertIn("audio", {s["codec_type"] for s in streams}, name)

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
        size = int(wait_for_made(address)[1]["content-length"])
        cases = [("the whole file", "360p-mp4", None, "client-gone"),
                 ("a piece of it", "480p-mp4", "bytes=1000-", "piece-cancelled")]
        for what, label, byte_range, outcome in cases:
            with self.subTest(what):
                # At the made file's own address (the row's address sends a download there).
                location = made_location(
                    remux_address(SERVICE, SITE, "gone-while-sent", LONG_PLAYLIST, label))
                since = len(SERVICE.log_lines())
                gone_once_answered(location, {"Range": byte_range} if byte_range else {})
                line = relay_line(SERVICE, label, since=since)
                self.assertIn(f" outcome={outcome} ", line)
                self.assertLess(int(line.split(" bytes=")[1].split()[0]), size, line)


def labelled(address, label):
    """The same relay address under another row label: the same made file, and a log line of
    its own."""
    prefix, sealed = address.split("/v/", 1)
    ticket, _ = relay_test.unseal(sealed.rsplit("/", 1)[1])
    return f"{prefix}/v/{label}/{relay_test.seal_bytes(KEY, ticket, label)}"


def leave(address, headers, read_bytes):
    """A client that asks for `address`, reads `read_bytes` of the answer (0: nothing) and goes
    away, the rest unread (its kernel resets the connection)."""
    target = urllib.parse.urlsplit(address)
    lines = [f"GET {target.path} HTTP/1.1", "Host: 127.0.0.1"]
    lines += [f"{name}: {value}" for name, value in headers.items()]
    with socket.create_connection((target.hostname, target.port), timeout=CLIENT_SECONDS) as c:
        c.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("ascii"))
        received = 0
        while received < read_bytes and (piece := c.recv(65536)):
            received += len(piece)


def logged_outcome(label):
    """The outcome of the relay of `label`, once its line is written."""
    deadline = time.monotonic() + CLIENT_SECONDS
    while time.monotonic() < deadline:
        for line in SERVICE.log_lines():
            if f"/v/{label} " in line and " outcome=" in line:
                return line.split(" outcome=", 1)[1].split()[0], line
        time.sleep(0.1)
    raise AssertionError(f"no relay of {label} logged")


class ClientsThatLeave(unittest.TestCase):
    def test_a_client_that_leaves_a_made_file_is_counted_gone_not_failed(self):
        address = remux_address(SERVICE, SITE, "left-made", LONG_PLAYLIST)
        whole_stream(address)
        wait_for_made(address)
        before = SERVICE.metrics()
        cases = [
            # label, request headers, bytes read before leaving, outcome
            ("144p-mp4", {}, 64 * 1024, "client-gone"),
            ("160p-mp4", {}, 0, "client-gone"),
            ("180p-mp4", {"Range": "bytes=1000-"}, 64 * 1024, "piece-cancelled"),
        ]
        for label, headers, read_bytes, outcome in cases:
            with self.subTest(label=label, headers=headers, read_bytes=read_bytes):
                leave(labelled(address, label), headers, read_bytes)
                self.assertEqual(logged_outcome(label)[0], outcome)
        # Counted as logged.
        after = SERVICE.metrics()
        counted = 'qinglan_relays_total{outcome="client-gone"} '
        def count(metrics):
            found = [line for line in metrics.splitlines() if line.startswith(counted)]
            return int(float(found[0].split()[-1])) if found else 0
        self.assertEqual(count(after) - count(before), 2)


class HeadAndGet(unittest.TestCase):
    """A HEAD is answered with the head of the GET that it stands for, whatever the store holds."""

    FIELDS = ("content-type", "content-disposition", "accept-ranges", "etag", "last-modified",
              "content-length", "content-range", "transfer-encoding")

    def check_same_heads(self, address, headers=None, etag_known=True):
        status, head, after = relay_test.raw_head(address, headers)
        got = RawAnswer(address, headers)
        self.assertEqual(after, b"")
        fields = {name: values[0].decode("latin-1") for name, values in got.fields.items()}
        compared = [name for name in self.FIELDS if etag_known or name != "etag"]
        self.assertEqual((status, {name: head.get(name) for name in compared}),
                         (got.status, {name: fields.get(name) for name in compared}))
        return got

    def test_a_head_says_what_its_get_says(self):
        address = remux_address(SERVICE, SITE, "head-and-get")
        # Not made yet: the GET starts the making, whose stream's ETag the HEAD cannot know.
        streamed = self.check_same_heads(address, etag_known=False)
        self.assertEqual(streamed.field("accept-ranges"), b"bytes")
        wait_for_made(address)
        stream_etag = streamed.field("etag").decode("ascii")
        cases = [
            {},  # the made file
            {"Range": "bytes=100-199"},
            {"Range": "bytes=100-199", "If-Range": stream_etag},  # the streamed bytes
            {"Range": "bytes=100-199", "If-Range": '"stale"'},
        ]
        for headers in cases:
            with self.subTest(headers=headers):
                self.check_same_heads(address, headers)
        # A proxied file: the head is the site's, passed on.
        page = SITE.url("/watch/one?" + urllib.parse.urlencode(
            {"src": "/media/clip.mp4", "kind": "proxy", "title": "proxied head"}))
        self.check_same_heads(SERVICE.url(f"/v/video-mp4/{seal(KEY, page)}"))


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
        """Whether the store serves the row: its made file, or its streamed bytes with a
        length."""
        status, head, _ = relay_test.raw_head(address, {"Range": "bytes=0-"})
        return status == 302 or (status in (200, 206) and "content-length" in head)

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
        # (Sent on to its made file if its streamed bytes were dropped meanwhile.)
        self.assertIn(RawAnswer(addresses[0]).status, (200, 302))
        for address in addresses[2:]:
            whole_stream(address)
            wait_for_made(address)
        self.assertEqual([self.kept(a) for a in addresses], [True, False, True, True])
        self.assertLessEqual(self.store_bytes(store), cap * (1 << 30))
        log = service.log_text()
        self.assertIn("streamed bytes dropped", log)
        self.assertEqual(log.count(" evicted"), 1, log)

    def test_the_store_never_holds_more_than_its_cap_with_the_made_file_counted(self):
        # The clip's made file is a little larger than its stream (its index in one piece
        # takes more than its fragments' headers).
        address = remux_address(SERVICE, SITE, "counted")
        stream_bytes = len(whole_stream(address).body)
        made_bytes = int(wait_for_made(address)[1]["content-length"])
        self.assertGreater(made_bytes, stream_bytes)
        # Room for the stream twice, not for the stream and the made file (the cap is given in
        # millionths of a GB).
        millionths = (stream_bytes + made_bytes - 1) * 1_000_000 >> 30
        cap = (millionths << 30) // 1_000_000
        self.assertTrue(2 * stream_bytes <= cap < stream_bytes + made_bytes,
                        (stream_bytes, made_bytes, cap))
        service, store = self.small_store(f"{millionths / 1_000_000:.6f}")
        address = remux_address(service, SITE, "counted")
        self.assertEqual(len(whole_stream(address).body), stream_bytes)
        deadline = time.monotonic() + 5  # the rewrite, or its refusal, is done by then
        while time.monotonic() < deadline:
            self.assertLessEqual(self.store_bytes(store), cap)
            time.sleep(0.01)
        # Still served whole, from the store.
        self.assertTrue(self.kept(address))

    def test_a_file_larger_than_the_cap_is_streamed_and_not_kept(self):
        service, store = self.small_store("0.00005")  # 53 KB: less than one clip's stream
        address = remux_address(service, SITE, "too-large")
        for _ in range(2):
            streamed = whole_stream(address)
            self.assertEqual(len(probe_bytes(streamed.body)["streams"]), 2)
        self.assertFalse(self.kept(address))
        self.assertEqual(self.store_bytes(store), 0)
        self.assertIn("is not kept: it is larger than the store", service.log_text())


# How each client downloads afresh (slowly enough to be killed on the way) and resumes, from
# the loopback address {ip}. aria2c is ended with SIGTERM, as a user's Ctrl-C ends it, so that it
# writes its control file: with eight connections, the file it killed has holes that only that
# file accounts for. curl is broken off by a DroppedLine instead (see there).
RESUMING_CLIENTS = {
    "wget": (["wget", "-q", "--bind-address={ip}", "--limit-rate=2m", "-O", "video.mp4", "{url}"],
             ["wget", "-q", "-c", "--bind-address={ip}", "-O", "video.mp4", "{url}"]),
    "curl": (["curl", "-sfL", "--interface", "{ip}", "-o", "video.mp4", "{url}"],
             ["curl", "-sfL", "-C", "-", "--interface", "{ip}", "-o", "video.mp4", "{url}"]),
    "aria2c": (["aria2c", "-q", "-x8", "-s8", "-k1M", "--interface={ip}",
                "--max-download-limit=2M", "--auto-file-renaming=false",
                "--allow-overwrite=true", "-o", "video.mp4", "{url}"],
               ["aria2c", "-q", "-c", "-x8", "-s8", "-k1M", "--interface={ip}",
                "--auto-file-renaming=false", "-o", "video.mp4", "{url}"]),
}


def filled(command, **values):
    return [part.format(**values) for part in command]


def break_off(name, address, folder, ip, least_bytes):
    """A fresh download by client `name` from `ip`, broken off after at least `least_bytes`."""
    target = os.path.join(folder, "video.mp4")
    fresh = RESUMING_CLIENTS[name][0]
    if name == "curl":
        # Up to three connections: the row's address, the made file's, one to spare.
        line = DroppedLine(address, least_bytes, source=ip, connections=3)
        subprocess.run(filled(fresh, ip="127.0.0.1", url=line.url), cwd=folder,
                       capture_output=True, timeout=CLIENT_SECONDS)
        line.join()
        return os.path.getsize(target) if os.path.exists(target) else 0
    client = subprocess.Popen(filled(fresh, ip=ip, url=address), cwd=folder,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + CLIENT_SECONDS
        while time.monotonic() < deadline and client.poll() is None:
            if os.path.exists(target) and downloaded_bytes(target) >= least_bytes:
                break
            time.sleep(0.02)
        if client.poll() is not None:
            raise AssertionError(f"{name} ended ({client.returncode}) before it was broken off")
    finally:
        client.send_signal(signal.SIGTERM if name == "aria2c" else signal.SIGKILL)
        client.wait()
    return downloaded_bytes(target)


def downloaded_bytes(path):
    """What a client wrote of a file so far: its size, or for a sparse file (aria2c's pieces),
    the bytes it holds."""
    return min(os.path.getsize(path), os.stat(path).st_blocks * 512)


def resume(name, address, folder, ip):
    done = subprocess.run(filled(RESUMING_CLIENTS[name][1], ip=ip, url=address), cwd=folder,
                          capture_output=True, timeout=CLIENT_SECONDS)
    with open(os.path.join(folder, "video.mp4"), "rb") as resumed:
        return done.returncode, done.stderr.decode("utf-8", "replace"), resumed.read()


def stream_etag(address):
    """The streamed bytes' ETag, as a resume of them is told it."""
    status, head, _ = relay_test.raw_head(address, {"Range": "bytes=1-"})
    assert status in (200, 206) and head["etag"].endswith('-stream"'), (status, head)
    return head["etag"]


def in_parallel(work, items):
    """`work(item)` for each item at once, on threads: the results, or the first exception."""
    results = {}

    def run(item):
        try:
            results[item] = work(item)
        except Exception as error:  # raised again below, on the test's own thread
            results[item] = error

    threads = [threading.Thread(target=run, args=(item,)) for item in items]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(4 * CLIENT_SECONDS)
    for item in items:
        if isinstance(results.get(item), Exception):
            raise results[item]
    return results


class OneAddressOneFile(unittest.TestCase):
    """Whatever a client asks at one address, it gets the bytes of one file at each offset:
    the row's address gives the streamed bytes, the made file has an address of its own."""

    def test_clients_broken_off_during_and_after_the_making_finish_with_one_whole_file(self):
        for round_number in range(ROUNDS):
            address = remux_address(SERVICE, SITE, f"cut-{round_number}", DELAYED_PLAYLIST)
            # Broken off during the making, at a point that differs from round to round (the
            # making yields about 2 MB a second), and resumed at once: the streamed bytes.
            during_at = (round_number + 1) * 300_000

            def during(name, round_number=round_number, address=address, at=during_at):
                ip = f"127.0.{10 + round_number}.{1 + list(RESUMING_CLIENTS).index(name)}"
                with tempfile.TemporaryDirectory() as folder:
                    broken_at = break_off(name, address, folder, ip, at)
                    made_then = made_location(address) is not None
                    return (broken_at, made_then) + resume(name, address, folder, ip)

            results = in_parallel(during, list(RESUMING_CLIENTS))
            streamed = stream_of(address, stream_etag(address))
            # Broken off after the making, by clients that come to the row afresh: the made
            # file, from its own address.
            location, _ = wait_for_made(address)
            made = RawAnswer(location).body
            after_at = (round_number + 1) * 700_000

            def after(name, round_number=round_number, address=address, at=after_at):
                ip = f"127.0.{40 + round_number}.{1 + list(RESUMING_CLIENTS).index(name)}"
                with tempfile.TemporaryDirectory() as folder:
                    return (break_off(name, address, folder, ip, at), True) + resume(
                        name, address, folder, ip)

            results_after = in_parallel(after, list(RESUMING_CLIENTS))
            for when, found, expected in (("during", results, streamed),
                                          ("after", results_after, made)):
                for name, (broken_at, made_then, code, errors, data) in found.items():
                    with self.subTest(round=round_number, client=name, when=when):
                        self.assertEqual(code, 0, errors)
                        self.assertGreater(broken_at, 0)
                        if when == "during":
                            self.assertFalse(made_then, "broken off only after the making")
                        self.assertEqual((len(data), digest(data)),
                                         (len(expected), digest(expected)))

    def test_a_video_closed_during_the_making_and_opened_after_shows_its_duration_and_seeks(self):
        from selenium import webdriver  # Debian's python3-selenium
        from selenium.webdriver.chrome.service import Service as DriverService
        address = remux_address(SERVICE, SITE, f"video-{time.monotonic_ns()}", DELAYED_PLAYLIST)
        page = VideoPage(address)
        self.addCleanup(page.stop)
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                         "--autoplay-policy=no-user-gesture-required", "--mute-audio",
                         f"--user-data-dir={tempfile.mkdtemp(prefix='chromium-', dir=HOME)}"):
            options.add_argument(argument)
        browser = webdriver.Chrome(service=DriverService("/usr/bin/chromedriver"),
                                   options=options)
        self.addCleanup(browser.quit)
        browser.set_script_timeout(CLIENT_SECONDS)
        browser.get(page.url)
        # It plays a little while the file is made, and is closed.
        deadline = time.monotonic() + CLIENT_SECONDS
        while browser.execute_script("return document.getElementById('v').currentTime") < 0.5:
            self.assertLess(time.monotonic(), deadline, "the video did not play")
            time.sleep(0.1)
        self.assertIsNone(made_location(address), "closed only after the making")
        browser.get("about:blank")
        wait_for_made(address)
        browser.get(page.url)
        seen = browser.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const video = document.getElementById('v');
            const report = (what) => done({what, duration: video.duration,
                                           time: video.currentTime,
                                           error: video.error && video.error.code});
            video.addEventListener('error', () => report('error'));
            const seek = () => {
                const duration = video.duration;
                video.addEventListener('seeked', () => report('seeked'), {once: true});
                video.currentTime = 15;
                if (!isFinite(duration)) report('no duration');
            };
            if (video.readyState >= 1) seek();
            else video.addEventListener('loadedmetadata', seek, {once: true});
        """)
        self.assertEqual(seen["what"], "seeked", seen)
        self.assertIsNone(seen["error"], seen)
        self.assertAlmostEqual(seen["duration"], LONG_SECONDS, delta=0.5)
        self.assertAlmostEqual(seen["time"], 15, delta=0.5)

    def test_a_made_files_own_address_names_that_file_alone(self):
        address = remux_address(SERVICE, SITE, "own-address")
        whole_stream(address)
        location, head = wait_for_made(address)
        relay_path = urllib.parse.urlsplit(address).path
        seal_part, name = urllib.parse.urlsplit(location).path[len(relay_path) + 1:].split("/")
        forged = seal_part[:-2] + ("AA" if not seal_part.endswith("AA") else "BB")
        cases = [  # (address, status)
            (location, 200),
            (f"{address}/{forged}/{name}", 410),
            (f"{address}/{seal_part}/other-name.mp4", 200),  # the name is only a name
            # A plain name alone after the ticket is the row's address under that name.
            (f"{address}/{seal_part}", 302),
            (f"{address}/{seal_part}/{name}/more", 404),
        ]
        for url, status in cases:
            with self.subTest(url=url):
                answer = RawAnswer(url)
                self.assertEqual(answer.status, status, answer.lines)
                if status == 200:
                    self.assertEqual(answer.field("etag"), head["etag"].encode())
                    self.assertEqual(len(answer.body), int(head["content-length"]))


class VideoPage:
    """A page with a <video> of a row, on loopback: served at /video.html of an origin of its
    own, whose every other request is passed on to the service as it is, from BROWSER_ADDRESS.
    (The service refuses requests that a page of another site sends it on loopback, so the page
    and the row share an origin, as the service's own pages would.)"""

    def __init__(self, address):
        self.path = urllib.parse.urlsplit(address).path
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}/video.html"
        self.thread = threading.Thread(target=self.accept_all, daemon=True)
        self.thread.start()

    def accept_all(self):
        with self.listener:
            for _ in range(1000):  # bounded: a player opens a few dozen connections
                try:
                    accepted = self.listener.accept()[0]
                except OSError:
                    return  # stopped
                threading.Thread(target=self.answer, args=(accepted,), daemon=True).start()

    def answer(self, accepted):
        with accepted as browser:
            browser.settimeout(CLIENT_SECONDS)
            head = b""
            while b"\r\n\r\n" not in head and (piece := browser.recv(65536)):
                head += piece
            if head.startswith(b"GET /video.html "):
                body = (f'<!DOCTYPE html><video id="v" src="{self.path}" autoplay muted '
                        'preload="auto"></video>').encode()
                browser.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                                b"Connection: close\r\nContent-Length: %d\r\n\r\n%s"
                                % (len(body), body))
                return
            with socket.create_connection(("127.0.0.1", SERVICE.port), timeout=CLIENT_SECONDS,
                                          source_address=(BROWSER_ADDRESS, 0)) as service:
                service.sendall(head)
                try:
                    while piece := service.recv(1 << 20):
                        browser.sendall(piece)
                except OSError:
                    pass  # the player closed its connection

    def stop(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.thread.join(CLIENT_SECONDS)


BROWSER_ADDRESS = "127.0.0.9"  # the browser as the service sees it


def statuses_at_once(urls, source, headers=None):
    """Requests for `urls` sent at once, each on a connection of its own from `source`, held
    open unread: the status of each answer."""
    connections = []
    try:
        for url in urls:
            connection = socket.create_connection(("127.0.0.1", SERVICE.port),
                                                  timeout=CLIENT_SECONDS,
                                                  source_address=(source, 0))
            connections.append(connection)
        requests = [
            (f"GET {urllib.parse.urlsplit(url).path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             + "".join(f"{k}: {v}\r\n" for k, v in (headers or {}).items()) + "\r\n").encode()
            for url in urls]
        for connection, request in zip(connections, requests):
            connection.sendall(request)
        return sorted(int(connection.recv(12).split()[1]) for connection in connections)
    finally:
        for connection in connections:
            connection.close()


# How aria2c says that an answer was a refusal for the time being (its download ids are random
# numbers, which may hold the digits).
REFUSED_BY_STATUS = r"status=429\b"


class DownloadConnections(unittest.TestCase):
    """A download manager's connections, up to sixteen, are never refused: for a made file as
    for a proxied one, when they come at once, and when one comes just as another closed."""

    def refusals(self, since):
        return [line for line in SERVICE.log_text().splitlines()[since:]
                if "outcome=download-connections" in line or "outcome=relays-per-client" in line]

    def test_aria2c_with_sixteen_connections_is_never_refused(self):
        made_address = remux_address(SERVICE, SITE, "sixteen", WIDE_PLAYLIST)
        whole_stream(made_address)
        location, _ = wait_for_made(made_address)
        made = RawAnswer(location).body
        page = SITE.url("/watch/one?" + urllib.parse.urlencode(
            {"src": "/media/wide-file.bin", "kind": "proxy", "title": "wide file"}))
        proxied_address = SERVICE.url(f"/v/video-mp4/{seal(KEY, page)}")
        with open(os.path.join(SITE.folder, "media", "wide-file.bin"), "rb") as wide:
            proxied = wide.read()
        since = len(SERVICE.log_text().splitlines())
        sixteen = ["aria2c", "-x16", "-s16", "-k1M", "--min-split-size=1M",
                   "--interface=127.0.0.5", "--auto-file-renaming=false",
                   "--allow-overwrite=true", "--console-log-level=warn", "--summary-interval=0",
                   "--max-tries=1", "-o", "video.mp4"]
        for round_number in range(ROUNDS):
            for kind, address, expected in (("made", made_address, made),
                                            ("proxied", proxied_address, proxied)):
                with self.subTest(round=round_number, kind=kind), \
                        tempfile.TemporaryDirectory() as folder:
                    fresh = subprocess.run(sixteen + [address], cwd=folder, capture_output=True,
                                           timeout=CLIENT_SECONDS)
                    output = (fresh.stdout + fresh.stderr).decode("utf-8", "replace")
                    self.assertEqual(fresh.returncode, 0, output)
                    self.assertNotRegex(output, REFUSED_BY_STATUS)
                    # Broken off at a point that differs from round to round, and resumed.
                    slow = subprocess.Popen(
                        sixteen + ["--max-download-limit=4M", address], cwd=folder,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    time.sleep(0.2 + 0.1 * round_number)
                    slow.send_signal(signal.SIGTERM)
                    slow.wait(CLIENT_SECONDS)
                    resumed = subprocess.run(sixteen + ["-c", address], cwd=folder,
                                             capture_output=True, timeout=CLIENT_SECONDS)
                    output = (resumed.stdout + resumed.stderr).decode("utf-8", "replace")
                    self.assertEqual(resumed.returncode, 0, output)
                    self.assertNotRegex(output, REFUSED_BY_STATUS)
                    with open(os.path.join(folder, "video.mp4"), "rb") as saved:
                        self.assertEqual(digest(saved.read()), digest(expected))
        self.assertEqual(self.refusals(since), [])

    def test_a_client_that_went_away_frees_its_connections_slot_during_a_making(self):
        address = remux_address(SERVICE, SITE, "gone-first", DELAYED_PLAYLIST)
        with tempfile.TemporaryDirectory() as folder:
            kill_after(["curl", "-sf", "--interface", "127.0.0.6", "-o", "video.mp4", address],
                       folder, os.path.join(folder, "video.mp4"), 1)
        # At once, while it is still being made: sixteen pieces, each answered once the
        # making is whole.
        self.assertIsNone(made_location(address))
        pieces = [(address, f"bytes={n << 19}-{(n << 19) + 1023}") for n in range(16)]
        connections = []
        try:
            for _, piece in pieces:
                connection = socket.create_connection(("127.0.0.1", SERVICE.port),
                                                      timeout=CLIENT_SECONDS,
                                                      source_address=("127.0.0.6", 0))
                connections.append(connection)
                connection.sendall(
                    (f"GET {urllib.parse.urlsplit(address).path} HTTP/1.1\r\n"
                     f"Host: 127.0.0.1\r\nRange: {piece}\r\n\r\n").encode())
            statuses = [int(connection.recv(12).split()[1]) for connection in connections]
        finally:
            for connection in connections:
                connection.close()
        self.assertEqual(statuses, [206] * 16)

    def test_connections_that_arrive_at_once_are_held_to_the_caps(self):
        address = remux_address(SERVICE, SITE, "at-once", WIDE_PLAYLIST)
        whole_stream(address)
        location, _ = wait_for_made(address)
        # Seventeen connections of one download: sixteen pieces and one too many.
        self.assertEqual(statuses_at_once([location] * 17, "127.0.0.7", {"Range": "bytes=0-"}),
                         [206] * 16 + [429])
        # Five downloads from one client, whose cap is four (other rows of the same media).
        others = []
        for label in ("a", "b", "c", "d", "e"):
            page = SITE.url("/watch/one?" + urllib.parse.urlencode(
                {"src": WIDE_PLAYLIST, "kind": "remux", "title": "made at-once",
                 "made": "at-once"}))
            other = SERVICE.url(f"/v/{label}-mp4/{seal(KEY, page, label=f'{label}-mp4')}")
            others.append(wait_for_made(other)[0])
        self.assertEqual(statuses_at_once(others, "127.0.0.8", {"Range": "bytes=0-"}),
                         [206] * 4 + [429])


def probe_bytes(data):
    with tempfile.NamedTemporaryFile(suffix=".mp4") as media:
        media.write(data)
        media.flush()
        return probe(media.name)


if __name__ == "__main__":
    unittest.main()
