#!/usr/bin/python3
"""Resolver worker of qinglan-service: finds the media addresses of a watch page with yt_dlp.

The service keeps a few of these running and talks to each over its standard input and output,
one JSON object per line:

    worker:  {"ready": true, "version": "..."}            once it can take requests
    service: {"url": "http://...", "allow_private": true, "cookies": [...], "cookie_site": "..."}
    worker:  {"ok": true, "title": "...", "id": "...", "thumbnail": "http...", "duration": 12.5,
              "parts": [{"title": "...", "id": "...",
              "formats": [...], "best": ["..."]} or {"title": "...", "page": "http://...",
              "formats": []}]}
         or  {"ok": false, "kind": "unsupported" | "refused" | "not_http" | "too_large" |
              "live" | "proxy_failed" | "failed", "message": "...",
              "reason": "login" | "not_found" | "refused" | "" (for "failed")}

Each part's formats are listed best first, by yt-dlp's own ranking. A format holds, where
yt-dlp knows them: "url", "format_id", "format", "format_note", "ext", "resolution", "width",
"height", "fps", "tbr", "vcodec" and "acodec" (as yt-dlp names the codec; "none" for a format
without picture or without sound, left out when unknown), "filesize", "filesize_approx",
"protocol", "manifest_url", "http_headers" (what the extractor would send),
"qinglan_representation" (for a format read from a DASH manifest: its Representation's id,
whatever the extractor named the format), "fragments": true
when yt-dlp fetches it in fragments (the list itself is not sent), and for a direct file
(one plain file over http(s), by the service's own rule in the address rules library)
"browser_ok": whether a browser's plain GET of it, with
no Referer, no Origin and no cookies, gets the file itself (200 or 206, not an HTML page). A
part's "best" lists the format ids that yt-dlp's default selection takes, e.g. ["137", "140"]
for a video and an audio format that come apart, or ["22"].

"cookies", when the service has cookies for the page's site, lists them ({"domain",
"include_subdomains", "path", "secure", "expires", "name", "value"}; the service picked them by
the page's registrable domain, "cookie_site"): yt-dlp has them for this resolve alone. The
service's fetcher, the worker's only way out, sends no Cookie header to a host outside that
site, whoever set it.

The worker judges no address and opens no tunnel: the service starts it in a network of its
own whose only way out is the service's fetcher (--fetcher), which judges every connection
(private targets, each redirect's too), reaches the sites that have a proxy through it, checks
their certificates, and keeps cookies in their site. The fetcher answers https as the site
itself, with certificates signed by an authority of its own (--fetcher-authority), which is
all that the worker trusts. A resolve that the fetcher stopped is answered by the service as
"refused" or "proxy_failed".
A page with parts (yt-dlp's "playlist" or "multi_video") lists its parts in the site's order, at
most --parts of them. The listing is flat: a part that the extractor gives as a page of its own
(a "url" or "url_transparent" entry) is not resolved but listed by its "page" (and title), with
no formats; the service resolves that page when the part is first downloaded. A part that comes
with its formats is listed with them. An address that names one part (an episode's own page)
is what the extractor makes of it: that part alone, with its formats.

A page that yt-dlp reports as live (a broadcast going on, or one yet to start) is answered
"live" with no formats: its playlist never ends, so no row of it would ever be a whole file.

Nothing is downloaded beyond a few bytes of each direct file, no configuration file is read, no
cookie is kept from one resolve to the next, no cache is kept, and a playlist's parts that are
pages of their own are not followed. Standard
error goes nowhere; the service writes the log.

Of the yt_dlp packages that this interpreter can import (Debian's and, say, a newer one
installed with pip), the newest is used.

Options:
    --socket-timeout S      yt-dlp's network time-out (default 20)
    --page-limit MB         the most that one page may hold (default 16); a larger one is
                            refused as "too_large"
    --address-rules PATH    the service's library of address rules, for its rule of direct
                            files (default: libqinglan_address_rules.so beside this script); a
                            worker that cannot load it is never ready
    --parts N               the most parts of a page that are listed (default 200)
    --extractor-plugins DIR a folder holding yt_dlp_plugins/extractor/*.py, extractors of the
                            service's own that yt-dlp loads before its built-in ones
    --site-proxy SUFFIX=URL repeatable, as the service checked it: the files of hosts that end
                            in SUFFIX (on a label boundary; * for every host) are relayed, so
                            none is checked with a browser's request
    --fetcher URL           http://127.0.0.1:PORT, the service's fetcher: every request of
                            yt-dlp and of the browser checks goes through it
    --fetcher-authority PEM the certificate of the fetcher's authority, the only one trusted
"""

