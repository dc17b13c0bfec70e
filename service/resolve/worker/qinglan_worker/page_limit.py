"""The page limit: the most that one HTTP response may hold, and the responses that count their
body as it is read, installed into http.client by install_capped_responses()."""

import http.client

DEFAULT_PAGE_LIMIT_MB = 16
# A page's body is read in pieces of this size, so that reading stops soon after the limit.
READ_PIECE_BYTES = 1 << 16


class PageTooLarge(Exception):
    """A response's body is over the page limit."""


class PageLimit:
    """The most that one HTTP response may hold. Whether a resolve met it is kept here, since
    yt_dlp and its extractors wrap, and sometimes swallow, the error that says so."""

    def __init__(self, megabytes):
        self.set(megabytes)

    def set(self, megabytes):
        self.megabytes = megabytes
        self.most_bytes = megabytes << 20
        self.exceeded = False

    def refuse(self):
        self.exceeded = True
        raise PageTooLarge(self.message())

    def message(self):
        return f"the page is larger than {self.megabytes} MB"


PAGE_LIMIT = PageLimit(DEFAULT_PAGE_LIMIT_MB)


class CappedResponse(http.client.HTTPResponse):
    """Every HTTP response that yt_dlp reads (through urllib or urllib3, both build on
    http.client), with its body counted as it is read. One whose declared length is over the
    page limit is refused before a byte of it is read; one of unknown length (chunked, or up to
    the end of the connection) once one byte more than the limit has been read. Compressed
    bodies are counted as they arrive. Nothing is refused before the body is read, so a direct
    link to a large video, which yt_dlp recognises by its headers alone, still resolves."""

    _body_bytes_read = 0

    def _room(self):
        """How much may still be read: one byte more than the limit, to see it passed."""
        declared = self.length if self.length is not None else 0
        if self._body_bytes_read + declared > PAGE_LIMIT.most_bytes:
            self._refuse()
        return PAGE_LIMIT.most_bytes + 1 - self._body_bytes_read

    def _counted(self, count):
        self._body_bytes_read += count
        if self._body_bytes_read > PAGE_LIMIT.most_bytes:
            self._refuse()
        return count

    def _refuse(self):
        # Closing ends the connection, so a server that still sends finds out at once.
        self.close()
        PAGE_LIMIT.refuse()

    def read(self, amt=None):
        if amt is None or amt < 0:
            pieces = []
            while piece := self.read(min(READ_PIECE_BYTES, self._room())):
                pieces.append(piece)
            return b"".join(pieces)
        data = super().read(min(amt, self._room()))
        self._counted(len(data))
        return data

    def readinto(self, b):
        view = memoryview(b).cast("B")
        return self._counted(super().readinto(view[:self._room()]))

    def read1(self, n=-1):
        room = self._room()
        data = super().read1(room if n is None or n < 0 else min(n, room))
        self._counted(len(data))
        return data

    def readline(self, limit=-1):
        room = self._room()
        data = super().readline(room if limit is None or limit < 0 else min(limit, room))
        self._counted(len(data))
        return data


def install_capped_responses():
    """From now on every HTTP response read through http.client is a CappedResponse."""
    http.client.HTTPConnection.response_class = CappedResponse
