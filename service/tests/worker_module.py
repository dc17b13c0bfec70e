"""The resolver worker loaded into a test, for the parts of it that a test calls directly (its
browser checks, its rules of direct files and of proxied sites, a resolve). Its modules
(qinglan_worker/ beside the script) are loaded afresh for each call, with yt-dlp chosen as the
worker chooses it and what the worker's main() installs for a resolve's checks installed (the
page limit, the note of DASH Representations), but not its protocol channel, its refusal of
child processes nor its fetcher, which would take over the test's own process: without the
fetcher, every request goes directly. Their names come in one namespace."""

import importlib
import os
import sys
import types

PACKAGE = "qinglan_worker"
# Every module but the one that imports from yt_dlp, which is loaded first as the worker loads it.
BEFORE_YT_DLP = ("address_rules", "fetcher", "page_limit", "browser_checks", "cookies",
                 "failures", "formats", "yt_dlp_loading", "options", "main")


def import_resolver(path):
    folder = os.path.dirname(os.path.realpath(path))
    if folder not in sys.path:
        sys.path.append(folder)
    for name in [name for name in sys.modules
                 if name == PACKAGE or name.startswith(PACKAGE + ".")]:
        del sys.modules[name]
    modules = [importlib.import_module(f"{PACKAGE}.{name}") for name in BEFORE_YT_DLP]
    loading = importlib.import_module(f"{PACKAGE}.yt_dlp_loading")
    loading.load()
    modules.append(importlib.import_module(f"{PACKAGE}.resolving"))
    importlib.import_module(f"{PACKAGE}.main").install_checks()
    loading.mark_dash_representations()
    names = {}
    for module in modules:
        names.update(vars(module))
    return types.SimpleNamespace(**names)
