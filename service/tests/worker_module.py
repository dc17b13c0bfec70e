"""The resolver worker loaded as a module into a test, for the parts of it that a test calls
directly (its browser checks, its rules of direct files and of proxied sites). Loading it takes
over standard output for its protocol and puts standard error in its place, which a test does
not use; its main() does not run."""

import importlib.util


def import_resolver(path):
    found = importlib.util.spec_from_file_location("qinglan_resolver", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module