import sys

sys.dont_write_bytecode = True

import ctypes  # noqa: E402
import http.client  # noqa: E402
import http.cookiejar  # noqa: E402
import http.server  # noqa: E402
import itertools  # noqa: E402
import json  # noqa: E402
import os  # noqa: E402
import re  # noqa: E402
import socket  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
import urllib.parse  # noqa: E402
import urllib.request  # noqa: E402

# A page with parts has at most this many parts listed, unless --parts says otherwise.
DEFAULT_PARTS = 200
MAX_MESSAGE_CHARS = 300
DEFAULT_PAGE_LIMIT_MB = 16
# A page's body is read in pieces of this size, so that reading stops soon after the limit.
READ_PIECE_BYTES = 1 << 16
# All the browser checks of one page together take at most this long.
PROBE_SECONDS = 5.0
# The most direct files of one page that are checked; the rest count as not shown to work.
MAX_PROBES = 64
# What a check reads of a file: enough to tell media from an error page.
PROBE_READ_BYTES = 16
# A common desktop browser, and not yt-dlp's own User-Agent: a site may treat the two apart.
BROWSER_USER_AGENT = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 "
                      "Firefox/121.0")
BROWSER_CHECK_THREAD = "browser check"
# yt-dlp's default selection: the best video with the best audio, or else the best single file.
BEST_SELECTION = "bv*+ba/b"


def _take_protocol_channel():
    """The real standard output, kept for the protocol; fd 1 then points at standard error, so
    that whatever an extractor prints cannot get into an answer."""
    channel = os.fdopen(os.dup(1), "wb", buffering=0)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    return channel


PROTOCOL = _take_protocol_channel()


def send(answer):
    # Lone surrogates (from odd bytes on a page) cannot be UTF-8; they become "?".
    line = json.dumps(answer, ensure_ascii=False, separators=(",", ":"))
    PROTOCOL.write(line.encode("utf-8", "replace") + b"\n")


def _version_of(package_dir):
    try:
        with open(os.path.join(package_dir, "version.py"), encoding="utf-8") as source:
            match = re.search(r"""__version__\s*=\s*['"]([0-9][0-9.]*)""", source.read())
    except OSError:
        return None
    if not match:
        return None
    return tuple(int(piece) for piece in match.group(1).split(".") if piece.isdigit())


def add_extractor_plugins(argv):
    """Puts the folder of --extractor-plugins on sys.path, where yt-dlp looks for the package
    yt_dlp_plugins when its extractors are first imported. It goes last, so that it can add
    extractors but shadows no module, yt_dlp included."""
    if "--extractor-plugins" in argv:
        index = argv.index("--extractor-plugins")
        if index + 1 < len(argv):
            sys.path.append(os.path.abspath(argv[index + 1]))


def put_newest_yt_dlp_first():
    """Moves the sys.path entry with the newest yt_dlp to the front, without importing any."""
    newest = None
    for entry in sys.path:
        version = _version_of(os.path.join(entry or ".", "yt_dlp"))
        if version is not None and (newest is None or version > newest[0]):
            newest = (version, entry)
    if newest is not None:
        sys.path.remove(newest[1])
        sys.path.insert(0, newest[1])


