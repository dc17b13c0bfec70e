#!/usr/bin/python3
"""The service's web page in a real headless Chromium (Debian's, driven by Selenium through
chromedriver), against qinglan-service with the real resolver and the loopback test site
(media_site.py):

  - share text typed into the page and 读取: the address it read, the title, the length, the
    picture (through the image relay), the QR code and the rows appear in place; with
    JavaScript off, the same form gives the same rows;
  - 下载 saves the whole file under its name (ffprobe), for a proxied and a remuxed row; 复制
    puts the row's address on the clipboard; a part's link lists that part's qualities;
  - 360x740 and 1280x800, light and dark: screenshots into docs/, and no element is wider than
    the viewport;
  - hostile titles run nothing: no alert, no request to another origin (Chromium's own log);
  - the QR code, read by zbarimg from a screenshot, is the page's address;
  - errors as sentences, the headers, the image relay's refusals, the manifest's share target
    and the loopback refusal of other sites.

    web_page_test.py --service PATH --plugins DIR [unittest arguments]

The screenshots go into docs/ beside the sources (QINGLAN_DOCS names another folder).
"""

import base64
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import media_site  # noqa: E402
import relay_test  # noqa: E402  (its arguments, --service and --plugins, and its service)

from selenium import webdriver  # noqa: E402
from selenium.common.exceptions import NoAlertPresentException  # noqa: E402
from selenium.webdriver.chrome.service import Service as DriverService  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

WAIT_SECONDS = 60
DOCS = os.environ.get("QINGLAN_DOCS", os.path.join(HERE, "..", "..", "docs"))
SITE_FOLDER = tempfile.mkdtemp(prefix="qinglan-web-site-")
HOME = tempfile.mkdtemp(prefix="qinglan-web-home-")
KEY_FILE = os.path.join(HOME, "relay.key")
SITE = None
SERVICE = None
HOSTILE_TITLE = '<script>alert(1)</script>"><img src=x onerror=alert(2)>\u202etxt.exe'


def clip_page(**query):
    """The test site's one-format page of its clip, with a picture and a length."""
    fields = {"src": "/media/clip.mp4", "thumb": "/media/thumb.jpg", "duration": "4", **query}
    return SITE.url("/watch/one?" + urllib.parse.urlencode(fields))


def get(url, headers=None):
    request = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=WAIT_SECONDS) as reply:
            return reply.status, {k.lower(): v for k, v in reply.headers.items()}, reply.read()
    except urllib.error.HTTPError as error:
        return error.code, {k.lower(): v for k, v in error.headers.items()}, error.read()


def read_json(text):
    return json.loads(get(SERVICE.url("/parse.json?kw=" + urllib.parse.quote(text, safe="")))[2])


