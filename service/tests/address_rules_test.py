#!/usr/bin/python3
"""The resolver worker, with the service's address rules library, checks with a browser exactly
the formats that the service's row planner takes for direct files (a table that the service's
own test reads too), and takes a host for one that has a proxy exactly as the service does
(another). Which addresses are public the worker no longer judges: its fetcher does, by the
rules that the service's own test checks against the table of public addresses.

    address_rules_test.py --resolver PATH --address-rules PATH --direct-file-cases PATH
                          --site-proxy-cases PATH
"""

import argparse
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from worker_module import import_resolver  # noqa: E402


def parse_arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--resolver", required=True)
    parser.add_argument("--address-rules", required=True)
    parser.add_argument("--direct-file-cases", required=True)
    parser.add_argument("--site-proxy-cases", required=True)
    arguments, rest = parser.parse_known_args()
    sys.argv[1:] = rest  # what is left is unittest's
    return arguments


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
DIRECT_FILE_CASES = read_direct_file_cases(ARGUMENTS.direct_file_cases)
SITE_PROXY_TABLES = read_site_proxy_tables(ARGUMENTS.site_proxy_cases)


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
            proxied = RESOLVER.ProxiedSites()
            for rule in rules:
                proxied.add(rule)
            for host, suffix in cases:
                with self.subTest(rules=rules, host=host):
                    proxy = proxied.proxy_for(host)
                    self.assertEqual(proxy.suffix if proxy else "-", suffix)


if __name__ == "__main__":
    unittest.main()
