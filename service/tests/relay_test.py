#!/usr/bin/python3
"""The service's rows downloaded as a browser downloads them: qinglan-service with the real
resolver and ffmpeg, against the test site on loopback (media made with ffmpeg at start).

    relay_test.py --service PATH --plugins DIR [unittest arguments]

Every row of every page shape is fetched with a plain GET (no Referer, no cookies, a user agent
of its own) and checked with ffprobe: picture and sound, the whole clip. Then the relay
addresses themselves: Range on a proxied file, altered, forged and expired addresses (and that
the site was not asked), a relay that may not reach a private address, a segment that fails
midway (an HLS segment that answers 404 or ends before its length, a DASH fragment that answers
404: ffmpeg goes on without it), a client that goes away, a site address that expired, a proxied file that comes without
a length (whole, or cut short and seen to fail), and HEAD requests. The heads the relays write,
read as raw bytes: titles, extensions and extractor headers that carry CR LF, and sites whose
heads lie or carry headers of their own. Hostile playlists that name tcp://, udp://, file: and
the like, which ffmpeg in its own network namespace cannot follow. Last the relays that would
hold their slots for ever: a playlist at a live broadcast's pace, a site that sends a little at
a time, each ended by the floor or the time limit; a live page, which is not offered at all, and
a live playlist or manifest, refused at once. A worker's extractor that makes a socket of its
own in C reaches nothing: the workers are confined as ffmpeg is.

The same rows come from the site over https too (a test CA made at run time, which the service
trusts through SSL_CERT_FILE); playlists and manifests that name their files by absolute
addresses, on another host, on the other site (http and https mixed) or without a scheme, have
them fetched whole from where they are named; a site whose certificate is from another CA
passes nothing, and
hostile sites (a chunk-size line without end, a playlist over the service's limit) fail their
relay alone.

The operator's cookies (--cookies): a members' page whose best formats the site lists and serves
only with a member's cookie, every row played whole over http and https; each cookie sent only
where its site, path and scheme match, never to another site's addresses that a page names, and
its value in no answer, relay address or log line; the file read again when it changes, a broken
one refused at start and, later, the last good cookies kept. What an operator may name by
mistake stops the start with a sentence: a device, a FIFO or a folder for a file, a Python that
cannot import yt-dlp or never answers, a proxy or public address with bytes of its own. Last the
workers run by another Python (--python, a virtual environment made by the test), whose yt-dlp
/healthz names.
"""

import argparse
import base64
import collections
import hashlib
import hmac
import http.client
import json
import os
import re
import select
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import media_site  # noqa: E402
from media_site import make_ca, make_certificate  # noqa: E402

CLIP_SECONDS = 4.0
CLIP_FRAMES = 100  # 4 s at 25 frames a second
BROWSER_AGENT = "TestBrowser/1.0"
ANSWER_SECONDS = 60


def parse_arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", required=True)
    parser.add_argument("--plugins", required=True)
    arguments, rest = parser.parse_known_args()
    sys.argv[1:] = rest
    return arguments


ARGUMENTS = parse_arguments()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Service:
    """qinglan-service on a free loopback port, with a relay key that the test knows, and a
    folder of its own for its log and its cache of made files."""

    def __init__(self, home, key_file, *options, keep_made_files=False):
        self.folder = tempfile.mkdtemp(prefix="qinglan-service-")
        # The log is read through a file of the test's own: one shared with the service would
        # share its offset too, and a line the service writes while the test reads would land
        # over earlier lines instead of at the end.
        self.log_path = os.path.join(self.folder, "service.log")
        environment = dict(os.environ, HOME=home,
                           CACHE_DIRECTORY=os.path.join(self.folder, "cache"))
        if TRUSTED_CA:  # made when this module's tests run, not when another test imports it
            environment["SSL_CERT_FILE"] = TRUSTED_CA
        # Nothing kept unless asked: the tests here name one page and format for many inputs.
        keeping = [] if keep_made_files else ["--made-files-size", "0"]
        self.process = None
        # Another program may take the free port before the service binds it; then another.
        for _ in range(3):
            self.port = free_port()
            with open(self.log_path, "ab") as log:
                self.process = subprocess.Popen(
                    [ARGUMENTS.service, "--listen", f"127.0.0.1:{self.port}", "--workers", "2",
                     "--extractor-plugins", ARGUMENTS.plugins, "--relay-key-file", key_file,
                     *keeping, *options],
                    stderr=log, env=environment)
            if self.ready():
                return
            if self.process.poll() is None:
                break
        self.stop()
        raise RuntimeError("the service did not get ready")

    def ready(self):
        """Whether this service answers /healthz within ANSWER_SECONDS: false at once when it
        ends (it could not listen, say), so that another service on its port is never taken for
        it."""
        deadline = time.monotonic() + ANSWER_SECONDS
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                with urllib.request.urlopen(self.url("/healthz"), timeout=2) as reply:
                    if reply.status == 200 and self.process.poll() is None:
                        return True
            except OSError:
                pass
            time.sleep(0.1)
        return False

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def rows(self, page):
        with urllib.request.urlopen(self.url("/parse.json?kw=" + page),
                                    timeout=ANSWER_SECONDS) as reply:
            return json.load(reply)["addresses"]

    def log_text(self):
        with open(self.log_path, "rb") as log:
            return log.read().decode("utf-8", "replace")

    def resident_kib(self):
        """The service's resident memory now (VmRSS), in KiB."""
        with open(f"/proc/{self.process.pid}/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise RuntimeError("no VmRSS")

    def ffmpeg_children(self):
        children = []
        for task in os.listdir(f"/proc/{self.process.pid}/task"):
            try:
                with open(f"/proc/{self.process.pid}/task/{task}/children", encoding="ascii") as f:
                    children += [int(pid) for pid in f.read().split()]
            except OSError:
                pass  # a thread that has just ended, a relay's among them
        names = []
        for pid in children:
            try:
                with open(f"/proc/{pid}/comm", encoding="ascii") as f:
                    names.append(f.read().strip())
            except OSError:
                pass
        return [name for name in names if name == "ffmpeg"]

    def log_lines(self):
        return self.log_text().splitlines()

    def relay_outcomes(self):
        """The outcome of every relay that has ended, in order, from the log."""
        return [word[len("outcome="):] for line in self.log_lines() if " relay=" in line
                for word in line.split() if word.startswith("outcome=")]

    def metrics(self):
        with urllib.request.urlopen(self.url("/metrics"), timeout=ANSWER_SECONDS) as reply:
            return reply.read().decode("utf-8")

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


def ticket_address(url):
    """A relay address up to its ticket (/v/<label>/<sealed>), without the file's name after it."""
    return re.sub(r"(/v/[^/]+/[^/]+)/[^/]*$", r"\1", url)


def browser_get(url, headers=None, limit=ANSWER_SECONDS):
    """A plain GET as a browser sends it: the status, the headers and the whole body. Raises
    http.client.IncompleteRead when the body ends before it is whole."""
    request = urllib.request.Request(url, headers={"User-Agent": BROWSER_AGENT, **(headers or {})})
    # The test CA stands in for the public ones a browser trusts: a site's own https rows.
    context = ssl.create_default_context(cafile=TRUSTED_CA) if TRUSTED_CA else None
    try:
        with urllib.request.urlopen(request, timeout=limit, context=context) as reply:
            return reply.status, dict(reply.headers), reply.read()
    except urllib.error.HTTPError as error:
        return error.code, dict(error.headers), error.read()


def raw_head(url, headers=None):
    """A HEAD request sent by hand: the status, the headers and whatever came after the head
    until the service closed the connection (nothing, if it answered as HEAD asks)."""
    address = urllib.parse.urlsplit(url)
    lines = [f"HEAD {address.path} HTTP/1.1", f"Host: {address.netloc}", "Connection: close",
             f"User-Agent: {BROWSER_AGENT}"] + [f"{k}: {v}" for k, v in (headers or {}).items()]
    with socket.create_connection((address.hostname, address.port), timeout=ANSWER_SECONDS) as c:
        c.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("ascii"))
        received = b""
        while piece := c.recv(65536):
            received += piece
    head, _, after = received.partition(b"\r\n\r\n")
    status_line, *fields = head.decode("latin-1").split("\r\n")
    found = {name.lower(): value.strip()
             for name, _, value in (field.partition(":") for field in fields)}
    return int(status_line.split()[1]), found, after


TOKEN = re.compile(rb"[!#$%&'*+.^_`|~0-9A-Za-z-]+")
FIELD_VALUE = re.compile(rb"[\t\x20-\x7e\x80-\xff]*")


def dechunked(data):
    """The body of a chunked answer and whether its last chunk came."""
    body = b""
    while True:
        size_line, found, data = data.partition(b"\r\n")
        if not found or not re.fullmatch(rb"[0-9a-fA-F]+", size_line):
            return body, False
        size = int(size_line, 16)
        if size == 0:
            return body, data == b"\r\n"
        if len(data) < size + 2 or data[size:size + 2] != b"\r\n":
            return body + data[:size], False
        body, data = body + data[:size], data[size + 2:]