class Browser:
    """A headless Chromium of its own (profile and downloads in a temporary folder), with
    JavaScript on or off; its requests are recorded in Chromium's performance log."""

    def __init__(self, javascript=True, width=1280, height=800):
        self.folder = tempfile.mkdtemp(prefix="qinglan-chromium-")
        self.downloads = os.path.join(self.folder, "downloads")
        os.makedirs(self.downloads)
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                         "--disable-dev-shm-usage", "--no-first-run", "--lang=zh-CN",
                         f"--user-data-dir={self.folder}/profile",
                         f"--window-size={width},{height}"):
            options.add_argument(argument)
        prefs = {"download.default_directory": self.downloads,
                 "download.prompt_for_download": False}
        if not javascript:
            prefs["profile.managed_default_content_settings.javascript"] = 2
        options.add_experimental_option("prefs", prefs)
        options.set_capability("goog:loggingPrefs", {"performance": "ALL"})
        self.driver = webdriver.Chrome(service=DriverService("/usr/bin/chromedriver"),
                                       options=options)
        self.driver.set_page_load_timeout(WAIT_SECONDS)
        self.driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                                    {"behavior": "allow", "downloadPath": self.downloads})

    def quit(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.folder, ignore_errors=True)

    def open(self, path):
        self.driver.get(SERVICE.url(path))

    def read(self, text):
        """Types `text` into the page's box and presses 读取; waits for the result."""
        box = self.driver.find_element(By.ID, "kw")
        box.clear()
        box.send_keys(text)
        before = self.driver.execute_script("return document.body.dataset.reads || '0'")
        self.driver.find_element(By.CSS_SELECTOR, "#read button").click()
        WebDriverWait(self.driver, WAIT_SECONDS).until(
            lambda d: d.execute_script("return document.body.dataset.reads || '0'") != before
            or not d.execute_script("return document.documentElement.classList.contains('js')")
            and d.find_elements(By.CSS_SELECTOR, "#result > *"))

    def rows(self):
        """Each row as the page shows it: what it is, its size, its link and its name."""
        found = []
        for row in self.driver.find_elements(By.CSS_SELECTOR, "#result .row"):
            link = row.find_element(By.CSS_SELECTOR, "a.dl")
            found.append({"what": row.find_element(By.CSS_SELECTOR, ".what").text,
                          "href": link.get_attribute("href"),
                          "download": link.get_attribute("download"),
                          "address": row.find_element(By.CSS_SELECTOR, ".url")
                          .get_attribute("value")})
        return found

    def requested(self):
        """Every address the page asked for since the last call (Chromium's own log)."""
        urls = []
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message["method"] == "Network.requestWillBeSent":
                urls.append(message["params"]["request"]["url"])
        return urls

    def alert_shown(self):
        try:
            self.driver.switch_to.alert.dismiss()
            return True
        except NoAlertPresentException:
            return False

    def save_whole_page(self, path):
        """A screenshot of the whole page, below the viewport too, as a PNG file."""
        size = self.driver.execute_cdp_cmd("Page.getLayoutMetrics", {})["cssContentSize"]
        shot = self.driver.execute_cdp_cmd("Page.captureScreenshot", {
            "format": "png", "captureBeyondViewport": True,
            "clip": {"x": 0, "y": 0, "width": size["width"], "height": size["height"],
                     "scale": 1}})
        with open(path, "wb") as picture:
            picture.write(base64.b64decode(shot["data"]))

    def wider_than_viewport(self):
        """The elements that reach past the viewport's right edge, and the page's own scroll
        width beyond the viewport's."""
        return self.driver.execute_script("""
            const width = document.documentElement.clientWidth;
            const wide = [...document.querySelectorAll('body *')]
                .filter((e) => e.getBoundingClientRect().right > width + 0.5)
                .map((e) => e.tagName + '.' + e.className);
            return {wide, scroll: document.documentElement.scrollWidth - width};""")


def setUpModule():
    global SITE, SERVICE
    with open(KEY_FILE, "wb") as key:
        key.write(os.urandom(32))
    SITE = media_site.RunningSite(SITE_FOLDER)
    SITE.start()
    try:
        SERVICE = relay_test.Service(HOME, KEY_FILE)
    except Exception:
        SITE.stop()
        raise


def tearDownModule():
    if SERVICE:
        SERVICE.stop()
    if SITE:
        SITE.stop()
    shutil.rmtree(SITE_FOLDER, ignore_errors=True)
    shutil.rmtree(HOME, ignore_errors=True)


def probe(path):
    """The streams of a media file and its length, as ffprobe reads them."""
    output = subprocess.run(
        ["ffprobe", "-v", "error", "-show_entries", "stream=codec_type:format=duration",
         "-of", "json", path], capture_output=True, check=True, timeout=60).stdout
    found = json.loads(output)
    return (sorted(s["codec_type"] for s in found["streams"]),
            float(found["format"]["duration"]))


def saved_file(folder, name):
    """The file Chromium saved as `name` once it is whole (no .crdownload beside it)."""
    path = os.path.join(folder, name)
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        if os.path.exists(path) and not glob.glob(os.path.join(folder, "*.crdownload")):
            return path
        time.sleep(0.1)
    raise AssertionError(f"{name} was not saved; the folder holds {os.listdir(folder)}")


def zbar(png):
    """What zbarimg reads in a picture: its QR codes' texts."""
    with tempfile.NamedTemporaryFile(suffix=".png") as picture:
        picture.write(png)
        picture.flush()
        done = subprocess.run(["zbarimg", "--quiet", "--raw", picture.name],
                              capture_output=True, timeout=60)
    return done.stdout.decode("utf-8").split()


