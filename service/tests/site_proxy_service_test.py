#!/usr/bin/python3
"""Sites reached through a proxy (--site-proxy), and short links: qinglan-service with the real
resolver and ffmpeg against the test site on loopback, which serves its pages and media only to
connections that come through the tests' own proxies (loopback_proxy.py, which connect to it
from 127.0.0.2).

    site_proxy_service_test.py --service PATH --plugins DIR [unittest arguments]

Every row kind (a proxied file, a remuxed HLS, merged picture and sound) downloaded whole through
an HTTP CONNECT proxy and through a SOCKS5 one, over http and https (a test CA made at run time),
the site named by its name (localhost), which the proxy is given; short links (every redirect
status) that lead to a watch page, also through a proxy; a proxy that is down (a closed port),
silent (accepts and says nothing), refuses the tunnel, resets or closes the connection, or opens
the tunnel and drops it (for an http site and an https one): "proxy-failed" in bounded time for a
read and for each kind of relay, logged and counted; and with private targets refused, a private target is refused before
anything goes to the proxy.
"""

import http.server
import json
import os
import shutil
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import loopback_proxy  # noqa: E402
import media_site  # noqa: E402
import relay_test  # noqa: E402  (its helpers: the service, a browser's GET, ffprobe, tickets)
from relay_test import KEY, CLIP_FRAMES, browser_get, probe, seal  # noqa: E402

# A proxy that fails does so within the service's own bounds (10 s for the handshake, a relay's
# connect time); far less than this, and far less than a hang.
PROXY_FAILED_SECONDS = 30

HOME = None
KEY_FILE = None
SITE = None  # http, served only through a proxy
TLS_SITE = None  # https, from the trusted test CA, served only through a proxy
PROXIES = {}


def site_url(site, path):
    """The site named by its name, which goes to the proxy as it is."""
    return f"{'https' if site.tls else 'http'}://localhost:{site.port}{path}"


def one_format_page(origin, src, kind):
    """The test plugin's page of one format on `origin` (127.0.0.1, which its extractor takes),
    whose file is `src`, an address anywhere: a relay of the page's format is a relay of it."""
    return origin + "/watch/one?" + urllib.parse.urlencode({"src": src, "kind": kind})


def relay_of(running, page):
    """The address of the relay of the page's one format (sealed as the service seals it)."""
    return running.url(f"/v/video-mp4/{seal(KEY, page, 'one')}")


def service(*options):
    return relay_test.Service(HOME, KEY_FILE, *options)


def setUpModule():
    global HOME, KEY_FILE, SITE, TLS_SITE
    HOME = tempfile.mkdtemp(prefix="qinglan-site-proxy-home-")
    KEY_FILE = os.path.join(HOME, "relay.key")
    with open(KEY_FILE, "wb") as key:
        key.write(KEY)
    trusted = relay_test.make_ca(HOME, "trusted")
    relay_test.TRUSTED_CA = trusted[0]  # the service trusts it through SSL_CERT_FILE
    SITE = media_site.RunningSite(proxied_only=True)
    SITE.start()
    TLS_SITE = media_site.RunningSite(
        tls=(*relay_test.make_certificate(HOME, "site", trusted), trusted[0]), proxied_only=True)
    TLS_SITE.start()
    for mode in ("connect", "socks5", "silent"):
        PROXIES[mode] = loopback_proxy.LoopbackProxy(mode)


def tearDownModule():
    for proxy in PROXIES.values():
        proxy.stop()
    for site in (SITE, TLS_SITE):
        if site:
            site.stop()
    shutil.rmtree(HOME, ignore_errors=True)


def check_download(test, row, folder):
    """The row downloaded as a browser does: one whole file, picture and sound (or sound only
    for an audio row)."""
    status, _, body = browser_get(row["url"])
    test.assertEqual(status, 200, row["url"][:120])
    path = os.path.join(folder, "row.mp4")
    with open(path, "wb") as saved:
        saved.write(body)
    streams = probe(path)["streams"]
    kinds = sorted(stream["codec_type"] for stream in streams)
    if row["label"].startswith("audio"):
        test.assertEqual(kinds, ["audio"], row["label"])
        return
    test.assertEqual(kinds, ["audio", "video"], row["label"])
    video = next(s for s in streams if s["codec_type"] == "video")
    test.assertGreaterEqual(int(video["nb_read_frames"]), CLIP_FRAMES - 2, row["label"])


