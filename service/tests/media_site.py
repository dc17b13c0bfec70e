#!/usr/bin/python3
"""A video site on loopback for the relay tests: it makes its media with ffmpeg when it starts
(a 4 s test picture with a tone, nothing downloaded) and serves watch pages in the shapes that
the service meets, files with byte ranges, and a few ways for a file to fail.

    media_site.py [--port N] [--folder DIR] [--ignore-stdin] [--tls-cert FILE --tls-key FILE]
                  [--proxied-only]

It listens on 127.0.0.1 only (port 0, the default, takes a free one), writes the port on the
first line of its standard output once the media are made, and exits on SIGTERM, SIGINT or when
its standard input is closed (unless --ignore-stdin). The media go into DIR (default: a
temporary folder, removed at exit). With --tls-cert and --tls-key it speaks https only, with
that certificate (PEM) and key. With --proxied-only it serves only connections that come from
127.0.0.2, as the tests' proxies (loopback_proxy.py) connect, and answers every other with 403,
as a site answers a region that it does not serve (its control paths /_... excepted).

Watch pages (each a plain HTML page with a <video>):
    /watch/progressive        <source src=/media/clip.mp4>, picture and sound in one MP4
    /watch/hls                <video src=/media/hls/index.m3u8>, MPEG-TS segments of 1 s
    /watch/hls-broken         the same, but its third segment answers 404
    /watch/hls-elsewhere      an HLS as CDNs serve one: its master playlist's variant and its
                              segments each redirect to the site under another name
                              (/elsewhere/), localhost for 127.0.0.1 and back
    /watch/hls-key            the same, encrypted with AES-128: its key redirects too
    /watch/dash-elsewhere     the DASH clip whose every fragment redirects the same way
    /watch/dash               <video src=/media/dash/manifest.mpd>, video and audio apart
    /watch/dash-prefixed, /watch/dash-renamed
                              no page: the test extractor plugin lists the same manifest's
                              formats with a prefix ("dash-0") or under names of its own
    /watch/hls-master         a master playlist: video 320x240 and 160x120, and an audio group
    /watch/hls-master-codecs  the same, with CODECS given
    /watch/expiring           <source src=/expiring/TOKEN/clip.mp4>
    /watch/referer            a clip that is served only with a Referer from this site
    /watch/split              video-only MP4 files (320x240, 160x120) and an audio-only one,
                              all needing the Referer
    /watch/probes             files that a browser gets or does not, one of each kind
    /watch/live               a live broadcast (/live/page/index.m3u8), as its site's
                              extractor reports it: "is_live"
    /watch/hostile            a clip (needing the Referer) and its HLS, whose title, extension
                              and extractor headers carry CR LF and headers of their own
    /watch/members            for a member (a cookie MEMBER_COOKIE=member-…): the clip as
                              "1080p" and its HLS as "720p", both under /members/, and the
                              clip that anyone gets as "240p"; for anyone else only "240p"
    /watch/members-elsewhere  the members' "1080p" and "720p" as this site's files under
                              another name (localhost), as a hostile page names another site's
    /watch/parts[?p=P]        a video in parts, each a page of its own (the test extractor
                              plugin lists them), or the part P alone
    /watch/chain?n=N          a page that lists one part, a page of its own (the test extractor
                              plugin lists it): the page before it in a chain, itself, or the
                              page that listed it
    /watch/one?src=PATH       one format, any file of this site, as the test extractor plugin
                              lists it (its query says how); the page holds the site's token
The last seven carry their formats as JSON (<script id="qinglan-media">) for the test extractor
plugin (plugins/yt_dlp_plugins/extractor/qinglan_test_site.py); /watch/referer also has a
<video> that yt-dlp's generic extractor finds.

Files:
    /redirect?to=URL[&code=N] a redirect (302, or N: 301, 303, 307, 308) to URL, as a short link
    /elsewhere/PATH           a redirect to /media/PATH on the site under its other name: asked
                              of 127.0.0.1, at localhost; asked of any other, at 127.0.0.1
    /media/hls-elsewhere/...  the clip as HLS: master.m3u8 names its one variant, index.m3u8,
                              and that its segments, all under /elsewhere/hls-elsewhere/
    /media/hls-key/...        the same encrypted with AES-128, its key under /elsewhere/ too
    /media/dash-elsewhere/manifest.mpd
                              the DASH clip's manifest, its fragments under /elsewhere/dash/
    /media/...                the media folder, with Range
    /media/referer/FILE       the same files, 403 without a Referer from this site
    /members/FILE             the same files, 403 without a member's cookie
    /gate/PATH                what PATH answers, but 403 without a Referer from this site
    /media/hls-broken/...     the HLS of the clip; the segment index2.ts answers 404
    /media/hls-stalling/...   the HLS of the clip; the segment index2.ts answers nothing for 20 s
    /media/hls-cut/...        the HLS of the clip; the segment index2.ts ends halfway, although
                              its Content-Length says the whole
    /media/dash-broken/manifest.mpd
                              the DASH clip; its picture's second fragment answers 404
    /media/thumb.jpg          the clip's first frame, a JPEG (image/jpeg)
    /media/not-a-picture.jpg  an HTML page served as image/jpeg
    /media/soft-404.mp4       200 with an HTML page that says the file is gone
    /media/missing.mp4        404
    /media/error-page.mp4     200 as video/mp4, with an HTML page that says the file is gone
    /media/empty.mp4          200 with no body
    /chunked/FILE             the media file FILE in chunks, with no Content-Length
    /chunked-cut/FILE         the same, but the connection ends halfway, without the last chunk
    /once/FILE                the media file FILE, and then the connection ends, although the
                              answer let the client keep it (as sites end idle connections)
    /stall/FILE               answers nothing for 20 s (or until the site stops)
    /live/NAME/index.m3u8     a live HLS playlist with no end: the clip's 1 s segments, one more
                              every LIVE_SEGMENT_SECONDS from the first request for NAME on
    /paced/NAME/index.m3u8    the same segments at the same pace in a playlist that has an end
                              (PACED_SEGMENTS of them): segment K answers once its time has come
    /media/dash/dynamic.mpd   the DASH clip's manifest as a live one's (type="dynamic")
    /delayed/FILE             the media file FILE; a segment (.ts) after DELAYED_SEGMENT_SECONDS,
                              so that an HLS playlist at /delayed/… is made at a pace a test can cut
    /slow/FILE                the media file FILE with its length, SLOW_PIECE_BYTES each
                              SLOW_PIECE_SECONDS, for at most STALL_SECONDS: a site far too slow
                              for a relay, which never stops sending long enough to stall it
    /endless-chunk/FILE       an answer in chunks whose first chunk-size line never ends:
                              "1;ext=" and then bytes for 20 s (or until the client goes)
    /media/big/index.m3u8     the HLS of the clip in a playlist of 3 MB (comment lines before
                              the segments)
    /trickle/FILE             sends its answer's head a byte at a time, one each 0.5 s, for 20 s:
                              each read gets something, so only a limit on the whole waits less
    /hostile/master.m3u8?variant=URI[&audio=URI]
                              a master playlist whose variant (and audio rendition) playlist
                              is whatever the query names: tcp://, udp://, file:, …
    /hostile/SHAPE/FILE       the media file FILE with a head that lies or carries a header of
                              its own (HOSTILE_HEADS): an ETag or Content-Type with a bare CR and
                              a Set-Cookie, a Content-Length smaller or larger than the file, one
                              past 64 bits, one beside chunks, two of them; then the connection ends
    /expiring/TOKEN/clip.mp4  the clip while TOKEN is the one the watch pages hand out; 410 once
                              GET /_expire has made a new one

Control (not counted nor recorded):
    GET /_requests            {"counts": {path: n},
                               "requests": [{"path", "headers", "connection"}, ...]}: the
                              connection is the client's port, one per connection
    GET /_reset               forgets the requests
    GET /_expire              a new token; the old one answers 410 from now on
"""

