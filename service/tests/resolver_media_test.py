#!/usr/bin/python3
"""The real resolver worker against the media site on loopback (media_site.py): what it reports
of each shape of page (codecs, fragments, manifests, yt-dlp's best choice), and what a browser's
plain GET of each direct file gets ("browser_ok"), checked with the requests the site saw.

    resolver_media_test.py --resolver PATH --address-rules PATH --plugins DIR
                           --worker-host PATH --confine PATH

The worker is started as the service starts it (worker_host: the service's worker pool, the
worker confined and its only way out the pool's fetcher), with HOME in a folder of the test's
own so that no extractor plugin of the user's is loaded.
"""

import argparse
import http.server
import json
import os
import select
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
import loopback_proxy  # noqa: E402
import media_site  # noqa: E402
from worker_module import import_resolver  # noqa: E402

# A worker gets ready within seconds (it resolves a page of its own first); a resolve here
# takes at most the browser checks' 5 s and yt-dlp's loopback requests.
START_SECONDS = 60
ANSWER_SECONDS = 60
# The browser checks of a page take at most 5 s together; a stalled or trickling file must not
# hold the answer longer (the site keeps either up for 20 s).
CHECKS_SECONDS = 5.0
# A reply is meant to be small: no fragment lists, no raw extractor data.
MAX_REPLY_BYTES = 16 * 1024


def parse_arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--resolver", required=True)
    parser.add_argument("--address-rules", required=True)
    parser.add_argument("--plugins", required=True)
    parser.add_argument("--worker-host", required=True)
    parser.add_argument("--confine", required=True)
    arguments, rest = parser.parse_known_args()
    sys.argv[1:] = rest  # what is left is unittest's
    return arguments


ARGUMENTS = parse_arguments()


