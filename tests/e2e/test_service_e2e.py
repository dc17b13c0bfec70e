"""The tool's main job end to end: qinglan.exe under Wine asks the project's own address service
(qinglan-service, with yt-dlp) on its default address 127.0.0.1:8680 for a watch page served on
loopback, and lists the video's addresses; 复制 puts one on the clipboard, and what it names
downloads as a whole video with picture and sound.

Needs QINGLAN_SERVICE_EXE (the native service) besides the variables the harness reads.
"""

import http.server
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

import harness

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "service" / "tests"))
import media_site  # noqa: E402

ADDRESS_BOX, READ_BUTTON = 101, 102

WATCH_PAGE = b"""<html><head><title>demo</title></head><body>
<video controls>
  <source src="/media/demo_480p.mp4" type="video/mp4" res="480" label="480p">
  <source src="/media/demo_1080p.mp4" type="video/mp4" res="1080" label="1080p">
</video></body></html>"""


# What the site serves for its media files: a browser gets them as they are, so the service lists
# them as the site's own addresses.
MEDIA = bytes(range(1, 256)) * 16


class WatchPages(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        page = self.path == "/watch/demo.html"
        media = self.path.startswith("/media/demo_")
        body = WATCH_PAGE if page else MEDIA if media else b"not here"
        self.send_response(200 if page or media else 404)
        self.send_header("Content-Type", "text/html" if page else "video/mp4")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_HEAD = do_GET

    def log_message(self, *args):
        pass


class ServiceEndToEndTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = harness.WineSession().start()
        cls.media_site = media_site.RunningSite()
        cls.media_site.start()
        cls.pages = http.server.ThreadingHTTPServer(("127.0.0.1", 0), WatchPages)
        threading.Thread(target=cls.pages.serve_forever, daemon=True).start()
        cls.origin = f"http://127.0.0.1:{cls.pages.server_address[1]}"
        # A folder of the session's own for the service's log, its home and its made files,
        # which it would otherwise keep in the user's cache.
        folder = cls.session.scratch_dir("service")
        log_path = folder / "service-e2e.log"
        cls.service_log = open(log_path, "wb")
        cls.service = subprocess.Popen([os.environ["QINGLAN_SERVICE_EXE"]],
                                       stdin=subprocess.DEVNULL, stdout=cls.service_log,
                                       stderr=cls.service_log,
                                       env=dict(os.environ, HOME=str(folder),
                                                CACHE_DIRECTORY=str(folder / "cache")))
        if not harness._poll(lambda: cls.service.poll() is not None or cls.healthy(), 60,
                             interval=0.3) or cls.service.poll() is not None:
            log = log_path.read_text(errors="replace")
            cls.tearDownClass()
            raise harness.HarnessError(f"the address service did not become ready: {log}")

    @staticmethod
    def healthy():
        try:
            with urllib.request.urlopen("http://127.0.0.1:8680/healthz", timeout=2) as reply:
                return reply.status == 200
        except OSError:
            return False

    @classmethod
    def tearDownClass(cls):
        cls.service.terminate()
        cls.service.wait(20)
        cls.service_log.close()
        cls.pages.shutdown()
        cls.media_site.stop()
        cls.session.close()

    def read_in_the_tool(self, watch_address):
        """Types the address into the real program, presses 读取, and waits for rows."""
        app = self.session.start_app()
        self.addCleanup(app.kill)
        main = self.session.window()
        controls = self.session.controls()

        def click(control_id, button=1):
            c = controls[control_id]
            self.session.click(main["client_x"] + (c["left"] + c["right"]) // 2,
                               main["client_y"] + (c["top"] + c["bottom"]) // 2, button=button)

        click(ADDRESS_BOX)
        self.session.type_text(watch_address)
        click(READ_BUTTON)
        harness._poll(lambda: self.session.rows()["texts"], 30)
        return self.session.rows()["texts"]

    def copy_first_row(self):
        self.session.set_clipboard(b"earlier")
        left, top, right, bottom = self.session.list_rect(0)
        self.session.right_click((left + right) // 2, (top + bottom) // 2)
        self.session.key("Down", "Down", "Return")
        time.sleep(0.3)
        return self.session.clipboard_text_bytes()

    def test_a_watch_page_gives_its_video_addresses_best_first(self):
        expected = [(self.origin + "/media/demo_1080p.mp4").encode(),
                    (self.origin + "/media/demo_480p.mp4").encode()]
        self.read_in_the_tool(self.origin + "/watch/demo.html")
        harness._poll(lambda: self.session.rows()["texts"] == expected, 30)
        self.assertEqual(self.session.rows()["texts"], expected)
        self.assertEqual(self.copy_first_row(), expected[0])

    def test_an_hls_page_gives_a_row_that_downloads_a_video_with_sound(self):
        rows = self.read_in_the_tool(self.media_site.url("/watch/hls"))
        self.assertEqual(len(rows), 1)
        # A relay of the service, which says what it is before its ticket.
        self.assertTrue(rows[0].startswith(b"http://127.0.0.1:8680/v/video-mp4/"), rows[0][:80])
        copied = self.copy_first_row()
        self.assertEqual(copied, rows[0])
        with urllib.request.urlopen(copied.decode("ascii"), timeout=60) as download, \
                tempfile.NamedTemporaryFile(suffix=".mp4") as saved:
            saved.write(download.read())
            saved.flush()
            found = json.loads(subprocess.run(
                ["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                 "stream=codec_type,nb_read_frames", "-of", "json", saved.name],
                capture_output=True, check=True, timeout=60).stdout)
        kinds = sorted(stream["codec_type"] for stream in found["streams"])
        self.assertEqual(kinds, ["audio", "video"])
        video = next(s for s in found["streams"] if s["codec_type"] == "video")
        self.assertGreaterEqual(int(video["nb_read_frames"]), 98)  # the whole 4 s clip


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    failed = len(result.failures) + len(result.errors)
    print(f"{max(result.testsRun - failed, 0)} passed, {failed} failed")
    sys.exit(1 if failed else 0)
