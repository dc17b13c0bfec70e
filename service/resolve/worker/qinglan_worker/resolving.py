"""One resolve: what the extractor makes of a page, and the answer that tells it."""

import itertools
import sys
import urllib.parse

from yt_dlp.utils import DownloadError, ExtractorError, UnsupportedError

from qinglan_worker.address_rules import DIRECT_FILE
from qinglan_worker.browser_checks import check_with_a_browser
from qinglan_worker.cookies import give_cookies, take_cookies_back
from qinglan_worker.failures import failure_reason, short_message
from qinglan_worker.formats import parts_of, picture_and_length
from qinglan_worker.page_limit import PAGE_LIMIT


def resolve(downloader, request):
    url = request.get("url")
    if not isinstance(url, str) or not url:
        return {"ok": False, "kind": "failed", "message": "no address given"}
    if urllib.parse.urlsplit(url).scheme.lower() not in ("http", "https"):
        return {"ok": False, "kind": "not_http", "message": "only http and https addresses"}
    give_cookies(downloader, request)
    PAGE_LIMIT.exceeded = False
    try:
        info = extract(downloader, url)
    except DownloadError as error:
        cause = error.exc_info[1] if error.exc_info else None
        if stopped_by_a_rule():
            return refusal()
        if isinstance(cause, UnsupportedError) or (
                isinstance(cause, ExtractorError) and "No video formats found" in str(cause)):
            return {"ok": False, "kind": "unsupported", "message": short_message(error)}
        return {"ok": False, "kind": "failed", "message": short_message(error),
                "reason": failure_reason(cause or error)}
    except MemoryError:
        # The service's memory limit was met. What failed to fit is gone again, so the worker
        # stays: the limit is there to refuse such a page, not to cost a worker's start.
        return {"ok": False, "kind": "too_large",
                "message": "the page needs more memory than a worker may use"}
    except Exception as error:  # an extractor's own fault still gets an answer
        if stopped_by_a_rule():
            return refusal()
        return {"ok": False, "kind": "failed", "message": short_message(error)}
    finally:
        take_cookies_back(downloader)
    if not info:
        return {"ok": False, "kind": "unsupported", "message": "nothing found"}
    if is_live(info) or any(is_live(entry) for entry in info.get("entries") or [] if entry):
        return {"ok": False, "kind": "live", "title": info.get("title") or "",
                "message": "a live broadcast has no end to download"}
    parts = [part for part in parts_of(downloader, info) if part["formats"] or part.get("page")]
    if not parts:
        return {"ok": False, "kind": "unsupported", "message": "no playable format"}
    if request.get("cookies"):
        # The service relays every row of a page read with cookies: no check can change that.
        for fmt in (fmt for part in parts for fmt in part["formats"] if DIRECT_FILE(fmt)):
            fmt["browser_ok"] = False
    else:
        check_with_a_browser(parts)
    return {"ok": True, "title": info.get("title") or "", "id": str(info.get("id") or ""),
            "parts": parts, **picture_and_length(info)}


def extract(downloader, url):
    """What the extractor makes of the page. A page with parts is taken as the extractor lists it,
    its first parts only: yt-dlp's own processing of a playlist costs about half a millisecond
    for each entry (a tenth of a second for 200 parts, many times the read of a page in one
    piece) and adds nothing that a listing needs. Anything else is processed as yt-dlp does it
    (formats sorted, the best chosen, a page that hands over to another followed)."""
    info = downloader.extract_info(url, download=False, process=False)
    if not info:
        return info
    try:
        if info.get("_type") not in ("playlist", "multi_video"):
            return downloader.process_ie_result(info, download=False)
        most = downloader.params["playlistend"]
        entries = info.get("entries") or []
        if hasattr(entries, "getslice"):  # a PagedList: only the pages that are needed
            entries = entries.getslice(0, most)
        info["entries"] = [process_part(downloader, entry)
                           for entry in itertools.islice(entries, most)]
        return info
    except ExtractorError as error:  # as extract_info reports it when it processes
        raise DownloadError(str(error), sys.exc_info()) from error


def process_part(downloader, entry):
    """A part that comes with its formats is processed as yt-dlp processes a video; one that is
    a page of its own is left as listed."""
    if entry and entry.get("_type", "video") == "video":
        return downloader.process_ie_result(entry, download=False)
    return entry


def is_live(info):
    """Whether yt-dlp says the page is a broadcast going on or yet to start."""
    return info.get("is_live") is True or info.get("live_status") in ("is_live", "is_upcoming")


def refusal():
    """The answer for a resolve that the page limit stopped. What the fetcher stopped (a target
    that is not public, a site's proxy that failed), the service answers for: the fetcher saw
    it, whatever error the networking of this yt-dlp made of it."""
    return {"ok": False, "kind": "too_large", "message": PAGE_LIMIT.message()}


def stopped_by_a_rule():
    return PAGE_LIMIT.exceeded