put_newest_yt_dlp_first()
if __name__ == "__main__":
    add_extractor_plugins(sys.argv[1:])
try:
    import yt_dlp
    from yt_dlp.utils import DownloadError, ExtractorError, UnsupportedError
except Exception as error:  # the service sees a worker that is never ready
    send({"ready": False, "error": f"yt_dlp cannot be imported: {error}"})
    sys.exit(1)


class QuietLogger:
    def debug(self, message):
        pass

    info = warning = error = debug


def load_address_rules(path):
    """The service's library of address rules (libqinglan_address_rules.so): its rule of direct
    files (DIRECT_FILE), so that the worker checks with a browser exactly the formats that the
    service's row planner takes for direct files."""
    library = ctypes.CDLL(path)
    direct = library.qinglan_is_direct_file
    direct.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
    direct.restype = ctypes.c_int
    DIRECT_FILE.rule = direct


class DirectFileRule:
    """Which formats are one plain file over http(s): the service's row planner's own rule,
    from the address rules library. Without it no format is one."""

    def __init__(self):
        self.rule = None

    def __call__(self, fmt):
        if self.rule is None:
            return False
        def text(key):
            value = fmt.get(key)
            return value.encode("utf-8", "replace") if isinstance(value, str) else b""
        return self.rule(text("protocol"), text("url"), 1 if fmt.get("fragments") else 0) == 1


DIRECT_FILE = DirectFileRule()


class ProxiedSites:
    """The sites that the service reaches through a proxy (--site-proxy), by the service's rule
    of which host takes which: a browser elsewhere may be treated as the service is, so their
    files are relayed and none is checked with a browser's request."""

    def __init__(self):
        self.suffixes = []

    def add(self, rule):
        self.suffixes.append(rule.partition("=")[0].lower().lstrip("."))

    def proxy_for(self, host):
        """The suffix whose proxy `host` goes through, or None."""
        host = (host or "").lower()
        matching = [suffix for suffix in self.suffixes
                    if suffix == "*" or host == suffix or host.endswith("." + suffix)]
        # "*" counts as the shortest suffix of all.
        return max(matching, key=lambda suffix: 0 if suffix == "*" else len(suffix), default=None)


PROXIED_SITES = ProxiedSites()


class Fetcher:
    """The service's fetcher, this worker's only way out; unset (a worker started by hand, or
    the warm-up) every request goes directly."""

    def __init__(self):
        self.address = None

    def proxies(self):
        return {"http": self.address, "https": self.address} if self.address else {}

    def trust_only(self, authority_pem):
        """Every TLS connection of this process trusts the fetcher's authority alone: OpenSSL's
        default paths, which yt-dlp (with no-certifi) and urllib load, name a file that holds it
        (in memory) and no folder."""
        memory = os.memfd_create("fetcher-authority")
        os.write(memory, authority_pem.encode("ascii"))
        os.environ["SSL_CERT_FILE"] = f"/proc/self/fd/{memory}"
        os.environ["SSL_CERT_DIR"] = ""


FETCHER = Fetcher()


def cookie_of(entry):
    """An http.cookiejar cookie of one the service sent, as a cookie file would give it."""
    domain = str(entry["domain"])
    subdomains = bool(entry.get("include_subdomains"))
    expires = int(entry.get("expires") or 0)
    return http.cookiejar.Cookie(
        version=0, name=str(entry["name"]), value=str(entry["value"]), port=None,
        port_specified=False, domain=("." + domain) if subdomains else domain,
        domain_specified=subdomains, domain_initial_dot=subdomains,
        path=str(entry.get("path") or "/"), path_specified=True,
        secure=bool(entry.get("secure")), expires=expires or None, discard=expires == 0,
        comment=None, comment_url=None, rest={})


