#!/usr/bin/python3
"""The public deployment's shape on loopback (scripts/cluster.sh: Redis, three instances of the
service built here, HAProxy in front), as shipped, under load and faults:

  - a loopback page asked for through HAProxy with "Host: 127.0.0.1" is refused;
  - a page read by 50 clients at once is resolved once, across the instances;
  - a client over its limit on one instance is over it on all;
  - a relay address made by one instance is taken by another, and one with another label is
    refused as forged;
  - every request for one relay address goes to one instance (a download manager's connections
    are one download there), and an instance stopped with SIGTERM hands its addresses to another
    without a request that fails to reach a relay;
  - the web page, its files and its pictures are served through HAProxy, a read of it too;
  - reads of new pages after a quiet spell longer than the wait limit are served;
  - one instance killed with SIGKILL under a steady load: no read fails;
  - Redis stopped and continued under a steady load: no read fails;
  - an instance stopped with SIGTERM under load drains without cutting a read.

    cluster_test.py SERVICE [unittest arguments]

The instances run the tests' stand-in resolver, which logs every resolve to one file. They
refuse private targets, as deployed, so the pages read are on a public address (the stand-in
resolver connects nowhere).
"""

import concurrent.futures
import http.client
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
FAKE_RESOLVER = ROOT / "service" / "tests" / "fake_resolver.py"
SERVICE = sys.argv.pop(1)
START_SECONDS = 120


def get(url, timeout=30, headers=None):
    try:
        with urllib.request.urlopen(urllib.request.Request(url, headers=headers or {}),
                                    timeout=timeout) as reply:
            return reply.status, reply.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


class Cluster:
    def __init__(self, folder, *options):
        self.folder = folder
        self.resolves = os.path.join(folder, "resolves.log")
        ports_file = os.path.join(folder, "ports")
        environment = dict(os.environ, QINGLAN_FAKE_LOG=self.resolves, HOME=folder)
        self.process = subprocess.Popen(
            [str(ROOT / "scripts" / "cluster.sh"), "--ports-file", ports_file, "--log-dir",
             os.path.join(folder, "logs"), "--service", SERVICE, "--no-build", "--",
             "--resolver", str(FAKE_RESOLVER), "--drain-seconds", "2",
             *options],
            env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        deadline = time.monotonic() + START_SECONDS
        while not os.path.exists(ports_file):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("the cluster did not start")
            time.sleep(0.2)
        with open(ports_file, encoding="ascii") as ports:
            self.ports = dict(line.strip().split("=", 1) for line in ports if "=" in line)

    def url(self, path, part="haproxy"):
        return f"http://127.0.0.1:{self.ports[part]}{path}"

    def instance_pid(self, number):
        """The pid of the instance listening on instanceN's port."""
        port = self.ports[f"instance{number}"]
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                        words = cmdline.read().split(b"\0")
                except OSError:
                    continue
                if b"--listen" in words and f"127.0.0.1:{port}".encode() in words:
                    return int(entry)
        raise RuntimeError(f"no instance on {port}")

    def relays_logged(self):
        """How many relays each instance has logged, by instance number."""
        counts = {}
        for number in (1, 2, 3):
            try:
                with open(os.path.join(self.ports["logs"], f"instance{number}.log"),
                          encoding="utf-8", errors="replace") as log:
                    counts[number] = sum(1 for line in log if " relay=" in line)
            except FileNotFoundError:
                counts[number] = 0
        return counts

    def relay_instance(self, url):
        """Fetches a relay address through HAProxy: its status and body, and the instance that
        logged the relay (None when none did within 5 s)."""
        before = self.relays_logged()
        status, body = get(url)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            after = self.relays_logged()
            grown = [number for number in after if after[number] > before[number]]
            if grown:
                return status, body, grown[0]
            time.sleep(0.05)
        return status, body, None

    def redis_pid(self):
        port = self.ports["redis"].encode()
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                        text = cmdline.read()
                except OSError:
                    continue
                if text.startswith(b"redis-server") or b"/redis-server" in text.split(b"\0")[0]:
                    if port in text or self.folder.encode() in text:
                        return int(entry)
        raise RuntimeError("no redis-server of this cluster")

    def resolves_started(self):
        try:
            with open(self.resolves, encoding="ascii") as log:
                return sum(1 for line in log if line.startswith("start "))
        except FileNotFoundError:
            return 0

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()


class SteadyLoad:
    """Reads of distinct pages through HAProxy from a few threads until stopped; every answer's
    status is kept."""

    def __init__(self, cluster, threads=4):
        self.cluster = cluster
        self.statuses = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self.run, args=(i,)) for i in range(threads)]

    def run(self, number):
        n = 0
        while not self.stopping.is_set() and n < 2000:
            n += 1
            try:
                status, _ = get(self.cluster.url(
                    f"/parse.php?kw=http://8.8.8.8/sleep/30?t={number}-{n}-{time.monotonic_ns()}"),
                    timeout=15)
            except OSError as error:  # no answer at all is a failed read too
                status = f"no answer: {error}"
            with self.lock:
                self.statuses.append(status)

    def __enter__(self):
        for thread in self.threads:
            thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        for thread in self.threads:
            thread.join()


class ClusterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="qinglan-cluster-")
        # Reads limited, but far above what the load tests send, from a client of their own.
        cls.cluster = Cluster(cls.folder, "--read-rate", "100000", "--read-burst", "100000",
                              "--workers", "2")

    @classmethod
    def tearDownClass(cls):
        cls.cluster.stop()

    def test_1_a_page_read_by_fifty_clients_at_once_is_resolved_once(self):
        before = self.cluster.resolves_started()
        page = self.cluster.url("/parse.php?kw=http://8.8.8.8/sleep/800?page=shared")
        with concurrent.futures.ThreadPoolExecutor(50) as pool:
            statuses = list(pool.map(lambda _: get(page)[0], range(50)))
        self.assertEqual(statuses, [200] * 50)
        self.assertEqual(self.cluster.resolves_started() - before, 1)

    def test_0_a_loopback_page_named_as_127_0_0_1_through_haproxy_is_refused(self):
        before = self.cluster.resolves_started()
        page = self.cluster.url("/healthz", "instance3")
        for path in ("/parse.json", "/parse.php"):
            status, _ = get(self.cluster.url(f"{path}?kw=" + urllib.parse.quote(page, safe="")),
                            headers={"Host": "127.0.0.1"})
            self.assertEqual(status, 403, path)
        self.assertEqual(self.cluster.resolves_started(), before)

    def test_2_a_relay_address_made_by_one_instance_is_taken_by_another(self):
        media = self.cluster.url("/healthz", "instance3")  # a loopback file: private
        status, page = get(self.cluster.url(
            "/parse.json?kw=http://8.8.8.8/relay-me?to=" + urllib.parse.quote(media, safe=""),
            "instance1"))
        self.assertEqual(status, 200)
        relay = __import__("json").loads(page)["addresses"][0]["url"]
        self.assertIn("/v/", relay)
        path = relay[relay.index("/v/"):]
        label, ticket = path[len("/v/"):].split("/", 1)
        # Signed with the key the instances share, so another one takes it; its target is on
        # loopback, which a public instance refuses to fetch (502), where a forged one is 403.
        status, body = get(self.cluster.url(path, "instance2"))
        self.assertEqual(status, 502, body)
        self.assertNotIn(b'"ready"', body)
        for other in ("1080p-mp4", label + "x", "audio-m4a"):
            status, _ = get(self.cluster.url(f"/v/{other}/{ticket}", "instance2"))
            self.assertEqual(status, 403, other)

    def test_2a_the_web_page_its_files_and_pictures_are_served_through_haproxy(self):
        status, body = get(self.cluster.url("/"))
        self.assertEqual(status, 200)
        self.assertIn("读取".encode(), body)
        for path in ("/web/app.js", "/web/app.css", "/manifest.webmanifest"):
            self.assertEqual(get(self.cluster.url(path))[0], 200, path)
        # A read of the page is a read: through HAProxy to an instance, rows and all.
        status, body = get(self.cluster.url("/?kw=" + urllib.parse.quote(
            "【片段】 http://8.8.8.8/formats 复制此链接", safe="")))
        self.assertEqual(status, 200)
        self.assertIn(b'<bdi class="addr">http://8.8.8.8/formats</bdi>', body)
        self.assertEqual(body.count(b'class="row"'), 2)  # one for each of its two parts
        # A picture's address that no instance made: an instance's 404, not HAProxy's.
        status, body = get(self.cluster.url("/i/not-a-ticket"))
        self.assertEqual((status, body), (404, b"404\n"))

    def test_2b_reads_of_new_pages_after_a_quiet_spell_are_served(self):
        # HAProxy keeps its connections to the instances and sends reads on them after longer
        # than the wait limit (10 s) with nothing sent. A kept connection to an instance, as
        # HAProxy holds one, is what shows a wait timed from the previous answer (busy at once);
        # the reads through HAProxy, on kept client connections, show the whole path.
        def kept_reads(port, paths):
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            try:
                for path in paths:
                    connection.request("GET", path)
                    reply = connection.getresponse()
                    reply.read()
                    yield reply.status
            finally:
                connection.close()

        def page(what):
            return f"/parse.php?kw=http://8.8.8.8/echo?{what}-{time.monotonic_ns()}"

        instance = kept_reads(self.cluster.ports["instance1"], iter(
            lambda: page("kept"), None))
        self.assertEqual(next(instance), 200)
        with concurrent.futures.ThreadPoolExecutor(6) as pool:
            warm = list(pool.map(lambda n: list(kept_reads(self.cluster.ports["haproxy"], [
                page(f"warm{n}a"), page(f"warm{n}b")])), range(6)))
        self.assertEqual(warm, [[200, 200]] * 6)
        time.sleep(12)
        self.assertEqual(next(instance), 200)
        with concurrent.futures.ThreadPoolExecutor(6) as pool:
            quiet = list(pool.map(lambda n: list(kept_reads(self.cluster.ports["haproxy"], [
                page(f"quiet{n}a"), page(f"quiet{n}b")])), range(6)))
        self.assertEqual(quiet, [[200, 200]] * 6)
        instance.close()

    def relay_addresses(self, count):
        """Relay addresses made through HAProxy, through HAProxy, each for another file. Their
        files are on loopback, which the public instances refuse to fetch: a relay that was
        reached answers 502 with that reason."""
        addresses = []
        for n in range(count):
            media = self.cluster.url(f"/healthz?file={n}-{time.monotonic_ns()}", "instance1")
            status, page = get(self.cluster.url(
                "/parse.json?kw=http://8.8.8.8/relay-me?to=" + urllib.parse.quote(media, safe="")))
            self.assertEqual(status, 200)
            relay = __import__("json").loads(page)["addresses"][0]["url"]
            addresses.append(self.cluster.url(relay[relay.index("/v/"):]))
        return addresses

    def assert_relay_reached(self, status, body, instance, what):
        self.assertEqual((status, instance is not None), (502, True), f"{what}: {body!r}")
        self.assertIn(b"not a public one", body, what)

    def test_2c_every_request_for_one_relay_address_goes_to_one_instance(self):
        served_by = {}
        for number, address in enumerate(self.relay_addresses(8)):
            instances = set()
            for attempt in range(4):
                status, body, instance = self.cluster.relay_instance(address)
                self.assert_relay_reached(status, body, instance, f"address {number}")
                instances.add(instance)
            self.assertEqual(len(instances), 1, f"address {number} went to {instances}")
            served_by[number] = instances.pop()
        # The hash spreads addresses over the instances rather than sending all to one.
        self.assertGreater(len(set(served_by.values())), 1, served_by)

    def test_4b_an_instance_stopped_with_sigterm_hands_its_relay_addresses_on(self):
        # After test_3, instance 2 is gone: instances 1 and 3 serve.
        addresses = self.relay_addresses(8)
        owners = {address: self.cluster.relay_instance(address)[2] for address in addresses}
        on_first = [address for address, owner in owners.items() if owner == 1]
        self.assertTrue(on_first, owners)
        os.kill(self.cluster.instance_pid(1), signal.SIGTERM)
        # Through the drain, the stop and after: every request reaches a relay, the draining
        # instance's or another's, and in the end another's.
        last = None
        deadline = time.monotonic() + 8
        while time.monotonic() < deadline:
            status, body, last = self.cluster.relay_instance(on_first[0])
            self.assert_relay_reached(status, body, last, "during the stop")
            time.sleep(0.2)
        self.assertEqual(last, 3)

    def test_3_one_instance_killed_under_load_fails_no_read(self):
        with SteadyLoad(self.cluster) as load:
            time.sleep(1.5)
            os.kill(self.cluster.instance_pid(2), signal.SIGKILL)
            time.sleep(4)
        self.assertGreater(len(load.statuses), 20)
        self.assertEqual([s for s in load.statuses if s != 200], [])

    def test_4_redis_gone_and_back_under_load_fails_no_read(self):
        redis = self.cluster.redis_pid()
        with SteadyLoad(self.cluster) as load:
            time.sleep(1)
            os.kill(redis, signal.SIGSTOP)
            time.sleep(3)
            os.kill(redis, signal.SIGCONT)
            time.sleep(2)
        self.assertGreater(len(load.statuses), 20)
        self.assertEqual([s for s in load.statuses if s != 200], [])
        status, health = get(self.cluster.url("/healthz", "instance1"))
        self.assertIn(b'"shared_state":"redis"', health)

    def test_5_an_instance_stopped_with_sigterm_drains_without_cutting_a_read(self):
        slow = {}
        reader = threading.Thread(target=lambda: slow.update(status=get(self.cluster.url(
            "/parse.php?kw=http://8.8.8.8/sleep/2500?slow=1", "instance3"))[0]))
        reader.start()
        time.sleep(0.3)
        os.kill(self.cluster.instance_pid(3), signal.SIGTERM)
        time.sleep(0.2)
        self.assertEqual(get(self.cluster.url("/healthz", "instance3"))[0], 503)
        reader.join()
        self.assertEqual(slow.get("status"), 200)


class LimitsAcrossInstances(unittest.TestCase):
    def test_a_client_over_its_limit_on_one_instance_is_over_it_on_all(self):
        folder = tempfile.mkdtemp(prefix="qinglan-cluster-limits-")
        cluster = Cluster(folder, "--read-rate", "6", "--read-burst", "3")
        try:
            statuses = [get(cluster.url(f"/parse.php?kw=http://8.8.8.8/echo?n={i}", f"instance{1 + i % 3}"))[0]
                        for i in range(3)]
            # Each instance once, then any of them refuses the fourth.
            self.assertEqual(statuses, [200, 200, 200])
            for number in (1, 2, 3):
                self.assertEqual(get(cluster.url("/parse.php?kw=http://8.8.8.8/echo?n=x",
                                                 f"instance{number}"))[0], 429)
            # Through HAProxy the client is the address it reports, the same one.
            self.assertEqual(get(cluster.url("/parse.php?kw=http://8.8.8.8/echo?n=y"))[0], 429)
        finally:
            cluster.stop()


if __name__ == "__main__":
    unittest.main()