class RawAnswer:
    """An answer read from a socket as it came: the head's lines as bytes, the fields by
    lower-cased name, the body, and whether the body came whole as its head announced it."""

    def __init__(self, url, headers=None, method="GET"):
        address = urllib.parse.urlsplit(url)
        lines = [f"{method} {address.path} HTTP/1.1", f"Host: {address.netloc}",
                 "Connection: close", f"User-Agent: {BROWSER_AGENT}"]
        lines += [f"{k}: {v}" for k, v in (headers or {}).items()]
        with socket.create_connection((address.hostname, address.port),
                                      timeout=ANSWER_SECONDS) as connection:
            connection.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("ascii"))
            received = b""
            while piece := connection.recv(65536):
                received += piece
        head, _, after = received.partition(b"\r\n\r\n")
        status_line, *self.lines = head.split(b"\r\n")
        self.status = int(status_line.split()[1])
        self.fields = {}
        for line in self.lines:
            name, _, value = line.partition(b": ")
            self.fields.setdefault(name.decode("latin-1").lower(), []).append(value)
        if self.field("transfer-encoding") == b"chunked":
            self.body, self.whole = dechunked(after)
        else:
            self.body = after
            announced = self.field("content-length")
            self.whole = announced is not None and len(after) == int(announced)

    def field(self, name):
        values = self.fields.get(name)
        return values[0] if values and len(values) == 1 else None

    def check_well_formed(self, test):
        """Every line of the head is a token, ": " and a value without control characters; none
        is a header that no relay writes; a length or chunks, not both."""
        for line in self.lines:
            name, colon, value = line.partition(b": ")
            test.assertTrue(colon and TOKEN.fullmatch(name) and FIELD_VALUE.fullmatch(value),
                            line)
        test.assertFalse({"set-cookie", "injected"} & set(self.fields), self.lines)
        test.assertNotEqual("content-length" in self.fields, "transfer-encoding" in self.fields,
                            self.lines)
        test.assertLessEqual(len(self.fields.get("content-length", [])), 1, self.lines)


def probe(path):
    """The streams of a media file as ffprobe counts them."""
    output = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-show_entries",
         "stream=codec_type,height,nb_read_frames:format=duration", "-of", "json", path],
        capture_output=True, check=True, timeout=60).stdout
    return json.loads(output)


def seal(key, page, format_id="one", label="video-mp4", part=0, expires=None):
    """A relay ticket as the service seals it for an address /v/<label>/<sealed>: base64url of
    its bytes (a version, the expiry, the part, the page's length, the page, the format) and of
    the first 16 bytes of the HMAC-SHA256 of "<label>/<bytes>". The expiry is a time of the
    wall clock (seconds since 1970), which the service reads its tickets by."""
    page = page.encode("utf-8")
    body = struct.pack(">BIHH", 1, expires or int(time.time()) + 600, part, len(page))
    body += page + format_id.encode("utf-8")
    return seal_bytes(key, body, label)


def seal_bytes(key, body, label):
    signature = hmac.new(key, label.encode("ascii") + b"/" + body, hashlib.sha256).digest()
    return base64.urlsafe_b64encode(body + signature[:16]).rstrip(b"=").decode("ascii")


def unseal(sealed):
    """The bytes of a sealed ticket, and its signature."""
    raw = base64.urlsafe_b64decode(sealed + "=" * (-len(sealed) % 4))
    return raw[:-16], raw[-16:]


def one_format_page(site, path, kind, **query):
    """The test site's page of one format, the file at `path` on `site` (see the test extractor
    plugin): a relay of it is a relay of that file."""
    src = path if site is SITE else site.url(path)
    return SITE.url("/watch/one?" + urllib.parse.urlencode({"src": src, "kind": kind, **query}))


SITE = None
SITE_FOLDER = tempfile.mkdtemp(prefix="qinglan-relay-site-")
TLS_SITE = None  # the same site over https, with a certificate from the trusted test CA
UNTRUSTED_SITE = None  # over https, with a certificate from a CA that nobody trusts
MISNAMED_SITE = None  # over https, from the trusted CA, but for another address
TRUSTED_CA = None
HOME = None
KEY = os.urandom(32)
KEY_FILE = None
SERVICE = None


def setUpModule():
    global SITE, HOME, KEY_FILE, SERVICE, TLS_SITE, UNTRUSTED_SITE, MISNAMED_SITE, TRUSTED_CA
    HOME = tempfile.mkdtemp(prefix="qinglan-relay-home-")
    KEY_FILE = os.path.join(HOME, "relay.key")
    with open(KEY_FILE, "wb") as key:
        key.write(KEY)
    trusted, untrusted = make_ca(HOME, "trusted"), make_ca(HOME, "untrusted")
    TRUSTED_CA = trusted[0]
    SITE = media_site.RunningSite(SITE_FOLDER)
    SITE.start()
    TLS_SITE = media_site.RunningSite(tls=(*make_certificate(HOME, "site", trusted), TRUSTED_CA))
    TLS_SITE.start()
    UNTRUSTED_SITE = media_site.RunningSite(
        tls=(*make_certificate(HOME, "untrusted-site", untrusted), untrusted[0]))
    UNTRUSTED_SITE.start()
    MISNAMED_SITE = media_site.RunningSite(
        tls=(*make_certificate(HOME, "misnamed-site", trusted, "IP:127.0.0.2,DNS:localhost"),
             TRUSTED_CA), control_host="localhost")
    MISNAMED_SITE.start()
    SERVICE = Service(HOME, KEY_FILE)


def tearDownModule():
    if SERVICE:
        SERVICE.stop()
    for site in (SITE, TLS_SITE, UNTRUSTED_SITE, MISNAMED_SITE):
        if site:
            site.stop()
    shutil.rmtree(SITE_FOLDER, ignore_errors=True)
    shutil.rmtree(HOME, ignore_errors=True)


class EveryRowPlays(unittest.TestCase):
    def site(self):
        return SITE

    # dash-prefixed and dash-renamed: the DASH clip as extractors name its formats, with a
    # prefix before the Representation's id or renamed entirely; parts?p=2: the page of one part
    # of a video in parts, with that part's qualities; hls-elsewhere, hls-key and dash-elsewhere:
    # media whose playlists, keys and segments redirect to another host, as CDNs serve them.
    PAGES = ["/watch/progressive", "/watch/hls", "/watch/dash", "/watch/hls-master",
             "/watch/hls-master-codecs", "/watch/referer", "/watch/split",
             "/watch/dash-prefixed", "/watch/dash-renamed", "/watch/parts?p=2",
             "/watch/hls-elsewhere", "/watch/hls-key", "/watch/dash-elsewhere"]

    def check_row(self, page, index, row, folder):
        status, headers, body = browser_get(row["url"])
        self.assertEqual(status, 200, f"{page} row {index}: {row['url'][:120]}")
        path = os.path.join(folder, f"{index}.mp4")
        with open(path, "wb") as saved:
            saved.write(body)
        found = probe(path)
        kinds = sorted(stream["codec_type"] for stream in found["streams"])
        if row["label"].startswith("audio"):
            self.assertEqual(kinds, ["audio"], f"{page} row {index}")
            return None
        self.assertEqual(kinds, ["audio", "video"], f"{page} row {index} ({row['label']})")
        video = next(s for s in found["streams"] if s["codec_type"] == "video")
        # The whole clip: every frame of it (a segment lost would lose 25).
        self.assertGreaterEqual(int(video["nb_read_frames"]), CLIP_FRAMES - 2,
                                f"{page} row {index}")
        if row["relayed"]:
            self.assertIn(f"/v/{row['label']}/", row["url"])
            self.assertIn("filename*=UTF-8''", headers.get("Content-Disposition", ""))
        return int(video["height"])

    def test_every_row_of_every_shape_is_one_whole_file_with_picture_and_sound(self):
        for page in self.PAGES:
            with self.subTest(page=page), tempfile.TemporaryDirectory() as folder:
                rows = SERVICE.rows(self.site().url(page))
                self.assertTrue(rows, page)
                heights = [self.check_row(page, i, row, folder) for i, row in enumerate(rows)]
                pictures = [h for h in heights if h is not None]
                # The best first; rows with sound only come last.
                self.assertEqual(pictures[0], max(pictures), page)
                first_sound_only = heights.index(None) if None in heights else len(heights)
                self.assertTrue(all(h is None for h in heights[first_sound_only:]), page)

    def test_rows_are_the_sites_own_only_where_a_browser_gets_them(self):
        expectations = {"/watch/progressive": False, "/watch/referer": True,
                        "/watch/hls": True, "/watch/split": True}
        for page, relayed in expectations.items():
            with self.subTest(page=page):
                self.assertEqual(SERVICE.rows(self.site().url(page))[0]["relayed"], relayed)


class KeptConnections(unittest.TestCase):
    """ffmpeg keeps its connection to the service's fetcher between an HLS stream's segments,
    and the fetcher keeps its connection to the site: a connection and a lookup for every
    segment would cost a real site's round trips and TCP's slow start each time."""

    def site(self):
        return SITE

    def remux(self, playlist, folder):
        site = self.site()
        address = relay_address("remux", site, playlist)
        site.reset()
        status, _, body = browser_get(address)
        self.assertEqual(status, 200, playlist)
        path = os.path.join(folder, "relayed.mp4")
        with open(path, "wb") as saved:
            saved.write(body)
        video = next(s for s in probe(path)["streams"] if s["codec_type"] == "video")
        self.assertGreaterEqual(int(video["nb_read_frames"]), CLIP_FRAMES - 2, playlist)
        return site.requests()["requests"]

    def test_segments_come_over_kept_connections_whatever_frames_the_answers(self):
        # Answers with a length, and answers in chunks.
        for playlist in ("/media/hls/index.m3u8", "/chunked/hls/index.m3u8"):
            with self.subTest(playlist), tempfile.TemporaryDirectory() as folder:
                requests = self.remux(playlist, folder)
                segments = [r for r in requests if r["path"].endswith(".ts")]
                self.assertGreaterEqual(len(segments), 4)
                # ffmpeg opens the next segment on a second connection while it reads one.
                self.assertLessEqual(len({r["connection"] for r in segments}), 2, requests)

    def test_a_kept_connection_that_the_site_ends_is_replaced(self):
        with tempfile.TemporaryDirectory() as folder:
            requests = self.remux("/once/hls/index.m3u8", folder)
        segments = [r for r in requests if r["path"].endswith(".ts")]
        self.assertEqual(len({r["connection"] for r in segments}), len(segments))


class EveryRowPlaysOverHttps(EveryRowPlays):
    """The site over https: the fetcher ends ffmpeg's TLS and verifies the site's certificate
    against the test CA, libcurl and the workers trust it as well."""

    def site(self):
        return TLS_SITE


