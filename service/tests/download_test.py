#!/usr/bin/python3
"""Relay rows downloaded as users download them, with real clients as processes of their own
(aria2c with 8 connections, curl -OJ, wget), from qinglan-service with the public limits on
(30 reads and relay starts a minute, bursts of 10, 4 downloads at once from one client), the
real resolver and ffmpeg, against the loopback test site (media_site.py):

  - aria2c -x8 -s8 -k1M takes every row kind whole without a refusal: a proxied file (every
    byte the site's, over several connections), HLS and DASH remuxed, video and audio merged,
    audio alone; and the next download right after it starts;
  - a HEAD on a made file starts no ffmpeg and asks the site nothing;
  - a download manager's HEAD and pieces are one download under the tightest caps, where another
    download is refused with Retry-After;
  - curl -OJ and wget save names that users keep (these and the next from a service without a
    rate of starts, as they start many downloads);
  - the log says what happened: a file taken whole, a piece cancelled, a client killed before it
    read its file.

    download_test.py --service PATH --plugins DIR [unittest arguments]
"""

import hashlib
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import media_site  # noqa: E402
import relay_test  # noqa: E402  (its arguments, --service and --plugins, and its sealed tickets)

ANSWER_SECONDS = 60
CLIENT_SECONDS = 120
PUBLIC_LIMITS = ["--read-rate", "30", "--read-burst", "10", "--relay-rate", "30",
                 "--relay-burst", "10", "--client-relays", "4", "--relays", "32"]
BIG_BYTES = 12 << 20


ARGUMENTS = relay_test.ARGUMENTS


class Service(relay_test.Service):
    """The relay tests' service, keeping its made files as a deployed one does."""

    def __init__(self, home, key_file, *options):
        super().__init__(home, key_file, *options, keep_made_files=True)

    def logged(self, text):
        """Whether a log line holds `text` within 5 s (a line is written once its answer has
        gone out, so it may come just after the client has the answer)."""
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if any(text in line for line in self.log_lines()):
                return True
            time.sleep(0.05)
        return False

    def relay_lines(self):
        return [line for line in self.log_lines() if " relay=" in line]

    def refusals(self):
        """The relay refusals the log shows: the outcomes of relay requests answered 429 or
        503."""
        return [line for line in self.log_lines()
                if " /v/" in line and re.search(r" status=(429|503)\b", line)]


def probe(path):
    output = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-show_entries",
         "stream=codec_type,nb_read_frames", "-of", "json", path],
        capture_output=True, check=True, timeout=60).stdout
    return sorted(stream["codec_type"] for stream in json.loads(output)["streams"])


def run_client(command, folder):
    """A client run to its end (or killed at the time limit): its exit code and its output."""
    done = subprocess.run(command, cwd=folder, capture_output=True, timeout=CLIENT_SECONDS)
    return done.returncode, (done.stdout + done.stderr).decode("utf-8", "replace")


def aria2c(url, folder, name):
    return run_client(["aria2c", "-x8", "-s8", "-k1M", "--dir", folder, "--out", name,
                       "--file-allocation=none", "--allow-overwrite=true",
                       "--auto-file-renaming=false", "--console-log-level=warn",
                       "--summary-interval=0", "--max-tries=1", url], folder)


def head(url):
    """A HEAD request: its status and its fields by lower-cased name."""
    request = urllib.request.Request(url, method="HEAD")
    try:
        with urllib.request.urlopen(request, timeout=ANSWER_SECONDS) as reply:
            return reply.status, {k.lower(): v for k, v in reply.headers.items()}
    except urllib.error.HTTPError as error:
        return error.code, {k.lower(): v for k, v in error.headers.items()}


def get(url, headers=None):
    request = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=ANSWER_SECONDS) as reply:
            return reply.status, {k.lower(): v for k, v in reply.headers.items()}, reply.read()
    except urllib.error.HTTPError as error:
        return error.code, {k.lower(): v for k, v in error.headers.items()}, error.read()


SITE_FOLDER = tempfile.mkdtemp(prefix="qinglan-download-site-")
HOME = tempfile.mkdtemp(prefix="qinglan-download-home-")
KEY = os.urandom(32)
KEY_FILE = os.path.join(HOME, "relay.key")
SITE = None
SERVICE = None  # with the public limits on
PLAIN = None  # with no rate of starts, for the tests that start many downloads
BIG = None  # the bytes of the large file the site serves at /media/big.bin