def give_cookies(downloader, request):
    """yt-dlp's cookie jar holds the cookies of this request's site, and nothing else: none
    that a site set in an earlier resolve."""
    jar = getattr(downloader, "cookiejar", None)
    if jar is None:
        return
    jar.clear()
    entries = request.get("cookies")
    site = request.get("cookie_site")
    if not isinstance(entries, list) or not entries or not isinstance(site, str) or not site:
        return
    for entry in entries:
        if isinstance(entry, dict):
            try:
                jar.set_cookie(cookie_of(entry))
            except (KeyError, TypeError, ValueError):
                pass  # not one the service makes


def take_cookies_back(downloader):
    jar = getattr(downloader, "cookiejar", None)
    if jar is not None:
        jar.clear()


class PageTooLarge(Exception):
    """A response's body is over the page limit."""


class PageLimit:
    """The most that one HTTP response may hold. Whether a resolve met it is kept here, since
    yt_dlp and its extractors wrap, and sometimes swallow, the error that says so."""

    def __init__(self, megabytes):
        self.set(megabytes)

    def set(self, megabytes):
        self.megabytes = megabytes
        self.most_bytes = megabytes << 20
        self.exceeded = False

    def refuse(self):
        self.exceeded = True
        raise PageTooLarge(self.message())

    def message(self):
        return f"the page is larger than {self.megabytes} MB"


PAGE_LIMIT = PageLimit(DEFAULT_PAGE_LIMIT_MB)


class CappedResponse(http.client.HTTPResponse):
    """Every HTTP response that yt_dlp reads (through urllib or urllib3, both build on
    http.client), with its body counted as it is read. One whose declared length is over the
    page limit is refused before a byte of it is read; one of unknown length (chunked, or up to
    the end of the connection) once one byte more than the limit has been read. Compressed
    bodies are counted as they arrive. Nothing is refused before the body is read, so a direct
    link to a large video, which yt_dlp recognises by its headers alone, still resolves."""

    _body_bytes_read = 0

    def _room(self):
        """How much may still be read: one byte more than the limit, to see it passed."""
        declared = self.length if self.length is not None else 0
        if self._body_bytes_read + declared > PAGE_LIMIT.most_bytes:
            self._refuse()
        return PAGE_LIMIT.most_bytes + 1 - self._body_bytes_read

    def _counted(self, count):
        self._body_bytes_read += count
        if self._body_bytes_read > PAGE_LIMIT.most_bytes:
            self._refuse()
        return count

    def _refuse(self):
        # Closing ends the connection, so a server that still sends finds out at once.
        self.close()
        PAGE_LIMIT.refuse()

    def read(self, amt=None):
        if amt is None or amt < 0:
            pieces = []
            while piece := self.read(min(READ_PIECE_BYTES, self._room())):
                pieces.append(piece)
            return b"".join(pieces)
        data = super().read(min(amt, self._room()))
        self._counted(len(data))
        return data

    def readinto(self, b):
        view = memoryview(b).cast("B")
        return self._counted(super().readinto(view[:self._room()]))

    def read1(self, n=-1):
        room = self._room()
        data = super().read1(room if n is None or n < 0 else min(n, room))
        self._counted(len(data))
        return data

    def readline(self, limit=-1):
        room = self._room()
        data = super().readline(room if limit is None or limit < 0 else min(limit, room))
        self._counted(len(data))
        return data


http.client.HTTPConnection.response_class = CappedResponse


def make_downloader(socket_timeout, most_parts=DEFAULT_PARTS, proxy=None):
    """yt-dlp with `proxy` ("" for none; None: the environment's, as yt-dlp takes it)."""
    # The API reads no configuration file (only yt-dlp's command line does), so there is none
    # to turn off here.
    params = {
        "quiet": True,
        "no_warnings": True,
        "noprogress": True,
        "logger": QuietLogger(),
        "skip_download": True,
        "simulate": True,
        "noplaylist": True,
        "extract_flat": "in_playlist",
        "playlistend": most_parts,
        "cachedir": False,
        "cookiefile": None,
        "usenetrc": False,
        "check_formats": False,
        "socket_timeout": socket_timeout,
        # Debian's yt-dlp takes its CAs from certifi's bundle, which ignores SSL_CERT_FILE;
        # without certifi it takes OpenSSL's default paths, which name the fetcher's authority
        # alone (Fetcher.trust_only).
        "compat_opts": {"no-certifi"},
    }
    if proxy is not None:
        params["proxy"] = proxy
    return yt_dlp.YoutubeDL(params)


