#!/usr/bin/python3
"""The resolver worker's modules and its command line, as the real script and its real modules:

- importing any of its modules (each in an interpreter of its own), or the script itself,
  changes nothing in the interpreter: no look-up, socket or header function replaced, standard
  output where it was, no audit hook added, no thread or server started, sys.path as it was;
- a value of its command line that it cannot use is refused with a sentence, on standard error
  and as its first line, with exit status 2, before anything else happens; the same command
  line with good values gets ready.

    resolver_modules_test.py --resolver PATH --address-rules PATH
"""

import argparse
import json
import os
import select
import subprocess
import sys
import tempfile
import unittest


def parse_arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--resolver", required=True)
    parser.add_argument("--address-rules", required=True)
    arguments, rest = parser.parse_known_args()
    sys.argv[1:] = rest  # what is left is unittest's
    return arguments


ARGUMENTS = parse_arguments()
RESOLVER = os.path.realpath(ARGUMENTS.resolver)
PACKAGE_FOLDER = os.path.join(os.path.dirname(RESOLVER), "qinglan_worker")
# Text in the form in which the service hands the worker its fetcher's authority (PEM): the
# worker only keeps it for its TLS, and gets ready without reaching any fetcher.
AUTHORITY = """-----BEGIN CERTIFICATE-----
MIIBfTCCASOgAwIBAgIIS8qd7mJu1lMwCgYIKoZIzj0EAwIwJDEiMCAGA1UEAwwZ
cWluZ2xhbiBmZXRjaGVyIGF1dGhvcml0eTAeFw0yNjEyMTMwMjAwMDBaFw0zNjEy
-----END CERTIFICATE-----
"""
# A refusal comes before yt-dlp is loaded; getting ready takes a resolve of the worker's own.
REFUSAL_SECONDS = 30
READY_SECONDS = 60

# Run in an interpreter of its own: imports argv[2] (a module of the package beside the folder
# argv[1], or with "script:" the file itself) and writes to the file argv[3] what changed.
PROBE = r"""
import http.client, importlib, importlib.util, json, os, socket, ssl, sys, threading
import yt_dlp.extractor.common  # what the worker's modules may import: they may not change it

folder, target, report = sys.argv[1:4]
sys.path.append(folder)
WATCHED_EVENTS = {"sys.addaudithook", "socket.bind", "socket.connect", "subprocess.Popen",
                  "os.posix_spawn", "os.fork", "os.exec", "os.system"}
events = []
sys.addaudithook(lambda event, _: events.append(event) if event in WATCHED_EVENTS else None)

def state():
    output = os.fstat(1)
    return {
        "socket.getaddrinfo": socket.getaddrinfo,
        "socket.socket.connect": socket.socket.connect,
        "socket.socket.recv": socket.socket.recv,
        "socket.socket.recv_into": socket.socket.recv_into,
        "ssl.SSLSocket.do_handshake": ssl.SSLSocket.do_handshake,
        "http.client.HTTPConnection.putheader": http.client.HTTPConnection.putheader,
        "http.client.HTTPConnection.response_class": http.client.HTTPConnection.response_class,
        "yt-dlp's DASH manifest reader":
            yt_dlp.extractor.common.InfoExtractor._parse_mpd_formats_and_subtitles,
        "sys.stdout": sys.stdout,
        "sys.stderr": sys.stderr,
        "fd 1": (output.st_dev, output.st_ino),
        "sys.path": list(sys.path),
        "sys.dont_write_bytecode": sys.dont_write_bytecode,
        "threads": sorted(thread.name for thread in threading.enumerate()),
    }

before = state()
if target.startswith("script:"):
    found = importlib.util.spec_from_file_location("qinglan_resolver_probe", target[7:])
    found.loader.exec_module(importlib.util.module_from_spec(found))
else:
    importlib.import_module(target)
after = state()
changed = [name for name, value in before.items()
           if not (after[name] is value or (type(value) in (list, tuple, bool)
                                            and after[name] == value))]
with open(report, "w", encoding="utf-8") as file:
    json.dump({"changed": changed, "events": events}, file)
"""


def worker_modules():
    """The package and every module in its folder, and the script itself."""
    names = sorted(name[:-3] for name in os.listdir(PACKAGE_FOLDER)
                   if name.endswith(".py") and name != "__init__.py")
    return (["qinglan_worker"] + [f"qinglan_worker.{name}" for name in names]
            + [f"script:{RESOLVER}"])


class ImportTest(unittest.TestCase):
    def test_importing_any_module_leaves_the_interpreter_as_it_was(self):
        modules = worker_modules()
        # The jobs the worker is split into, each in its module.
        for job in ("main", "options", "fetcher", "page_limit", "browser_checks", "resolving"):
            self.assertIn(f"qinglan_worker.{job}", modules)
        with tempfile.TemporaryDirectory(prefix="qinglan-worker-modules-") as folder:
            report = os.path.join(folder, "report.json")
            for module in modules:
                with self.subTest(module=module):
                    if os.path.exists(report):
                        os.unlink(report)
                    probe = subprocess.run(
                        [sys.executable, "-c", PROBE, os.path.dirname(RESOLVER), module, report],
                        stdin=subprocess.DEVNULL, capture_output=True, timeout=REFUSAL_SECONDS)
                    self.assertEqual(probe.returncode, 0, probe.stderr.decode(errors="replace"))
                    self.assertEqual(probe.stdout, b"")
                    with open(report, encoding="utf-8") as file:
                        self.assertEqual(json.load(file), {"changed": [], "events": []})