class WithJavaScript(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.browser = Browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()

    def test_share_text_read_shows_rows_in_place_and_the_form_without_javascript_the_same(self):
        page = clip_page(title="分享的视频")
        share = f"【分享的视频】 {page} 复制此链接，打开看看"
        browser = self.browser
        browser.open("/")
        browser.read(share)
        driver = browser.driver
        self.assertEqual(driver.find_element(By.CSS_SELECTOR, ".read .addr").text, page)
        self.assertEqual(driver.find_element(By.CSS_SELECTOR, "#result h2").text, "分享的视频")
        self.assertEqual(driver.find_element(By.CSS_SELECTOR, ".duration").text, "时长 0:04")
        picture = driver.find_element(By.CSS_SELECTOR, "img.thumb")
        WebDriverWait(driver, WAIT_SECONDS).until(
            lambda d: d.execute_script("return arguments[0].complete", picture))
        self.assertEqual(driver.execute_script("return arguments[0].naturalWidth", picture), 320)
        self.assertTrue(picture.get_attribute("src").startswith(SERVICE.url("/i/")))
        WebDriverWait(driver, WAIT_SECONDS).until(
            lambda d: d.find_elements(By.CSS_SELECTOR, "#result svg.qr"))
        # In place: the page was not loaded again, its address says what was read.
        self.assertIn("/?kw=", driver.current_url)
        with_script = browser.rows()
        self.assertEqual(len(with_script), 1, with_script)
        self.assertEqual(with_script[0]["what"].split(), ["240p", "MP4", "大小未知"])
        self.assertRegex(urllib.parse.urlsplit(with_script[0]["href"]).path,
                         r"^/v/240p-mp4/[A-Za-z0-9_-]+/one-240p\.mp4$")
        self.assertEqual(with_script[0]["download"], "one-240p.mp4")
        self.assertEqual(with_script[0]["address"], with_script[0]["href"])

        plain = Browser(javascript=False)
        try:
            plain.open("/")
            plain.read(share)
            self.assertEqual(plain.driver.find_element(By.CSS_SELECTOR, ".read .addr").text,
                             page)
            self.assertEqual(plain.rows(), with_script)
            # 复制 needs the script; without it the address stands selectable in its row.
            self.assertFalse(plain.driver.find_element(By.CSS_SELECTOR, "button.copy")
                             .is_displayed())
            self.assertTrue(plain.driver.find_element(By.CSS_SELECTOR, ".url").is_displayed())
        finally:
            plain.quit()

    def test_download_saves_the_whole_file_under_its_name(self):
        browser = self.browser
        for what, page in (("proxied", clip_page(title="代理的片段")),
                           ("remuxed", SITE.url("/watch/hls"))):
            with self.subTest(what):
                browser.open("/?kw=" + urllib.parse.quote(page, safe=""))
                link = browser.driver.find_element(By.CSS_SELECTOR, "#result a.dl")
                # The name the relay gives the file (its title), as a HEAD request reads it.
                request = urllib.request.Request(link.get_attribute("href"), method="HEAD")
                with urllib.request.urlopen(request, timeout=WAIT_SECONDS) as reply:
                    disposition = reply.headers["Content-Disposition"]
                name = urllib.parse.unquote(disposition.split("filename*=UTF-8''")[1])
                if what == "proxied":
                    self.assertEqual(name, "代理的片段.mp4")
                link.click()
                path = saved_file(browser.downloads, name)
                streams, seconds = probe(path)
                self.assertEqual(streams, ["audio", "video"])
                self.assertAlmostEqual(seconds, relay_test.CLIP_SECONDS, delta=0.2)
                if what == "proxied":
                    with open(os.path.join(SITE_FOLDER, "media", "clip.mp4"), "rb") as clip, \
                            open(path, "rb") as saved:
                        self.assertEqual(saved.read(), clip.read())
                else:
                    self.assertIn("边下边转", browser.rows()[0]["what"])

    def test_copy_puts_the_rows_address_on_the_clipboard(self):
        browser = self.browser
        browser.driver.execute_cdp_cmd("Browser.grantPermissions", {
            "origin": SERVICE.url(""),
            "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
        browser.open("/")
        browser.read(clip_page(title="复制的片段"))
        button = browser.driver.find_element(By.CSS_SELECTOR, "button.copy")
        address = button.get_attribute("data-url")
        button.click()
        WebDriverWait(browser.driver, WAIT_SECONDS).until(lambda d: button.text == "已复制")
        copied = browser.driver.execute_async_script(
            "navigator.clipboard.readText().then(arguments[0], (e) => arguments[0]('' + e))")
        self.assertEqual(copied, address)
        self.assertEqual(address, browser.rows()[0]["href"])

    def test_a_video_in_parts_lists_each_part_and_a_part_lists_its_qualities(self):
        browser = self.browser
        browser.open("/")
        browser.read(SITE.url("/watch/parts"))
        rows = browser.rows()
        self.assertEqual([row["what"].split()[0] for row in rows], ["最佳"] * 3)
        parts = browser.driver.find_elements(By.CSS_SELECTOR, ".part")
        self.assertEqual([p.text.split()[:2] for p in parts], [["第", "1"], ["第", "2"],
                                                               ["第", "3"]])
        parts[1].find_element(By.CSS_SELECTOR, "a.part-link").click()
        WebDriverWait(browser.driver, WAIT_SECONDS).until(
            lambda d: "p%3D2" in d.current_url and d.find_elements(By.CSS_SELECTOR, ".row"))
        qualities = [row["what"].split()[0] for row in browser.rows()]
        self.assertGreaterEqual(len(qualities), 2, qualities)
        self.assertIn("240p", qualities)
        self.assertIn("120p", qualities)
        self.assertEqual(browser.driver.find_element(By.CSS_SELECTOR, "#result h2").text,
                         "第2集 Episode 2")

    def test_hostile_titles_run_nothing_and_nothing_is_asked_of_another_origin(self):
        browser = self.browser
        browser.open("/")
        browser.requested()
        for title in (HOSTILE_TITLE, "\u202egnp.exe", "';alert(3);//"):
            with self.subTest(title=title):
                browser.read(clip_page(title=title))
                shown = browser.driver.find_element(By.CSS_SELECTOR, "#result h2").text
                self.assertEqual(shown, title.replace("\u202e", ""))
                self.assertFalse(browser.alert_shown())
                self.assertFalse(browser.driver.find_elements(By.CSS_SELECTOR, "#result script"))
                self.assertFalse(browser.driver.find_elements(By.CSS_SELECTOR, "h2 img"))
        # The same page loaded whole, rendered by the service.
        browser.open("/?kw=" + urllib.parse.quote(clip_page(title=HOSTILE_TITLE), safe=""))
        self.assertEqual(browser.driver.find_element(By.CSS_SELECTOR, "#result h2").text,
                         HOSTILE_TITLE.replace("\u202e", ""))
        self.assertFalse(browser.alert_shown())
        asked = browser.requested()
        self.assertTrue(asked)
        others = [url for url in asked if not url.startswith(SERVICE.url("/"))]
        self.assertEqual(others, [])

    def test_layouts_on_a_phone_and_a_desktop_light_and_dark(self):
        os.makedirs(DOCS, exist_ok=True)
        page = "/?kw=" + urllib.parse.quote(
            f"【分享】 {clip_page(title='一段很长很长的视频标题，用来看看换行是否正常')} 复制此链接",
            safe="")
        for width, height, device in ((360, 740, "phone"), (1280, 800, "desktop")):
            browser = Browser(width=width, height=height)
            try:
                # The window's size is the outer one: the viewport is set exactly.
                browser.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                    "width": width, "height": height, "deviceScaleFactor": 1,
                    "mobile": device == "phone"})
                for scheme in ("light", "dark"):
                    with self.subTest(device=device, scheme=scheme):
                        browser.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
                            "features": [{"name": "prefers-color-scheme", "value": scheme}]})
                        browser.open(page)
                        WebDriverWait(browser.driver, WAIT_SECONDS).until(
                            lambda d: d.execute_script(
                                "const i = document.querySelector('img.thumb');"
                                "return i && i.complete"))
                        self.assertEqual(browser.driver.execute_script(
                            "return matchMedia('(prefers-color-scheme: dark)').matches"),
                            scheme == "dark")
                        self.assertEqual(browser.wider_than_viewport(),
                                         {"wide": [], "scroll": 0})
                        browser.save_whole_page(
                            os.path.join(DOCS, f"web-{device}-{scheme}.png"))
            finally:
                browser.quit()

    def test_the_qr_code_is_the_pages_address(self):
        browser = self.browser
        page = clip_page(title="二维码")
        browser.open("/")
        browser.read(f"看看 {page}")
        expected = SERVICE.url("/?kw=" + urllib.parse.quote(page, safe="-_.!~*'()"))
        # The script adds it once the rows are shown.
        scripted = WebDriverWait(browser.driver, WAIT_SECONDS).until(
            lambda d: d.find_elements(By.CSS_SELECTOR, "#result svg.qr"))[0]
        self.assertEqual(zbar(scripted.screenshot_as_png), [expected])
        browser.open("/?kw=" + urllib.parse.quote(f"看看 {page}", safe=""))
        rendered = browser.driver.find_element(By.CSS_SELECTOR, "#result svg.qr")
        self.assertEqual(zbar(rendered.screenshot_as_png), [expected])
        # What it names is the same result page.
        browser.driver.get(expected)
        self.assertEqual(browser.driver.find_element(By.CSS_SELECTOR, ".read .addr").text, page)