def has_fragments(fmt):
    fragments = fmt.get("fragments")
    if isinstance(fragments, (list, tuple)):
        return bool(fragments)
    return fragments is not None  # a generator or a function that makes the list


REPRESENTATION_KEY = "qinglan_representation"


def mark_dash_representations():
    """Has every format that yt-dlp reads from a DASH manifest say which Representation it is.

    yt-dlp names such a format by the Representation's id, with the extractor's prefix before
    it ("dash-<id>"), and an extractor may rename it entirely ("1080p"); it keeps no field with
    the id alone. The relay picks the stream out of the manifest by that id (ffmpeg's "id"
    metadata), so the id is noted here as the manifest is read, under a key of the worker's own
    that no extractor touches."""
    extractor = yt_dlp.extractor.common.InfoExtractor
    parse = getattr(extractor, "_parse_mpd_formats_and_subtitles", None)
    if parse is None:  # a yt-dlp that reads manifests otherwise: formats go by their ids
        return

    def parse_and_mark(self, mpd_doc, mpd_id=None, *args, **kwargs):
        formats, subtitles = parse(self, mpd_doc, mpd_id, *args, **kwargs)
        prefix = f"{mpd_id}-" if mpd_id else ""
        # yt-dlp names a Representation without an id by its content type ("video"): only a
        # name that is an id in the manifest picks a stream.
        ids = {element.get("id") for element in mpd_doc.iter()
               if str(element.tag).endswith("Representation") and element.get("id")}
        for fmt in formats:
            named = str(fmt.get("format_id") or "")
            if fmt.get("fragments") and named.startswith(prefix) and named[len(prefix):] in ids:
                fmt[REPRESENTATION_KEY] = named[len(prefix):]
        return formats, subtitles

    extractor._parse_mpd_formats_and_subtitles = parse_and_mark


mark_dash_representations()


def describe_format(fmt):
    keys = ("url", "format_id", "format", "format_note", "ext", "resolution", "width",
            "height", "fps", "tbr", "vcodec", "acodec", "filesize", "filesize_approx",
            "protocol", "manifest_url", "http_headers", REPRESENTATION_KEY)
    described = {key: fmt.get(key) for key in keys if fmt.get(key) is not None}
    if has_fragments(fmt):
        described["fragments"] = True  # the list itself can hold thousands of entries
    return described


def best_format_ids(downloader, formats):
    """The format ids that yt-dlp's default selection takes, chosen the way
    YoutubeDL.process_video_result chooses them, without downloading anything."""
    if not formats:
        return []
    try:
        selector = downloader.build_format_selector(BEST_SELECTION)
        chosen = next(iter(selector({
            "formats": formats,
            "has_merged_format": any("none" not in (f.get("acodec"), f.get("vcodec"))
                                     for f in formats),
            "incomplete_formats": (
                all(f.get("vcodec") != "none" and f.get("acodec") == "none" for f in formats)
                or all(f.get("vcodec") == "none" and f.get("acodec") != "none"
                       for f in formats)),
        })), None)
    except Exception:  # a format list the selector cannot take: no choice to report
        return []
    if chosen is None:
        return []
    picked = chosen.get("requested_formats") or [chosen]
    return [str(f["format_id"]) for f in picked if f.get("format_id") is not None]


def describe_part(downloader, info):
    formats = info.get("formats")
    if formats is None and info.get("url"):
        formats = [info]  # yt-dlp keeps a single format in the result itself
    formats = [f for f in formats or [] if f.get("url")]
    # yt-dlp sorts formats worst first.
    best_first = [describe_format(f) for f in reversed(formats)]
    return {"title": info.get("title") or "", "id": str(info.get("id") or ""),
            "formats": best_first,
            "best": best_format_ids(downloader, formats)}