import argparse
import html
import http.cookies
import http.server
import json
import os
import secrets
import select
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

CLIP_SECONDS = 4
# What ffmpeg's libx264 makes of these sizes (High profile, levels 1.3 and 1.1), as a site that
# lists codecs would name them.
VIDEO_240_CODEC = "avc1.64000d"
VIDEO_120_CODEC = "avc1.64000b"
AUDIO_CODEC = "mp4a.40.2"
STALL_SECONDS = 20
TRICKLE_INTERVAL_SECONDS = 0.5
LIVE_SEGMENT_SECONDS = 3
LIVE_WINDOW_SEGMENTS = 3  # the segments a live playlist lists at once
PACED_SEGMENTS = 2000  # an hour and a half and more at that pace
CLIP_SEGMENTS = 4  # the HLS clip's segments: index0.ts … index3.ts
SLOW_PIECE_BYTES = 2048
SLOW_PIECE_SECONDS = 0.25
DELAYED_SEGMENT_SECONDS = 0.25
# The most requests remembered with their headers; counts are kept for all.
MAX_RECORDED = 1000
# The address from which the tests' proxies connect to the site (loopback_proxy.py).
PROXY_SOURCE_ADDRESS = "127.0.0.2"
START_SECONDS = 60  # for RunningSite: how long the media may take to make
BIG_PLAYLIST_BYTES = 3 * 1024 * 1024

GONE_PAGE = (b"<!DOCTYPE html><html><body><h1>This video is no longer available</h1>"
             b"</body></html>")
CONTENT_TYPES = {
    ".mp4": "video/mp4", ".m4a": "audio/mp4", ".m4s": "video/iso.segment",
    ".ts": "video/mp2t", ".m3u8": "application/vnd.apple.mpegurl",
    ".mpd": "application/dash+xml",
    ".jpg": "image/jpeg", ".png": "image/png",
}


# --- the media ------------------------------------------------------------------------------

def ffmpeg(*arguments):
    return ["ffmpeg", "-nostdin", "-v", "error", "-y", *arguments]


def hls(source, folder, *stream_options):
    os.makedirs(folder, exist_ok=True)
    return ffmpeg("-i", source, *stream_options, "-c", "copy", "-f", "hls", "-hls_time", "1",
                  "-hls_playlist_type", "vod", "-hls_segment_filename",
                  os.path.join(folder, "index%d.ts"), os.path.join(folder, "index.m3u8"))


def hls_elsewhere(source, media, name, encrypted=False):
    """The clip as HLS in media/NAME whose playlist names its segments (and its AES-128 key, if
    `encrypted`) under /elsewhere/NAME/, and a master playlist that names it there too."""
    folder = os.path.join(media, name)
    os.makedirs(folder, exist_ok=True)
    options = []
    if encrypted:
        key_file, key_info = os.path.join(folder, "key.bin"), os.path.join(folder, "key.info")
        with open(key_file, "wb") as key:
            key.write(secrets.token_bytes(16))
        with open(key_info, "w", encoding="ascii") as info:
            info.write(f"/elsewhere/{name}/key.bin\n{key_file}\n")
        options = ["-hls_key_info_file", key_info]
    with open(os.path.join(folder, "master.m3u8"), "w", encoding="ascii") as master:
        master.write("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=400000,RESOLUTION=320x240\n"
                     f"/elsewhere/{name}/index.m3u8\n")
    return hls(source, folder, *options, "-hls_base_url", f"/elsewhere/{name}/")