class Worker:
    """One resolver process as the service runs it, spoken to in JSON lines; its fetcher
    refuses private targets where a request says so, and reaches every site through the proxy
    `site_proxy` ("SUFFIX=URL") when one is given."""

    def __init__(self, home, plugins=None, site_proxy=None):
        proxied = ["--site-proxy", site_proxy] if site_proxy else []
        command = [ARGUMENTS.worker_host, "--confine", ARGUMENTS.confine, *proxied, "--",
                   ARGUMENTS.resolver, "--socket-timeout", "5",
                   "--address-rules", ARGUMENTS.address_rules, *proxied]
        if plugins:
            command += ["--extractor-plugins", plugins]
        environment = {"HOME": home, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, env=environment)
        self.last_size = 0
        hello = self._read(START_SECONDS)
        if not hello.get("ready"):
            self.stop()
            raise RuntimeError(f"the resolver did not get ready: {hello}")

    def _read(self, seconds):
        ready, _, _ = select.select([self.process.stdout], [], [], seconds)
        line = self.process.stdout.readline() if ready else b""
        if not line:
            raise RuntimeError("the resolver gave no answer in time")
        self.last_size = len(line)
        return json.loads(line)

    def resolve(self, url, allow_private=True, **more):
        request = json.dumps({"url": url, "allow_private": allow_private, **more}) + "\n"
        self.process.stdin.write(request.encode())
        self.process.stdin.flush()
        return self._read(ANSWER_SECONDS)

    def stop(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()


SITE = None
WORKER = None  # with the test site's extractor plugins
PLAIN_WORKER = None  # without them
HOME = None


def setUpModule():
    global SITE, WORKER, PLAIN_WORKER, HOME
    HOME = tempfile.TemporaryDirectory(prefix="qinglan-resolver-home-")
    SITE = media_site.RunningSite()
    SITE.start()
    WORKER = Worker(HOME.name, ARGUMENTS.plugins)
    PLAIN_WORKER = Worker(HOME.name)


def tearDownModule():
    for running in (PLAIN_WORKER, WORKER, SITE):
        if running is not None:
            running.stop()
    if HOME is not None:
        HOME.cleanup()


def only_part(test, reply):
    test.assertTrue(reply.get("ok"), reply)
    test.assertEqual(len(reply["parts"]), 1, reply)
    return reply["parts"][0]


ABSENT = object()


def ends_with(text):
    return lambda value: isinstance(value, str) and value.endswith(text)


def starts_with(text):
    return lambda value: isinstance(value, str) and value.startswith(text)


def site_address(path):
    return lambda value: value == SITE.url(path)


def expect_format(test, fmt, expected):
    """Each expected key is a value, a test of the value, or ABSENT."""
    for key, wanted in expected.items():
        with test.subTest(format=fmt.get("format_id"), key=key):
            if wanted is ABSENT:
                test.assertNotIn(key, fmt)
            elif callable(wanted):
                test.assertIn(key, fmt)
                test.assertTrue(wanted(fmt[key]), f"{key} = {fmt[key]!r}")
            else:
                test.assertEqual(fmt.get(key), wanted)


PROGRESSIVE = {"protocol": "http", "url": site_address("/media/clip.mp4"), "browser_ok": True,
               "fragments": ABSENT}
# Reached through manifests: never checked as single files.
HLS_MUXED = {"protocol": "m3u8_native", "url": site_address("/media/hls/index.m3u8"),
             "browser_ok": ABSENT, "fragments": ABSENT}
DASH_VIDEO = {"protocol": "http_dash_segments", "vcodec": starts_with("avc1"), "acodec": "none",
              "width": 320, "height": 240, "tbr": lambda rate: rate > 0,
              "manifest_url": site_address("/media/dash/manifest.mpd"), "fragments": True,
              "browser_ok": ABSENT}
DASH_AUDIO = {"protocol": "http_dash_segments", "vcodec": "none",
              "acodec": starts_with("mp4a"), "height": ABSENT,
              "manifest_url": site_address("/media/dash/manifest.mpd"), "fragments": True,
              "browser_ok": ABSENT}


def master_variants(manifest, codecs):
    """The formats of a master playlist, best first; codecs are only known when it names them."""
    def video(height, path, codec):
        return {"protocol": "m3u8_native", "height": height, "url": site_address(path),
                "manifest_url": site_address(manifest), "browser_ok": ABSENT,
                "vcodec": codec if codecs else ABSENT, "acodec": "none" if codecs else ABSENT}
    return [video(240, "/media/master/v240/index.m3u8", media_site.VIDEO_240_CODEC),
            video(120, "/media/master/v120/index.m3u8", media_site.VIDEO_120_CODEC),
            {"protocol": "m3u8_native", "vcodec": "none",
             "url": site_address("/media/master/audio/index.m3u8"), "browser_ok": ABSENT}]


def with_page_referer(page):
    return lambda headers: headers.get("Referer") == SITE.url(page)


def split_format(format_id, **fields):
    return {"format_id": format_id, "protocol": "http", "browser_ok": False,
            "url": site_address(f"/media/referer/{format_id}.{fields.pop('ext', 'mp4')}"),
            "http_headers": with_page_referer("/watch/split"), **fields}


# page, the formats expected best first, the positions of yt-dlp's best choice among them
SHAPES = [
    ("/watch/progressive", [PROGRESSIVE], [0]),
    ("/watch/hls", [HLS_MUXED], [0]),
    ("/watch/dash", [DASH_VIDEO, DASH_AUDIO], [0, 1]),
    # With no CODECS yt-dlp cannot tell that the variants lack sound: it picks the video alone.
    ("/watch/hls-master", master_variants("/media/master.m3u8", codecs=False), [0]),
    ("/watch/hls-master-codecs", master_variants("/media/master-codecs.m3u8", codecs=True),
     [0, 2]),
    ("/watch/referer",
     [{"protocol": "http", "url": site_address("/media/referer/clip.mp4"), "browser_ok": False,
       "http_headers": with_page_referer("/watch/referer")}], [0]),
    ("/watch/split",
     [split_format("video-240", vcodec=media_site.VIDEO_240_CODEC, acodec="none", width=320,
                   height=240, fps=25, tbr=300),
      split_format("video-120", vcodec=media_site.VIDEO_120_CODEC, acodec="none", width=160,
                   height=120, fps=25, tbr=100),
      split_format("audio", ext="m4a", vcodec="none", acodec=media_site.AUDIO_CODEC,
                   height=ABSENT)], [0, 2]),
    ("/watch/expiring",
     [{"protocol": "http", "url": lambda url: "/expiring/" in url, "browser_ok": True}], [0]),
]


class ShapesTest(unittest.TestCase):
    def test_reports_what_each_shape_of_page_holds(self):
        for page, expected, best in SHAPES:
            with self.subTest(page=page):
                part = only_part(self, WORKER.resolve(SITE.url(page)))
                self.assertLessEqual(WORKER.last_size, MAX_REPLY_BYTES)
                formats = part["formats"]
                self.assertEqual(len(formats), len(expected), formats)
                for fmt, wanted in zip(formats, expected):
                    expect_format(self, fmt, wanted)
                self.assertEqual(part["best"], [formats[i]["format_id"] for i in best])

    def test_plugins_come_only_from_the_option(self):
        # Without the plugin folder nothing lists the split page (it has no <video> source);
        # the Referer page is then read by the generic extractor, which also sends the Referer.
        self.assertEqual(PLAIN_WORKER.resolve(SITE.url("/watch/split"))["kind"], "unsupported")
        fmt = only_part(self, PLAIN_WORKER.resolve(SITE.url("/watch/referer")))["formats"][0]
        self.assertEqual(fmt["http_headers"].get("Referer"), SITE.url("/watch/referer"))
        self.assertIs(fmt["browser_ok"], False)
        self.assertNotIn("vcodec", fmt)  # the plugin's codecs are not there


# format id on /watch/probes: whether a browser gets the file as it is
PROBES = {
    "direct": True,
    "redirected": True,  # followed to the clip
    "needs-referer": False,  # 403
    "missing": False,  # 404
    "html-page": False,  # 200, but a page saying the file is gone
    "error-page": False,  # the same page, claiming to be video/mp4
    "empty": False,  # 200 with nothing in it
    "expired": False,  # 410
    "stalled": False,  # no answer within the checks' time
    "trickling": False,  # an answer that never ends within it, though never silent
}


def requests_for(path):
    return [seen for seen in SITE.requests()["requests"] if seen["path"] == path]


class CookieTest(unittest.TestCase):
    """The operator's cookies of a page's site, as the service hands them to the worker: yt-dlp
    sends them to that site, and no request to another host carries a Cookie header, not even
    one an extractor set by hand, which urllib carries along a redirect."""

    MEMBER = {"domain": "127.0.0.1", "include_subdomains": False, "path": "/", "secure": False,
              "expires": 0, "name": media_site.MEMBER_COOKIE,
              "value": media_site.MEMBER_VALUE_PREFIX + "worker-test"}

    def cookies_by_host(self):
        """The Cookie header of each request the site saw, by the host it was asked as."""
        seen = {}
        for request in SITE.requests()["requests"]:
            headers = {name.lower(): value for name, value in request["headers"].items()}
            seen.setdefault(headers["host"].split(":")[0], []).append(headers.get("cookie", ""))
        return seen

    def test_the_sites_cookies_list_its_members_formats(self):
        plain = only_part(self, WORKER.resolve(SITE.url("/watch/members")))
        SITE.reset()
        member = only_part(self, WORKER.resolve(SITE.url("/watch/members"), cookies=[self.MEMBER],
                                                cookie_site="127.0.0.1"))
        self.assertEqual([f["format_id"] for f in plain["formats"]], ["240p"])
        self.assertEqual([f["format_id"] for f in member["formats"]], ["1080p", "720p", "240p"])
        # Its rows are all relayed: no file is checked as a browser would get it.
        self.assertEqual([f.get("browser_ok") for f in member["formats"]], [False, None, False])
        self.assertNotIn("/media/clip.mp4", SITE.requests()["counts"])
        # Nothing is kept for the next resolve.
        again = only_part(self, WORKER.resolve(SITE.url("/watch/members")))
        self.assertEqual([f["format_id"] for f in again["formats"]], ["240p"])

    def test_no_cookie_goes_to_a_host_outside_the_site(self):
        page = SITE.url("/watch/carries-cookie")
        for given, reaches_localhost in (({"cookies": [self.MEMBER], "cookie_site": "127.0.0.1"},
                                          False), ({}, True)):
            with self.subTest(cookies=bool(given)):
                SITE.reset()
                only_part(self, WORKER.resolve(page, **given))
                seen = self.cookies_by_host()
                self.assertTrue(seen.get("localhost"), seen)
                self.assertEqual(any("by-hand" in c for c in seen["localhost"]),
                                 reaches_localhost, seen)
                self.assertFalse(any("worker-test" in c for c in seen["localhost"]), seen)
                # Within the site the header set by hand goes (urllib adds no cookie of its
                # jar to a request that has one).
                self.assertTrue(any("by-hand" in c for c in seen["127.0.0.1"]), seen)


class BrowserCheckTest(unittest.TestCase):
    def setUp(self):
        SITE.reset()

    def test_tells_which_files_a_browser_gets(self):
        started = time.monotonic()
        part = only_part(self, WORKER.resolve(SITE.url("/watch/probes")))
        took = time.monotonic() - started
        found = {fmt["format_id"]: fmt.get("browser_ok") for fmt in part["formats"]}
        self.assertEqual(found, PROBES)
        self.assertLess(took, CHECKS_SECONDS + 3, "a stalled file held the answer")
        self.assertGreaterEqual(took, CHECKS_SECONDS - 0.5, "the stalled file was not waited for")
        # The redirect's target was fetched as well.
        self.assertEqual(len(requests_for("/redirect")), 1)

    def test_sends_what_a_browser_sends(self):
        fmt = only_part(self, WORKER.resolve(SITE.url("/watch/progressive")))["formats"][0]
        seen = requests_for("/media/clip.mp4")
        self.assertEqual(len(seen), 1, seen)
        headers = {name.lower(): value for name, value in seen[0]["headers"].items()}
        self.assertEqual(headers.get("range"), "bytes=0-0")
        for absent in ("referer", "cookie", "origin"):
            self.assertNotIn(absent, headers)
        self.assertTrue(headers["user-agent"].startswith("Mozilla/5.0"))
        # The extractor's own headers, which the check does not use, name the page.
        self.assertEqual(fmt["http_headers"]["Referer"], SITE.url("/watch/progressive"))
        self.assertNotEqual(headers["user-agent"], fmt["http_headers"]["User-Agent"])

    def test_a_file_that_needs_the_referer_was_asked_without_it(self):
        only_part(self, WORKER.resolve(SITE.url("/watch/referer")))
        seen = requests_for("/media/referer/clip.mp4")
        self.assertEqual(len(seen), 1, seen)
        self.assertNotIn("referer", {name.lower() for name in seen[0]["headers"]})

    def test_starts_no_other_program(self):
        marker = os.path.join(HOME.name, "started")
        answer = WORKER.resolve(f"http://starts-program.qinglan.invalid{marker}")
        self.assertEqual(answer.get("title"), "refused popen,system,spawn,fork", answer)
        self.assertFalse(os.path.exists(marker))

    def test_checks_no_private_target_unless_allowed(self):
        # The page itself is not fetched (the plugin lists its file at once), so with private
        # targets refused the answer stands and only the check is refused.
        page = f"http://offsite.qinglan.invalid/{SITE.port}/media/clip.mp4"
        for allow_private, browser_ok, asked in ((False, False, 0), (True, True, 1)):
            with self.subTest(allow_private=allow_private):
                SITE.reset()
                fmt = only_part(self, WORKER.resolve(page, allow_private))["formats"][0]
                self.assertIs(fmt["browser_ok"], browser_ok)
                self.assertEqual(SITE.requests()["counts"].get("/media/clip.mp4", 0), asked)

    def test_a_loopback_page_is_refused_before_any_check(self):
        reply = WORKER.resolve(SITE.url("/watch/progressive"), allow_private=False)
        self.assertEqual(reply["kind"], "refused")
        self.assertEqual(SITE.requests()["counts"], {})


class CountingServer:
    """A server of the test's own on another loopback address, to see whether a redirect
    reached it."""

    def __init__(self, host):
        served = self.served = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                served.append(self.path)
                self.send_response(206)
                self.send_header("Content-Type", "video/mp4")
                self.send_header("Content-Length", "1")
                self.end_headers()
                self.wfile.write(b"\0")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((host, 0), Handler)
        self.origin = f"http://{host}:{self.server.server_port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def browser_check_threads(resolver):
    return [thread for thread in threading.enumerate()
            if thread.name == resolver.BROWSER_CHECK_THREAD]


class InProcessCheckTest(unittest.TestCase):
    """The checks inside the test's own process (with no fetcher: straight to the site), to see
    what a reply cannot show. Which formats are checked is the service's own rule, from its
    library."""

    @classmethod
    def setUpClass(cls):
        cls.resolver = import_resolver(ARGUMENTS.resolver)
        cls.resolver.load_address_rules(ARGUMENTS.address_rules)

    def setUp(self):
        self.elsewhere = CountingServer("127.0.0.2")

    def tearDown(self):
        self.elsewhere.close()

    def test_follows_redirects_as_a_browser_does(self):
        target = urllib.parse.quote(self.elsewhere.origin + "/clip.mp4", safe="")
        redirect = SITE.url(f"/redirect?to={target}")
        cases = [  # address, whether the browser gets it, requests to 127.0.0.2
            (SITE.url("/media/clip.mp4"), True, 0),
            (redirect, True, 1),
            (SITE.url("/watch/progressive"), False, 0),
        ]
        for url, gets, reached in cases:
            with self.subTest(url=url):
                self.elsewhere.served.clear()
                self.assertIs(self.resolver.browser_gets(url, CHECKS_SECONDS), gets)
                self.assertEqual(len(self.elsewhere.served), reached)

    def test_no_check_outlives_its_time(self):
        # The site keeps sending a byte each 0.5 s for 20 s: no read ever times out, so only
        # cutting the connection ends the check.
        formats = [{"protocol": "http", "url": SITE.url("/trickle/clip.mp4")},
                   {"protocol": "http", "url": SITE.url("/media/clip.mp4")}]
        started = time.monotonic()
        self.resolver.check_with_a_browser([{"formats": formats}])
        self.assertLess(time.monotonic() - started, CHECKS_SECONDS + 1)
        self.assertEqual([fmt["browser_ok"] for fmt in formats], [False, True])
        deadline = time.monotonic() + 2
        while browser_check_threads(self.resolver) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(browser_check_threads(self.resolver), [])


class ShortLinkThroughAProxyTest(unittest.TestCase):
    """A short link resolved by a worker whose every connection goes through a proxy of the
    test's own on 127.0.0.3. The proxy is the operator's and is not judged; each hop of the
    link is, before anything of it goes to the proxy."""

    @classmethod
    def setUpClass(cls):
        cls.proxy = loopback_proxy.LoopbackProxy("connect", host="127.0.0.3")
        cls.worker = Worker(HOME.name, site_proxy=f"*=http://127.0.0.3:{cls.proxy.port}")

    @classmethod
    def tearDownClass(cls):
        cls.worker.stop()
        cls.proxy.stop()

    def test_a_short_link_resolves_through_the_proxy_to_the_page_it_leads_to(self):
        target = urllib.parse.quote(SITE.url("/watch/hls"), safe="")
        reply = self.worker.resolve(SITE.url(f"/redirect?code=307&to={target}"))
        self.assertTrue(reply.get("ok"), reply)
        self.assertEqual(reply["parts"][0]["formats"][0]["url"], SITE.url("/media/hls/index.m3u8"))
        self.assertIn(f"127.0.0.1:{SITE.port}", self.proxy.asked_for())

    def test_each_hop_is_judged_before_it_goes_to_the_proxy(self):
        elsewhere = CountingServer("127.0.0.2")
        try:
            target = urllib.parse.quote(elsewhere.origin + "/watch", safe="")
            asked_before = len(self.proxy.asked_for())
            reply = self.worker.resolve(SITE.url(f"/redirect?to={target}"), allow_private=False)
            self.assertEqual(reply["kind"], "refused", reply)
            self.assertEqual(elsewhere.served, [])
            self.assertEqual(self.proxy.asked_for()[asked_before:], [])
        finally:
            elsewhere.close()


class SiteTest(unittest.TestCase):
    """The site's own ways to fail, which the relay tests rely on."""

    def status_of(self, path):
        try:
            with urllib.request.urlopen(SITE.url(path), timeout=10) as response:
                return response.status
        except urllib.error.HTTPError as error:
            return error.code

    def test_an_hls_segment_fails_midway(self):
        self.assertEqual(self.status_of("/media/hls-broken/index1.ts"), 200)
        self.assertEqual(self.status_of("/media/hls-broken/index2.ts"), 404)
        self.assertEqual(self.status_of("/media/hls/index2.ts"), 200)

    def test_an_address_expires(self):
        first = only_part(self, WORKER.resolve(SITE.url("/watch/expiring")))["formats"][0]
        path = urllib.parse.urlsplit(first["url"]).path
        self.assertEqual(self.status_of(path), 200)
        SITE.expire()
        self.assertEqual(self.status_of(path), 410)
        fresh = only_part(self, WORKER.resolve(SITE.url("/watch/expiring")))["formats"][0]
        self.assertNotEqual(fresh["url"], first["url"])
        self.assertIs(fresh["browser_ok"], True)


if __name__ == "__main__":
    unittest.main()
