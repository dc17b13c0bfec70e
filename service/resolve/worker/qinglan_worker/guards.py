"""The worker's own guards, each installed into the interpreter by an explicit call (main() makes
them all): the rule that only public addresses are reached (PrivateTargetGuard), the tunnels
through the sites' proxies (SiteTunnels), and the rule that cookies go only to their own site
(CookieSite). Python patches, so they hold for connections that Python opens; nothing here
depends on the worker's other modules."""

import http.client
import os
import re
import socket
import ssl
import threading
import time
import urllib.parse

# The name of the threads that check a file as a browser would (browser_checks): they carry
# their own request's decision, and what fails for them is not the resolve's.
BROWSER_CHECK_THREAD = "browser check"


class PrivateTargetGuard:
    """Refuses connections to non-public addresses while on: every connection that yt_dlp
    makes looks its host up through socket.getaddrinfo, redirects and later look-ups
    included.

    A thread of its own (a browser check) carries its request's decision with it, so that a
    check still running when the next request comes is judged as its own request asked, and
    its refusals are not taken for the next request's."""

    def __init__(self):
        self.on = False
        self.refused = None
        self.rules = None  # set by main() from the service's library; without it nothing passes
        self._thread = threading.local()
        self._lookup = socket.getaddrinfo

    def install(self):
        """From now on every look-up through socket.getaddrinfo passes the guard."""
        socket.getaddrinfo = self._guarded_lookup

    @property
    def unjudged_lookup(self):
        """The look-up without the guard, for the operator's own proxies."""
        return self._lookup

    def decide_for_this_thread(self, on):
        """True or False for this thread alone; None to follow `on` again."""
        self._thread.on = on

    def is_public(self, address):
        if self.rules is None:
            return False
        return self.rules(address.encode("ascii", "replace")) == 1

    def _guarded_lookup(self, host, *args, **kwargs):
        found = self._lookup(host, *args, **kwargs)
        own_decision = getattr(self._thread, "on", None)
        if self.on if own_decision is None else own_decision:
            for entry in found:
                if not self.is_public(str(entry[4][0])):
                    if own_decision is None:
                        self.refused = str(host)
                    raise OSError(f"{host} is not a public address")
        return found


GUARD = PrivateTargetGuard()

# The longest that reaching a site's proxy and opening the tunnel through it may take.
PROXY_SECONDS = 10.0
# The most of a CONNECT answer's head that is read while waiting for its end.
PROXY_HEAD_BYTES = 16 * 1024
# A tunnel that the proxy opened and then ended (or reset) before a byte of the site's came back
# through it. A site that took a connection answers it, if only with its side of a TLS handshake:
# the proxy dropped it, and the failure is the proxy's (as the service's relays judge it too).
TUNNEL_DROPPED = "the proxy ended the tunnel before the site answered"


class ProxyFailed(OSError):
    """A site's proxy could not be reached, did not answer in time, or opened no tunnel."""


class SiteProxy:
    """One rule SUFFIX=URL, as the service checked it. ValueError, with a sentence that says what
    is missing, for one that does not make a proxy: what the worker cannot reach, it does not
    take for the operator's wish."""

    def __init__(self, rule):
        suffix, equals, url = rule.partition("=")
        self.suffix = suffix.lower().lstrip(".")
        if not equals or not self.suffix:
            raise ValueError("wants SUFFIX=URL")
        scheme = url.partition("://")[0].lower()
        if scheme not in ("http", "socks5h"):
            raise ValueError("wants a proxy http://HOST:PORT or socks5h://HOST:PORT")
        self.socks = scheme == "socks5h"
        try:
            address = urllib.parse.urlsplit(url)
            self.host, self.port = address.hostname, address.port
        except ValueError:  # a port that is no number, or out of range
            self.host, self.port = None, None
        if not self.host or not self.port:
            raise ValueError("wants the proxy's HOST:PORT")
        self.rule = rule

    def matches(self, host):
        return self.suffix == "*" or host == self.suffix or host.endswith("." + self.suffix)


