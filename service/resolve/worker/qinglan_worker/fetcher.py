"""The worker's only way out: the service's fetcher, given to yt-dlp and to the browser checks as
their proxy. The service starts the worker in a network of its own (qinglan-confine) whose only
door is the fetcher, which applies every rule there: private targets refused (each redirect's
too), the sites' proxies, the cookies' site, the sites' certificates. The worker holds none of
those rules; what it keeps of the sites' proxies is which hosts have one (ProxiedSites), since
their files are relayed and not checked with a browser's request. Nothing here changes the
interpreter until main() calls it."""

import os
import urllib.parse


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
        try:
            address = urllib.parse.urlsplit(url)
            host, port = address.hostname, address.port
        except ValueError:  # a port that is no number, or out of range
            host, port = None, None
        if not host or not port:
            raise ValueError("wants the proxy's HOST:PORT")
        self.rule = rule

    def matches(self, host):
        return self.suffix == "*" or host == self.suffix or host.endswith("." + self.suffix)


class ProxiedSites:
    """The sites that the service reaches through a proxy (--site-proxy), by the service's rule of
    which host takes which (on a label boundary; the longest suffix wins, "*" last)."""

    def __init__(self):
        self.proxies = []

    def add(self, rule):
        self.proxies.append(SiteProxy(rule))

    def proxy_for(self, host):
        host = (host or "").lower()
        matching = [proxy for proxy in self.proxies if proxy.matches(host)]
        # "*" counts as the shortest suffix of all.
        return max(matching, key=lambda p: 0 if p.suffix == "*" else len(p.suffix), default=None)


PROXIED_SITES = ProxiedSites()


class Fetcher:
    """The service's fetcher (--fetcher http://127.0.0.1:PORT, in the worker's own network).
    Unset, as in the warm-up or for a worker started by hand, every request goes directly."""

    def __init__(self):
        self.address = None

    def proxies(self):
        """urllib's and yt-dlp's proxies: the fetcher for http and https, or none."""
        return {"http": self.address, "https": self.address} if self.address else {}

    def use(self, address, authority_pem):
        """From now on the fetcher is the way out, and every TLS connection of this process
        trusts its authority alone: OpenSSL's default paths, which Python's ssl, urllib and
        yt-dlp's own networking load (with no-certifi), name a file in memory that holds it
        (SSL_CERT_FILE) and no folder (SSL_CERT_DIR). No host is let past the proxy by the
        environment."""
        memory = os.memfd_create("fetcher-authority")
        os.write(memory, authority_pem.encode("ascii"))
        os.environ["SSL_CERT_FILE"] = f"/proc/self/fd/{memory}"
        os.environ["SSL_CERT_DIR"] = ""
        for name in ("no_proxy", "NO_PROXY"):
            os.environ.pop(name, None)
        self.address = address


FETCHER = Fetcher()