def page_part(entry):
    """A part that is a page of its own, as the flat listing gives it: not followed here."""
    page = entry.get("url") or entry.get("webpage_url")
    if not isinstance(page, str) or urllib.parse.urlsplit(page).scheme.lower() not in (
            "http", "https"):
        return None
    return {"title": str(entry.get("title") or ""), "page": page, "formats": []}


def parts_of(downloader, info):
    if info.get("_type") not in ("playlist", "multi_video"):
        return [describe_part(downloader, info)]
    parts = []
    for entry in info.get("entries") or []:
        if not entry:
            continue
        if entry.get("_type", "video") == "video":
            parts.append(describe_part(downloader, entry))
        elif entry.get("_type") in ("url", "url_transparent"):
            parts.append(page_part(entry))
    return [part for part in parts if part]


def extract(downloader, url):
    """What the extractor makes of the page. A page with parts is taken as the extractor lists it,
    its first parts only: yt-dlp's own processing of a playlist costs about half a millisecond
    for each entry (a tenth of a second for 200 parts, many times the read of a page in one
    piece) and adds nothing that a listing needs. Anything else is processed as yt-dlp does it
    (formats sorted, the best chosen, a page that hands over to another followed)."""
    info = downloader.extract_info(url, download=False, process=False)
    if not info:
        return info
    try:
        if info.get("_type") not in ("playlist", "multi_video"):
            return downloader.process_ie_result(info, download=False)
        most = downloader.params["playlistend"]
        entries = info.get("entries") or []
        if hasattr(entries, "getslice"):  # a PagedList: only the pages that are needed
            entries = entries.getslice(0, most)
        info["entries"] = [process_part(downloader, entry)
                           for entry in itertools.islice(entries, most)]
        return info
    except ExtractorError as error:  # as extract_info reports it when it processes
        raise DownloadError(str(error), sys.exc_info()) from error


def process_part(downloader, entry):
    """A part that comes with its formats is processed as yt-dlp processes a video; one that is
    a page of its own is left as listed."""
    if entry and entry.get("_type", "video") == "video":
        return downloader.process_ie_result(entry, download=False)
    return entry


def is_live(info):
    """Whether yt-dlp says the page is a broadcast going on or yet to start."""
    return info.get("is_live") is True or info.get("live_status") in ("is_live", "is_upcoming")


def short_message(error):
    text = re.sub(r"\x1b\[[0-9;]*m", "", str(error))
    text = re.sub(r"^ERROR:\s*", "", text)
    for cut in ("; please report", " (caused by "):
        text = text.split(cut, 1)[0]
    return text.strip()[:MAX_MESSAGE_CHARS]


LOGIN_WORDS = ("login", "log in", "sign in", "--cookies", "registered users", "members only",
               "premium", "private video", "登录", "会员")


def failure_reason(error):
    """What kind of failure a site's answer was, for the sentence that the service shows:
    "login" (the site wants an account), "not_found" (it answered 404 or 410), "refused" (401,
    403, 429, 451, or a region it does not serve), or "" for any other."""
    if any(word in str(error).lower() for word in LOGIN_WORDS):
        return "login"
    if type(error).__name__ == "GeoRestrictedError":
        return "refused"
    seen = error
    for _ in range(5):  # an extractor's error wraps the network's, which may wrap another
        status = getattr(seen, "status", None) or getattr(seen, "code", None)
        if isinstance(status, int):
            return ("not_found" if status in (404, 410)
                    else "refused" if status in (401, 403, 429, 451) else "")
        seen = getattr(seen, "cause", None) or getattr(seen, "__cause__", None)
        if seen is None:
            break
    return ""


def refusal():
    """The answer for a resolve that the page limit stopped (what the fetcher stopped, the
    service answers for)."""
    return {"ok": False, "kind": "too_large", "message": PAGE_LIMIT.message()}