class KeptConnectionsOverHttps(KeptConnections):
    def site(self):
        return TLS_SITE


class AbsoluteAddresses(unittest.TestCase):
    """Playlists and manifests that name their files by absolute addresses: on the site's other
    host name, on the other site (http and https mixed), or without a scheme. The fetcher hands
    ffmpeg every https address in a plain form of its own, and each file must still be fetched,
    whole, from where it is named, over the scheme it is named with."""

    def test_files_named_absolutely_are_fetched_from_where_they_are_named(self):
        elsewhere = TLS_SITE.origin.replace("127.0.0.1", "localhost")
        # The page's site, the playlist or manifest, the origin it names its files under, and
        # the site that serves them.
        cases = [
            # Segments and a key on another host over https; the key redirects to https.
            (TLS_SITE, "hls-key/index.m3u8", elsewhere, TLS_SITE),
            # Without a scheme, in an https playlist: https, the only scheme that site speaks.
            (TLS_SITE, "hls/index.m3u8", "//" + elsewhere.split("://")[1], TLS_SITE),
            (TLS_SITE, "hls/index.m3u8", SITE.origin, SITE),
            (SITE, "hls/index.m3u8", TLS_SITE.origin, TLS_SITE),
            (SITE, "hls-key/index.m3u8", TLS_SITE.origin, TLS_SITE),
            (TLS_SITE, "dash/manifest.mpd", elsewhere, TLS_SITE),
            (SITE, "dash/manifest.mpd", TLS_SITE.origin, TLS_SITE),
        ]
        for site, name, origin, serving in cases:
            with self.subTest(site=site.origin, name=name, origin=origin), \
                    tempfile.TemporaryDirectory() as folder:
                SITE.reset()
                TLS_SITE.reset()
                path = f"/absolute/{name}?" + urllib.parse.urlencode({"origin": origin})
                status, _, body = browser_get(relay_address("remux", site, path))
                self.assertEqual(status, 200, body[:200])
                saved = os.path.join(folder, "relayed.mp4")
                with open(saved, "wb") as relayed_file:
                    relayed_file.write(body)
                found = probe(saved)
                self.assertEqual(sorted(s["codec_type"] for s in found["streams"]),
                                 ["audio", "video"])
                video = next(s for s in found["streams"] if s["codec_type"] == "video")
                self.assertGreaterEqual(int(video["nb_read_frames"]), CLIP_FRAMES - 2)
                fetched = [r["path"] for r in serving.requests()["requests"]]
                self.assertTrue(any(p.endswith((".ts", ".m4s")) for p in fetched), fetched)


def relay_address(kind, site, path, service=None):
    return (service or SERVICE).url(f"/v/video-mp4/{seal(KEY, one_format_page(site, path, kind))}")


class HostileSites(unittest.TestCase):
    def test_a_site_whose_certificate_does_not_verify_passes_nothing(self):
        # From a CA that is not trusted; from the trusted CA, but for another address.
        for site, reason in ((UNTRUSTED_SITE, "unable to get local issuer certificate"),
                             (MISNAMED_SITE, "IP address mismatch")):
            site.reset()
            for kind, path in (("remux", "/media/hls/index.m3u8"), ("proxy", "/media/clip.mp4")):
                with self.subTest(site=reason, kind=kind):
                    status, _, body = browser_get(relay_address(kind, site, path))
                    self.assertEqual(status, 502, body[:200])
                    self.assertIn(b"certificate", body)
            with self.assertRaises(urllib.error.URLError):
                SERVICE.rows(site.url("/watch/hls"))
            # Refused in the TLS handshake: not one request reached the site.
            self.assertEqual(site.requests()["counts"], {})
            self.assertIn(f'fetcher site=127.0.0.1:{site.port} refused="certificate: {reason}"',
                          SERVICE.log_text())

    def test_a_chunk_size_line_without_end_fails_its_relay_alone(self):
        for site in (SITE, TLS_SITE):
            with self.subTest(site.origin):
                before = SERVICE.resident_kib()
                result = {}
                relay = threading.Thread(target=lambda: result.update(status=browser_get(
                    relay_address("remux", site, "/endless-chunk/index.m3u8"))[0]))
                relay.start()
                most = before
                # Meanwhile a read of another page is answered.
                self.assertTrue(SERVICE.rows(SITE.url("/watch/progressive")))
                deadline = time.monotonic() + media_site.STALL_SECONDS + 10
                while relay.is_alive() and time.monotonic() < deadline:
                    most = max(most, SERVICE.resident_kib())
                    time.sleep(0.2)
                relay.join(timeout=5)
                self.assertEqual(result.get("status"), 502)
                self.assertLess(most - before, 256 * 1024, "the service grew by that many KiB")
                self.assertIsNone(SERVICE.process.poll())
                self.assertTrue(SERVICE.rows(SITE.url("/watch/progressive")))

    def test_a_playlist_over_the_limit_fails_its_relay(self):
        capped = Service(HOME, KEY_FILE, "--manifest-limit", "1")
        try:
            for site in (SITE, TLS_SITE):
                for path, status in (("/media/big/index.m3u8", 502),  # its length said
                                     ("/chunked/big/index.m3u8", 502),  # in chunks
                                     ("/media/hls/index.m3u8", 200)):
                    with self.subTest(site=site.origin, path=path):
                        got, _, body = browser_get(relay_address("remux", site, path, capped))
                        self.assertEqual(got, status, body[:200])
                        if status == 502:
                            self.assertIn(b"playlist is larger", body)
            # Without that limit, the same playlist relays.
            status, _, body = browser_get(relay_address("remux", SITE, "/media/big/index.m3u8"))
            self.assertEqual(status, 200, body[:200])
        finally:
            capped.stop()


class RelayAddresses(unittest.TestCase):
    def referer_row(self):
        return SERVICE.rows(SITE.url("/watch/referer"))[0]

    def test_a_proxied_file_passes_ranges_through(self):
        row = self.referer_row()
        _, _, whole = browser_get(row["url"])
        with open(os.path.join(SITE_FOLDER, "media", "clip.mp4"), "rb") as served:
            self.assertEqual(whole, served.read())  # every byte, the last ones too
        status, headers, part = browser_get(row["url"], {"Range": "bytes=100-1099"})
        self.assertEqual(status, 206)
        self.assertEqual(headers["Content-Range"], f"bytes 100-1099/{len(whole)}")
        self.assertEqual(headers["Content-Length"], "1000")
        self.assertEqual(part, whole[100:1100])
        status, headers, tail = browser_get(row["url"], {"Range": f"bytes={len(whole) - 10}-"})
        self.assertEqual((status, tail), (206, whole[-10:]))

    def test_a_proxied_file_that_comes_without_a_length_is_whole_or_seen_to_fail(self):
        def relay(path):
            return relay_address("proxy", SITE, path)
        with open(os.path.join(SITE_FOLDER, "media", "clip.mp4"), "rb") as served:
            whole = served.read()
        self.assertEqual(browser_get(relay("/chunked/clip.mp4"))[::2], (200, whole))
        with self.assertRaises(http.client.IncompleteRead):
            browser_get(relay("/chunked-cut/clip.mp4"))

    def test_a_head_request_gets_the_head_of_a_get_without_its_body(self):
        proxied = self.referer_row()["url"]
        _, got, whole = browser_get(proxied)
        status, head, after = raw_head(proxied)
        self.assertEqual((status, after), (200, b""))
        self.assertEqual(head["content-length"], str(len(whole)))
        self.assertEqual(head["content-disposition"], got["Content-Disposition"])
        status, head, after = raw_head(proxied, {"Range": "bytes=0-99"})
        self.assertEqual((status, head["content-range"], after),
                         (206, f"bytes 0-99/{len(whole)}", b""))

        remuxed = SERVICE.rows(SITE.url("/watch/hls"))[0]["url"]
        status, head, after = raw_head(remuxed)
        self.assertEqual((status, head["content-type"], head["accept-ranges"], after),
                         (200, "video/mp4", "none", b""))
        self.assertIn("filename*=UTF-8''", head["content-disposition"])
        gone_by = time.monotonic() + 2
        while SERVICE.ffmpeg_children() and time.monotonic() < gone_by:
            time.sleep(0.05)
        self.assertEqual(SERVICE.ffmpeg_children(), [])

        prefix, sealed = ticket_address(proxied).rsplit("/", 1)
        status, _, after = raw_head(prefix + "/" + seal(os.urandom(32), SITE.url("/watch/hls")))
        self.assertEqual((status, after), (403, b""))

    def test_altered_forged_and_expired_addresses_are_refused_before_the_site_is_asked(self):
        row = self.referer_row()
        prefix, sealed = ticket_address(row["url"]).rsplit("/", 1)
        label = prefix.rsplit("/", 1)[1]
        body, signature = unseal(sealed)
        page = SITE.url("/watch/referer")
        other_page = one_format_page(SITE, "/media/clip.mp4", "proxy")
        _, other_signature = unseal(seal(KEY, other_page, row["format_id"], label))
        flipped = sealed[:10] + ("A" if sealed[10] != "A" else "B") + sealed[11:]
        cases = [
            ("ticket altered", prefix + "/" + flipped, 403),
            ("another key", prefix + "/" + seal(os.urandom(32), page, row["format_id"], label),
             403),
            ("signature of another ticket", prefix + "/" + base64.urlsafe_b64encode(
                body + other_signature).rstrip(b"=").decode("ascii"), 403),
            ("another page, signed for it", prefix + "/" + seal(os.urandom(32), other_page,
                                                                 "one", label), 403),
            ("label altered", prefix.rsplit("/", 1)[0] + "/1080p-mp4/" + sealed, 403),
            ("expired", prefix + "/" + seal(KEY, page, row["format_id"], label,
                                            expires=int(time.time()) - 1), 410),
            ("no ticket", prefix + "/nothing", 404),
        ]
        SITE.reset()
        for what, url, expected in cases:
            with self.subTest(what):
                self.assertEqual(browser_get(url)[0], expected)
        self.assertEqual(SITE.requests()["counts"], {})

    def test_a_segment_that_fails_midway_fails_the_download(self):
        row = SERVICE.rows(SITE.url("/watch/hls-broken"))[0]
        self.assertTrue(row["relayed"])
        with self.assertRaises(http.client.IncompleteRead):
            browser_get(row["url"])
        # ffmpeg goes on without the part and exits 0; the fetcher saw it fail.
        for path in ("/media/hls-cut/index.m3u8",  # a segment that ends before its length
                     "/media/dash-broken/manifest.mpd"):  # a DASH fragment that answers 404
            with self.subTest(path), self.assertRaises(http.client.IncompleteRead):
                browser_get(relay_address("remux", SITE, path))

    def test_a_client_that_goes_away_ends_its_ffmpeg(self):
        sealed = seal(KEY, one_format_page(SITE, "/stall/index.m3u8", "remux"))
        client = socket.create_connection(("127.0.0.1", SERVICE.port))
        client.sendall(f"GET /v/video-mp4/{sealed} HTTP/1.1\r\n"
                       f"Host: 127.0.0.1\r\n\r\n".encode("ascii"))
        deadline = time.monotonic() + 10
        while not SERVICE.ffmpeg_children() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(SERVICE.ffmpeg_children(), "the relay never started ffmpeg")
        client.close()
        gone_by = time.monotonic() + 2
        while SERVICE.ffmpeg_children() and time.monotonic() < gone_by:
            time.sleep(0.05)
        self.assertEqual(SERVICE.ffmpeg_children(), [])

    def test_a_site_address_that_expired_is_resolved_again(self):
        page = SITE.url("/watch/expiring")
        old = SERVICE.rows(page)[0]
        self.assertFalse(old["relayed"])
        # A relay of the row as the service keeps it, then the site lets its address expire.
        sealed = seal(KEY, page, old["format_id"])
        SITE.expire()
        self.assertEqual(browser_get(old["url"])[0], 410)
        status, _, body = browser_get(SERVICE.url(f"/v/video-mp4/{sealed}"))
        self.assertEqual(status, 200)
        _, _, fresh = browser_get(SITE.url("/media/clip.mp4"))
        self.assertEqual(body, fresh)


