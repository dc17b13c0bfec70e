"""The cookies that the service hands a resolve: yt-dlp's cookie jar holds them for that resolve
alone. The service's fetcher, the worker's only way out, keeps every Cookie header to the
resolve's site."""

import http.cookiejar


def cookie_of(entry):
    """An http.cookiejar cookie of one the service sent, as a cookie file would give it."""
    domain = str(entry["domain"])
    subdomains = bool(entry.get("include_subdomains"))
    expires = int(entry.get("expires") or 0)
    return http.cookiejar.Cookie(
        version=0, name=str(entry["name"]), value=str(entry["value"]), port=None,
        port_specified=False, domain=("." + domain) if subdomains else domain,
        domain_specified=subdomains, domain_initial_dot=subdomains,
        path=str(entry.get("path") or "/"), path_specified=True,
        secure=bool(entry.get("secure")), expires=expires or None, discard=expires == 0,
        comment=None, comment_url=None, rest={})


def give_cookies(downloader, request):
    """yt-dlp's cookie jar holds the cookies of this request's site, and nothing else: none
    that a site set in an earlier resolve."""
    jar = getattr(downloader, "cookiejar", None)
    if jar is None:
        return
    jar.clear()
    entries = request.get("cookies")
    site = request.get("cookie_site")
    if not isinstance(entries, list) or not entries or not isinstance(site, str) or not site:
        return
    for entry in entries:
        if isinstance(entry, dict):
            try:
                jar.set_cookie(cookie_of(entry))
            except (KeyError, TypeError, ValueError):
                pass  # not one the service makes


def take_cookies_back(downloader):
    jar = getattr(downloader, "cookiejar", None)
    if jar is not None:
        jar.clear()