def setUpModule():
    global SITE, SERVICE, PLAIN, BIG
    with open(KEY_FILE, "wb") as key:
        key.write(KEY)
    SITE = media_site.RunningSite(SITE_FOLDER)
    SITE.start()
    BIG = os.urandom(BIG_BYTES)
    with open(os.path.join(SITE_FOLDER, "media", "big.bin"), "wb") as big:
        big.write(BIG)
    try:
        SERVICE = Service(HOME, KEY_FILE, *PUBLIC_LIMITS)
        PLAIN = Service(HOME, KEY_FILE)
    except Exception:
        tearDownModule()
        raise


def tearDownModule():
    for service in (SERVICE, PLAIN):
        if service:
            service.stop()
    if SITE:
        SITE.stop()
    shutil.rmtree(SITE_FOLDER, ignore_errors=True)
    shutil.rmtree(HOME, ignore_errors=True)
    shutil.rmtree(relay_test.SITE_FOLDER, ignore_errors=True)  # made as it was imported


def big_file_address(service_url, title="大文件 \"big\"", label="1080p-mp4",
                     path="/media/big.bin", kind="proxy"):
    """A relay address of the site's large file (or another), as a proxied row's (or a
    remuxed one's): that of the test plugin's page of that one file."""
    page = SITE.url("/watch/one?" + urllib.parse.urlencode(
        {"src": path, "kind": kind, "id": "big", "title": title}))
    return service_url(f"/v/{label}/{relay_test.seal(KEY, page, 'big', label)}")


def row_of(rows, predicate, page):
    found = [row for row in rows if predicate(row)]
    if not found:
        raise AssertionError(f"no such row on {page}: {rows}")
    return found[0]


class DownloadManagers(unittest.TestCase):
    def test_aria2c_with_eight_connections_takes_every_row_kind_whole(self):
        split = SERVICE.rows(SITE.url("/watch/split"))
        rows = {
            "remux (HLS)": SERVICE.rows(SITE.url("/watch/hls"))[0],
            "remux (DASH)": SERVICE.rows(SITE.url("/watch/dash"))[0],
            "merge": row_of(split, lambda r: not r["label"].startswith("audio"), "split"),
            "audio": row_of(split, lambda r: r["label"].startswith("audio"), "split"),
        }
        with tempfile.TemporaryDirectory() as folder:
            SITE.reset()
            code, output = aria2c(big_file_address(SERVICE.url), folder, "big.bin")
            self.assertEqual(code, 0, output)
            with open(os.path.join(folder, "big.bin"), "rb") as saved:
                self.assertEqual(hashlib.sha256(saved.read()).digest(),
                                 hashlib.sha256(BIG).digest())
            # It was fetched in pieces over more connections than a client may hold downloads;
            # each piece ended as taken whole or cancelled by aria2c once others had the rest.
            # (The relay's, with the page's Referer: a check of the file sends none.)
            pieces = [r for r in SITE.requests()["requests"]
                      if r["path"] == "/gate/media/big.bin" and "Referer" in r["headers"]]
            self.assertGreater(len({r["connection"] for r in pieces}), 4, pieces)
            outcomes = [re.search(r" outcome=(\S+)", line).group(1)
                        for line in SERVICE.relay_lines() if "/v/1080p-mp4 " in line]
            self.assertGreater(len(outcomes), 4, outcomes)
            self.assertLessEqual(set(outcomes), {"relayed", "piece-cancelled"}, outcomes)

            for kind, row in rows.items():
                with self.subTest(kind):
                    self.assertTrue(row["relayed"], row)
                    name = f"{kind.split()[0]}.{row['ext']}"
                    code, output = aria2c(row["url"], folder, name)
                    self.assertEqual(code, 0, output)
                    expected = ["audio"] if kind == "audio" else ["audio", "video"]
                    self.assertEqual(probe(os.path.join(folder, name)), expected)

            # The next download starts at once.
            code, output = run_client(["curl", "-sS", "-f", "-o", "next.mp4", SERVICE.rows(
                SITE.url("/watch/hls-master"))[0]["url"]], folder)
            self.assertEqual(code, 0, output)
            self.assertEqual(probe(os.path.join(folder, "next.mp4")), ["audio", "video"])
        self.assertEqual(SERVICE.refusals(), [])

    def test_a_head_on_a_made_file_starts_no_ffmpeg_and_asks_the_site_nothing(self):
        for page in ("/watch/hls", "/watch/split"):
            with self.subTest(page):
                row = SERVICE.rows(SITE.url(page))[0]
                SITE.reset()
                status, fields = head(row["url"])
                self.assertEqual(status, 200)
                self.assertEqual(fields["content-type"], "video/mp4")
                # As its GET's stream says: the store keeps it, and a broken download resumes.
                self.assertEqual(fields["accept-ranges"], "bytes")
                self.assertNotIn("content-length", fields)
                self.assertIn("filename*=UTF-8''", fields["content-disposition"])
                self.assertEqual(SITE.requests()["counts"], {})
                self.assertEqual(SERVICE.ffmpeg_children(), [])