class TicketsNameWhatNotHow(unittest.TestCase):
    """A relay address names the page, the part and the format; the relay takes the site's
    addresses from the page's kept resolution, or resolves the page itself."""

    def test_an_address_for_a_60_character_page_is_short_and_names_its_row(self):
        page = SITE.url("/watch/one?src=/media/clip.mp4&t=")
        page += "x" * (60 - len(page))
        self.assertEqual(len(page), 60)
        rows = SERVICE.rows(page)
        self.assertEqual(len(rows), 1)
        path = urllib.parse.urlsplit(rows[0]["url"]).path
        self.assertTrue(path.startswith("/v/240p-mp4/"), path)
        self.assertLessEqual(len(path), 200, path)
        # It names the page, not the site's file (behind /gate/), and it relays the file.
        ticket, _ = unseal(ticket_address(path).rsplit("/", 1)[1])
        self.assertIn(page.encode("ascii"), ticket)
        self.assertNotIn(b"/gate/", ticket)
        status, _, body = browser_get(rows[0]["url"])
        with open(os.path.join(SITE_FOLDER, "media", "clip.mp4"), "rb") as served:
            self.assertEqual((status, body), (200, served.read()))

    def test_an_instance_that_kept_nothing_resolves_the_page_once_for_relays_at_once(self):
        page = one_format_page(SITE, "/media/hls/index.m3u8", "remux", title="Shared")
        row = SERVICE.rows(page)[0]
        self.assertTrue(row["relayed"])
        path = urllib.parse.urlsplit(row["url"]).path
        other = Service(HOME, KEY_FILE)
        try:
            SITE.reset()
            results = [None] * 3
            def fetch(index):
                # Each from a client of its own, as a shared address is: one client may hold no
                # more than 2 connections to a made file.
                connection = http.client.HTTPConnection(
                    "127.0.0.1", other.port, timeout=2 * ANSWER_SECONDS,
                    source_address=(f"127.0.0.{10 + index}", 0))
                try:
                    connection.request("GET", path, headers={"User-Agent": BROWSER_AGENT})
                    reply = connection.getresponse()
                    results[index] = (reply.status, dict(reply.headers), reply.read())
                except Exception as error:  # noqa: BLE001 - reported below
                    results[index] = error
                finally:
                    connection.close()
            threads = [threading.Thread(target=fetch, args=(i,)) for i in range(len(results))]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(timeout=2 * ANSWER_SECONDS)
            with tempfile.TemporaryDirectory() as folder:
                for index, result in enumerate(results):
                    self.assertIsInstance(result, tuple, result)
                    status, headers, body = result
                    self.assertEqual(status, 200, body[:200])
                    self.assertIn("Shared", headers["Content-Disposition"])
                    saved = os.path.join(folder, f"{index}.mp4")
                    with open(saved, "wb") as out:
                        out.write(body)
                    kinds = {s["codec_type"] for s in probe(saved)["streams"]}
                    self.assertEqual(kinds, {"video", "audio"})
            # One resolve of the page served them all.
            self.assertEqual(SITE.requests()["counts"].get("/watch/one"), 1)
        finally:
            other.stop()

    def test_relays_whose_site_address_expired_at_once_resolve_the_page_once(self):
        page = SITE.url("/watch/expiring")
        row = SERVICE.rows(page)[0]
        address = SERVICE.url(f"/v/video-mp4/{seal(KEY, page, row['format_id'])}")
        SITE.expire()
        SITE.reset()
        results = [None] * 3
        def fetch(index):
            try:
                results[index] = browser_get(address)
            except Exception as error:  # noqa: BLE001 - reported below
                results[index] = error
        threads = [threading.Thread(target=fetch, args=(i,)) for i in range(len(results))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=2 * ANSWER_SECONDS)
        with open(os.path.join(SITE_FOLDER, "media", "clip.mp4"), "rb") as served:
            clip = served.read()
        for result in results:
            self.assertIsInstance(result, tuple, result)
            self.assertEqual((result[0], result[2]), (200, clip))
        # Each found the site's address refused; one resolve gave them all the new one.
        self.assertEqual(SITE.requests()["counts"].get("/watch/expiring"), 1)

    def test_a_format_gone_after_the_page_is_resolved_again_is_answered_410(self):
        page = one_format_page(SITE, "/expiring/{token}/clip.mp4", "proxy", id="f{token}")
        row = SERVICE.rows(page)[0]
        self.assertTrue(row["relayed"])
        self.assertEqual(browser_get(row["url"])[0], 200)
        # The site's address expires, and the page now lists another format.
        SITE.expire()
        status, _, body = browser_get(row["url"])
        self.assertEqual(status, 410, body)
        self.assertIn(b"no longer offers this format", body)
        logged_by = time.monotonic() + 5  # the line is written once the answer has gone
        while "relay-format-gone" not in SERVICE.relay_outcomes() and time.monotonic() < logged_by:
            time.sleep(0.05)
        self.assertIn("relay-format-gone", SERVICE.relay_outcomes())
        self.assertIn("relay format-gone page=", SERVICE.log_text())


class PagesWithParts(unittest.TestCase):
    """A video in parts lists one row per part from one listing of its page; a part's own
    page is resolved when its row is downloaded."""

    def test_each_part_is_one_row_and_downloads_whole_under_its_name(self):
        SITE.reset()
        rows = SERVICE.rows(SITE.url("/watch/parts"))
        self.assertEqual([(r["label"], r["part"], r["relayed"]) for r in rows],
                         [(f"p0{p}-best-mp4", p, True) for p in (1, 2, 3)])
        # The read listed the page once and resolved no part of it.
        self.assertEqual(SITE.requests()["counts"], {"/watch/parts": 1})
        with tempfile.TemporaryDirectory() as folder:
            for part, row in enumerate(rows, 1):
                with self.subTest(part=part):
                    status, headers, body = browser_get(row["url"])
                    self.assertEqual(status, 200, body[:200])
                    named = urllib.parse.unquote(
                        headers["Content-Disposition"].split("filename*=UTF-8''", 1)[1])
                    self.assertIn("分集视频 Episodes", named)
                    self.assertIn(f"P0{part}", named)
                    self.assertIn(f"第{part}集", named)
                    path = os.path.join(folder, f"{part}.mp4")
                    with open(path, "wb") as saved:
                        saved.write(body)
                    found = probe(path)
                    kinds = sorted(stream["codec_type"] for stream in found["streams"])
                    self.assertEqual(kinds, ["audio", "video"])
                    video = next(s for s in found["streams"] if s["codec_type"] == "video")
                    self.assertGreaterEqual(int(video["nb_read_frames"]), CLIP_FRAMES - 2)
                    # The best of the part: the larger of its two pictures.
                    self.assertEqual(int(video["height"]), 240)
        # Each part's page was resolved once, for its download.
        self.assertEqual(SITE.requests()["counts"]["/watch/parts"], 4)

    def test_a_part_is_followed_from_the_page_that_lists_it_only(self):
        # A service of its own: a page that names itself once took the whole process down.
        service = Service(HOME, KEY_FILE)
        try:
            cases = {  # the page: whether its one row is a video
                "/watch/chain?n=0&back=0": False,  # a page that lists itself as its part
                "/watch/chain?n=1&back=1": False,  # page 1 lists page 0, which lists page 1
                "/watch/chain?n=40": False,  # a chain of 40 pages, each listing the next
                "/watch/chain?n=1": True,  # a part that is a video
            }
            for page, plays in cases.items():
                with self.subTest(page=page):
                    rows = service.rows(SITE.url(page))
                    self.assertEqual([row["relayed"] for row in rows], [True])
                    SITE.reset()
                    status, _, body = browser_get(rows[0]["url"])
                    # The page is kept from the read: the download resolved its part alone.
                    self.assertLessEqual(SITE.requests()["counts"].get("/watch/chain", 0), 1)
                    if plays:
                        self.assertEqual(status, 200, body[:200])
                        with tempfile.NamedTemporaryFile(suffix=".mp4") as saved:
                            saved.write(body)
                            saved.flush()
                            self.assertEqual(len(probe(saved.name)["streams"]), 2)
                        continue
                    self.assertEqual(status, 502)
                    self.assertIn(b"a part is followed from the page that lists it only", body)
                    logged_by = time.monotonic() + 5  # written once the answer has gone
                    while (service.relay_outcomes()[-1:] != ["relay-unresolved"] and
                           time.monotonic() < logged_by):
                        time.sleep(0.05)
                    self.assertEqual(service.relay_outcomes()[-1], "relay-unresolved")
            self.assertIsNone(service.process.poll())
            with urllib.request.urlopen(service.url("/healthz"), timeout=ANSWER_SECONDS) as reply:
                self.assertEqual(reply.status, 200)
        finally:
            service.stop()

    def test_parts_past_the_limit_are_not_listed(self):
        limited = Service(HOME, KEY_FILE, "--parts", "2")
        try:
            rows = limited.rows(SITE.url("/watch/parts?n=5"))
            self.assertEqual([r["label"] for r in rows], ["p01-best-mp4", "p02-best-mp4"])
        finally:
            limited.stop()