def plain_host(host):
    """The host as it goes into a CONNECT's head or a SOCKS5 request: an IP address or an ASCII
    name (an international one as IDNA), of letters, digits and . - _ : only."""
    ascii_host = host.encode("idna").decode("ascii")  # UnicodeError is a ValueError
    if not re.fullmatch(r"[A-Za-z0-9._:-]+", ascii_host):
        raise ValueError("the site's name cannot be given to a proxy")
    return ascii_host


class SiteTunnels:
    """Connections to the sites that have a proxy (--site-proxy) go through it.

    Every connection that yt_dlp and the browser checks make looks its host up first
    (socket.getaddrinfo, where the guard judges it) and then connects a socket to one of the
    addresses found. The look-up's host is noted for the thread, and a connect to one of its
    addresses opens a tunnel to that host through its proxy instead, the socket then carrying the
    tunnel: whatever speaks over it (TLS with the host's name, HTTP) reaches the site as it would
    directly. So the target is judged before anything goes to the proxy, each redirect's too, and
    the proxy itself (the operator's, on a private address perhaps) is not. The proxy is given
    the site's name, as the site's certificate and Host header name it."""

    def __init__(self, unjudged_lookup):
        self.proxies = []
        self.failed = None
        self._thread = threading.local()
        self._unjudged_lookup = unjudged_lookup  # for the proxy's own host
        self._connect = socket.socket.connect
        # The sockets that carry a tunnel through which nothing of the site's came yet, by
        # descriptor: their site's host, and the socket object's id (a descriptor may be taken
        # by a socket of another kind once the tunnel's is closed).
        self._unanswered = {}
        self._unanswered_lock = threading.Lock()

    def add(self, rule):
        self.proxies.append(SiteProxy(rule))

    def proxy_for(self, host):
        host = (host or "").lower()
        matching = [proxy for proxy in self.proxies if proxy.matches(host)]
        # "*" counts as the shortest suffix of all.
        return max(matching, key=lambda p: 0 if p.suffix == "*" else len(p.suffix), default=None)

    def install(self):
        """From now on connections to the hosts of the proxies added go through them (without
        any, nothing changes). After the guard's install: its look-up judges each host first."""
        if not self.proxies:
            return
        lookup, connect = socket.getaddrinfo, self._connect  # the guard's look-up: judged
        tunnels = self

        def noting_lookup(host, *args, **kwargs):
            found = lookup(host, *args, **kwargs)
            tunnels._thread.looked_up = (host, {str(entry[4][0]) for entry in found})
            return found

        def connect_maybe_through_proxy(sock, address):
            host = tunnels._host_of(sock, address)
            proxy = tunnels.proxy_for(host) if host is not None else None
            if proxy is None:
                # A descriptor that carried a tunnel before, perhaps.
                tunnels._settle(sock, dropped=False, any_socket=True)
                return connect(sock, address)
            return tunnels._tunnel(sock, proxy, host, address[1])

        socket.getaddrinfo = noting_lookup
        socket.socket.connect = connect_maybe_through_proxy
        self._watch_tunnels()

    def _watch_tunnels(self):
        """Every read from a socket, and every TLS handshake, tells whether a tunnel's site
        answered: the first byte does; the end of the connection or a reset before it is the
        proxy dropping the tunnel."""
        tunnels = self

        def watched(read, came):
            def read_watching(sock, *args, **kwargs):
                try:
                    result = read(sock, *args, **kwargs)
                except ConnectionError:
                    tunnels._settle(sock, dropped=True)
                    raise
                tunnels._settle(sock, dropped=not came(result))
                return result
            return read_watching

        # TLS wraps the tunnel's socket in an object of its own, on the same descriptor.
        def handshake_watching(sock, *args, **kwargs):
            try:
                result = handshake(sock, *args, **kwargs)
            except (ssl.SSLEOFError, ssl.SSLZeroReturnError, ConnectionError):
                tunnels._settle(sock, dropped=True, any_socket=True)
                raise
            except BaseException:
                # The site spoke (a certificate that does not verify, say), or the time ran out.
                tunnels._settle(sock, dropped=False, any_socket=True)
                raise
            tunnels._settle(sock, dropped=False, any_socket=True)
            return result

        handshake = ssl.SSLSocket.do_handshake
        socket.socket.recv = watched(socket.socket.recv, len)
        socket.socket.recv_into = watched(socket.socket.recv_into, bool)
        ssl.SSLSocket.do_handshake = handshake_watching

    def _settle(self, sock, dropped, any_socket=False):
        """A tunnel on `sock` (the very socket object, unless `any_socket`) is no longer
        watched: its site answered, or the proxy `dropped` it, which fails the resolve."""
        if not self._unanswered:
            return
        with self._unanswered_lock:
            watched = self._unanswered.get(sock.fileno())
            if watched is None or not (any_socket or watched[1] == id(sock)):
                return
            del self._unanswered[sock.fileno()]
        # Noted for the resolve; a browser check (a thread of its own) notes nothing.
        if dropped and threading.current_thread().name != BROWSER_CHECK_THREAD:
            self.failed = f"the proxy for {watched[0]} failed: {TUNNEL_DROPPED}"

    def _host_of(self, sock, address):
        """The host name that the thread looked up last, when `address` is one of its."""
        looked_up = getattr(self._thread, "looked_up", None)
        if (sock.family not in (socket.AF_INET, socket.AF_INET6) or looked_up is None
                or not isinstance(address, tuple) or str(address[0]) not in looked_up[1]):
            return None
        host = looked_up[0]
        return host.decode("ascii", "replace") if isinstance(host, bytes) else str(host)

    def _tunnel(self, sock, proxy, host, port):
        # A proxy that failed for one of the site's addresses fails for the others as well:
        # the resolve does not wait for it once more for each.
        if self.failed is not None and threading.current_thread().name != BROWSER_CHECK_THREAD:
            raise ProxyFailed(self.failed)
        timeout = sock.gettimeout()
        seconds = min(timeout, PROXY_SECONDS) if timeout else PROXY_SECONDS
        try:
            host = plain_host(host)
            tunnel = self._open_tunnel(proxy, host, port, time.monotonic() + seconds)
        except (OSError, ValueError) as error:
            # Noted for the resolve; a browser check (a thread of its own) notes nothing.
            if threading.current_thread().name != BROWSER_CHECK_THREAD:
                self.failed = f"the proxy for {host} failed: {error}"
            raise ProxyFailed(f"the proxy for {host} failed: {error}") from None
        with tunnel:
            os.dup2(tunnel.fileno(), sock.fileno())  # the socket now carries the tunnel
        sock.settimeout(timeout)
        with self._unanswered_lock:
            self._unanswered[sock.fileno()] = (host, id(sock))

    def _open_tunnel(self, proxy, host, port, deadline):
        tunnel = None
        for family, kind, number, _, address in self._unjudged_lookup(
                proxy.host, proxy.port, type=socket.SOCK_STREAM):
            candidate = socket.socket(family, kind, number)
            try:
                candidate.settimeout(max(deadline - time.monotonic(), 0.01))
                self._connect(candidate, address)
                tunnel = candidate
                break
            except OSError:
                candidate.close()
        if tunnel is None:
            raise ProxyFailed("the proxy could not be reached")
        try:
            if proxy.socks:
                self._socks_handshake(tunnel, host, port, deadline)
            else:
                self._connect_handshake(tunnel, host, port, deadline)
        except BaseException:
            tunnel.close()
            raise
        return tunnel

    @staticmethod
    def _receive(tunnel, most, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise ProxyFailed("the proxy did not answer in time")
        tunnel.settimeout(left)
        try:
            piece = tunnel.recv(most)
        except socket.timeout:
            raise ProxyFailed("the proxy did not answer in time") from None
        if not piece:
            raise ProxyFailed("the proxy ended without an answer")
        return piece

    def _receive_exactly(self, tunnel, count, deadline):
        received = b""
        while len(received) < count:
            received += self._receive(tunnel, count - len(received), deadline)
        return received

    def _connect_handshake(self, tunnel, host, port, deadline):
        authority = f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
        tunnel.settimeout(max(deadline - time.monotonic(), 0.01))
        tunnel.sendall(f"CONNECT {authority} HTTP/1.1\r\nHost: {authority}\r\n\r\n"
                       .encode("ascii"))
        answer = b""
        while b"\r\n\r\n" not in answer:
            if len(answer) > PROXY_HEAD_BYTES:
                raise ProxyFailed("the proxy's answer has no end")
            answer += self._receive(tunnel, 4096, deadline)
        head, _, after = answer.partition(b"\r\n\r\n")
        # A site speaks only once it is spoken to: bytes after the head are not the site's.
        if after:
            raise ProxyFailed("the proxy sent more than its answer")
        status = re.match(rb"HTTP/1\.[01] ([0-9]{3})", head)
        if not status:
            raise ProxyFailed("the proxy's answer is not HTTP")
        if not status.group(1).startswith(b"2"):
            raise ProxyFailed(f"the proxy answered {status.group(1).decode()}")

    def _socks_handshake(self, tunnel, host, port, deadline):
        tunnel.settimeout(max(deadline - time.monotonic(), 0.01))
        tunnel.sendall(b"\x05\x01\x00")
        if self._receive_exactly(tunnel, 2, deadline) != b"\x05\x00":
            raise ProxyFailed("the proxy does not take SOCKS5 without a login")
        try:
            address = b"\x01" + socket.inet_pton(socket.AF_INET, host)
        except OSError:
            try:
                address = b"\x04" + socket.inet_pton(socket.AF_INET6, host)
            except OSError:
                name = host.encode("idna")
                if not 0 < len(name) <= 255:
                    raise ProxyFailed("the site's name is too long for SOCKS5") from None
                address = b"\x03" + bytes([len(name)]) + name
        tunnel.settimeout(max(deadline - time.monotonic(), 0.01))
        tunnel.sendall(b"\x05\x01\x00" + address + port.to_bytes(2, "big"))
        reply = self._receive_exactly(tunnel, 5, deadline)
        if reply[0] != 5 or reply[1] != 0:
            raise ProxyFailed(f"the proxy could not reach the site (SOCKS5 reply {reply[1]})")
        rest = {1: 4 - 1 + 2, 4: 16 - 1 + 2, 3: reply[4] + 2}.get(reply[3])
        if rest is None:
            raise ProxyFailed("the proxy's SOCKS5 reply does not hold together")
        self._receive_exactly(tunnel, rest, deadline)


TUNNELS = SiteTunnels(unjudged_lookup=GUARD.unjudged_lookup)


class CookieSite:
    """The site whose cookies the resolve was given, and the rule that keeps them in it: while
    it is set, a request to a host outside the site goes without any Cookie header, whichever
    part of yt-dlp or an extractor put one there (a header set by hand would otherwise follow a
    redirect to any host). Every request yt-dlp makes, through urllib or urllib3, writes its
    headers through http.client."""

    def __init__(self):
        self.site = None

    def install(self):
        """From now on every header that http.client writes passes the rule."""
        write_header = http.client.HTTPConnection.putheader
        guard = self

        def putheader(connection, header, *values):
            if guard.keeps_from(connection, header):
                return None
            return write_header(connection, header, *values)

        http.client.HTTPConnection.putheader = putheader

    def keeps_from(self, connection, header):
        """Whether the header is a Cookie header that may not go to the connection's host."""
        if self.site is None:
            return False
        name = header.decode("latin-1") if isinstance(header, bytes) else str(header)
        if name.strip().lower() != "cookie":
            return False
        host = str(getattr(connection, "_tunnel_host", None) or connection.host or "")
        host = host.strip("[]").rstrip(".").lower()
        return not (host == self.site or host.endswith("." + self.site))


COOKIE_SITE = CookieSite()