def run_all(commands):
    """Runs the commands at once; all must succeed."""
    running = [subprocess.Popen(command, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
               for command in commands]
    for command, process in zip(commands, running):
        _, errors = process.communicate(timeout=START_SECONDS)
        if process.returncode != 0:
            raise RuntimeError(f"{' '.join(command)} failed: {errors.decode(errors='replace')}")


def make_media(folder):
    """Everything the site serves, made from ffmpeg's test sources in about a second."""
    media = os.path.join(folder, "media")
    os.makedirs(media, exist_ok=True)
    clip = os.path.join(media, "clip.mp4")
    small = os.path.join(media, "video-120.mp4")
    picture = f"testsrc=size=320x240:rate=25:duration={CLIP_SECONDS}"
    run_all([
        ffmpeg("-f", "lavfi", "-i", picture, "-f", "lavfi", "-i",
               f"sine=frequency=440:duration={CLIP_SECONDS}", "-c:v", "libx264", "-g", "25",
               "-pix_fmt", "yuv420p", "-c:a", "aac", clip),
        ffmpeg("-f", "lavfi", "-i", picture, "-vf", "scale=160:120", "-c:v", "libx264", "-g",
               "25", "-pix_fmt", "yuv420p", small),
    ])
    dash = os.path.join(media, "dash")
    os.makedirs(dash, exist_ok=True)
    master = os.path.join(media, "master")
    run_all([
        ffmpeg("-i", clip, "-an", "-c", "copy", os.path.join(media, "video-240.mp4")),
        ffmpeg("-i", clip, "-vn", "-c", "copy", os.path.join(media, "audio.m4a")),
        hls(clip, os.path.join(media, "hls")),
        ffmpeg("-i", clip, "-map", "0", "-c", "copy", "-f", "dash", "-seg_duration", "1",
               "-adaptation_sets", "id=0,streams=v id=1,streams=a",
               os.path.join(dash, "manifest.mpd")),
        hls_elsewhere(clip, media, "hls-elsewhere"),
        hls_elsewhere(clip, media, "hls-key", encrypted=True),
        hls(clip, os.path.join(master, "v240"), "-an"),
        hls(small, os.path.join(master, "v120"), "-an"),
        hls(clip, os.path.join(master, "audio"), "-vn"),
    ])
    write_big_playlist(media)
    with open(os.path.join(dash, "manifest.mpd"), encoding="utf-8") as static:
        manifest = static.read()
    with open(os.path.join(dash, "dynamic.mpd"), "w", encoding="utf-8") as dynamic:
        dynamic.write(manifest.replace('type="static"', 'type="dynamic"', 1))
    # The video's picture for the image relay, and a page that says it is one.
    run_all([ffmpeg("-i", clip, "-frames:v", "1", os.path.join(media, "thumb.jpg"))])
    with open(os.path.join(media, "not-a-picture.jpg"), "wb") as fake:
        fake.write(GONE_PAGE)
    for name, codecs in (("master.m3u8", None),
                         ("master-codecs.m3u8", (VIDEO_240_CODEC, VIDEO_120_CODEC))):
        with open(os.path.join(media, name), "w", encoding="ascii") as playlist:
            playlist.write(master_playlist(codecs))


def write_big_playlist(media):
    """The clip's HLS playlist, its segments named from the folder beside it, after 3 MB of
    comment lines: a playlist that a site could send to make a relay hold it."""
    with open(os.path.join(media, "hls", "index.m3u8"), encoding="ascii") as playlist:
        lines = playlist.read().splitlines()
    padding = ["# " + "x" * 1022] * (BIG_PLAYLIST_BYTES // 1024)
    # The tags that ffmpeg's probe looks for stay at the top.
    first_segment = next(i for i, line in enumerate(lines) if line.startswith("#EXTINF"))
    segments = ["../hls/" + line if line.endswith(".ts") else line
                for line in lines[first_segment:]]
    os.makedirs(os.path.join(media, "big"), exist_ok=True)
    with open(os.path.join(media, "big", "index.m3u8"), "w", encoding="ascii") as playlist:
        playlist.write("\n".join([*lines[:first_segment], *padding, *segments]) + "\n")


def master_playlist(codecs):
    """Two video-only variants and a separate audio rendition; CODECS only when given."""
    def variant(bandwidth, size, codec, path):
        named = f',CODECS="{codec},{AUDIO_CODEC}"' if codecs else ""
        return (f'#EXT-X-STREAM-INF:BANDWIDTH={bandwidth},RESOLUTION={size}{named},'
                f'AUDIO="sound"\n{path}\n')
    first, second = codecs or (None, None)
    return ("#EXTM3U\n#EXT-X-VERSION:3\n"
            '#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="sound",NAME="main",DEFAULT=YES,AUTOSELECT=YES,'
            'URI="master/audio/index.m3u8"\n'
            + variant(400000, "320x240", first, "master/v240/index.m3u8")
            + variant(150000, "160x120", second, "master/v120/index.m3u8"))


# The heads of /hostile/SHAPE/FILE for a file of `size` bytes: (header lines, chunked).
HOSTILE_HEADS = {
    "etag-cr": lambda size: ([f"Content-Length: {size}",
                              'ETag: "abc"\rSet-Cookie: stolen=etag'], False),
    "type-cr": lambda size: ([f"Content-Length: {size}",
                              "Content-Type: video/mp4\rSet-Cookie: stolen=type"], False),
    "length-smaller": lambda size: (["Content-Length: 5"], False),
    "length-larger": lambda size: ([f"Content-Length: {size + 1000}"], False),
    "length-overflow": lambda size: (["Content-Length: 18446744073709551621"], False),
    "chunked-with-length": lambda size: (["Transfer-Encoding: chunked", "Content-Length: 5"],
                                         True),
    "two-lengths": lambda size: ([f"Content-Length: {size}", "Content-Length: 5"], False),
}
# What the hostile page's extractor headers carry besides the Referer: two that must never reach
# the site, and one that must.
HOSTILE_EXTRACTOR_HEADERS = {"X-Bad\r\nInjected": "name", "X-Split": "a\r\nInjected: value",
                             "X-Fine": "yes"}
HOSTILE_TITLE = 'Hostile "title"\r\nSet-Cookie: stolen=title'
# A member's session: the cookie of this name whose value starts with MEMBER_VALUE_PREFIX.
MEMBER_COOKIE = "member_session"
MEMBER_VALUE_PREFIX = "member-"


# --- the pages ------------------------------------------------------------------------------

def video_page(title, video_html, formats=None, is_live=False):
    data = ""
    if formats is not None:
        # "</" cannot end the script early: JSON escapes it.
        media = {"title": title, "formats": formats, **({"is_live": True} if is_live else {})}
        text = json.dumps(media).replace("</", "<\\/")
        data = f'<script type="application/json" id="qinglan-media">{text}</script>\n'
    return (f"<!DOCTYPE html><html><head><title>{html.escape(title)}</title></head><body>\n"
            f"{video_html}\n{data}</body></html>\n")


def split_formats():
    return [
        {"format_id": "video-240", "url": "/media/referer/video-240.mp4", "ext": "mp4",
         "width": 320, "height": 240, "tbr": 300, "fps": 25, "vcodec": VIDEO_240_CODEC,
         "acodec": "none"},
        {"format_id": "video-120", "url": "/media/referer/video-120.mp4", "ext": "mp4",
         "width": 160, "height": 120, "tbr": 100, "fps": 25, "vcodec": VIDEO_120_CODEC,
         "acodec": "none"},
        {"format_id": "audio", "url": "/media/referer/audio.m4a", "ext": "m4a", "tbr": 130,
         "vcodec": "none", "acodec": AUDIO_CODEC},
    ]


def probe_formats(origin):
    """One file of each kind that a browser may or may not get; the format id says which."""
    def clip(format_id, url):
        return {"format_id": format_id, "url": url, "ext": "mp4", "width": 320, "height": 240,
                "vcodec": VIDEO_240_CODEC, "acodec": AUDIO_CODEC}
    redirect_to = urllib.parse.quote(f"{origin}/media/clip.mp4", safe="")
    return [
        clip("direct", "/media/clip.mp4"),
        clip("redirected", f"/redirect?to={redirect_to}"),
        clip("needs-referer", "/media/referer/clip.mp4"),
        clip("missing", "/media/missing.mp4"),
        clip("html-page", "/media/soft-404.mp4"),
        clip("error-page", "/media/error-page.mp4"),
        clip("empty", "/media/empty.mp4"),
        clip("expired", "/expiring/no-such-token/clip.mp4"),
        clip("stalled", "/stall/clip.mp4"),
        clip("trickling", "/trickle/clip.mp4"),
    ]


def hostile_formats():
    """A proxied clip and a remuxed HLS whose fields carry CR LF and headers of their own."""
    return [
        {"format_id": "clip", "url": "/media/referer/clip.mp4",
         "ext": 'mp4"\r\nSet-Cookie: stolen=ext', "width": 320, "height": 240,
         "vcodec": VIDEO_240_CODEC, "acodec": AUDIO_CODEC,
         "extra_headers": HOSTILE_EXTRACTOR_HEADERS},
        {"format_id": "hls", "url": "/media/referer/hls/index.m3u8", "protocol": "m3u8_native",
         "ext": 'mp4\r\n\r\nbody', "width": 320, "height": 240, "tbr": 100,
         "vcodec": VIDEO_240_CODEC, "acodec": AUDIO_CODEC,
         "extra_headers": HOSTILE_EXTRACTOR_HEADERS},
    ]


def member_formats(member):
    """What the members' page lists: the best formats only for a member."""
    free = {"format_id": "240p", "url": "/media/clip.mp4", "ext": "mp4", "width": 320,
            "height": 240, "vcodec": VIDEO_240_CODEC, "acodec": AUDIO_CODEC}
    if not member:
        return [free]
    return [
        {"format_id": "1080p", "url": "/members/clip.mp4", "ext": "mp4", "width": 1920,
         "height": 1080, "tbr": 3000, "vcodec": VIDEO_240_CODEC, "acodec": AUDIO_CODEC},
        {"format_id": "720p", "url": "/members/hls/index.m3u8", "protocol": "m3u8_native",
         "ext": "mp4", "width": 1280, "height": 720, "tbr": 1500, "vcodec": VIDEO_240_CODEC,
         "acodec": AUDIO_CODEC},
        free,
    ]


def is_member(headers):
    jar = http.cookies.SimpleCookie()
    try:
        jar.load(headers.get("Cookie") or "")
    except http.cookies.CookieError:
        return False
    morsel = jar.get(MEMBER_COOKIE)
    return morsel is not None and morsel.value.startswith(MEMBER_VALUE_PREFIX)


def watch_page(shape, site, member=False):
    """The page of one shape, or None."""
    elsewhere = site.origin.replace("127.0.0.1", "localhost")
    pages = {
        "members": lambda: video_page("Members' clip", "<video controls></video>",
                                      member_formats(member)),
        "members-elsewhere": lambda: video_page(
            "Members' clip elsewhere", "<video controls></video>",
            [dict(f, url=elsewhere + f["url"]) for f in member_formats(True)[:2]]),
        "progressive": lambda: video_page(
            "Progressive clip", '<video controls><source src="/media/clip.mp4" '
            'type="video/mp4"></video>'),
        "hls": lambda: video_page("HLS clip", '<video controls src="/media/hls/index.m3u8">'
                                  '</video>'),
        "hls-broken": lambda: video_page(
            "Broken HLS clip", '<video controls src="/media/hls-broken/index.m3u8"></video>'),
        "hls-elsewhere": lambda: video_page(
            "HLS clip elsewhere",
            '<video controls src="/media/hls-elsewhere/master.m3u8"></video>'),
        "hls-key": lambda: video_page(
            "Encrypted HLS clip elsewhere",
            '<video controls src="/media/hls-key/master.m3u8"></video>'),
        "dash-elsewhere": lambda: video_page(
            "DASH clip elsewhere",
            '<video controls src="/media/dash-elsewhere/manifest.mpd"></video>'),
        "dash": lambda: video_page("DASH clip", '<video controls '
                                   'src="/media/dash/manifest.mpd"></video>'),
        "hls-master": lambda: video_page(
            "HLS master", '<video controls src="/media/master.m3u8"></video>'),
        "hls-master-codecs": lambda: video_page(
            "HLS master with codecs", '<video controls src="/media/master-codecs.m3u8">'
            '</video>'),
        "expiring": lambda: video_page(
            "Expiring clip", f'<video controls><source src="/expiring/{site.token}/clip.mp4" '
            'type="video/mp4"></video>'),
        "referer": lambda: video_page(
            "Clip that needs the Referer", '<video controls><source '
            'src="/media/referer/clip.mp4" type="video/mp4"></video>',
            [{"format_id": "clip", "url": "/media/referer/clip.mp4", "ext": "mp4",
              "width": 320, "height": 240, "vcodec": VIDEO_240_CODEC, "acodec": AUDIO_CODEC}]),
        "split": lambda: video_page("Split clip", "<video controls></video>", split_formats()),
        "probes": lambda: video_page("Files a browser may get", "<video controls></video>",
                                     probe_formats(site.origin)),
        "live": lambda: video_page(
            "Live broadcast", "<video controls></video>",
            [{"format_id": "live", "url": "/live/page/index.m3u8", "ext": "mp4",
              "protocol": "m3u8_native", "width": 320, "height": 240,
              "vcodec": VIDEO_240_CODEC, "acodec": AUDIO_CODEC}], is_live=True),
        "hostile": lambda: video_page(HOSTILE_TITLE, "<video controls></video>",
                                      hostile_formats()),
        "one": lambda: video_page("One format", f'<video data-token="{site.token}"></video>'),
        "parts": lambda: video_page("分集视频 Episodes", "<video controls></video>"),
        "chain": lambda: video_page("Chain", "<video controls></video>"),
    }
    make = pages.get(shape)
    return make() if make else None


def hostile_master(query):
    """A master playlist whose variant and audio rendition are what the query names."""
    lines = ["#EXTM3U"]
    audio = query.get("audio", [None])[0]
    if audio:
        lines.append(f'#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="a",NAME="a",DEFAULT=YES,URI="{audio}"')
    lines.append("#EXT-X-STREAM-INF:BANDWIDTH=200000" + (',AUDIO="a"' if audio else ""))
    lines.append(query.get("variant", ["/media/hls/index.m3u8"])[0])
    return ("\n".join(lines) + "\n").encode()


# --- the server -----------------------------------------------------------------------------

class Site:
    """What the handlers share: the media folder, the token, the requests seen."""

    def __init__(self, folder, proxied_only=False):
        self.folder = folder
        self.proxied_only = proxied_only
        self.origin = None  # set once the port is known
        self.token = secrets.token_hex(8)
        self.stopping = threading.Event()
        self._lock = threading.Lock()
        self._counts = {}
        self._recorded = []
        self._live_started = {}  # live playlist name: when it was first asked for

    def live_since(self, name):
        with self._lock:
            return self._live_started.setdefault(name, time.monotonic())

    def record(self, path, headers, connection):
        with self._lock:
            self._counts[path] = self._counts.get(path, 0) + 1
            if len(self._recorded) < MAX_RECORDED:
                self._recorded.append({"path": path, "headers": dict(headers.items()),
                                       "connection": connection})

    def requests(self):
        with self._lock:
            return {"counts": dict(self._counts), "requests": list(self._recorded)}

    def reset(self):
        with self._lock:
            self._counts.clear()
            self._recorded.clear()

    def expire(self):
        self.token = secrets.token_hex(8)


def byte_range(header, size):
    """(start, end) of a single "bytes=" range that fits, else None (the whole file)."""
    if not header or not header.startswith("bytes=") or "," in header:
        return None
    first, _, last = header[len("bytes="):].partition("-")
    try:
        if first:
            start, end = int(first), int(last) if last else size - 1
        else:
            start, end = max(0, size - int(last)), size - 1
    except ValueError:
        return None
    if start > end or start >= size:
        return None
    return start, min(end, size - 1)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, as ffmpeg and browsers use it
    site = None  # set by serve()

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.handle_request(send_body=False)

    def do_GET(self):
        self.handle_request(send_body=True)

    def answer(self, status, body=b"", content_type="text/plain", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.send_body:
            self.wfile.write(body)

    def answer_json(self, value):
        self.answer(200, json.dumps(value).encode(), "application/json")

    def handle_request(self, send_body):
        self.send_body = send_body
        address = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(address.path)
        control = {"/_requests": lambda: self.answer_json(self.site.requests()),
                   "/_reset": lambda: (self.site.reset(), self.answer_json({}))[1],
                   "/_expire": lambda: (self.site.expire(), self.answer_json({}))[1]}
        if path in control:
            control[path]()
            return
        if self.site.proxied_only and self.client_address[0] != PROXY_SOURCE_ADDRESS:
            self.answer(403, b"not available in your region")
            return
        self.site.record(path, self.headers, self.client_address[1])
        query = urllib.parse.parse_qs(address.query)
        self.route(path, query)

    def route(self, path, query):
        if path.startswith("/watch/"):
            page = watch_page(path[len("/watch/"):], self.site, is_member(self.headers))
            if page is None:
                self.answer(404, b"no such page")
            else:
                self.answer(200, page.encode(), "text/html; charset=utf-8")
        elif path.startswith("/gate/"):
            if (self.headers.get("Referer") or "").startswith(self.site.origin + "/"):
                self.route(path[len("/gate"):], query)
            else:
                self.answer(403, b"hotlinking is not allowed")
        elif path == "/redirect" and query.get("to"):
            code = int(query.get("code", ["302"])[0])
            self.answer(code if code in (301, 302, 303, 307, 308) else 302,
                        headers=[("Location", query["to"][0])])
        elif path.startswith("/elsewhere/"):
            self.answer(302, headers=[("Location", self.elsewhere("/media/" + path[11:]))])
        elif path == "/media/dash-elsewhere/manifest.mpd":
            self.serve_dash_elsewhere()
        elif path.startswith("/absolute/"):
            self.serve_absolute(path[len("/absolute/"):], query.get("origin", [""])[0])
        elif path == "/hostile/master.m3u8":
            self.answer(200, hostile_master(query), "application/vnd.apple.mpegurl")
        elif path.startswith("/stall/"):
            self.site.stopping.wait(STALL_SECONDS)
            self.close_connection = True
        elif path.startswith("/trickle/"):
            self.trickle()
        elif path.startswith("/live/") and path.endswith("/index.m3u8"):
            self.serve_live_playlist(path[len("/live/"):-len("/index.m3u8")])
        elif path.startswith("/paced/") and path.count("/") == 3:
            self.serve_paced(*path[len("/paced/"):].split("/"))
        elif path.startswith("/slow/"):
            self.serve_slowly(path[len("/slow/"):])
        elif path.startswith("/delayed/"):
            if path.endswith(".ts"):
                self.site.stopping.wait(DELAYED_SEGMENT_SECONDS)
            self.serve_file(path[len("/delayed/"):])
        elif path.startswith("/endless-chunk/"):
            self.endless_chunk()
        elif path.startswith("/once/"):
            self.serve_file(path[len("/once/"):])
            self.close_connection = True
        elif path.startswith(("/chunked/", "/chunked-cut/")):
            shape, name = path[1:].split("/", 1)
            self.serve_chunked(name, cut=shape == "chunked-cut")
        elif path.startswith("/hostile/") and path.count("/") >= 3:
            shape, name = path[len("/hostile/"):].split("/", 1)
            self.serve_hostile(shape, name)
        elif path.startswith("/expiring/"):
            self.serve_expiring(path)
        elif path == "/media/soft-404.mp4":
            self.answer(200, GONE_PAGE, "text/html")
        elif path == "/media/error-page.mp4":
            self.answer(200, GONE_PAGE, "video/mp4")
        elif path == "/media/empty.mp4":
            self.answer(200, b"", "video/mp4")
        elif path.startswith("/media/referer/"):
            self.serve_with_referer(path[len("/media/referer/"):])
        elif path.startswith("/members/"):
            if is_member(self.headers):
                self.serve_file(path[len("/members/"):])
            else:
                self.answer(403, b"for members only")
        elif path.startswith(("/media/hls-broken/", "/media/hls-stalling/", "/media/hls-cut/",
                              "/media/dash-broken/")):
            shape, name = path[len("/media/"):].split("/", 1)
            if shape == "dash-broken":
                if name == "chunk-stream0-00002.m4s":
                    self.answer(404, b"fragment lost")
                else:
                    self.serve_file("dash/" + name)
            elif name != "index2.ts":
                self.serve_file("hls/" + name)
            elif shape == "hls-broken":
                self.answer(404, b"segment lost")
            elif shape == "hls-cut":
                self.serve_file("hls/" + name, cut=True)
            else:
                self.site.stopping.wait(STALL_SECONDS)
                self.close_connection = True
        elif path.startswith("/media/"):
            self.serve_file(path[len("/media/"):])
        else:
            self.answer(404, b"not found")

    def elsewhere(self, path):
        """`path` on this site under its other name: localhost for 127.0.0.1, and back."""
        asked = (self.headers.get("Host") or "").rpartition(":")[0]
        other = "localhost" if asked == "127.0.0.1" else "127.0.0.1"
        return self.site.origin.replace("127.0.0.1", other) + path

    def serve_dash_elsewhere(self):
        """The DASH clip's manifest, its initialization and media fragments named under
        /elsewhere/dash/ on the host it was asked of."""
        with open(os.path.join(self.site.folder, "media", "dash", "manifest.mpd"),
                  encoding="utf-8") as manifest:
            text = manifest.read()
        base = f"{self.site.origin.split('://')[0]}://{self.headers.get('Host')}/elsewhere/dash/"
        for attribute in ("initialization", "media"):
            text = text.replace(f'{attribute}="', f'{attribute}="{base}')
        self.answer(200, text.encode("utf-8"), CONTENT_TYPES[".mpd"])

    def serve_absolute(self, name, origin):
        """The playlist or manifest media/NAME naming its files by absolute addresses under
        `origin` (another site, this one under another name, or "//host:port" without a
        scheme): an HLS playlist its segments and its key, a DASH manifest in a BaseURL."""
        file_path = self.media_file(name)
        if file_path is None:
            return
        with open(file_path, encoding="utf-8") as listed:
            text = listed.read()
        folder = f"/media/{os.path.dirname(name)}/"
        if name.endswith(".mpd"):
            text = text.replace("<Period", f"<BaseURL>{origin}{folder}</BaseURL>\n<Period", 1)
        else:
            lines = []
            for line in text.splitlines():
                if line.startswith("/"):
                    line = origin + line
                elif line and not line.startswith("#"):
                    line = origin + folder + line
                lines.append(line.replace('URI="/', f'URI="{origin}/'))
            text = "\n".join(lines) + "\n"
        self.answer(200, text.encode("utf-8"), CONTENT_TYPES[os.path.splitext(name)[1]])

    def trickle(self):
        self.close_connection = True
        head = b"HTTP/1.1 200 OK\r\nX-Padding: " + b"." * 1000
        deadline = time.monotonic() + STALL_SECONDS
        for byte in head:
            if self.site.stopping.wait(TRICKLE_INTERVAL_SECONDS) or time.monotonic() > deadline:
                return
            try:
                self.wfile.write(bytes([byte]))
                self.wfile.flush()
            except OSError:
                return  # the client went away

    def serve_live_playlist(self, name):
        """The latest LIVE_WINDOW_SEGMENTS of a broadcast that gains a segment every
        LIVE_SEGMENT_SECONDS, the clip's segments over and over, with no end marker."""
        newest = int((time.monotonic() - self.site.live_since(name)) // LIVE_SEGMENT_SECONDS)
        lines = ["#EXTM3U", "#EXT-X-VERSION:3", "#EXT-X-TARGETDURATION:1",
                 f"#EXT-X-MEDIA-SEQUENCE:{newest}"]
        for sequence in range(newest, newest + LIVE_WINDOW_SEGMENTS):
            if sequence > 0 and sequence % CLIP_SEGMENTS == 0:
                lines.append("#EXT-X-DISCONTINUITY")  # the clip again, its clock from 0
            lines += ["#EXTINF:1.0,", f"/media/hls/index{sequence % CLIP_SEGMENTS}.ts"]
        self.answer(200, ("\n".join(lines) + "\n").encode("ascii"), CONTENT_TYPES[".m3u8"],
                    [("Cache-Control", "no-cache")])

    def serve_paced(self, name, file_name):
        """A playlist with an end whose segments come at a live broadcast's pace: the first
        LIVE_WINDOW_SEGMENTS at once, then one every LIVE_SEGMENT_SECONDS from the first request
        for NAME on."""
        if file_name == "index.m3u8":
            lines = ["#EXTM3U", "#EXT-X-VERSION:3", "#EXT-X-TARGETDURATION:1",
                     "#EXT-X-PLAYLIST-TYPE:VOD"]
            for sequence in range(PACED_SEGMENTS):
                if sequence > 0 and sequence % CLIP_SEGMENTS == 0:
                    lines.append("#EXT-X-DISCONTINUITY")
                lines += ["#EXTINF:1.0,", f"segment{sequence}.ts"]
            lines.append("#EXT-X-ENDLIST")
            self.answer(200, ("\n".join(lines) + "\n").encode("ascii"), CONTENT_TYPES[".m3u8"])
            return
        number = file_name[len("segment"):-len(".ts")]
        if not (file_name.startswith("segment") and file_name.endswith(".ts") and
                number.isdigit()):
            self.answer(404, b"not found")
            return
        sequence = int(number)
        due = self.site.live_since(name) + LIVE_SEGMENT_SECONDS * max(
            0, sequence - LIVE_WINDOW_SEGMENTS + 1)
        if self.site.stopping.wait(max(0.0, due - time.monotonic())):
            self.close_connection = True
            return
        self.serve_file(f"hls/index{sequence % CLIP_SEGMENTS}.ts")

    def serve_slowly(self, name):
        file_path = self.media_file(name)
        if file_path is None:
            return
        with open(file_path, "rb") as media_file:
            data = media_file.read()
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", CONTENT_TYPES.get(os.path.splitext(name)[1],
                                                           "application/octet-stream"))
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        deadline = time.monotonic() + STALL_SECONDS
        for start in range(0, len(data), SLOW_PIECE_BYTES):
            if self.site.stopping.wait(SLOW_PIECE_SECONDS) or time.monotonic() > deadline:
                return
            try:
                self.wfile.write(data[start:start + SLOW_PIECE_BYTES])
                self.wfile.flush()
            except OSError:
                return  # the client went away

    def endless_chunk(self):
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", "video/mp2t")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        block = b"1;ext=" + b"x" * 65530
        deadline = time.monotonic() + STALL_SECONDS
        while time.monotonic() < deadline and not self.site.stopping.is_set():
            try:
                self.wfile.write(block)
            except OSError:
                return  # the client went away
            block = b"x" * 65536

    def serve_expiring(self, path):
        pieces = path.split("/")  # "", "expiring", token, "clip.mp4"
        if len(pieces) != 4 or pieces[3] != "clip.mp4":
            self.answer(404, b"not found")
        elif pieces[2] != self.site.token:
            self.answer(410, b"this address has expired")
        else:
            self.serve_file("clip.mp4")

    def serve_with_referer(self, name):
        referer = self.headers.get("Referer") or ""
        # The site by its address or by its name, localhost.
        origins = (self.site.origin, self.site.origin.replace("//127.0.0.1:", "//localhost:"))
        if not referer.startswith(tuple(origin + "/" for origin in origins)):
            self.answer(403, b"hotlinking is not allowed")
        else:
            self.serve_file(name)

    def media_file(self, name):
        """The path of the media file `name`, or None (answered 404) where there is none."""
        media = os.path.realpath(os.path.join(self.site.folder, "media"))
        file_path = os.path.realpath(os.path.join(media, name))
        if not file_path.startswith(media + os.sep) or not os.path.isfile(file_path):
            self.answer(404, b"not found")
            return None
        return file_path

    def serve_chunked(self, name, cut):
        file_path = self.media_file(name)
        if file_path is None:
            return
        with open(file_path, "rb") as media_file:
            data = media_file.read()
        self.send_response(200)
        self.send_header("Content-Type", CONTENT_TYPES.get(os.path.splitext(name)[1],
                                                           "application/octet-stream"))
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        end = len(data) // 2 if cut else len(data)
        for start in range(0, end, 65536):
            piece = data[start:min(start + 65536, end)]
            self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
        if cut:
            self.close_connection = True
        else:
            self.wfile.write(b"0\r\n\r\n")

    def serve_hostile(self, shape, name):
        """The file with a head written by hand, as HOSTILE_HEADS has it; then the end."""
        file_path = self.media_file(name)
        if file_path is None or shape not in HOSTILE_HEADS:
            if file_path is not None:
                self.answer(404, b"no such shape")
            return
        with open(file_path, "rb") as media_file:
            data = media_file.read()
        lines, chunked = HOSTILE_HEADS[shape](len(data))
        head = "HTTP/1.1 200 OK\r\n" + "".join(line + "\r\n" for line in lines) + "\r\n"
        self.wfile.write(head.encode("latin-1"))
        if self.send_body:
            self.wfile.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(data), data) if chunked else data)
        self.close_connection = True

    def serve_file(self, name, cut=False):
        """The file, or the range asked of it; `cut`: only its first half of what its head
        announces, and then the connection ends."""
        file_path = self.media_file(name)
        if file_path is None:
            return
        content_type = CONTENT_TYPES.get(os.path.splitext(name)[1], "application/octet-stream")
        with open(file_path, "rb") as media_file:
            size = os.fstat(media_file.fileno()).st_size
            wanted = byte_range(self.headers.get("Range"), size)
            start, end = wanted if wanted else (0, size - 1)
            self.send_response(206 if wanted else 200)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(end + 1 - start))
            self.send_header("Accept-Ranges", "bytes")
            if wanted:
                self.send_header("Content-Range", f"bytes {start}-{end}/{size}")
            self.end_headers()
            if self.send_body and end >= start:
                # Sent from the file by the kernel: a large file costs the site next to nothing,
                # so that the benches measure the service and not this site.
                count = end + 1 - start
                self.connection.sendfile(media_file, start, count // 2 if cut else count)
            if cut:
                self.close_connection = True


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Players and checks drop connections midway as a matter of course, and a client that
        # does not trust the site's certificate ends its handshake.
        if not isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError)):
            super().handle_error(request, client_address)