class HostileHeads(unittest.TestCase):
    """No header of a site's, an extractor's or a title's making reaches the client or the site,
    and no length is announced that the body does not fill."""

    def clip(self):
        with open(os.path.join(SITE_FOLDER, "media", "clip.mp4"), "rb") as served:
            return served.read()

    def test_a_title_and_extensions_with_cr_lf_give_names_of_safe_characters(self):
        rows = SERVICE.rows(SITE.url("/watch/hostile"))
        relayed = [row for row in rows if row["relayed"]]
        self.assertEqual(len(relayed), 2, rows)
        SITE.reset()
        for row in relayed:
            with self.subTest(row["format_id"]):
                # The ticket, and the file's name in ASCII for clients that name files by it.
                self.assertRegex(row["url"], r"/v/240p-mp4/[A-Za-z0-9_-]+/hostile-240p\.mp4$")
                answer = RawAnswer(row["url"])
                answer.check_well_formed(self)
                self.assertEqual(answer.status, 200)
                self.assertTrue(answer.whole)
                self.assertEqual(
                    answer.field("content-disposition"),
                    b"attachment; filename=\"hostile-240p.mp4\"; filename*=UTF-8''"
                    b"Hostile%20%EF%BC%82title%EF%BC%82Set-Cookie%EF%BC%9A%20stolen%3Dtitle.mp4")
                if row["format_id"] == "clip":
                    self.assertEqual(answer.body, self.clip())
                else:
                    self.assertEqual(answer.field("transfer-encoding"), b"chunked")
                    self.assertGreater(len(answer.body), 10000)
        # The site got the extractor's headers that can be sent, and none of the others.
        requests = [r for r in SITE.requests()["requests"]
                    if r["path"].startswith("/media/referer/")]
        self.assertTrue(any(r["path"].endswith(".ts") for r in requests), requests)
        for request in requests:
            names = {name.lower() for name in request["headers"]}
            self.assertEqual(request["headers"].get("X-Fine"), "yes", request)
            self.assertFalse({"injected", "x-split"} & names, request)
            self.assertFalse(any("x-bad" in name for name in names), request)

    def test_a_sites_head_that_lies_or_carries_headers_is_not_passed_on(self):
        clip = self.clip()
        for shape in media_site.HOSTILE_HEADS:
            with self.subTest(shape):
                answer = RawAnswer(relay_address("proxy", SITE, f"/hostile/{shape}/clip.mp4"))
                answer.check_well_formed(self)
                self.assertIn(answer.status, (200, 502))
                if answer.status == 200:
                    # What came is the file's start, and if it came whole it is all there was
                    # to get, as announced.
                    self.assertEqual(answer.body, clip[:len(answer.body)])
                expected = {
                    "etag-cr": (True, clip),
                    "type-cr": (True, clip),
                    "chunked-with-length": (True, clip),
                    "length-smaller": (True, clip[:5]),
                    "length-larger": (False, None),
                }.get(shape)
                if expected:
                    whole, body = expected
                    self.assertEqual(answer.status, 200)
                    self.assertEqual(answer.whole, whole, answer.lines)
                    if whole:
                        self.assertEqual(answer.body, body)
                self.assertIsNone(answer.field("etag"))
                if answer.status == 200:
                    self.assertEqual(answer.field("content-type"), b"video/mp4")
                if shape in ("length-overflow", "two-lengths", "chunked-with-length"):
                    self.assertNotIn("content-length", answer.fields)


class RelayLimits(unittest.TestCase):
    def test_a_relay_sends_no_more_than_its_limit_and_the_download_fails(self):
        big = os.path.join(SITE_FOLDER, "media", "three-mib.bin")
        with open(big, "wb") as media:
            media.write(os.urandom(3 << 20))
        capped = Service(HOME, KEY_FILE, "--relay-limit", "1")
        try:
            with self.assertRaises(http.client.IncompleteRead) as cut:
                browser_get(relay_address("proxy", SITE, "/media/three-mib.bin", capped))
            self.assertLessEqual(len(cut.exception.partial), 1 << 20)
            # The same file whole from a relay without that limit.
            status, _, body = browser_get(relay_address("proxy", SITE, "/media/three-mib.bin"))
            self.assertEqual((status, len(body)), (200, 3 << 20))
        finally:
            capped.stop()


class StalledRelays(unittest.TestCase):
    """A relay whose site stops sending ends as a failure after the relay's stall time, long
    before the site would go on (20 s), and takes its ffmpeg with it."""

    STALL_SECONDS = 2

    def test_a_relay_that_moves_nothing_ends_as_failed(self):
        stalling = Service(HOME, KEY_FILE, "--relay-stall", str(self.STALL_SECONDS))
        try:
            cases = [("remux", "/media/hls-stalling/index.m3u8"),  # stops after two segments
                     ("remux", "/stall/index.m3u8"),  # never sends the playlist
                     ("proxy", "/stall/clip.mp4")]
            for kind, path in cases:
                with self.subTest(kind=kind, path=path):
                    started = time.monotonic()
                    try:
                        status = browser_get(relay_address(kind, SITE, path, stalling))[0]
                    except http.client.IncompleteRead:
                        status = "cut"
                    self.assertIn(status, (502, "cut"))
                    self.assertLess(time.monotonic() - started, media_site.STALL_SECONDS - 5)
                    gone_by = time.monotonic() + 2
                    while stalling.ffmpeg_children() and time.monotonic() < gone_by:
                        time.sleep(0.05)
                    self.assertEqual(stalling.ffmpeg_children(), [])
        finally:
            stalling.stop()


def relayed(url):
    """The status of a relay and what came of its body, whole or not."""
    try:
        status, _, body = browser_get(url, limit=30)
    except http.client.IncompleteRead as cut:
        return 200, cut.partial
    return status, body


class LoopbackWatch:
    """A TCP listener and a UDP socket on the host's loopback that count what reaches them."""

    def __init__(self):
        self.tcp = socket.socket()
        self.tcp.bind(("127.0.0.1", 0))
        self.tcp.listen(16)
        self.tcp.setblocking(False)
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.udp.setblocking(False)
        self.tcp_port = self.tcp.getsockname()[1]
        self.udp_port = self.udp.getsockname()[1]

    def reached(self):
        """Connections and datagrams that came since the last call."""
        count = 0
        for take in (self.tcp.accept, lambda: self.udp.recv(65536)):
            while True:
                try:
                    taken = take()
                except BlockingIOError:
                    break
                if isinstance(taken, tuple):
                    taken[0].close()
                count += 1
        return count

    def close(self):
        self.tcp.close()
        self.udp.close()


class HostilePlaylists(unittest.TestCase):
    """ffmpeg runs in a network namespace of its own: whatever a playlist names, it reaches
    nothing on the host but through the fetcher, and opens no port that anyone can reach."""

    def setUp(self):
        self.watch = LoopbackWatch()
        self.addCleanup(self.watch.close)
        self.secret = os.path.join(HOME, "secret.m3u8")
        with open(self.secret, "w", encoding="ascii") as secret:
            secret.write(f"#EXTM3U\n#EXTINF:1,\ntcp://127.0.0.1:{self.watch.tcp_port}/s.ts\n"
                         "#EXT-X-ENDLIST\n# the secret words\n")

    def remux_address(self, **query):
        playlist = "/hostile/master.m3u8?" + urllib.parse.urlencode(query)
        return relay_address("remux", SITE, playlist)

    def test_no_playlist_reaches_past_the_fetcher(self):
        tcp = f"tcp://127.0.0.1:{self.watch.tcp_port}"
        inline = base64.b64encode(
            f"#EXTM3U\n#EXTINF:1,\n{tcp}/s.ts\n#EXT-X-ENDLIST\n".encode()).decode()
        named = [f"{tcp}/x.m3u8", f"udp://127.0.0.1:{self.watch.udp_port}",
                 f"rtmp://127.0.0.1:{self.watch.tcp_port}/live/x", f"file:{self.secret}",
                 f"file://{self.secret}", f"data:application/vnd.apple.mpegurl;base64,{inline}",
                 SITE.url(f"/redirect?to={urllib.parse.quote(tcp + '/x.m3u8')}")]
        for where in ("variant", "audio"):
            for uri in named:
                with self.subTest(where=where, uri=uri[:60]):
                    query = {where: uri} if where == "variant" else {"audio": uri}
                    status, body = relayed(self.remux_address(**query))
                    self.assertNotIn(b"secret words", body)
                    self.assertEqual(self.watch.reached(), 0, f"{status} {body[:200]!r}")
        # The watch itself sees what does reach it.
        socket.create_connection(("127.0.0.1", self.watch.tcp_port)).close()
        self.assertEqual(self.watch.reached(), 1)

    def test_a_port_that_ffmpeg_opens_is_open_to_nobody(self):
        port = free_port()
        address = urllib.parse.urlsplit(
            self.remux_address(variant=f"tcp://127.0.0.1:{port}/x.m3u8?listen=1"))
        with socket.create_connection((address.hostname, address.port), timeout=10) as client:
            client.sendall(f"GET {address.path} HTTP/1.1\r\nHost: {address.netloc}\r\n"
                           "Connection: close\r\n\r\n".encode())
            started_by = time.monotonic() + 10
            while not SERVICE.ffmpeg_children() and time.monotonic() < started_by:
                time.sleep(0.05)
            time.sleep(1)  # ffmpeg has read the master and listens where it can
            listening = time.monotonic() + 2
            while time.monotonic() < listening:
                self.assertTrue(SERVICE.ffmpeg_children(), "ffmpeg did not wait to be reached")
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                time.sleep(0.5)
        gone_by = time.monotonic() + 5
        while SERVICE.ffmpeg_children() and time.monotonic() < gone_by:
            time.sleep(0.05)
        self.assertEqual(SERVICE.ffmpeg_children(), [])