class OneDownloadUnderTheTightestCaps(unittest.TestCase):
    """One download at once from a client, one start a minute: a download manager's HEAD and
    its pieces still all go through, as one download."""

    def test_a_head_and_its_pieces_are_one_download_and_another_is_refused_with_retry_after(self):
        service = Service(HOME, KEY_FILE, "--read-rate", "30", "--relay-rate", "1",
                          "--relay-burst", "1", "--client-relays", "1")
        try:
            address = big_file_address(service.url)
            status, fields = head(address)
            self.assertEqual((status, fields.get("content-length")), (200, str(BIG_BYTES)))
            with tempfile.TemporaryDirectory() as folder:
                code, output = aria2c(address, folder, "big.bin")
                self.assertEqual(code, 0, output)
                with open(os.path.join(folder, "big.bin"), "rb") as saved:
                    self.assertEqual(saved.read(), BIG)
            self.assertEqual(service.refusals(), [])

            # Another file is another download: over the rate of starts, told when to come back.
            other = big_file_address(service.url, label="720p-mp4")
            status, fields, _ = get(other)
            self.assertEqual(status, 429)
            self.assertGreater(int(fields["retry-after"]), 0)
        finally:
            service.stop()

    def test_a_download_over_its_connections_or_the_client_cap_is_told_when_to_come_back(self):
        service = Service(HOME, KEY_FILE, "--client-relays", "1")
        try:
            address = big_file_address(service.url)
            # Pieces held open, unread: each holds its connection.
            held = []
            try:
                for _ in range(16):
                    piece = socket.create_connection(("127.0.0.1", service.port),
                                                     timeout=ANSWER_SECONDS)
                    held.append(piece)
                    piece.sendall(f"GET {urllib.parse.urlsplit(address).path} HTTP/1.1\r\n"
                                  f"Host: 127.0.0.1\r\nRange: bytes=0-\r\n\r\n".encode())
                    self.assertTrue(piece.recv(12).startswith(b"HTTP/1.1 206"))
                cases = [("a 17th connection", address, "download-connections"),
                         ("a second download", big_file_address(service.url, label="720p-mp4"),
                          "relays-per-client")]
                for what, url, outcome in cases:
                    with self.subTest(what):
                        status, fields, _ = get(url)
                        self.assertEqual(status, 429)
                        self.assertGreater(int(fields["retry-after"]), 0)
                        self.assertTrue(service.logged(f"outcome={outcome} "), outcome)
            finally:
                for piece in held:
                    piece.close()
        finally:
            service.stop()


class SavedNames(unittest.TestCase):
    def test_curl_and_wget_save_names_users_keep(self):
        rows = PLAIN.rows(SITE.url("/watch/split"))
        video = row_of(rows, lambda r: not r["label"].startswith("audio"), "split")
        audio = row_of(rows, lambda r: r["label"].startswith("audio"), "split")
        with tempfile.TemporaryDirectory() as folder:
            for row in (video, audio):
                code, output = run_client(["curl", "-sS", "-f", "-OJ", row["url"]], folder)
                self.assertEqual(code, 0, output)
            saved = sorted(os.listdir(folder))
            # The site's id of the video and the row: two files, neither "video.mp4".
            self.assertEqual(len(saved), 2, saved)
            for name in saved:
                self.assertRegex(name, r"^[A-Za-z0-9_-]+-(\d+p|audio)\.(mp4|m4a)$")
                self.assertNotRegex(name, r"^video[-.]")
            self.assertTrue(any(name.endswith("-audio.m4a") for name in saved), saved)

        status, fields, _ = get(audio["url"])
        self.assertEqual(status, 200)
        encoded = fields["content-disposition"].split("filename*=UTF-8''", 1)[1]
        self.assertTrue(urllib.parse.unquote(encoded).endswith(" (音频).m4a"), encoded)

        # wget takes the UTF-8 name, the title as a Windows name.
        with tempfile.TemporaryDirectory() as folder:
            address = big_file_address(PLAIN.url, title='a "quoted"  title: part 1/2')
            code, output = run_client(["wget", "-q", "--content-disposition", address], folder)
            self.assertEqual(code, 0, output)
            self.assertEqual(os.listdir(folder), ["a ＂quoted＂ title： part 1／2.mp4"])