class Answers(unittest.TestCase):
    """What the page and its files answer, read over HTTP."""

    def test_the_page_and_its_files_carry_a_strict_policy_and_name_no_other_host(self):
        weight = 0
        for path in ("/", "/web/app.css", "/web/app.js", "/manifest.webmanifest",
                     "/web/icon.png"):
            with self.subTest(path):
                status, head, body = get(SERVICE.url(path))
                self.assertEqual(status, 200)
                self.assertEqual(head["x-content-type-options"], "nosniff")
                self.assertEqual(head["referrer-policy"], "no-referrer")
                policy = head["content-security-policy"]
                self.assertIn("frame-ancestors 'none'", policy)
                self.assertIn("script-src 'self'", policy)
                self.assertNotIn("unsafe", policy)
                if path != "/web/icon.png":
                    weight += len(body)
                    self.assertIsNone(re.search(rb"(https?:)?//[a-z0-9]", body), path)
        self.assertLessEqual(weight, 30 * 1024)
        status, head, body = get(SERVICE.url("/?kw=" + urllib.parse.quote(clip_page())))
        self.assertEqual(status, 200)
        self.assertEqual(head["content-type"], "text/html; charset=utf-8")
        self.assertIn("content-security-policy", head)
        self.assertNotIn(b"<script>", body.replace(b'<script src="/web/app.js" defer>', b""))

    def test_every_outcome_is_a_sentence(self):
        limited_home = tempfile.mkdtemp(prefix="qinglan-web-limited-")
        limited = relay_test.Service(limited_home, KEY_FILE, "--read-rate", "1",
                                     "--read-burst", "1")
        try:
            page = clip_page(title="限制")
            self.assertEqual(get(limited.url("/parse.json?kw=" + page))[0], 200)
            status, head, body = get(limited.url("/?kw=" + urllib.parse.quote(page)))
            self.assertEqual(status, 429)
            seconds = int(head["retry-after"])
            self.assertIn(f"读取太频繁，请 {seconds} 秒后再试。".encode(), body)
        finally:
            limited.stop()
            shutil.rmtree(limited_home, ignore_errors=True)
        cases = [
            ("你好，没有网址", "no-address", "没有找到网址"),
            (SITE.url("/watch/no-such-page"), "failed", "网站说这个页面不存在"),
            (SITE.url("/watch/live"), "live", "正在进行的直播"),
            ("ftp://127.0.0.1/x", "refused-scheme", "只能读取 http 和 https"),
        ]
        for kw, outcome, sentence in cases:
            with self.subTest(outcome):
                answer = read_json(kw)
                self.assertEqual(answer["outcome"], outcome)
                self.assertIn(sentence, answer["notice"])
                _, _, body = get(SERVICE.url("/?kw=" + urllib.parse.quote(kw, safe="")))
                text = body.decode("utf-8")
                self.assertIn(sentence, text)
                self.assertNotRegex(text, r"HTTP Error|Traceback|\b40[34]\b")

    def test_the_image_relay_takes_only_images(self):
        answer = read_json(clip_page())
        status, head, body = get(answer["thumbnail"])
        self.assertEqual((status, head["content-type"], body[:3]), (200, "image/jpeg",
                                                                     b"\xff\xd8\xff"))
        for what, picture in (("an HTML page said to be a JPEG", "/media/not-a-picture.jpg"),
                              ("a video", "/media/clip.mp4"), ("nothing", "/media/missing.mp4")):
            with self.subTest(what):
                thumbnail = read_json(clip_page(thumb=picture))["thumbnail"]
                status, head, body = get(thumbnail)
                self.assertEqual((status, head["content-type"]), (502, "text/plain"))
                self.assertEqual(body, b"502\n")
        altered = answer["thumbnail"][:-3] + ("AAA" if not answer["thumbnail"].endswith("AAA")
                                              else "BBB")
        self.assertIn(get(altered)[0], (403, 404))

    def test_the_image_relay_reaches_no_private_address_where_they_are_refused(self):
        # The same picture's address (the instances share their key) at a service that refuses
        # private targets: the picture is on loopback, and nothing of it is fetched.
        thumbnail = urllib.parse.urlsplit(read_json(clip_page(title="内网"))["thumbnail"])
        public_home = tempfile.mkdtemp(prefix="qinglan-web-public-")
        public = relay_test.Service(public_home, KEY_FILE, "--refuse-private-targets")
        try:
            before = SITE.requests()["counts"].get("/media/thumb.jpg", 0)
            status, head, _ = get(public.url(thumbnail.path))
            self.assertEqual((status, head["content-type"]), (502, "text/plain"))
            # Its line is written once the answer has gone out: it may come just after it.
            deadline = time.monotonic() + 10
            while ("outcome=image-refused" not in public.log_text()
                   and time.monotonic() < deadline):
                time.sleep(0.05)
            self.assertIn("outcome=image-refused", public.log_text())
            self.assertEqual(SITE.requests()["counts"].get("/media/thumb.jpg", 0), before)
        finally:
            public.stop()
            shutil.rmtree(public_home, ignore_errors=True)

    def test_the_manifest_shares_to_the_page_and_a_shared_link_is_read(self):
        _, _, body = get(SERVICE.url("/manifest.webmanifest"))
        manifest = json.loads(body)
        self.assertEqual(manifest["share_target"]["action"], "/")
        self.assertEqual(manifest["share_target"]["method"], "GET")
        self.assertEqual(manifest["share_target"]["params"]["text"], "kw")
        # A phone app that shares its link apart from its text.
        page = clip_page(title="分享")
        shared = urllib.parse.urlencode({"title": "分享", "kw": "看看这个",
                                         "link": page})
        status, _, body = get(SERVICE.url("/?" + shared))
        self.assertEqual(status, 200)
        self.assertIn(f'<bdi class="addr">{page.replace("&", "&amp;")}</bdi>'.encode(), body)

    def test_on_loopback_other_sites_are_still_refused(self):
        for headers in ({"Origin": "http://evil.example"}, {"Sec-Fetch-Site": "cross-site"},
                        {"Host": "evil.example"}):
            with self.subTest(headers=headers):
                for path in ("/", "/?kw=x", "/web/app.js", "/i/x"):
                    self.assertEqual(get(SERVICE.url(path), headers)[0], 403)
        self.assertEqual(get(SERVICE.url("/"), {"Sec-Fetch-Site": "same-origin",
                                                "Origin": SERVICE.url("")})[0], 200)


if __name__ == "__main__":
    unittest.main()
