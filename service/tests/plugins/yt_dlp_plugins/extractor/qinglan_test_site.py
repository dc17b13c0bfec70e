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