def relay_url(service, kind, path):
    return relay_address(kind, SITE, path, service)


class EndlessRelays(unittest.TestCase):
    """Relays that never fall silent long enough to stall, yet would hold their slots for as
    long as they liked: a playlist whose segments come at a live broadcast's pace, one every few
    seconds, for hours, a site that sends a couple of KiB at a time. The floor, and the time limit, end them as failures (502
    before the head, a download cut short after it), free their slots and their ffmpeg, and
    the log and /metrics say why."""

    FLOOR_SECONDS = 2
    TIME_LIMIT_SECONDS = 2
    # "A little" beyond a limit: ffmpeg's start, the pace judged between pieces, a loaded machine.
    LATE_SECONDS = 3

    def ends_as_failed_within(self, url, seconds):
        started = time.monotonic()
        try:
            status = browser_get(url, limit=media_site.STALL_SECONDS)[0]
        except http.client.IncompleteRead:
            status = "cut"
        took = time.monotonic() - started
        self.assertIn(status, (502, "cut"))
        self.assertLess(took, seconds + self.LATE_SECONDS)

    def assert_no_ffmpeg_left(self, service):
        gone_by = time.monotonic() + 2
        while service.ffmpeg_children() and time.monotonic() < gone_by:
            time.sleep(0.05)
        self.assertEqual(service.ffmpeg_children(), [])

    def cases(self, name):
        return [("remux", f"/paced/{name}-{time.monotonic_ns()}/index.m3u8"),
                ("proxy", "/slow/clip.mp4")]

    def test_a_relay_below_the_floor_ends_and_frees_its_slot(self):
        # Far above what a segment every 3 s brings, far below what a whole file brings.
        slow = Service(HOME, KEY_FILE, "--relay-floor", "512", "--relay-floor-seconds",
                       str(self.FLOOR_SECONDS), "--client-relays", "1")
        try:
            for kind, path in self.cases("floor"):
                with self.subTest(kind=kind, path=path):
                    self.ends_as_failed_within(relay_url(slow, kind, path), self.FLOOR_SECONDS)
                    self.assert_no_ffmpeg_left(slow)
                    self.assertEqual(slow.relay_outcomes()[-1], "relay-too-slow")
                    # The one relay this client may have is free again: a whole file passes.
                    status, _, body = browser_get(relay_url(slow, "proxy", "/media/clip.mp4"))
                    self.assertEqual(status, 200)
                    with open(os.path.join(SITE_FOLDER, "media", "clip.mp4"), "rb") as served:
                        self.assertEqual(body, served.read())
            self.client_that_reads_slowly_is_judged_alike(slow)
            self.assertIn('qinglan_relays_total{outcome="relay-too-slow"} 3', slow.metrics())
        finally:
            slow.stop()

    def client_that_reads_slowly_is_judged_alike(self, service):
        size = 8 << 20
        with open(os.path.join(SITE_FOLDER, "media", "eight-mib.bin"), "wb") as media:
            media.write(os.urandom(size))
        path = urllib.parse.urlsplit(relay_url(service, "proxy", "/media/eight-mib.bin")).path
        ended_before = len(service.relay_outcomes())
        with socket.socket() as client:
            client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            client.settimeout(ANSWER_SECONDS)
            client.connect(("127.0.0.1", service.port))
            client.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode("ascii"))
            started, taken = time.monotonic(), 0
            # 20 KiB a second, far below the floor; bounded in time whatever the service does.
            while time.monotonic() - started < self.FLOOR_SECONDS + self.LATE_SECONDS:
                if service.relay_outcomes()[ended_before:] or not (
                        piece := client.recv(1024)):
                    break
                taken += len(piece)
                time.sleep(0.05)
        self.assertEqual(service.relay_outcomes()[ended_before:], ["relay-too-slow"])
        self.assertLess(taken, size)

    def test_a_relay_that_keeps_its_pace_still_ends_at_the_time_limit(self):
        capped = Service(HOME, KEY_FILE, "--relay-floor", "1", "--relay-time-limit",
                         str(self.TIME_LIMIT_SECONDS))
        try:
            for kind, path in self.cases("long"):
                with self.subTest(kind=kind, path=path):
                    self.ends_as_failed_within(relay_url(capped, kind, path),
                                               self.TIME_LIMIT_SECONDS)
                    self.assert_no_ffmpeg_left(capped)
                    self.assertEqual(capped.relay_outcomes()[-1], "relay-too-long")
            self.assertIn('qinglan_relays_total{outcome="relay-too-long"} 2', capped.metrics())
        finally:
            capped.stop()

    def test_a_live_page_is_not_offered(self):
        status, _, body = browser_get(SERVICE.url("/parse.json?kw=" + SITE.url("/watch/live")))
        answer = json.loads(body)
        self.assertEqual((status, answer["outcome"], answer["addresses"]), (422, "live", []))
        self.assertIn("直播", answer["message"])
        self.assertTrue(answer["title"].startswith("Live broadcast"), answer["title"])


class LiveStreams(unittest.TestCase):
    """A stream without an end is refused at once, whatever its page said when it was read: an
    HLS media playlist without an end marker, a DASH manifest of type "dynamic". The relay's
    client gets what a read of a live page gets (422, outcome live), before any media."""

    def test_a_live_playlist_or_manifest_is_refused_at_once(self):
        for path in (f"/live/refused-{time.monotonic_ns()}/index.m3u8", "/media/dash/dynamic.mpd"):
            with self.subTest(path=path):
                address = urllib.parse.urlsplit(relay_url(SERVICE, "remux", path))
                started = time.monotonic()
                # The head alone: a stream that is not refused would go on for hours.
                connection = http.client.HTTPConnection(address.hostname, address.port,
                                                        timeout=ANSWER_SECONDS)
                try:
                    connection.request("GET", address.path, headers={"User-Agent": BROWSER_AGENT})
                    answer = connection.getresponse()
                    status, body = answer.status, answer.read() if answer.status != 200 else b""
                finally:
                    connection.close()
                self.assertEqual(status, 422)
                self.assertIn("这是正在进行的直播", body.decode("utf-8"))
                self.assertLess(time.monotonic() - started, 20)  # not after a floor's window
                logged_by = time.monotonic() + 5  # written once the answer has gone
                while SERVICE.relay_outcomes()[-1:] != ["live"] and time.monotonic() < logged_by:
                    time.sleep(0.05)
                self.assertEqual(SERVICE.relay_outcomes()[-1], "live")


class PrivateTargets(unittest.TestCase):
    def test_a_relay_of_a_public_service_reaches_no_private_address(self):
        refusing = Service(HOME, KEY_FILE, "--refuse-private-targets")
        try:
            SITE.reset()
            for kind, path in (("remux", "/media/hls/index.m3u8"),
                               ("proxy", "/media/clip.mp4")):
                status, _, body = browser_get(relay_address(kind, SITE, path, refusing))
                self.assertEqual(status, 502, kind)
                # The relay resolves its page, which is not a public one either.
                self.assertIn(b"could not be read again", body)
            self.assertEqual(SITE.requests()["counts"], {})
        finally:
            refusing.stop()


def write_cookie_file(path, lines):
    """A cookie file as browsers' export tools write it, with a modification time of its own
    (a second past the last one), so that a rewrite within the same tick is seen as a change."""
    before = os.stat(path).st_mtime_ns if os.path.exists(path) else 0
    with open(path, "w", encoding="ascii") as written:
        written.write("# Netscape HTTP Cookie File\n# written by the test\n\n")
        written.write("".join(line + "\n" for line in lines))
    stamp = max(time.time_ns(), before + 1_000_000_000)
    os.utime(path, ns=(stamp, stamp))


def ticket_payloads(rows):
    """The JSON that each relay address's ticket carries, as anyone who reads the address can."""
    payloads = []
    for row in rows:
        if row["relayed"]:
            sealed = ticket_address(urllib.parse.urlsplit(row["url"]).path).rsplit("/", 1)[1]
            payload = sealed.split(".")[0]
            payloads.append(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))
    return payloads


