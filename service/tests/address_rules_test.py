#!/usr/bin/python3
"""The resolver worker's guard judges addresses exactly as the service does: the real guard of
qinglan_resolver.py, with the service's address rules library, against the table of cases that
the service's own test reads too; and the worker checks with a browser exactly the formats that
the service's row planner takes for direct files (another shared table); and it chooses the
same site proxy for every host as the service (a third).

    address_rules_test.py --resolver PATH --address-rules PATH --cases PATH
                          --direct-file-cases PATH --site-proxy-cases PATH
"""

import argparse
import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from worker_module import import_resolver  # noqa: E402


def parse_arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--resolver", required=True)
    parser.add_argument("--address-rules", required=True)
    parser.add_argument("--cases", required=True)
    parser.add_argument("--direct-file-cases", required=True)
    parser.add_argument("--site-proxy-cases", required=True)
    arguments, rest = parser.parse_known_args()
    sys.argv[1:] = rest  # what is left is unittest's
    return arguments


def read_cases(path):
    cases = []
    with open(path, encoding="utf-8") as table:
        for line in table:
            fields = line.split("#", 1)[0].split()
            if fields:
                address, verdict = fields
                if verdict not in ("public", "private"):
                    raise ValueError(f"bad verdict in {line!r}")
                cases.append((address, verdict == "public"))
    return cases


def read_direct_file_cases(path):
    """Formats as the worker describes them (no "protocol" when it has none, "fragments" only
    when true), each with whether it is a direct file."""
    cases = []
    with open(path, encoding="utf-8") as table:
        for line in table:
            fields = line.split("#", 1)[0].split()
            if fields:
                protocol, url, fragments, verdict = fields
                if fragments not in ("yes", "no") or verdict not in ("direct", "other"):
                    raise ValueError(f"bad case {line!r}")
                fmt = {"url": url}
                if protocol != "-":
                    fmt["protocol"] = protocol
                if fragments == "yes":
                    fmt["fragments"] = True
                cases.append((fmt, verdict == "direct"))
    return cases


def read_site_proxy_tables(path):
    """Each table: its --site-proxy rules, and (host, suffix or "-") cases."""
    tables = []
    with open(path, encoding="utf-8") as file:
        for line in file:
            fields = line.split("#", 1)[0].split()
            if fields == ["table"]:
                tables.append(([], []))
            elif len(fields) == 2 and fields[0] == "rule" and tables:
                tables[-1][0].append(fields[1])
            elif len(fields) == 3 and fields[0] == "host" and tables:
                tables[-1][1].append((fields[1], fields[2]))
            elif fields:
                raise ValueError(f"bad case {line!r}")
    return tables


ARGUMENTS = parse_arguments()
RESOLVER = import_resolver(ARGUMENTS.resolver)
CASES = read_cases(ARGUMENTS.cases)
DIRECT_FILE_CASES = read_direct_file_cases(ARGUMENTS.direct_file_cases)
SITE_PROXY_TABLES = read_site_proxy_tables(ARGUMENTS.site_proxy_cases)


def is_numeric_host(address):
    """True when getaddrinfo takes the text as an address, without asking any name server."""
    try:
        socket.getaddrinfo(address, 80, 0, socket.SOCK_STREAM, 0, socket.AI_NUMERICHOST)
    except socket.gaierror:
        return False
    return True


class GuardTest(unittest.TestCase):
    def setUp(self):
        self.guard = RESOLVER.GUARD
        self.guard.rules = RESOLVER.load_address_rules(ARGUMENTS.address_rules)
        self.guard.refused = None

    def tearDown(self):
        self.guard.on = False
        self.guard.rules = None

    def test_judges_every_address_as_the_service_does(self):
        self.assertGreaterEqual(len(CASES), 60, "the table of cases was not read")
        for address, public in CASES:
            with self.subTest(address=address):
                self.assertEqual(self.guard.is_public(address), public)

    def test_refuses_every_connection_to_a_non_public_address(self):
        # Every connection of yt_dlp's looks its host up through socket.getaddrinfo. Numeric
        # hosts only, so that no name server is asked.
        numeric = [(address, public) for address, public in CASES if is_numeric_host(address)]
        self.assertGreaterEqual(len(numeric), 50)
        self.guard.on = True
        for address, public in numeric:
            with self.subTest(address=address):
                self.guard.refused = None
                try:
                    socket.getaddrinfo(address, 80, 0, socket.SOCK_STREAM, 0,
                                       socket.AI_NUMERICHOST)
                    refused = False
                except OSError:
                    refused = True
                self.assertEqual(refused, not public)
                self.assertEqual(self.guard.refused, None if public else address)

    def test_without_the_rules_nothing_is_public(self):
        self.guard.rules = None
        for address in ("8.8.8.8", "2001:4860:4860::8888"):
            self.assertFalse(self.guard.is_public(address))
        with self.assertRaises(OSError):
            RESOLVER.load_address_rules("/nonexistent/libqinglan_address_rules.so")


class DirectFileTest(unittest.TestCase):
    def test_checks_with_a_browser_exactly_the_formats_the_service_takes_for_files(self):
        self.assertGreaterEqual(len(DIRECT_FILE_CASES), 20, "the table of cases was not read")
        RESOLVER.load_address_rules(ARGUMENTS.address_rules)
        for fmt, direct in DIRECT_FILE_CASES:
            with self.subTest(format=fmt):
                self.assertEqual(RESOLVER.DIRECT_FILE(fmt), direct)

    def test_without_the_library_no_format_is_a_direct_file(self):
        RESOLVER.DIRECT_FILE.rule = None
        self.assertFalse(RESOLVER.DIRECT_FILE({"url": "https://cdn.example/v.mp4",
                                               "protocol": "https"}))


class SiteProxyTest(unittest.TestCase):
    def test_chooses_the_proxy_of_every_host_as_the_service_does(self):
        self.assertTrue(SITE_PROXY_TABLES, "the tables of cases were not read")
        for rules, cases in SITE_PROXY_TABLES:
            tunnels = RESOLVER.SiteTunnels(unjudged_lookup=socket.getaddrinfo)
            for rule in rules:
                tunnels.add(rule)
            for host, suffix in cases:
                with self.subTest(rules=rules, host=host):
                    proxy = tunnels.proxy_for(host)
                    self.assertEqual(proxy.suffix if proxy else "-", suffix)


if __name__ == "__main__":
    unittest.main()
