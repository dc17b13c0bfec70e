#!/usr/bin/python3
"""The web page: its weight, and a read in it against a JSON read, in a real headless Chromium.

    service/bench/web_page.py [PATH/TO/qinglan-service] [--runs N]

Weight: the bytes of the page's HTML, style, script and manifest as the service sends them
(uncompressed; one request each), and of a result page with its rows. Goal: at most 30 KB.

Time: a page of the tests' media site, kept by the service (read once before), read N times in
one Chromium tab: from 读取 to the rows shown (the page's own performance.now() around its fetch
of /parse.json and the rendering, which it leaves in document.body.dataset.readMs), against a
fetch of the same page's JSON answer, parsed, from the same tab (performance.now() around
fetch() and json()). Medians. Goal: the page's read at most 1.2x the JSON read.
"""

import json
import statistics
import tempfile
import time
import urllib.parse
import urllib.request

import relays

from selenium import webdriver
from selenium.webdriver.chrome.service import Service as DriverService

PAGE_FILES = ("/", "/web/app.css", "/web/app.js", "/manifest.webmanifest")
WEIGHT_GOAL = 30 * 1024
TIME_GOAL = 1.2
PAUSE_SECONDS = 0.2


def fetched_bytes(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=60) as reply:
        return len(reply.read())


def chromium(folder):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                     f"--user-data-dir={folder}/profile", "--window-size=1280,800"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=DriverService("/usr/bin/chromedriver"), options=options)
    driver.set_script_timeout(60)
    return driver


def page_read_ms(driver, text):
    """One read in the page, as the page times it: the text put into the box and 读取 pressed
    from within the page, and the page's own figure taken once its count of reads moves, so
    that no command of the driver runs in the page meanwhile."""
    return driver.execute_async_script("""
        const [text, done] = arguments;
        const body = document.body;
        const before = body.dataset.reads || '0';
        new MutationObserver((changes, observer) => {
            if ((body.dataset.reads || '0') !== before) {
                observer.disconnect();
                done(Number(body.dataset.readMs));
            }
        }).observe(body, {attributes: true});
        document.getElementById('kw').value = text;
        document.querySelector('#read button').click();""", text)


def json_read_ms(driver, text):
    """One fetch of the JSON answer from the same tab, parsed."""
    return driver.execute_async_script("""
        const done = arguments[1];
        const started = performance.now();
        fetch('/parse.json?kw=' + encodeURIComponent(arguments[0]))
            .then((reply) => reply.json())
            .then(() => done(performance.now() - started), (e) => done(-1));""", text)


def main():
    program, runs = relays.command_line(runs=30)
    with tempfile.TemporaryDirectory() as folder:
        key_file = relays.write_key(folder)
        site = relays.media_site.RunningSite(folder)
        site.start()
        service, port = relays.start_service(program, folder, key_file)
        driver = None
        try:
            page = site.url("/watch/one?" + urllib.parse.urlencode(
                {"src": "/media/clip.mp4", "thumb": "/media/thumb.jpg", "duration": "4",
                 "title": "测速用的片段"}))
            weights = {path: fetched_bytes(port, path) for path in PAGE_FILES}
            total = sum(weights.values())
            result = fetched_bytes(port, "/?kw=" + urllib.parse.quote(page, safe=""))
            print("  Weight (uncompressed, one request each): " +
                  ", ".join(f"{path} {size:,} B" for path, size in weights.items()))
            print(f"  page, style, script and manifest: {total:,} bytes; with a result of one "
                  f"row instead of the empty page: {total - weights['/'] + result:,} bytes. "
                  f"Goal: at most {WEIGHT_GOAL:,} bytes: "
                  f"{'met' if total - weights['/'] + result <= WEIGHT_GOAL else 'MISSED'}.")
            driver = chromium(folder)
            driver.get(f"http://127.0.0.1:{port}/")
            share = f"【测速】 {page} 复制此链接"
            page_read_ms(driver, share)  # kept by the service from now on
            json_read_ms(driver, share)
            in_page, alone = [], []
            for _ in range(runs):
                # Each after a pause, so that neither overlaps what the other left going (the
                # page's QR code and picture, its address in the history).
                time.sleep(PAUSE_SECONDS)
                in_page.append(page_read_ms(driver, share))
                time.sleep(PAUSE_SECONDS)
                alone.append(json_read_ms(driver, share))
            page_ms, json_ms = statistics.median(in_page), statistics.median(alone)
            ratio = page_ms / json_ms
            print(f"  A kept page read {runs} times in one Chromium tab, medians: 读取 to the rows "
                  f"shown {page_ms:.2f} ms (fastest {min(in_page):.2f}); the JSON answer "
                  f"fetched and parsed {json_ms:.2f} ms (fastest {min(alone):.2f}); "
                  f"{ratio:.2f}x. Goal: at most {TIME_GOAL}x: "
                  f"{'met' if ratio <= TIME_GOAL else 'MISSED'}.")
            print("  " + json.dumps({"weight_bytes": total, "result_weight_bytes":
                                     total - weights["/"] + result, "page_read_ms": page_ms,
                                     "json_read_ms": json_ms, "ratio": round(ratio, 3)}))
        finally:
            if driver is not None:
                driver.quit()
            relays.stop_service(service)
            site.stop()


if __name__ == "__main__":
    main()
