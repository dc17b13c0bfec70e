"""The worker's command line (the options that qinglan_resolver.py documents), read with argparse.
A value that the worker cannot use is refused with a sentence that names the option, rather
than replaced by a default: the service gives the worker only values it checked itself, so a
refused one is a fault to be seen, not worked around."""

import argparse
import math
import os
import re

from qinglan_worker.fetcher import SiteProxy
from qinglan_worker.page_limit import DEFAULT_PAGE_LIMIT_MB
from qinglan_worker.yt_dlp_loading import DEFAULT_PARTS

DEFAULT_SOCKET_TIMEOUT = 20.0
# The worker's own folder, where the service keeps the library of address rules beside it.
WORKER_FOLDER = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class BadOption(Exception):
    """A command line that the worker refuses; its text is the sentence that says why."""


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # argparse's "argument --parts: wants ..." reads better as "--parts wants ...".
        raise BadOption(re.sub(r"^argument (\S+): ", r"\1 ", message))


def whole_number_of(unit):
    def convert(text):
        if not re.fullmatch(r"[0-9]{1,9}", text) or int(text) == 0:
            raise argparse.ArgumentTypeError(f"wants a whole number of {unit} above 0, "
                                             f"not {text!r}")
        return int(text)
    return convert


def seconds(text):
    value = float(text) if re.fullmatch(r"[0-9]{1,9}(\.[0-9]{1,9})?", text) else 0.0
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(f"wants a number of seconds above 0, not {text!r}")
    return value


def folder(text):
    if not os.path.isdir(text):
        raise argparse.ArgumentTypeError(f"wants a folder, and {text!r} is none")
    return text


def site_proxy_rule(text):
    try:
        SiteProxy(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(f"{error}, not {text!r}") from None
    return text


def fetcher_address(text):
    found = re.fullmatch(r"http://127\.0\.0\.1:([0-9]{1,5})", text)
    if not found or not 0 < int(found.group(1)) < 65536:
        raise argparse.ArgumentTypeError(f"wants http://127.0.0.1:PORT, not {text!r}")
    return text


def certificate(text):
    # Given as --fetcher-authority=PEM: argparse takes a value that starts with "-" for an option.
    if not re.fullmatch(r"\s*-----BEGIN CERTIFICATE-----[A-Za-z0-9+/=\s]+"
                        r"-----END CERTIFICATE-----\s*", text):
        raise argparse.ArgumentTypeError("wants a certificate in PEM")
    return text


def parser():
    reading = _Parser(prog="qinglan_resolver.py", add_help=True,
                      description="The resolver worker of qinglan-service.")
    reading.add_argument("--socket-timeout", type=seconds, default=DEFAULT_SOCKET_TIMEOUT,
                         metavar="S")
    reading.add_argument("--page-limit", type=whole_number_of("megabytes"),
                         default=DEFAULT_PAGE_LIMIT_MB, metavar="MB")
    reading.add_argument("--address-rules", metavar="PATH", default=os.path.join(
        WORKER_FOLDER, "libqinglan_address_rules.so"))
    reading.add_argument("--parts", type=whole_number_of("parts"), default=DEFAULT_PARTS,
                         metavar="N")
    reading.add_argument("--extractor-plugins", type=folder, metavar="DIR")
    reading.add_argument("--site-proxy", type=site_proxy_rule, action="append", default=[],
                         metavar="SUFFIX=URL")
    reading.add_argument("--fetcher", type=fetcher_address, metavar="URL")
    reading.add_argument("--fetcher-authority", type=certificate, metavar="PEM")
    return reading


def read_options(argv):
    """The options of `argv`; BadOption when one is unknown, lacks its value or has one that
    the worker cannot use, or names a fetcher without its authority."""
    reading = parser()
    options = reading.parse_args(argv)
    if options.fetcher and not options.fetcher_authority:
        reading.error("--fetcher wants --fetcher-authority too")
    return options
