"""yt-dlp: the newest of those this interpreter can import, with the service's extractor plugins,
made into a downloader that reads pages and downloads nothing. Nothing is imported or changed
until load() and mark_dash_representations() are called."""

import importlib
import os
import re
import sys

from qinglan_worker.formats import REPRESENTATION_KEY

# A page with parts has at most this many parts listed, unless --parts says otherwise.
DEFAULT_PARTS = 200


def _version_of(package_dir):
    try:
        with open(os.path.join(package_dir, "version.py"), encoding="utf-8") as source:
            match = re.search(r"""__version__\s*=\s*['"]([0-9][0-9.]*)""", source.read())
    except OSError:
        return None
    if not match:
        return None
    return tuple(int(piece) for piece in match.group(1).split(".") if piece.isdigit())


def add_extractor_plugins(folder):
    """Puts `folder` on sys.path, where yt-dlp looks for the package yt_dlp_plugins when its
    extractors are first imported. It goes last, so that it can add extractors but shadows no
    module, yt_dlp included."""
    sys.path.append(os.path.abspath(folder))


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


def load(extractor_plugins=None):
    """yt_dlp, imported from the sys.path entry with the newest one, after the folder of
    `extractor_plugins` (a path, or None) is put on sys.path."""
    put_newest_yt_dlp_first()
    if extractor_plugins:
        add_extractor_plugins(extractor_plugins)
    importlib.import_module("yt_dlp.utils")
    return importlib.import_module("yt_dlp")


class QuietLogger:
    def debug(self, message):
        pass

    info = warning = error = debug


def make_downloader(socket_timeout, most_parts=DEFAULT_PARTS, proxy=None):
    """yt-dlp with `proxy` ("" for none; None: the environment's, as yt-dlp takes it)."""
    # The API reads no configuration file (only yt-dlp's command line does), so there is none
    # to turn off here.
    import yt_dlp  # the one load() chose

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
        # alone (Fetcher.use).
        "compat_opts": {"no-certifi"},
    }
    if proxy is not None:
        params["proxy"] = proxy
    return yt_dlp.YoutubeDL(params)


def mark_dash_representations():
    """Has every format that yt-dlp reads from a DASH manifest say which Representation it is.

    yt-dlp names such a format by the Representation's id, with the extractor's prefix before
    it ("dash-<id>"), and an extractor may rename it entirely ("1080p"); it keeps no field with
    the id alone. The relay picks the stream out of the manifest by that id (ffmpeg's "id"
    metadata), so the id is noted here as the manifest is read, under a key of the worker's own
    that no extractor touches."""
    from yt_dlp.extractor.common import InfoExtractor as extractor  # the one load() chose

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
