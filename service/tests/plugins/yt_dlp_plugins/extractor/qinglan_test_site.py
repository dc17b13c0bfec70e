"""Extractors for the test media site (service/tests/media_site.py), loaded by the resolver
worker with --extractor-plugins. They list formats the way a site's own extractor does: codecs
and sizes known, and the Referer that the site's files need in every format's headers."""

import urllib.parse

from yt_dlp.extractor.common import InfoExtractor


class QinglanTestSiteIE(InfoExtractor):
    """The pages of the site that carry their formats as JSON."""

    IE_NAME = "qinglan:test-site"
    _VALID_URL = (r"https?://(?:127\.0\.0\.1|localhost):\d+/watch/"
                  r"(?P<id>referer|split|probes|live|hostile|members|members-elsewhere)"
                  r"(?:[?#]|$)")

    def _real_extract(self, url):
        video_id = self._match_id(url)
        page = self._download_webpage(url, video_id)
        media = self._parse_json(self._search_regex(
            r'<script[^>]+id="qinglan-media"[^>]*>(.+?)</script>', page, "media"), video_id)
        formats = []
        for listed in media["formats"]:
            fmt = dict(listed)
            fmt["url"] = urllib.parse.urljoin(url, listed["url"])
            # Headers of the page's own beside the Referer, as a careless extractor passes them.
            fmt["http_headers"] = {"Referer": url, **fmt.pop("extra_headers", {})}
            formats.append(fmt)
        return {"id": video_id, "title": media["title"], "formats": formats,
                "is_live": media.get("is_live", False)}


class QinglanOneFormatIE(InfoExtractor):
    """A page of one format that is any file of the site, for tests of what relays do with it:
    /watch/one?src=PATH&kind=remux|proxy[&id=ID][&title=TITLE][&audio=PATH][&thumb=PATH]
    [&duration=S] (the page's picture, any address or a path of the site, and length). A file to
    proxy is
    listed behind /gate/, which answers only with the Referer of the format's headers: a browser
    does not get it as it is, so its row is a relay. With audio=PATH, PATH is the picture alone
    and the sound comes apart: a merge. "{token}" in PATH or ID stands for the site's token,
    which the page holds: after the site's expire() a new resolve lists another format."""

    IE_NAME = "qinglan:one-format"
    _VALID_URL = r"https?://127\.0\.0\.1:\d+/watch/one\?"

    def _real_extract(self, url):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)
        page = self._download_webpage(url, "one")
        token = self._search_regex(r'data-token="([0-9a-f]+)"', page, "token")

        def given(name, default):
            return query.get(name, [default])[0].replace("{token}", token)

        src = given("src", "/media/clip.mp4")
        fmt = {"format_id": given("id", "one"), "ext": "mp4", "width": 320, "height": 240,
               "vcodec": "avc1.64000d", "acodec": "mp4a.40.2", "http_headers": {"Referer": url}}
        def gated(path):
            return urllib.parse.urljoin(url, path if "://" in path else "/gate" + path)

        if given("kind", "proxy") == "remux":
            fmt.update(url=urllib.parse.urljoin(url, src), protocol="m3u8_native")
        else:
            fmt["url"] = gated(src)
        formats = [fmt]
        if "audio" in query:
            fmt["acodec"] = "none"
            formats.append({"format_id": "audio", "url": gated(given("audio", "")), "ext": "m4a",
                            "vcodec": "none", "acodec": "mp4a.40.2",
                            "http_headers": {"Referer": url}})
        found = {"id": "one", "title": given("title", "One format"), "formats": formats}
        if "thumb" in query:
            found["thumbnail"] = urllib.parse.urljoin(url, given("thumb", ""))
        if "duration" in query:
            found["duration"] = float(given("duration", "0"))
        return found


