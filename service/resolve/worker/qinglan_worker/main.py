"""The worker's start and its loop: the protocol channel, what is installed into the
interpreter before the first request (each by a call from main(), none at import), and one
answer for each request line."""

import http.server
import json
import os
import sys
import threading

from qinglan_worker import address_rules, yt_dlp_loading
from qinglan_worker.fetcher import FETCHER, PROXIED_SITES
from qinglan_worker.options import BadOption, read_options
from qinglan_worker.page_limit import PAGE_LIMIT, install_capped_responses


class ProtocolChannel:
    """The real standard output, kept for the protocol once taken; fd 1 then points at standard
    error, so that whatever an extractor prints cannot get into an answer."""

    def __init__(self):
        self._output = None

    def take(self):
        self._output = os.fdopen(os.dup(1), "wb", buffering=0)
        os.dup2(2, 1)
        sys.stdout = sys.stderr

    def send(self, answer):
        # Lone surrogates (from odd bytes on a page) cannot be UTF-8; they become "?".
        line = json.dumps(answer, ensure_ascii=False, separators=(",", ":"))
        self._output.write(line.encode("utf-8", "replace") + b"\n")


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


def warm_up(downloader, resolve):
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


# Python's audit events of starting a program or a process.
CHILD_PROCESS_EVENTS = frozenset({
    "subprocess.Popen", "os.system", "os.exec", "os.posix_spawn", "os.spawn", "os.fork",
    "os.forkpty", "os.startfile"})


def forbid_child_processes():
    """From now on nothing in this process starts another program (ffmpeg, ffprobe, a JavaScript
    interpreter, which an extractor or a post-processor would start): what the worker's network
    lets through is the fetcher's to judge, and a program of a site's choosing is more than a
    resolve needs. The refusal is a PermissionError, an OSError, which yt-dlp takes as that
    program not being there."""
    def refuse(event, _arguments):
        if event in CHILD_PROCESS_EVENTS:
            raise PermissionError(f"the resolver starts no other program ({event})")
    sys.addaudithook(refuse)


def install_checks():
    """What judges every response of a resolve: the page limit. Every connection is the
    fetcher's to judge (fetcher.py)."""
    install_capped_responses()


def not_ready(channel, sentence, status=1):
    """The worker cannot work: the service reads why in its first line, an operator who ran it
    by hand on standard error."""
    print(f"qinglan_resolver.py: {sentence}", file=sys.stderr)
    channel.send({"ready": False, "error": sentence})
    return status


def serve(channel, downloader, resolve):
    for raw in sys.stdin.buffer:
        try:
            request = json.loads(raw)
        except ValueError:
            channel.send({"ok": False, "kind": "failed", "message": "the request is no JSON"})
            continue
        channel.send(resolve(downloader, request if isinstance(request, dict) else {}))


def main(argv):
    """Runs the worker with the command line `argv`; its exit status."""
    channel = ProtocolChannel()
    channel.take()
    try:
        options = read_options(argv)
    except BadOption as refusal:
        return not_ready(channel, str(refusal), status=2)
    try:
        yt_dlp = yt_dlp_loading.load(options.extractor_plugins)
    except Exception as error:  # the service sees a worker that is never ready
        return not_ready(channel, f"yt_dlp cannot be imported: {error}")
    forbid_child_processes()
    try:
        address_rules.load_address_rules(options.address_rules)
    except (OSError, AttributeError) as error:
        # No weaker rules in its place: without the service's own, the worker does not work.
        return not_ready(channel, f"the address rules cannot be loaded: {error}")
    install_checks()
    yt_dlp_loading.mark_dash_representations()
    PAGE_LIMIT.set(options.page_limit)
    # Only now: it imports from the yt_dlp that load() chose.
    from qinglan_worker.resolving import resolve

    # The warm-up's page is the worker's own, on its own loopback: reached directly.
    warm_up(yt_dlp_loading.make_downloader(options.socket_timeout, options.parts, proxy=""),
            resolve)
    for rule in options.site_proxy:
        PROXIED_SITES.add(rule)
    if options.fetcher:
        FETCHER.use(options.fetcher, options.fetcher_authority)
    downloader = yt_dlp_loading.make_downloader(options.socket_timeout, options.parts,
                                                options.fetcher)
    package = os.path.dirname(os.path.dirname(os.path.abspath(yt_dlp.__file__)))
    channel.send({"ready": True,
                  "version": f"yt-dlp {yt_dlp.version.__version__} ({package}; {sys.executable})"})
    serve(channel, downloader, resolve)
    return 0