class OperatorCookies(unittest.TestCase):
    """The operator's account: a page whose best formats the site lists, and serves, only with a
    member's cookie. Every cookie goes only where it matches (its site, path and scheme), and no
    value reaches a client, a relay address or the log."""

    @classmethod
    def setUpClass(cls):
        cls.secrets = {name: f"{name}-{os.urandom(8).hex()}"
                       for name in ("member", "secure", "other", "path", "localhost")}
        future = int(time.time()) + 30 * 24 * 3600
        cls.earliest = future - 3600
        cls.cookie_file = os.path.join(HOME, "operator-cookies.txt")
        write_cookie_file(cls.cookie_file, [
            f"127.0.0.1\tFALSE\t/\tFALSE\t0\t{media_site.MEMBER_COOKIE}\t"
            f"{media_site.MEMBER_VALUE_PREFIX}{cls.secrets['member']}",
            f"#HttpOnly_127.0.0.1\tFALSE\t/\tTRUE\t{future}\tsecure_only\t{cls.secrets['secure']}",
            f".other.example\tTRUE\t/\tFALSE\t{cls.earliest}\tother_site\t{cls.secrets['other']}",
            f"127.0.0.1\tFALSE\t/elsewhere\tFALSE\t{future}\tpath_bound\t{cls.secrets['path']}",
            # The same test site by another name: another site, whose cookie would let it serve
            # its members' files.
            f"localhost\tFALSE\t/\tFALSE\t0\t{media_site.MEMBER_COOKIE}\t"
            f"{media_site.MEMBER_VALUE_PREFIX}{cls.secrets['localhost']}",
        ])
        cls.service = Service(HOME, KEY_FILE, "--cookies", cls.cookie_file)

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def assert_no_secret(self, text, where):
        if isinstance(text, bytes):
            text = text.decode("latin-1")
        for name, value in self.secrets.items():
            self.assertNotIn(value, text, f"the {name} cookie in {where}")

    def cookies_sent(self, site):
        """The Cookie header of every request the site saw, by path."""
        return [(seen["path"], next((v for k, v in seen["headers"].items()
                                     if k.lower() == "cookie"), ""))
                for seen in site.requests()["requests"]]

    def check_members_page(self, site):
        site.reset()
        rows = self.service.rows(site.url("/watch/members"))
        self.assertEqual([row["label"] for row in rows], ["1080p-mp4", "720p-mp4", "240p-mp4"])
        # Even the file anyone gets is relayed: a row found with an account's cookies is the
        # account's.
        self.assertTrue(all(row["relayed"] for row in rows), rows)
        with tempfile.TemporaryDirectory() as folder:
            for index, row in enumerate(rows):
                EveryRowPlays.check_row(self, "/watch/members", index, row, folder)
        return rows

    def test_members_formats_are_listed_and_each_row_plays_whole(self):
        for site in (SITE, TLS_SITE):
            with self.subTest(site=site.origin):
                self.check_members_page(site)
                sent = self.cookies_sent(site)
                member = f"{media_site.MEMBER_COOKIE}={media_site.MEMBER_VALUE_PREFIX}"
                # The page (the worker's yt-dlp), the proxied file (libcurl), the playlist and
                # every segment (ffmpeg through the fetcher) went with the member's cookie.
                for path in ("/watch/members", "/members/clip.mp4", "/members/hls/index.m3u8",
                             "/members/hls/index3.ts"):
                    self.assertTrue(any(p == path and member + self.secrets["member"] in c
                                        for p, c in sent), (path, sent))
                for path, cookie in sent:
                    self.assertNotIn(self.secrets["other"], cookie, path)
                    self.assertNotIn(self.secrets["path"], cookie, path)
                    # Secure cookies go over https only.
                    if site is SITE:
                        self.assertNotIn(self.secrets["secure"], cookie, path)
                if site is TLS_SITE:
                    self.assertTrue(any(self.secrets["secure"] in c for _, c in sent), sent)

    def test_no_cookie_value_reaches_a_client_or_the_log(self):
        rows = self.check_members_page(SITE)
        page = SITE.url("/watch/members")
        for path in ("/parse.json?kw=" + page, "/parse.php?kw=" + page, "/healthz", "/metrics"):
            answer = RawAnswer(self.service.url(path))
            self.assert_no_secret(b"\r\n".join(answer.lines) + answer.body, path)
        for row in rows:
            self.assert_no_secret(row["url"], "a relay address")
            answer = RawAnswer(row["url"], method="HEAD")
            answer.check_well_formed(self)
            self.assert_no_secret(b"\r\n".join(answer.lines), "a relay's head")
        for payload in ticket_payloads(rows):
            self.assert_no_secret(payload, "a ticket")
            self.assertNotIn(b'"Cookie"', payload)
        self.assert_no_secret(self.service.log_text(), "the log")

    def test_health_names_the_sites_and_the_earliest_expiry(self):
        with urllib.request.urlopen(self.service.url("/healthz"), timeout=ANSWER_SECONDS) as reply:
            cookies = json.load(reply)["cookies"]
        self.assertEqual(cookies["sites"], ["127.0.0.1", "localhost", "other.example"])
        self.assertEqual(cookies["earliest_expiry"], time.strftime(
            "%Y-%m-%dT%H:%M:%SZ", time.gmtime(self.earliest)))
        self.assertEqual(cookies["file"], "read")

    def test_a_page_naming_another_sites_files_gets_none_of_that_sites_cookies(self):
        SITE.reset()
        rows = self.service.rows(SITE.url("/watch/members-elsewhere"))
        self.assertEqual([row["label"] for row in rows], ["1080p-mp4", "720p-mp4"])
        for row in rows:
            # Proxied by libcurl and remuxed by ffmpeg through the fetcher: the site, asked as
            # localhost, serves them to no one without its own member's cookie.
            self.assertEqual(browser_get(row["url"])[0], 502, row["label"])
        sent = [(seen["headers"].get("Host", ""), cookie) for seen, (_, cookie) in
                zip(SITE.requests()["requests"], self.cookies_sent(SITE))]
        self.assertTrue(any(host.startswith("localhost:") for host, _ in sent), sent)
        for host, cookie in sent:
            self.assertNotIn(self.secrets["localhost"], cookie, host)
            if host.startswith("localhost:"):
                self.assertNotIn(self.secrets["member"], cookie, host)

    def test_a_page_of_another_site_gets_none_of_them(self):
        SITE.reset()
        offsite = f"http://offsite.qinglan.invalid/{SITE.port}/media/clip.mp4"
        rows = self.service.rows(offsite)
        self.assertEqual(len(rows), 1)
        # With no cookie of its own site, the page's row is the site's own as ever.
        self.assertFalse(rows[0]["relayed"])
        self.assertEqual([c for _, c in self.cookies_sent(SITE) if c], [])


class CookieFileChanges(unittest.TestCase):
    """The cookie file is read again when it changes; one that cannot be read or parsed keeps
    the service from starting, and on a later reading leaves the last good cookies in use."""

    def member_line(self, value):
        return (f"127.0.0.1\tFALSE\t/\tFALSE\t0\t{media_site.MEMBER_COOKIE}\t"
                f"{media_site.MEMBER_VALUE_PREFIX}{value}")

    def members_clip_cookies(self, service):
        """Reads the members' page and downloads its proxied row: the cookies the site saw."""
        SITE.reset()
        rows = service.rows(SITE.url("/watch/members"))
        self.assertEqual(rows[0]["label"], "1080p-mp4")
        status, _, body = browser_get(rows[0]["url"])
        self.assertEqual(status, 200)
        self.assertGreater(len(body), 10_000)
        return " ".join(next((v for k, v in seen["headers"].items() if k.lower() == "cookie"), "")
                        for seen in SITE.requests()["requests"])

    def test_a_changed_file_is_used_by_the_next_read_and_a_broken_one_keeps_the_last(self):
        path = os.path.join(HOME, "changing-cookies.txt")
        write_cookie_file(path, [self.member_line("first")])
        service = Service(HOME, KEY_FILE, "--cookies", path)
        try:
            self.assertIn("member-first", self.members_clip_cookies(service))
            write_cookie_file(path, [self.member_line("second")])
            sent = self.members_clip_cookies(service)
            self.assertIn("member-second", sent)
            self.assertNotIn("member-first", sent)
            # Read again, not answered from the page kept with the first cookies.
            self.assertEqual(SITE.requests()["counts"].get("/watch/members"), 1)
            write_cookie_file(path, [self.member_line("third"), "not a cookie line"])
            sent = self.members_clip_cookies(service)
            self.assertIn("member-second", sent)
            self.assertNotIn("member-third", sent)
            with urllib.request.urlopen(service.url("/healthz"), timeout=ANSWER_SECONDS) as reply:
                self.assertIn("line 5", json.load(reply)["cookies"]["file"])
            self.assertIn("cookies=kept", service.log_text())
            self.assertNotIn("member-third", service.log_text())
        finally:
            service.stop()

    def test_a_file_that_cannot_be_used_keeps_the_service_from_starting(self):
        broken = os.path.join(HOME, "broken-cookies.txt")
        cases = {
            "cannot be read": os.path.join(HOME, "no-such-cookies.txt"),
            "line 4: not seven fields": "127.0.0.1\tFALSE\t/\tFALSE\t0\tonly-six",
            "line 4: the value holds": "127.0.0.1\tFALSE\t/\tFALSE\t0\ta\tsecret\rInjected: 1",
            "line 4: the domain is a public suffix": ".com\tTRUE\t/\tFALSE\t0\ta\tsecret-x",
            "line 4: the expiry": "127.0.0.1\tFALSE\t/\tFALSE\tsoon\ta\tsecret-x",
        }
        for expected, content in cases.items():
            with self.subTest(expected=expected):
                if content.startswith("/"):
                    path = content
                else:
                    path = broken
                    write_cookie_file(path, [content])
                started = subprocess.run(
                    [ARGUMENTS.service, "--listen", f"127.0.0.1:{free_port()}", "--cookies",
                     path], capture_output=True, timeout=30)
                self.assertEqual(started.returncode, 1)
                message = started.stderr.decode("utf-8", "replace")
                self.assertIn(expected, message)
                self.assertNotIn("secret", message)