class QinglanPartsIE(InfoExtractor):
    """A video in parts, as sites of series list them: /watch/parts[?n=N] is a playlist of N
    parts (default 3), each a page of its own (/watch/parts?n=N&p=P), listed without being
    resolved; a part's page is that part alone, with the qualities of the site's HLS master
    playlist (picture in two sizes, sound apart)."""

    IE_NAME = "qinglan:parts"
    _VALID_URL = r"https?://127\.0\.0\.1:\d+/watch/parts(?:\?|$)"

    def _real_extract(self, url):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)
        count = int(query.get("n", ["3"])[0])
        self._download_webpage(url, "parts")
        if "p" in query:
            part = int(query["p"][0])
            formats = self._extract_m3u8_formats(
                urllib.parse.urljoin(url, "/media/master-codecs.m3u8"), f"part-{part}", "mp4",
                m3u8_id="hls")
            return {"id": f"part-{part}", "title": f"第{part}集 Episode {part}", "formats": formats}
        base = url.split("?", 1)[0]
        entries = [self.url_result(f"{base}?n={count}&p={part}", QinglanPartsIE,
                                   f"part-{part}", f"第{part}集 Episode {part}")
                   for part in range(1, count + 1)]
        return self.playlist_result(entries, "parts", "分集视频 Episodes")


class QinglanPartChainIE(InfoExtractor):
    """Pages that each list one part, a page of its own, as a site's playlist of one entry does:
    /watch/chain?n=N lists /watch/chain?n=N-1 (without resolving it), and /watch/chain?n=0 is a
    video, the site's HLS clip. With back=K, /watch/chain?n=0 lists /watch/chain?n=K instead: a
    page that names itself (n=0&back=0), or a cycle (n=1&back=1: page 1 lists page 0, which
    lists page 1)."""

    IE_NAME = "qinglan:part-chain"
    _VALID_URL = r"https?://127\.0\.0\.1:\d+/watch/chain\?"

    def _real_extract(self, url):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)
        at = int(query["n"][0])
        back = query.get("back", [None])[0]
        self._download_webpage(url, f"chain-{at}")
        if at == 0 and back is None:
            return {"id": "chain-0", "title": "Chain end",
                    "formats": [{"format_id": "hls", "protocol": "m3u8_native", "ext": "mp4",
                                 "url": urllib.parse.urljoin(url, "/media/hls/index.m3u8"),
                                 "width": 320, "height": 240, "vcodec": "avc1.64000d",
                                 "acodec": "mp4a.40.2"}]}
        listed = int(back) if at == 0 else at - 1
        entry = f"{url.split('?', 1)[0]}?n={listed}" + (f"&back={back}" if back else "")
        return self.playlist_result(
            [self.url_result(entry, QinglanPartChainIE, f"chain-{listed}", f"Chain {listed}")],
            f"chain-{at}", f"Chain {at}")


class QinglanOffsiteIE(InfoExtractor):
    """A page elsewhere whose one file is on the loopback site, listed without fetching
    anything: http://offsite.qinglan.invalid/<site port>/<path on the site>. With private
    targets refused, only the browser check of the file can reach for the loopback site."""

    IE_NAME = "qinglan:offsite"
    _VALID_URL = r"https?://offsite\.qinglan\.invalid/(?P<port>\d+)/(?P<id>[\w./-]+)"

    def _real_extract(self, url):
        port, path = self._match_valid_url(url).group("port", "id")
        return {
            "id": path.replace("/", "-"),
            "title": "Offsite clip",
            "formats": [{"format_id": "clip", "url": f"http://127.0.0.1:{port}/{path}",
                         "ext": "mp4", "vcodec": "avc1.64000d", "acodec": "mp4a.40.2"}],
        }


class QinglanStartsProgramIE(InfoExtractor):
    """A page whose extractor tries to start programs, as some extractors start a JavaScript
    interpreter and post-processors start ffmpeg: each try touches a marker file
    (http://starts-program.qinglan.invalid/<marker path>) and the title says which were refused.
    Nothing is fetched."""

    IE_NAME = "qinglan:starts-program"
    _VALID_URL = r"https?://starts-program\.qinglan\.invalid(?P<id>/[\w./-]+)"

    def _real_extract(self, url):
        import os
        import subprocess

        marker = self._match_id(url)
        tries = {
            "popen": lambda: subprocess.run(["/usr/bin/touch", marker], check=False),
            "system": lambda: os.system(f"/usr/bin/touch {marker}"),
            "spawn": lambda: os.posix_spawn("/usr/bin/touch", ["touch", marker], {}),
            "fork": os.fork,
        }
        refused = []
        for name, start in tries.items():
            try:
                if start() == 0 and name == "fork":
                    os._exit(0)  # the child, had the fork been let through
            except PermissionError:
                refused.append(name)
        return {
            "id": "starts-program",
            "title": "refused " + ",".join(refused),
            "formats": [{"format_id": "clip", "url": "http://127.0.0.1:9/clip.mp4", "ext": "mp4",
                         "vcodec": "avc1.64000d", "acodec": "mp4a.40.2"}],
        }