def serve(folder, port, watch_stdin, tls=None, proxied_only=False):
    make_media(folder)
    site = Site(folder, proxied_only)
    handler = type("SiteHandler", (Handler,), {"site": site})
    server = QuietServer(("127.0.0.1", port), handler)
    scheme = "http"
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*tls)
        # The handshake happens in the connection's own thread, at its first read: a client that
        # never completes it holds up no other.
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
        scheme = "https"
    site.origin = f"{scheme}://127.0.0.1:{server.server_port}"
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    if watch_stdin:
        def wait_for_stdin_to_close():
            while sys.stdin.buffer.read(4096):
                pass
            done.set()
        threading.Thread(target=wait_for_stdin_to_close, daemon=True).start()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_port, flush=True)
    while not done.wait(1.0):
        pass
    site.stopping.set()
    server.shutdown()
    server.server_close()


# --- for tests written in Python -------------------------------------------------------------
NEW_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]


def openssl(*arguments):
    subprocess.run(["openssl", *arguments], check=True, capture_output=True, timeout=30)


def make_ca(folder, name):
    """A CA made now, for a site over https: the paths of its certificate and its key."""
    ca, ca_key = os.path.join(folder, f"{name}-ca.pem"), os.path.join(folder, f"{name}-ca.key")
    openssl("req", "-x509", *NEW_KEY, "-keyout", ca_key, "-out", ca, "-days", "2", "-subj",
            f"/CN=Qinglan test CA {name}")
    return ca, ca_key


