"""How a page's parts and their formats are described in the worker's answer."""

import urllib.parse

# yt-dlp's default selection: the best video with the best audio, or else the best single file.
BEST_SELECTION = "bv*+ba/b"
# A format read from a DASH manifest: its Representation's id (yt_dlp_loading notes it).
REPRESENTATION_KEY = "qinglan_representation"


def has_fragments(fmt):
    fragments = fmt.get("fragments")
    if isinstance(fragments, (list, tuple)):
        return bool(fragments)
    return fragments is not None  # a generator or a function that makes the list


def describe_format(fmt):
    keys = ("url", "format_id", "format", "format_note", "ext", "resolution", "width",
            "height", "fps", "tbr", "vcodec", "acodec", "filesize", "filesize_approx",
            "protocol", "manifest_url", "http_headers", REPRESENTATION_KEY)
    described = {key: fmt.get(key) for key in keys if fmt.get(key) is not None}
    if has_fragments(fmt):
        described["fragments"] = True  # the list itself can hold thousands of entries
    return described


def best_format_ids(downloader, formats):
    """The format ids that yt-dlp's default selection takes, chosen the way
    YoutubeDL.process_video_result chooses them, without downloading anything."""
    if not formats:
        return []
    try:
        selector = downloader.build_format_selector(BEST_SELECTION)
        chosen = next(iter(selector({
            "formats": formats,
            "has_merged_format": any("none" not in (f.get("acodec"), f.get("vcodec"))
                                     for f in formats),
            "incomplete_formats": (
                all(f.get("vcodec") != "none" and f.get("acodec") == "none" for f in formats)
                or all(f.get("vcodec") == "none" and f.get("acodec") != "none"
                       for f in formats)),
        })), None)
    except Exception:  # a format list the selector cannot take: no choice to report
        return []
    if chosen is None:
        return []
    picked = chosen.get("requested_formats") or [chosen]
    return [str(f["format_id"]) for f in picked if f.get("format_id") is not None]


def describe_part(downloader, info):
    formats = info.get("formats")
    if formats is None and info.get("url"):
        formats = [info]  # yt-dlp keeps a single format in the result itself
    formats = [f for f in formats or [] if f.get("url")]
    # yt-dlp sorts formats worst first.
    best_first = [describe_format(f) for f in reversed(formats)]
    return {"title": info.get("title") or "", "id": str(info.get("id") or ""),
            "formats": best_first,
            "best": best_format_ids(downloader, formats)}


def page_part(entry):
    """A part that is a page of its own, as the flat listing gives it: not followed here."""
    page = entry.get("url") or entry.get("webpage_url")
    if not isinstance(page, str) or urllib.parse.urlsplit(page).scheme.lower() not in (
            "http", "https"):
        return None
    return {"title": str(entry.get("title") or ""), "page": page, "formats": []}


def parts_of(downloader, info):
    if info.get("_type") not in ("playlist", "multi_video"):
        return [describe_part(downloader, info)]
    parts = []
    for entry in info.get("entries") or []:
        if not entry:
            continue
        if entry.get("_type", "video") == "video":
            parts.append(describe_part(downloader, entry))
        elif entry.get("_type") in ("url", "url_transparent"):
            parts.append(page_part(entry))
    return [part for part in parts if part]


def picture_and_length(info):
    """The page's "thumbnail" (yt-dlp's pick, else the last of its "thumbnails", the largest)
    when it is an http(s) address, and its "duration" in seconds, where yt-dlp knows them."""
    found = {}
    picture = info.get("thumbnail")
    if not picture:
        listed = [t.get("url") for t in info.get("thumbnails") or [] if isinstance(t, dict)]
        picture = next((url for url in reversed(listed) if url), None)
    if isinstance(picture, str) and urllib.parse.urlsplit(picture).scheme.lower() in (
            "http", "https"):
        found["thumbnail"] = picture
    duration = info.get("duration")
    if isinstance(duration, (int, float)) and 0 < duration < 1e7:
        found["duration"] = float(duration)
    return found
