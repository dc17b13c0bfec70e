"""What the worker tells of a failure: a short message, and the kind of the site's refusal."""

import re

MAX_MESSAGE_CHARS = 300


def short_message(error):
    text = re.sub(r"\x1b\[[0-9;]*m", "", str(error))
    text = re.sub(r"^ERROR:\s*", "", text)
    for cut in ("; please report", " (caused by "):
        text = text.split(cut, 1)[0]
    return text.strip()[:MAX_MESSAGE_CHARS]


LOGIN_WORDS = ("login", "log in", "sign in", "--cookies", "registered users", "members only",
               "premium", "private video", "登录", "会员")


def failure_reason(error):
    """What kind of failure a site's answer was, for the sentence that the service shows:
    "login" (the site wants an account), "not_found" (it answered 404 or 410), "refused" (401,
    403, 429, 451, or a region it does not serve), or "" for any other."""
    if any(word in str(error).lower() for word in LOGIN_WORDS):
        return "login"
    if type(error).__name__ == "GeoRestrictedError":
        return "refused"
    seen = error
    for _ in range(5):  # an extractor's error wraps the network's, which may wrap another
        status = getattr(seen, "status", None) or getattr(seen, "code", None)
        if isinstance(status, int):
            return ("not_found" if status in (404, 410)
                    else "refused" if status in (401, 403, 429, 451) else "")
        seen = getattr(seen, "cause", None) or getattr(seen, "__cause__", None)
        if seen is None:
            break
    return ""
