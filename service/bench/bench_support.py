"""What the benches of the service share: a free port on loopback, a GET that gives the status
and body of any answer, an error's too, and a watch page of two direct files on the test site."""

import http.server
import socket
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=60) as reply:
            return reply.status, reply.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


PAGE = b"""<!DOCTYPE html><html><head><title>Bench clip</title></head><body>
<video controls>
<source src="/media/clip-720.mp4" type="video/mp4" res="720">
<source src="/media/clip-360.mp4" type="video/mp4" res="360">
</video></body></html>
"""


class WatchPage(http.server.BaseHTTPRequestHandler):
    """Answers every path with PAGE."""

    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, *args):
        pass