class RowsThroughAProxy(unittest.TestCase):
    # A proxied file, an HLS remuxed, picture and sound merged; and a short link to a DASH page,
    # remuxed and merged from its manifest.
    PAGES = ["/watch/progressive", "/watch/hls", "/watch/split", None]

    def page_url(self, site, page):
        if page is not None:
            return site_url(site, page)
        target = site_url(site, "/watch/dash")
        return site_url(site, "/redirect?code=301&to=" + urllib.parse.quote(target, safe=""))

    def test_every_row_kind_downloads_whole_through_either_proxy_over_http_and_https(self):
        for mode, scheme in (("connect", "http"), ("socks5", "socks5h")):
            proxy = PROXIES[mode]
            through = service("--site-proxy", f"localhost={scheme}://127.0.0.1:{proxy.port}")
            try:
                for site in (SITE, TLS_SITE):
                    for page in self.PAGES:
                        url = self.page_url(site, page)
                        with self.subTest(proxy=mode, page=url), \
                                tempfile.TemporaryDirectory() as folder:
                            rows = through.rows(url)
                            self.assertTrue(rows)
                            for row in rows:
                                # The site serves no browser elsewhere: every row is relayed.
                                self.assertTrue(row["relayed"], row["url"][:120])
                                check_download(self, row, folder)
                    # The proxy was given the site's name, never an address looked up here.
                    self.assertIn(f"localhost:{site.port}", proxy.asked_for())
                    self.assertFalse(any(target.startswith("127.0.0.1:")
                                         for target in proxy.asked_for()), proxy.asked_for())
            finally:
                through.stop()

    def test_the_site_refuses_connections_that_do_not_come_through_a_proxy(self):
        # What the test above stands on: without the proxy the site is out of reach.
        direct = service()
        try:
            status, _, body = browser_get(
                direct.url("/parse.json?kw=" + site_url(SITE, "/watch/progressive")))
            self.assertEqual(json.loads(body)["addresses"], [], body[:300])
        finally:
            direct.stop()


class Redirector:
    """A short-link service of the test's own on 127.0.0.1, reached directly: /<path> answers
    302 to the proxied site's /<path>, by its name."""

    def __init__(self, site):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(302)
                self.send_header("Location", site_url(site, self.path))
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.origin = f"http://127.0.0.1:{self.server.server_port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class RedirectsBetweenHosts(unittest.TestCase):
    def test_a_relays_redirect_to_a_proxied_host_goes_through_its_proxy(self):
        # 127.0.0.1 has no proxy, localhost has one: each hop goes the way of its own host. The
        # page and its file are both the redirector's, which sends each on to the proxied site.
        redirector = Redirector(SITE)
        proxy = PROXIES["connect"]
        through = service("--site-proxy", f"localhost=http://127.0.0.1:{proxy.port}")
        try:
            for kind, path in (("proxy", "/media/clip.mp4"), ("remux", "/media/hls/index.m3u8")):
                with self.subTest(kind=kind), tempfile.TemporaryDirectory() as folder:
                    page = one_format_page(redirector.origin, redirector.origin + path, kind)
                    asked_before = len(proxy.asked_for())
                    check_download(self, {"url": relay_of(through, page), "label": "video-mp4"},
                                   folder)
                    # The site was reached through the proxy, by its name.
                    self.assertIn(f"localhost:{SITE.port}", proxy.asked_for()[asked_before:])
        finally:
            through.stop()
            redirector.close()


class ShortLinks(unittest.TestCase):
    def test_a_short_link_resolves_to_the_rows_of_the_page_it_leads_to(self):
        through = service("--site-proxy", f"*=http://127.0.0.1:{PROXIES['connect'].port}")
        try:
            target = site_url(SITE, "/watch/hls")
            expected = [row["label"] for row in through.rows(target)]
            self.assertTrue(expected)
            for code in (301, 302, 303, 307, 308):
                with self.subTest(code=code):
                    short = site_url(SITE, f"/redirect?code={code}&to=" +
                                     urllib.parse.quote(target, safe=""))
                    rows = through.rows(short)
                    self.assertEqual([row["label"] for row in rows], expected)
            # And its rows play: the relay of a short link's row fetches the page's media.
            with tempfile.TemporaryDirectory() as folder:
                check_download(self, rows[0], folder)
        finally:
            through.stop()


