#!/usr/bin/python3
"""Proxies on loopback for the tests of the service's site proxies, in threads of the test:

    LoopbackProxy("connect")  an HTTP proxy that opens CONNECT tunnels (to any port)
    LoopbackProxy("socks5")   a SOCKS5 proxy without authentication (CONNECT; IPv4, IPv6 and
                              names, which it looks up itself, IPv4 only)
    LoopbackProxy("silent")   accepts connections, reads what comes and never answers
    LoopbackProxy("refusing") an HTTP proxy that answers every CONNECT 403
    LoopbackProxy("resetting") reads a request and resets the connection
    LoopbackProxy("closing")  reads a request and closes the connection without a word
    LoopbackProxy("dropping") opens the CONNECT tunnel (200) and then closes it at once

Each listens on a free port of 127.0.0.1 (or another loopback address), connects to its targets
from 127.0.0.2, so that a site can tell the connections that came
through it (media_site.py --proxied-only), and notes the targets it was asked for as
"host:port", names as they were given. stop() closes everything it holds.
"""

import socket
import struct
import threading

# As they are when this is imported: a test may patch the socket module in its own process (a
# resolver loaded as a module routes its connections through proxies), and the proxy's own
# connections must not be routed back into it.
_LOOKUP = socket.getaddrinfo
_CONNECT = socket.socket.connect

HANDSHAKE_SECONDS = 10
IDLE_SECONDS = 60
SOURCE_ADDRESS = "127.0.0.2"


def _read_request(client):
    """What a client sends first: a CONNECT head, or SOCKS5's greeting."""
    return client.recv(4096)


def _refuse(client):
    _read_request(client)
    client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")


def _reset(client):
    _read_request(client)
    # Closed with a zero linger: the kernel sends RST instead of FIN.
    client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def _close(client):
    _read_request(client)


def _drop(client):
    head = b""
    while b"\r\n\r\n" not in head and (piece := client.recv(4096)):
        head += piece
    client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")


# The proxies that fail, by what they do once a client connects; each then closes the
# connection (the resetting one with RST).
FAILING = {"refusing": _refuse, "resetting": _reset, "closing": _close, "dropping": _drop}


class LoopbackProxy:
    def __init__(self, mode, host="127.0.0.1"):
        self.mode = mode
        self.targets = []
        self._lock = threading.Lock()
        self._sockets = set()
        self._stopping = False
        self._listener = socket.socket()
        self._listener.bind((host, 0))
        self._listener.listen(64)
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()

    def stop(self):
        with self._lock:
            self._stopping = True
            held = list(self._sockets)
        for sock in held:
            self._cut(sock)
        self._cut(self._listener)
        self._listener.close()
        self._thread.join(5)

    def asked_for(self):
        with self._lock:
            return list(self.targets)

    @staticmethod
    def _cut(sock):
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def _hold(self, sock):
        with self._lock:
            if self._stopping:
                sock.close()
                return False
            self._sockets.add(sock)
            return True

    def _let_go(self, *socks):
        with self._lock:
            for sock in socks:
                self._sockets.discard(sock)
        for sock in socks:
            sock.close()

    def _accept_loop(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            if self._hold(client):
                threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        site = None
        try:
            client.settimeout(HANDSHAKE_SECONDS)
            if self.mode == "silent":
                while client.recv(4096):
                    pass
                return
            if self.mode in FAILING:
                FAILING[self.mode](client)
                return
            target = self._connect_request(client) if self.mode == "connect" \
                else self._socks_request(client)
            if target is None:
                return
            with self._lock:
                self.targets.append(f"{target[0]}:{target[1]}")
            try:
                site = self._connect_from_source(self._ipv4(target))
            except OSError:
                client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"
                               if self.mode == "connect" else
                               b"\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00")
                return
            if not self._hold(site):
                site = None
                return
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n"
                           if self.mode == "connect" else
                           b"\x05\x00\x00\x01\x7f\x00\x00\x02\x00\x00")
            self._pass_both_ways(client, site)
        except OSError:
            pass
        finally:
            self._let_go(*(s for s in (client, site) if s is not None))

    @staticmethod
    def _ipv4(target):
        host, port = target
        found = _LOOKUP(host, port, socket.AF_INET, socket.SOCK_STREAM)
        return found[0][4]

    @staticmethod
    def _connect_from_source(address):
        site = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            site.settimeout(HANDSHAKE_SECONDS)
            site.bind((SOURCE_ADDRESS, 0))
            _CONNECT(site, address)
        except OSError:
            site.close()
            raise
        return site

    @staticmethod
    def _receive_exactly(sock, count):
        data = b""
        while len(data) < count:
            piece = sock.recv(count - len(data))
            if not piece:
                raise OSError("ended")
            data += piece
        return data

    def _connect_request(self, client):
        head = b""
        while b"\r\n\r\n" not in head:
            piece = client.recv(1)  # a byte at a time: nothing of the tunnel is taken
            if not piece or len(head) > 16384:
                return None
            head += piece
        method, authority, _ = head.split(b"\r\n", 1)[0].decode("latin-1").split(" ", 2)
        if method != "CONNECT":
            client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return None
        host, _, port = authority.rpartition(":")
        return host.strip("[]"), int(port)

    def _socks_request(self, client):
        version, count = self._receive_exactly(client, 2)
        methods = self._receive_exactly(client, count)
        if version != 5 or 0 not in methods:
            client.sendall(b"\x05\xff")
            return None
        client.sendall(b"\x05\x00")
        version, command, _, kind = self._receive_exactly(client, 4)
        if kind == 1:
            host = socket.inet_ntop(socket.AF_INET, self._receive_exactly(client, 4))
        elif kind == 4:
            host = socket.inet_ntop(socket.AF_INET6, self._receive_exactly(client, 16))
        else:
            length = self._receive_exactly(client, 1)[0]
            host = self._receive_exactly(client, length).decode("ascii")
        port = int.from_bytes(self._receive_exactly(client, 2), "big")
        if version != 5 or command != 1:
            client.sendall(b"\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00")
            return None
        return host, port

    @staticmethod
    def _pass_both_ways(client, site):
        def one_way(source, sink):
            try:
                while piece := source.recv(65536):
                    sink.sendall(piece)
            except OSError:
                pass
            finally:
                try:
                    sink.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

        for sock in (client, site):
            sock.settimeout(IDLE_SECONDS)
        other = threading.Thread(target=one_way, args=(site, client), daemon=True)
        other.start()
        one_way(client, site)
        other.join(IDLE_SECONDS)
