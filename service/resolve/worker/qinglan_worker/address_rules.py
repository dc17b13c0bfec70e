"""The binding of the service's library of address rules (libqinglan_address_rules.so): its test
of a public address and its rule of direct files, so that the worker judges both exactly as the
service does."""

import ctypes


def load_address_rules(path):
    """The service's own test of an address (libqinglan_address_rules.so), so that the worker
    judges every connection exactly as the service judged the target. The library's rule of
    direct files is taken from it too (DIRECT_FILE)."""
    library = ctypes.CDLL(path)
    judge = library.qinglan_is_public_address
    judge.argtypes = [ctypes.c_char_p]
    judge.restype = ctypes.c_int
    direct = library.qinglan_is_direct_file
    direct.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
    direct.restype = ctypes.c_int
    DIRECT_FILE.rule = direct
    return judge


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