class ProxyDown(unittest.TestCase):
    def check_proxy_failed(self, proxy_url, site=None):
        site = site or SITE
        # localhost goes through the failing proxy; every other host (the site as 127.0.0.1)
        # through one that works (of this test's own, which is asked for addresses), so that a
        # page there resolves and its file, on localhost, is what the failing proxy stops.
        working = loopback_proxy.LoopbackProxy("connect")
        failing = service("--site-proxy", f"localhost={proxy_url}",
                          "--site-proxy", f"*=http://127.0.0.1:{working.port}")
        try:
            started = time.monotonic()
            status, _, body = browser_get(
                failing.url("/parse.json?kw=" + site_url(site, "/watch/hls")))
            answer = json.loads(body)
            self.assertEqual((status, answer["outcome"], answer["addresses"]),
                             (502, "proxy-failed", []), answer)
            self.assertLess(time.monotonic() - started, PROXY_FAILED_SECONDS)
            # The tool's page says so too.
            status, _, page = browser_get(
                failing.url("/parse.php?kw=" + site_url(site, "/watch/hls")))
            self.assertIn("代理".encode("gbk"), page)
            origin = f"{'https' if site.tls else 'http'}://127.0.0.1:{site.port}"
            relays = {
                # A page that cannot be resolved: its proxy failed, not the page.
                "page": site_url(site, "/watch/hls"),
                # Pages that resolve, whose file cannot be fetched.
                "proxy": one_format_page(origin, site_url(site, "/media/clip.mp4"), "proxy"),
                "remux": one_format_page(origin, site_url(site, "/media/hls/index.m3u8"),
                                         "remux"),
            }
            for what, relayed_page in relays.items():
                with self.subTest(relay=what):
                    started = time.monotonic()
                    status, _, body = browser_get(relay_of(failing, relayed_page))
                    self.assertEqual(status, 502, body)
                    # The relay's own reason, or the read's ("… 代理 …") for a page unread.
                    self.assertIn(b"proxy" if what != "page" else "代理".encode(), body)
                    self.assertLess(time.monotonic() - started, PROXY_FAILED_SECONDS)
            # A relay writes its line once its client has the answer.
            deadline = time.monotonic() + 10
            while len(failing.relay_outcomes()) < len(relays) and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertEqual(failing.relay_outcomes(), ["proxy-failed"] * len(relays))
            metrics = failing.metrics()
            self.assertIn(f'qinglan_relays_total{{outcome="proxy-failed"}} {len(relays)}',
                          metrics)
            self.assertIn('qinglan_reads_total{outcome="proxy-failed"} 2', metrics)
        finally:
            failing.stop()
            working.stop()

    def test_a_proxy_on_a_closed_port_fails_reads_and_relays_at_once(self):
        self.check_proxy_failed(f"http://127.0.0.1:{relay_test.free_port()}")

    def test_a_silent_proxy_fails_reads_and_relays_within_the_time_limit(self):
        self.check_proxy_failed(f"socks5h://127.0.0.1:{PROXIES['silent'].port}")

    def test_a_proxy_that_refuses_resets_or_closes_fails_reads_and_relays(self):
        # Each as a CONNECT proxy and (but those that speak HTTP) as a SOCKS5 one; one that
        # opens the tunnel and drops it, for an http site and for an https one (TLS ends in its
        # handshake).
        cases = [("refusing", "http", False), ("resetting", "http", False),
                 ("resetting", "socks5h", False), ("closing", "http", False),
                 ("closing", "socks5h", False), ("dropping", "http", False),
                 ("dropping", "http", True)]
        for mode, scheme, tls in cases:
            with self.subTest(proxy=mode, scheme=scheme, tls=tls):
                proxy = loopback_proxy.LoopbackProxy(mode)
                try:
                    self.check_proxy_failed(f"{scheme}://127.0.0.1:{proxy.port}",
                                            TLS_SITE if tls else SITE)
                finally:
                    proxy.stop()


class PrivateTargetsThroughAProxy(unittest.TestCase):
    def test_a_private_target_is_refused_before_anything_goes_to_the_proxy(self):
        proxy = PROXIES["connect"]
        refusing = service("--refuse-private-targets",
                           "--site-proxy", f"*=http://127.0.0.1:{proxy.port}")
        try:
            asked_before = proxy.asked_for()
            status, _, body = browser_get(
                refusing.url("/parse.json?kw=" + site_url(SITE, "/watch/hls")))
            self.assertEqual(json.loads(body)["outcome"], "refused-private")
            # A relay resolves its page first: a private one is refused there, whatever its file.
            origin = f"http://127.0.0.1:{SITE.port}"
            for kind, path in (("proxy", "/media/clip.mp4"), ("remux", "/media/hls/index.m3u8")):
                with self.subTest(kind=kind):
                    page = one_format_page(origin, site_url(SITE, path), kind)
                    status, _, body = browser_get(relay_of(refusing, page))
                    self.assertEqual(status, 502, body)
            deadline = time.monotonic() + 10
            while len(refusing.relay_outcomes()) < 2 and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertEqual(refusing.relay_outcomes(), ["relay-unresolved"] * 2)
            self.assertEqual(proxy.asked_for(), asked_before)
        finally:
            refusing.stop()


if __name__ == "__main__":
    unittest.main()