def worker_command(*arguments):
    return [RESOLVER, "--address-rules", ARGUMENTS.address_rules, *arguments]


class CommandLineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="qinglan-worker-options-")
        cls.plugins = os.path.join(cls.folder.name, "plugins")
        os.mkdir(cls.plugins)
        cls.a_file = os.path.join(cls.folder.name, "a-file")
        open(cls.a_file, "w", encoding="ascii").close()
        cls.environment = {"HOME": cls.folder.name, "PATH": "/usr/bin:/bin",
                           "LANG": "C.UTF-8"}

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def good_options(self):
        return ["--socket-timeout", "4.5", "--page-limit", "16", "--parts", "200",
                "--extractor-plugins", self.plugins,
                "--site-proxy", "*=http://127.0.0.1:9", "--site-proxy",
                ".Example.COM=socks5h://[::1]:1080/", "--fetcher", "http://127.0.0.1:3128",
                f"--fetcher-authority={AUTHORITY}"]

    def test_refuses_a_value_it_cannot_use_with_a_sentence(self):
        missing = os.path.join(self.folder.name, "missing")
        # arguments, words that the sentence holds
        cases = [
            (["--page-limit", "0"], ["--page-limit", "'0'"]),
            (["--page-limit", "sixteen"], ["--page-limit", "'sixteen'"]),
            (["--page-limit", "-16"], ["--page-limit", "'-16'"]),
            (["--page-limit", "1e3"], ["--page-limit", "'1e3'"]),
            (["--page-limit", "１６"], ["--page-limit", "'１６'"]),  # digits, but not ASCII
            (["--page-limit"], ["--page-limit", "expected one argument"]),
            (["--parts", "2.5"], ["--parts", "'2.5'"]),
            (["--parts", "0"], ["--parts", "'0'"]),
            (["--socket-timeout", "0"], ["--socket-timeout", "'0'"]),
            (["--socket-timeout", "-5"], ["--socket-timeout", "'-5'"]),
            (["--socket-timeout", "nan"], ["--socket-timeout", "'nan'"]),
            (["--socket-timeout", "inf"], ["--socket-timeout", "'inf'"]),
            (["--extractor-plugins", missing], ["--extractor-plugins", missing]),
            (["--extractor-plugins", self.a_file], ["--extractor-plugins", self.a_file]),
            (["--site-proxy", "example.com"], ["--site-proxy", "SUFFIX=URL"]),
            (["--site-proxy", "=http://127.0.0.1:3128"], ["--site-proxy", "SUFFIX=URL"]),
            (["--site-proxy", "example.com=ftp://127.0.0.1:21"], ["--site-proxy", "ftp"]),
            (["--site-proxy", "example.com=http://127.0.0.1"], ["--site-proxy", "HOST:PORT"]),
            (["--site-proxy", "example.com=http://127.0.0.1:99999"],
             ["--site-proxy", "HOST:PORT", "99999"]),
            (["--site-proxy", "example.com=http://:3128"], ["--site-proxy", "HOST:PORT"]),
            (["--fetcher", "http://10.0.0.1:3128"], ["--fetcher", "'http://10.0.0.1:3128'"]),
            (["--fetcher", "http://127.0.0.1:0"], ["--fetcher", "127.0.0.1:PORT"]),
            (["--fetcher-authority=not a certificate"], ["--fetcher-authority", "PEM"]),
            (["--no-such-option", "1"], ["--no-such-option"]),
        ]
        for arguments, words in cases:
            with self.subTest(arguments=arguments):
                # Each bad value among good ones, so that it alone is refused.
                worker = subprocess.run(worker_command(*self.good_options(), *arguments),
                                        stdin=subprocess.DEVNULL, capture_output=True,
                                        env=self.environment, timeout=REFUSAL_SECONDS)
                self.assertEqual(worker.returncode, 2, worker)
                lines = worker.stdout.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                first = json.loads(lines[0])
                self.assertEqual(set(first), {"ready", "error"}, first)
                self.assertIs(first["ready"], False)
                sentence = first["error"]
                for word in words:
                    self.assertIn(word, sentence)
                self.assertNotIn("\n", sentence)
                self.assertEqual(worker.stderr.decode(), f"qinglan_resolver.py: {sentence}\n")

    def test_gets_ready_with_good_values_of_every_option(self):
        worker = subprocess.Popen(worker_command(*self.good_options()), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  env=self.environment)
        try:
            line = first_line(worker, READY_SECONDS)
            self.assertIs(json.loads(line).get("ready"), True, line)
            worker.stdin.close()  # the end of the requests is the worker's end
            self.assertEqual(worker.wait(timeout=READY_SECONDS), 0)
        finally:
            if worker.poll() is None:
                worker.kill()
                worker.wait()
            worker.stdout.close()


def first_line(process, seconds):
    """The first line of the process's output, within `seconds`."""
    ready, _, _ = select.select([process.stdout], [], [], seconds)
    return process.stdout.readline() if ready else b""


if __name__ == "__main__":
    unittest.main()