def stopped_by_a_rule():
    return PAGE_LIMIT.exceeded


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
    and its connection is cut. A thread still waiting for a name look-up, which cannot be cut
    short, ends on its own when the look-up does."""
    formats = [fmt for part in parts for fmt in part["formats"] if DIRECT_FILE(fmt)]
    # A site that the service reaches through a proxy may treat a browser elsewhere as it
    # treats the service: its files are relayed, and not checked.
    urls = list(dict.fromkeys(fmt["url"] for fmt in formats
                              if PROXIED_SITES.proxy_for(
                                  urllib.parse.urlsplit(fmt["url"]).hostname)
                              is None))[:MAX_PROBES]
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


def resolve(downloader, request):
    url = request.get("url")
    if not isinstance(url, str) or not url:
        return {"ok": False, "kind": "failed", "message": "no address given"}
    if urllib.parse.urlsplit(url).scheme.lower() not in ("http", "https"):
        return {"ok": False, "kind": "not_http", "message": "only http and https addresses"}
    give_cookies(downloader, request)
    PAGE_LIMIT.exceeded = False
    try:
        info = extract(downloader, url)
    except DownloadError as error:
        cause = error.exc_info[1] if error.exc_info else None
        if stopped_by_a_rule():
            return refusal()
        if isinstance(cause, UnsupportedError) or (
                isinstance(cause, ExtractorError) and "No video formats found" in str(cause)):
            return {"ok": False, "kind": "unsupported", "message": short_message(error)}
        return {"ok": False, "kind": "failed", "message": short_message(error),
                "reason": failure_reason(cause or error)}
    except MemoryError:
        # The service's memory limit was met. What failed to fit is gone again, so the worker
        # stays: the limit is there to refuse such a page, not to cost a worker's start.
        return {"ok": False, "kind": "too_large",
                "message": "the page needs more memory than a worker may use"}
    except Exception as error:  # an extractor's own fault still gets an answer
        if stopped_by_a_rule():
            return refusal()
        return {"ok": False, "kind": "failed", "message": short_message(error)}
    finally:
        take_cookies_back(downloader)
    if not info:
        return {"ok": False, "kind": "unsupported", "message": "nothing found"}
    if is_live(info) or any(is_live(entry) for entry in info.get("entries") or [] if entry):
        return {"ok": False, "kind": "live", "title": info.get("title") or "",
                "message": "a live broadcast has no end to download"}
    parts = [part for part in parts_of(downloader, info) if part["formats"] or part.get("page")]
    if not parts:
        return {"ok": False, "kind": "unsupported", "message": "no playable format"}
    if request.get("cookies"):
        # The service relays every row of a page read with cookies: no check can change that.
        for fmt in (fmt for part in parts for fmt in part["formats"] if DIRECT_FILE(fmt)):
            fmt["browser_ok"] = False
    else:
        check_with_a_browser(parts)
    return {"ok": True, "title": info.get("title") or "", "id": str(info.get("id") or ""),
            "parts": parts, **picture_and_length(info)}


def picture_and_length(info):
    """The page's "thumbnail" (yt-dlp's pick, else the last of its "thumbnails", the largest)
    when it is an http(s) address, and its "duration" in seconds, where yt-dlp knows them."""
    found = {}
    picture = info.get("thumbnail")
    if not picture:
        listed = [t.get("url") for t in info.get("thumbnails") or [] if isinstance(t, dict)]
        picture = next((url for url in reversed(listed) if url), None)
    if isinstance(picture, str) and urllib.parse.urlsplit(picture).scheme.lower() in (
            "http", "https"):
        found["thumbnail"] = picture
    duration = info.get("duration")
    if isinstance(duration, (int, float)) and 0 < duration < 1e7:
        found["duration"] = float(duration)
    return found


WARM_UP_PAGE = b"""<!DOCTYPE html><html><head><title>warm-up</title></head><body>
<video><source src="/a.mp4" type="video/mp4" res="720"><source src="/b.mp4" type="video/mp4"
res="360"></video></body></html>"""


class _WarmUpPage(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(WARM_UP_PAGE)))
        self.end_headers()
        self.wfile.write(WARM_UP_PAGE)

    def log_message(self, *args):
        pass


def warm_up(downloader):
    """One resolve of a page served here on loopback, so that the first real request finds
    yt-dlp's extractors loaded and their patterns compiled (that takes over a second)."""
    try:
        server = http.server.HTTPServer(("127.0.0.1", 0), _WarmUpPage)
    except OSError:
        return
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        resolve(downloader, {"url": f"http://127.0.0.1:{server.server_port}/watch",
                             "allow_private": True})
    finally:
        server.shutdown()
        server.server_close()