def make_certificate(folder, name, ca, names="IP:127.0.0.1,DNS:localhost"):
    """A site's certificate for `names`, signed by `ca` (from make_ca): its path and its key's."""
    key, request = os.path.join(folder, f"{name}.key"), os.path.join(folder, f"{name}.csr")
    certificate, extensions = os.path.join(folder, f"{name}.pem"), os.path.join(folder, "ext")
    with open(extensions, "w", encoding="ascii") as written:
        written.write(f"subjectAltName={names}\nbasicConstraints=CA:FALSE\n"
                      "extendedKeyUsage=serverAuth\nauthorityKeyIdentifier=keyid\n")
    openssl("req", *NEW_KEY, "-keyout", key, "-out", request, "-subj", f"/CN={name}")
    openssl("x509", "-req", "-in", request, "-CA", ca[0], "-CAkey", ca[1], "-CAcreateserial",
            "-days", "2", "-extfile", extensions, "-out", certificate)
    return certificate, key




class RunningSite:
    """The site as a process of its own, for a test:

        with RunningSite() as site:
            site.url("/watch/progressive"), site.requests()["counts"]
    """

    def __init__(self, folder=None, tls=None, control_host="127.0.0.1", proxied_only=False):
        """`tls`: (certificate file, key file, CA file) for https; the CA verifies the site for
        the test's own requests, which go to `control_host` (a certificate may name only
        localhost). `proxied_only`: as --proxied-only."""
        self.folder = folder
        self.proxied_only = proxied_only
        self.tls = tls
        self.control_host = control_host
        self.process = None
        self.port = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        command = [sys.executable, os.path.abspath(__file__), "--port", "0"]
        if self.folder:
            command += ["--folder", self.folder]
        if self.tls:
            command += ["--tls-cert", self.tls[0], "--tls-key", self.tls[1]]
        if self.proxied_only:
            command.append("--proxied-only")
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        ready, _, _ = select.select([self.process.stdout], [], [], START_SECONDS)
        line = self.process.stdout.readline() if ready else b""
        if not line.strip().isdigit():
            self.stop()
            raise RuntimeError("the media site did not start")
        self.port = int(line)

    def stop(self):
        if self.process is None:
            return
        self.process.stdin.close()  # the site's signal to stop
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.process = None

    @property
    def origin(self):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}"

    def url(self, path):
        return self.origin + path

    def control(self, path):
        context = ssl.create_default_context(cafile=self.tls[2]) if self.tls else None
        address = f"{'https' if self.tls else 'http'}://{self.control_host}:{self.port}{path}"
        with urllib.request.urlopen(address, timeout=10, context=context) as response:
            return json.load(response)

    def requests(self):
        return self.control("/_requests")

    def reset(self):
        self.control("/_reset")

    def expire(self):
        self.control("/_expire")


def main():
    parser = argparse.ArgumentParser(description="A video site on loopback for tests.")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--folder")
    parser.add_argument("--ignore-stdin", action="store_true",
                        help="keep running when standard input is closed")
    parser.add_argument("--tls-cert", help="serve https with this certificate (PEM)")
    parser.add_argument("--tls-key", help="the certificate's key (PEM)")
    parser.add_argument("--proxied-only", action="store_true",
                        help="serve only connections from 127.0.0.2 (the tests' proxies)")
    arguments = parser.parse_args()
    folder = arguments.folder or tempfile.mkdtemp(prefix="qinglan-media-site-")
    try:
        tls = (arguments.tls_cert, arguments.tls_key) if arguments.tls_cert else None
        serve(folder, arguments.port, watch_stdin=not arguments.ignore_stdin, tls=tls,
              proxied_only=arguments.proxied_only)
    finally:
        if not arguments.folder:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
