"""The binding of the service's library of address rules (libqinglan_address_rules.so): its rule
of direct files, so that the worker checks with a browser exactly the formats that the service's
row planner takes for direct files. Which addresses are public the worker does not judge: its
fetcher does."""

import ctypes


def load_address_rules(path):
    """The library's rule of direct files, as DIRECT_FILE."""
    library = ctypes.CDLL(path)
    direct = library.qinglan_is_direct_file
    direct.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
    direct.restype = ctypes.c_int
    DIRECT_FILE.rule = direct


class DirectFileRule:
    """Which formats are one plain file over http(s): the service's row planner's own rule,
    from the address rules library. Without it no format is one."""

    def __init__(self):
        self.rule = None

    def __call__(self, fmt):
        if self.rule is None:
            return False
        def text(key):
            value = fmt.get(key)
            return value.encode("utf-8", "replace") if isinstance(value, str) else b""
        return self.rule(text("protocol"), text("url"), 1 if fmt.get("fragments") else 0) == 1


DIRECT_FILE = DirectFileRule()