class LoggedOutcomes(unittest.TestCase):
    """What the log says of a relay is what happened to its client."""

    def outcome_of(self, since, label):
        """The outcome of the first relay of `label` logged after the first `since` lines."""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            for line in PLAIN.relay_lines()[since:]:
                if f"/v/{label} " in line:
                    return re.search(r" outcome=(\S+)", line).group(1), line
            time.sleep(0.1)
        raise AssertionError(f"no relay of {label} logged")

    def client(self, path, headers, behaviour, unread=0):
        """A client process that asks for `path` and then reads it whole ("read"), reads a
        little and closes ("close"), or reads nothing and is killed ("killed") once its answer
        has come: its head and at least `unread` bytes of its body, waiting unread in its
        socket."""
        program = (
            "import socket, sys, time\n"
            "c = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=60)\n"
            "c.sendall(sys.argv[2].encode())\n"
            "if sys.argv[3] == 'read':\n"
            "    while c.recv(65536): pass\n"
            "elif sys.argv[3] == 'close':\n"
            "    c.recv(65536); c.close()\n"
            "else:\n"
            "    deadline = time.monotonic() + 60\n"
            "    while True:\n"
            "        waiting = c.recv(1 << 20, socket.MSG_PEEK)\n"
            "        end = waiting.find(b'\\r\\n\\r\\n')\n"
            "        if end >= 0 and len(waiting) - end - 4 >= int(sys.argv[4]):\n"
            "            break\n"
            "        if time.monotonic() > deadline:\n"
            "            sys.exit(1)\n"
            "        time.sleep(0.01)\n"
            "    print('unread', flush=True)\n"
            "    time.sleep(60)\n")
        request = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   + "".join(f"{k}: {v}\r\n" for k, v in headers.items()) + "\r\n")
        process = subprocess.Popen([sys.executable, "-c", program, str(PLAIN.port), request,
                                    behaviour, str(unread)], stdout=subprocess.PIPE)
        try:
            if behaviour == "killed":
                # Killed once its answer waits unread, however long it took to come, and not
                # before: a client killed before it asked would leave nothing to log.
                ready, _, _ = select.select([process.stdout], [], [], CLIENT_SECONDS)
                said = process.stdout.readline() if ready else b""
                process.send_signal(signal.SIGKILL)
                self.assertEqual(said, b"unread\n", "the client's answer never came")
            process.wait(timeout=CLIENT_SECONDS)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            process.stdout.close()

    def test_the_log_tells_a_whole_file_a_cancelled_piece_and_a_killed_client_apart(self):
        clip = os.path.getsize(os.path.join(SITE_FOLDER, "media", "clip.mp4"))
        cases = [
            # what, label, file, Range, client, outcome
            ("read whole", "240p-mp4", "big.bin", None, "read", "relayed"),
            ("a made file read whole", "270p-mp4", "hls/index.m3u8", None, "read", "relayed"),
            ("killed with a made file unread", "288p-mp4", "hls/index.m3u8", None, "killed",
             "client-gone"),
            ("a piece closed early", "360p-mp4", "big.bin", "bytes=0-", "close",
             "piece-cancelled"),
            ("killed before reading", "480p-mp4", "big.bin", None, "killed", "client-gone"),
            ("a piece killed before reading", "720p-mp4", "big.bin", "bytes=1048576-",
             "killed", "piece-cancelled"),
            # The whole file fits in the socket buffers: it left the service before the
            # client was killed, but the client never had it.
            ("killed with a small file unread", "144p-mp4", "clip.mp4", None, "killed",
             "client-gone"),
            ("a small file read whole", "160p-mp4", "clip.mp4", None, "read", "relayed"),
        ]
        for what, label, name, byte_range, behaviour, expected in cases:
            with self.subTest(what):
                since = len(PLAIN.relay_lines())
                kind = "remux" if name.endswith(".m3u8") else "proxy"
                path = urllib.parse.urlsplit(big_file_address(
                    PLAIN.url, label=label, path=f"/media/{name}", kind=kind)).path
                size = BIG_BYTES if name == "big.bin" else clip
                # The small file is killed with all of it unread; the others once their head
                # has come.
                unread = size if label == "144p-mp4" else 0
                self.client(path, {"Range": byte_range} if byte_range else {}, behaviour, unread)
                outcome, line = self.outcome_of(since, label)
                self.assertEqual(outcome, expected, line)
                sent = int(re.search(r" bytes=(\d+)", line).group(1))
                if expected == "relayed" and kind == "proxy":
                    self.assertEqual(sent, size, line)
                elif expected == "relayed":
                    self.assertGreater(sent, 10000, line)
                elif name == "big.bin":
                    self.assertLess(sent, size, line)


if __name__ == "__main__":
    unittest.main()