def option_from(argv, name, default, convert):
    if name in argv:
        index = argv.index(name)
        try:
            return convert(argv[index + 1])
        except (IndexError, ValueError):
            pass
    return default


def positive_int(text):
    value = int(text)
    if value <= 0:
        raise ValueError(text)
    return value


# Python's audit events of starting a program or a process.
CHILD_PROCESS_EVENTS = frozenset({
    "subprocess.Popen", "os.system", "os.exec", "os.posix_spawn", "os.spawn", "os.fork",
    "os.forkpty", "os.startfile"})


def forbid_child_processes():
    """From now on nothing in this process starts another program: the worker's own checks judge
    every connection that yt-dlp makes, and a program that an extractor or a post-processor
    started (ffmpeg, ffprobe, a JavaScript interpreter) would make connections of its own that
    nothing judges. The refusal is a PermissionError, an OSError, which yt-dlp takes as that
    program not being there."""
    def refuse(event, _arguments):
        if event in CHILD_PROCESS_EVENTS:
            raise PermissionError(f"the resolver starts no other program ({event})")
    sys.addaudithook(refuse)


def main():
    argv = sys.argv[1:]
    forbid_child_processes()
    rules_path = option_from(argv, "--address-rules", os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "libqinglan_address_rules.so"), str)
    try:
        load_address_rules(rules_path)
    except (OSError, AttributeError) as error:
        # No weaker rules in its place: without the service's own, the worker does not work.
        send({"ready": False, "error": f"the address rules cannot be loaded: {error}"})
        sys.exit(1)
    PAGE_LIMIT.set(option_from(argv, "--page-limit", DEFAULT_PAGE_LIMIT_MB, positive_int))
    socket_timeout = option_from(argv, "--socket-timeout", 20.0, float)
    most_parts = option_from(argv, "--parts", DEFAULT_PARTS, positive_int)
    # The warm-up's page is the worker's own, on its own loopback: reached directly.
    warm_up(make_downloader(socket_timeout, most_parts, proxy=""))
    for index, name in enumerate(argv[:-1]):
        if name == "--site-proxy":
            PROXIED_SITES.add(argv[index + 1])
    FETCHER.address = option_from(argv, "--fetcher", None, str)
    if FETCHER.address:
        FETCHER.trust_only(option_from(argv, "--fetcher-authority", "", str))
        # Every host goes through the fetcher: none is let past it by the environment.
        for name in ("no_proxy", "NO_PROXY"):
            os.environ.pop(name, None)
    downloader = make_downloader(socket_timeout, most_parts,
                                 FETCHER.address if FETCHER.address else None)
    package = os.path.dirname(os.path.dirname(os.path.abspath(yt_dlp.__file__)))
    send({"ready": True,
          "version": f"yt-dlp {yt_dlp.version.__version__} ({package}; {sys.executable})"})
    for raw in sys.stdin.buffer:
        try:
            request = json.loads(raw)
        except ValueError:
            send({"ok": False, "kind": "failed", "message": "the request is no JSON"})
            continue
        send(resolve(downloader, request if isinstance(request, dict) else {}))


if __name__ == "__main__":
    main()