class OperatorTypos(unittest.TestCase):
    """What an operator may name by mistake stops the start at once, with a sentence that says
    what is wrong: a device, a FIFO or a folder where a file belongs (read with a bounded read
    that never waits), a Python that cannot run the workers, a value that would put bytes of its
    own into a request."""

    START_SECONDS = 15  # a refusal takes a moment; a service that started or hung fails

    def start(self, *options):
        """The service's exit status and error output, when it ended by itself."""
        command = [ARGUMENTS.service, "--listen", f"127.0.0.1:{free_port()}", *options]
        try:
            ended = subprocess.run(command, capture_output=True, timeout=self.START_SECONDS,
                                   env=dict(os.environ, HOME=HOME))
        except subprocess.TimeoutExpired:
            self.fail(f"the service did not stop at its start with {options}")
        return ended.returncode, ended.stderr.decode("utf-8", "replace")

    def test_a_file_that_is_not_a_file_stops_the_start(self):
        fifo = os.path.join(HOME, "typo-fifo")
        os.mkfifo(fifo)
        self.addCleanup(os.remove, fifo)
        for option in ("--cookies", "--relay-key-file"):
            for path, kind in (("/dev/zero", "a device"), (fifo, "a FIFO"), (HOME, "a folder")):
                with self.subTest(option=option, path=path):
                    status, said = self.start(option, path)
                    self.assertEqual(status, 1, said)
                    self.assertIn(f"{path} is {kind}, not a file", said)

    def test_a_made_files_folder_that_is_not_a_folder_stops_the_start(self):
        for path in ("/dev/null", KEY_FILE):
            with self.subTest(path=path):
                status, said = self.start("--made-files", path)
                self.assertEqual(status, 1, said)
                self.assertIn(f"the made files folder {path} is not a folder", said)

    def test_a_python_that_cannot_run_the_workers_stops_the_start(self):
        with tempfile.TemporaryDirectory(dir=HOME) as folder:
            # Without the system's packages: no yt_dlp.
            subprocess.run(["/usr/bin/python3", "-m", "venv", "--without-pip", folder],
                           check=True, timeout=120)
            hangs = os.path.join(folder, "hangs")
            with open(hangs, "w", encoding="ascii") as script:
                script.write("#!/bin/sh\nexec sleep 60\n")
            os.chmod(hangs, 0o755)
            cases = [
                ([os.path.join(folder, "bin", "python3")],
                 "cannot import yt_dlp: ModuleNotFoundError: No module named 'yt_dlp'"),
                ([hangs, "--time-limit", "2"], "did not import yt_dlp within 2 s"),
                (["/bin/false"], "cannot import yt_dlp: it ended with status 1"),
                ([folder], "cannot be run"),
            ]
            for (python, *rest), expected in cases:
                with self.subTest(python=python):
                    status, said = self.start("--python", python, *rest)
                    self.assertEqual(status, 1, said)
                    self.assertIn(f"the Python {python} {expected}", said)

    def test_a_value_that_would_carry_bytes_of_its_own_stops_the_start(self):
        for option, value in (("--site-proxy", "*=http://bad\r\nhost:1080"),
                              ("--public-address", "https://dl.example\r\nSet-Cookie: a=1")):
            with self.subTest(option=option):
                status, said = self.start(option, value)
                self.assertEqual(status, 2, said)
                self.assertIn(f"qinglan-service: {option} wants", said)


class ConfinedWorkers(unittest.TestCase):
    def test_a_socket_of_a_workers_own_reaches_nothing(self):
        # A listener of the test's on loopback, which private targets allowed let the
        # fetcher reach: a connection that the worker makes itself, past the fetcher, does not.
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(8)
            port = listener.getsockname()[1]
            page = f"http://own-socket.qinglan.invalid/{port}"
            with urllib.request.urlopen(SERVICE.url("/parse.json?kw=" + page),
                                        timeout=ANSWER_SECONDS) as reply:
                answer = json.load(reply)
            self.assertEqual(answer["outcome"], "ok", answer)
            reached, _, _ = select.select([listener], [], [], 1.0)
            self.assertEqual(reached, [], "the worker's own socket reached the listener")
            self.assertTrue(answer["title"].startswith("not connected"), answer)


class WorkerStarts(unittest.TestCase):
    def test_a_worker_start_that_hangs_holds_up_no_answer(self):
        # Beside a copy of the service, a launcher that never hands its socket over: each start
        # of a worker waits out the launcher's time (10 s), again and again as the pool tries,
        # and the service's other answers must not wait with it.
        with tempfile.TemporaryDirectory(dir=HOME) as folder:
            program = os.path.join(folder, "qinglan-service")
            shutil.copy2(ARGUMENTS.service, program)
            built = os.path.dirname(ARGUMENTS.service)
            shutil.copy2(os.path.join(built, "libqinglan_address_rules.so"), folder)
            launcher = os.path.join(folder, "qinglan-confine")
            with open(launcher, "w", encoding="ascii") as script:
                script.write("#!/bin/sh\nexec sleep 120\n")
            os.chmod(launcher, 0o755)
            port = free_port()
            with open(os.path.join(folder, "service.log"), "ab") as log:
                process = subprocess.Popen(
                    [program, "--listen", f"127.0.0.1:{port}", "--workers", "1",
                     "--resolver", os.path.join(built, "qinglan_resolver.py")],
                    stderr=log, env=dict(os.environ, HOME=folder,
                                         CACHE_DIRECTORY=os.path.join(folder, "cache")))
            try:
                def metrics_time():
                    started = time.monotonic()
                    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics",
                                                timeout=30) as reply:
                        reply.read()
                    return time.monotonic() - started

                deadline = time.monotonic() + 40  # the first start holds the service's own
                while True:
                    try:
                        metrics_time()
                        break
                    except OSError:
                        self.assertIsNone(process.poll(), "the service ended")
                        self.assertLess(time.monotonic(), deadline, "the service never listened")
                        time.sleep(0.2)
                # Long enough for the pool to try again while the answers are timed.
                slowest = 0.0
                until = time.monotonic() + 14
                while time.monotonic() < until:
                    slowest = max(slowest, metrics_time())
                    time.sleep(0.1)
                self.assertLess(slowest, 2.0, "an answer waited for a worker's start")
                with open(os.path.join(folder, "service.log"), encoding="utf-8",
                          errors="replace") as log:
                    self.assertIn("was not confined in time", log.read())
            finally:
                process.terminate()
                process.wait(30)


class OneLoop(unittest.TestCase):
    # What the service process runs besides its event loop: the named pools of what must block.
    POOLS = {"read-queue", "host-lookups", "redis-calls", "pictures"}

    def threads(self, service):
        names = collections.Counter()
        for task in os.listdir(f"/proc/{service.process.pid}/task"):
            try:
                with open(f"/proc/{service.process.pid}/task/{task}/comm", encoding="utf-8") as f:
                    names[f.read().strip()] += 1
            except OSError:
                pass  # a thread that ended meanwhile
        return names

    def test_relays_and_kept_connections_run_on_the_loop_without_a_thread_each(self):
        # 200 idle keep-alive connections and 32 relays that stay on (a site that sends a piece
        # of its file now and then), from several loopback addresses as the caps of one client
        # ask: the process runs its loop and its pools' threads, and no thread for any of them.
        # (No floor for the relays' pace: the site is that slow on purpose.)
        service = Service(HOME, KEY_FILE, "--relay-floor", "1", "--relay-floor-seconds", "3600")
        url = relay_address("proxy", SITE, "/slow/clip.mp4", service)
        path = url.split("//", 1)[1]
        path = path[path.index("/"):]
        opened = []
        try:
            for i in range(200):
                kept = socket.create_connection(("127.0.0.1", service.port), timeout=ANSWER_SECONDS,
                                                source_address=(f"127.0.0.{2 + i % 10}", 0))
                opened.append(kept)
                kept.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                self.assertTrue(kept.recv(65536).startswith(b"HTTP/1.1 "))
            for i in range(32):
                relay = socket.create_connection(("127.0.0.1", service.port),
                                                 timeout=ANSWER_SECONDS,
                                                 source_address=(f"127.0.0.{20 + i % 8}", 0))
                opened.append(relay)
                relay.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
                self.assertTrue(relay.recv(65536).startswith(b"HTTP/1.1 200"), i)
            # Each client's four connections are one download of the file, as a download
            # manager's pieces are.
            running = re.search(r"^qinglan_relays_running (\d+)", service.metrics(), re.M)
            self.assertEqual(int(running.group(1)), 8)
            threads = self.threads(service)
            self.assertEqual(threads["qinglan-service"], 1, threads)  # the loop alone
            self.assertLessEqual(set(threads) - {"qinglan-service"}, self.POOLS, threads)
        finally:
            for connection in opened:
                connection.close()
            service.stop()


class ResolverPython(unittest.TestCase):
    def test_the_workers_run_with_the_python_named(self):
        with tempfile.TemporaryDirectory(dir=HOME) as folder:
            subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages",
                            "--without-pip", folder], check=True, timeout=120)
            python = os.path.join(folder, "bin", "python3")
            version = subprocess.run(
                [python, "-c", "import yt_dlp.version; print(yt_dlp.version.__version__)"],
                capture_output=True, check=True, timeout=60, text=True).stdout.strip()
            service = Service(HOME, KEY_FILE, "--python", python)
            try:
                with urllib.request.urlopen(service.url("/healthz"),
                                            timeout=ANSWER_SECONDS) as reply:
                    resolver = json.load(reply)["resolver"]
                self.assertTrue(resolver.startswith(f"yt-dlp {version} ("), resolver)
                self.assertIn(python, resolver)
                self.assertTrue(service.rows(SITE.url("/watch/progressive")))
            finally:
                service.stop()


if __name__ == "__main__":
    unittest.main()
