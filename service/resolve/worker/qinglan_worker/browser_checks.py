"""The browser checks: whether a browser's plain GET of a direct file, with no Referer, no Origin
and no cookies, gets the file itself. All the checks of one page run at once, each in a thread
of its own, and together take at most PROBE_SECONDS."""

import http.client
import socket
import threading
import time
import urllib.parse
import urllib.request

from qinglan_worker.address_rules import DIRECT_FILE
from qinglan_worker.fetcher import FETCHER, PROXIED_SITES

# The name of the threads that check a file as a browser would.
BROWSER_CHECK_THREAD = "browser check"

# All the browser checks of one page together take at most this long.
PROBE_SECONDS = 5.0
# The most direct files of one page that are checked; the rest count as not shown to work.
MAX_PROBES = 64
# What a check reads of a file: enough to tell media from an error page.
PROBE_READ_BYTES = 16
# A common desktop browser, and not yt-dlp's own User-Agent: a site may treat the two apart.
BROWSER_USER_AGENT = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 "
                      "Firefox/121.0")


class CheckRound:
    """The connections of one page's browser checks, so that all can be cut when the time for
    them is over: a server that sends a byte now and then never lets a read time out."""

    def __init__(self):
        self._lock = threading.Lock()
        self._sockets = []
        self._over = False

    def add(self, sock):
        with self._lock:
            self._sockets.append(sock)
            over = self._over
        if over:
            self._cut(sock)

    def end(self):
        with self._lock:
            self._over = True
            sockets, self._sockets = self._sockets, []
        for sock in sockets:
            self._cut(sock)

    @staticmethod
    def _cut(sock):
        try:
            sock.shutdown(socket.SHUT_RDWR)  # wakes a thread blocked reading it
        except OSError:
            pass  # already closed


class _PlainHTTPConnection(http.client.HTTPConnection):
    # A check reads a few bytes of a file that may be gigabytes long: the page limit, which
    # refuses a large declared length at once, is not for it.
    response_class = http.client.HTTPResponse

    def __init__(self, *args, check_round, **kwargs):
        super().__init__(*args, **kwargs)
        self.check_round = check_round

    def connect(self):
        super().connect()
        self.check_round.add(self.sock)


class _PlainHTTPSConnection(http.client.HTTPSConnection):
    response_class = http.client.HTTPResponse

    def __init__(self, *args, check_round, **kwargs):
        super().__init__(*args, **kwargs)
        self.check_round = check_round

    def connect(self):
        super().connect()  # the TLS handshake is bounded by the time-out of each read only
        self.check_round.add(self.sock)


class _PlainHTTPHandler(urllib.request.HTTPHandler):
    def __init__(self, check_round):
        super().__init__()
        self.check_round = check_round

    def http_open(self, req):
        return self.do_open(_PlainHTTPConnection, req, check_round=self.check_round)


class _PlainHTTPSHandler(urllib.request.HTTPSHandler):
    def __init__(self, check_round):
        super().__init__()
        self.check_round = check_round

    def https_open(self, req):
        return self.do_open(_PlainHTTPSConnection, req, context=self._context,
                            check_round=self.check_round)


def browser_opener(check_round):
    """urllib as a browser fetches a file: redirects followed, no cookies, through the fetcher
    (which judges every request, each redirect's included), certificates verified, and http and
    https only."""
    opener = urllib.request.OpenerDirector()
    for handler in (urllib.request.ProxyHandler(FETCHER.proxies()),
                    _PlainHTTPHandler(check_round), _PlainHTTPSHandler(check_round),
                    urllib.request.HTTPRedirectHandler(), urllib.request.UnknownHandler(),
                    urllib.request.HTTPDefaultErrorHandler(),
                    urllib.request.HTTPErrorProcessor()):
        opener.add_handler(handler)
    return opener


def looks_like_media(response):
    content_type = (response.headers.get("Content-Type") or "").split(";")[0].strip().lower()
    if content_type in ("text/html", "application/xhtml+xml"):
        return False
    start = response.read(PROBE_READ_BYTES)
    # A page of text that says the file is gone, whatever type it claims to be.
    return bool(start) and not start.lstrip().startswith(b"<")


def browser_gets(url, seconds, check_round=None):
    """Whether a browser's plain GET of the file's first byte gets the file itself."""
    request = urllib.request.Request(url, headers={
        "User-Agent": BROWSER_USER_AGENT,
        "Accept": "*/*",
        "Accept-Encoding": "identity",
        "Range": "bytes=0-0",
    })
    try:
        opener = browser_opener(check_round or CheckRound())
        with opener.open(request, timeout=seconds) as response:
            return response.status in (200, 206) and looks_like_media(response)
    except (OSError, http.client.HTTPException, ValueError):
        # Refused by the fetcher, an HTTP error (urllib raises them), a time-out, a bad address.
        return False


def check_with_a_browser(parts):
    """Sets "browser_ok" on every direct file of the parts. All checks run at once, each in a
    thread, and together take at most PROBE_SECONDS: a check not done by then counts as failed,
    and its connection is cut."""
    formats = [fmt for part in parts for fmt in part["formats"] if DIRECT_FILE(fmt)]
    # A site that the service reaches through a proxy may treat a browser elsewhere as it
    # treats the service: its files are relayed, and not checked.
    urls = list(dict.fromkeys(fmt["url"] for fmt in formats
                              if PROXIED_SITES.proxy_for(
                                  urllib.parse.urlsplit(fmt["url"]).hostname) is None))[:MAX_PROBES]
    results = {}
    check_round = CheckRound()

    def check(url):
        results[url] = browser_gets(url, PROBE_SECONDS, check_round)

    threads = [threading.Thread(target=check, args=(url,), name=BROWSER_CHECK_THREAD,
                                daemon=True) for url in urls]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + PROBE_SECONDS
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    done = dict(results)  # what came in time; later results are not read
    check_round.end()
    for fmt in formats:
        fmt["browser_ok"] = done.get(fmt["url"], False)
