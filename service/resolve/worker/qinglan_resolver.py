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
itself, with certificates signed by an authority of its own (--fetcher-authority), which is all
that the worker trusts. A resolve that the fetcher stopped is answered by the service as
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
    --site-proxy SUFFIX=URL repeatable, as the service checked it (the proxy
                            http://HOST:PORT or socks5h://HOST:PORT): the files of hosts that
                            end in SUFFIX (on a label boundary; * for every host) are relayed,
                            so none is checked with a browser's request
    --fetcher URL           http://127.0.0.1:PORT, the service's fetcher in the worker's own
                            network: every request of yt-dlp and of the browser checks goes
                            through it (without it, every request goes directly)
    --fetcher-authority=PEM the certificate of the fetcher's authority, the only one trusted;
                            wanted with --fetcher

A value that the worker cannot use (a number that is not one, a folder that is none, a proxy
without its port, an option it does not know) is refused: a sentence that says so on standard
error and as the first line, {"ready": false, "error": "..."}, and exit status 2.

The worker's parts are in the folder qinglan_worker/ beside this script, a module for each job;
importing them changes nothing in the interpreter (the fetcher as the way out, the page limit,
the protocol channel are installed by main()).
"""


import os
import sys


def run():
    # No bytecode beside the modules: the program's folder is the operator's, read-only perhaps.
    sys.dont_write_bytecode = True
    # The modules are beside this script, also when Python leaves its folder off sys.path
    # (PYTHONSAFEPATH).
    sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
    from qinglan_worker.main import main

    return main(sys.argv[1:])


if __name__ == "__main__":
    sys.exit(run())