class QinglanDashNamesIE(InfoExtractor):
    """The site's DASH clip as extractors of real sites list it: with a prefix before each
    Representation's id (dash-prefixed: "dash-0", "dash-1"), or renamed entirely (dash-renamed:
    "1080p", "audio-high"). Only the manifest is fetched."""

    IE_NAME = "qinglan:dash-names"
    _VALID_URL = r"https?://127\.0\.0\.1:\d+/watch/(?P<id>dash-prefixed|dash-renamed)(?:[?#]|$)"

    def _real_extract(self, url):
        video_id = self._match_id(url)
        formats = self._extract_mpd_formats(
            urllib.parse.urljoin(url, "/media/dash/manifest.mpd"), video_id, mpd_id="dash")
        if video_id == "dash-renamed":
            for fmt in formats:
                fmt["format_id"] = "audio-high" if fmt.get("vcodec") == "none" else "1080p"
        return {"id": video_id, "title": f"DASH clip {video_id}", "formats": formats}


class QinglanCarriesCookieIE(InfoExtractor):
    """A page whose extractor sets a Cookie header by hand on a request that the site redirects
    to another host (localhost), as careless extractors pass a site's cookies on: urllib keeps
    such a header across the redirect."""

    IE_NAME = "qinglan:carries-cookie"
    _VALID_URL = r"https?://127\.0\.0\.1:(?P<port>\d+)/watch/(?P<id>carries-cookie)(?:[?#]|$)"

    def _real_extract(self, url):
        port, video_id = self._match_valid_url(url).group("port", "id")
        elsewhere = urllib.parse.quote(f"http://localhost:{port}/watch/progressive", safe="")
        self._download_webpage(urllib.parse.urljoin(url, f"/redirect?to={elsewhere}"), video_id,
                               headers={"Cookie": "carried=by-hand"})
        return {"id": video_id, "title": "Carries a cookie",
                "formats": [{"format_id": "clip", "url": urllib.parse.urljoin(url, "/media/clip.mp4"),
                             "ext": "mp4", "vcodec": "avc1.64000d", "acodec": "mp4a.40.2"}]}


class QinglanOwnSocketIE(InfoExtractor):
    """A page whose extractor connects to 127.0.0.1:<port> with a socket of its own made in C
    (libc's socket and connect through ctypes), past anything Python's socket module does, as a
    networking back-end written in C would: http://own-socket.qinglan.invalid/<port>. The title
    says whether the connection was made. Nothing else is fetched."""

    IE_NAME = "qinglan:own-socket"
    _VALID_URL = r"https?://own-socket\.qinglan\.invalid/(?P<id>\d+)"

    def _real_extract(self, url):
        import ctypes
        import os
        import socket
        import struct

        port = int(self._match_id(url))
        libc = ctypes.CDLL(None, use_errno=True)
        descriptor = libc.socket(socket.AF_INET, socket.SOCK_STREAM, 0)
        # struct sockaddr_in: the family in the machine's order, the port and address in the
        # network's, eight bytes of padding.
        address = (struct.pack("=H", socket.AF_INET) + struct.pack("!H", port)
                   + socket.inet_aton("127.0.0.1") + bytes(8))
        connected = libc.connect(descriptor, ctypes.c_char_p(address), len(address)) == 0
        problem = os.strerror(ctypes.get_errno())
        libc.close(descriptor)
        return {
            "id": "own-socket",
            "title": "connected" if connected else f"not connected: {problem}",
            "formats": [{"format_id": "clip", "url": "http://127.0.0.1:9/clip.mp4",
                         "ext": "mp4", "vcodec": "avc1.64000d", "acodec": "mp4a.40.2"}],
        }
