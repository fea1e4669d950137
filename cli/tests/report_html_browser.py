#!/usr/bin/env python3
"""Opens an HTML report in headless Chromium through chromedriver and prints, as one JSON object,
what a user would see and do: every address over all pages, the order after a click on each column,
the addresses left by each verdict's filter, the detail of the addresses asked for, the console's
messages, and every resource the page asked for and every request the browser began for it. The
caller judges them.

usage: report_html_browser.py PAGE [--open ADDRESS]... [--screenshot PNG]
       report_html_browser.py PAGE --load-only         (the times of opening it, for bench/)
       report_html_browser.py PAGE --without-scripts   (prints the page's DOM as Chromium builds it
                                                        with scripts off)

Only the standard library: WebDriver is plain HTTP with JSON. Chromium runs without network access
to anything: every host name fails to resolve, and the page's own policy forbids requests.
"""
import argparse
import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

DEADLINE = time.monotonic() + 90


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None):
        url = self.base + (f"/session/{self.session}" if self.session else "") + path
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(url, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        timeout = max(1.0, DEADLINE - time.monotonic())
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read())["value"]
        except urllib.error.HTTPError as e:
            value = json.loads(e.read()).get("value", {})
            raise RuntimeError(f"{method} {path}: {value.get('error')}: {value.get('message', '')[:300]}")

    def js(self, script, *args):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})


def chromium_arguments(profile):
    args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            f"--user-data-dir={profile}", "--host-resolver-rules=MAP * ~NOTFOUND",
            "--window-size=1400,1000"]
    if os.geteuid() == 0:
        args.append("--no-sandbox")  # Chromium's sandbox refuses to run as root
    return args


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("page")
    parser.add_argument("--open", action="append", default=[])
    parser.add_argument("--screenshot")
    parser.add_argument("--without-scripts", action="store_true")
    parser.add_argument("--load-only", action="store_true", help="the times of opening the page alone")
    options = parser.parse_args()

    chromium = shutil.which("chromium")
    chromedriver = shutil.which("chromedriver")
    if not chromium or not chromedriver:
        print(json.dumps({"skip": "chromium and chromium-driver are not installed"}))
        return 0

    profile = tempfile.mkdtemp(prefix="kelvane-chromium-")
    port = free_port()
    driver_process = subprocess.Popen([chromedriver, f"--port={port}"], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
    driver = Driver(port)
    try:
        while True:
            try:
                if driver.call("GET", "/status").get("ready"):
                    break
            except (OSError, RuntimeError):
                pass
            if time.monotonic() > DEADLINE - 80:
                raise RuntimeError("chromedriver did not start")
            time.sleep(0.1)
        capabilities = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": chromium, "args": chromium_arguments(profile),
                                   # Scripts off: the page as a reader without them sees it.
                                   "prefs": {"profile.managed_default_content_settings.javascript":
                                             2 if options.without_scripts else 1}},
            "goog:loggingPrefs": {"browser": "ALL", "performance": "ALL"},
            "unhandledPromptBehavior": "ignore",
        }}}
        driver.session = driver.call("POST", "/session", capabilities)["sessionId"]
        started = time.monotonic()
        driver.call("POST", "/url", {"url": "file://" + os.path.abspath(options.page)})
        result = {"load_seconds": time.monotonic() - started}
        if options.load_only:
            result.update(driver.js("""const n = performance.getEntriesByType('navigation')[0];
                return {ready: document.documentElement.dataset.ready === 'true',
                        dom_content_loaded_ms: n.domContentLoadedEventEnd, load_ms: n.loadEventEnd,
                        rows: document.querySelectorAll('#addresses tbody tr').length,
                        status: document.getElementById('status').textContent};"""))
            print(json.dumps(result))
            return 0
        if options.without_scripts:
            result["dom"] = driver.call("GET", "/source")
            result["ready"] = driver.js("return document.documentElement.dataset.ready === 'true';")
            if options.screenshot:
                with open(options.screenshot, "wb") as f:
                    f.write(base64.b64decode(driver.call("GET", "/screenshot")))
            print(json.dumps(result))
            return 0
        result["ready"] = driver.js("return document.documentElement.dataset.ready === 'true';")

        result["details"] = {}
        for address in options.open:
            driver.js("""const b = [...document.querySelectorAll('#addresses button.open')]
                           .find(b => b.textContent === arguments[0]); b.click();""", address)
            result["details"][address] = driver.js("""
                const d = document.querySelector('tr.detail[data-detail="' + arguments[0] + '"]');
                if (!d) return null;
                const bars = sel => [...d.querySelectorAll(sel + ' svg rect.bar')].map(r => ({
                    height: +r.getAttribute('height'), tip: r.querySelector('title').textContent }));
                return {
                  ttl: bars('.ttl-chart'), timeline: bars('.timeline'),
                  ttl_title: d.querySelector('.ttl-chart h3').textContent,
                  timeline_title: d.querySelector('.timeline h3').textContent,
                  agents: [...d.querySelectorAll('.browsers tr')].slice(1).map(r =>
                      [r.cells[0].textContent, +r.cells[1].textContent]),
                  agent_children: [...d.querySelectorAll('.browsers td.agent')].map(c => c.children.length),
                };""", address)
        if options.screenshot:
            png = driver.call("GET", "/screenshot")
            with open(options.screenshot, "wb") as f:
                f.write(base64.b64decode(png))
        for address in options.open:  # closed again, so that the pages below hold rows only
            driver.js("""[...document.querySelectorAll('#addresses button.open')]
                           .find(b => b.textContent === arguments[0]).click();""", address)
        shown = "return [...document.querySelectorAll('#addresses tbody tr[data-row] button.open')].map(b => b.textContent);"
        next_page = """const b = document.querySelector('.pager button.next');
                       if (b.disabled) return false; b.click(); return true;"""
        first_page = "while (!document.querySelector('.pager button.prev').disabled) document.querySelector('.pager button.prev').click();"

        def all_pages():
            driver.js(first_page)
            seen = driver.js(shown)
            while driver.js(next_page):
                seen += driver.js(shown)
            driver.js(first_page)
            return seen

        result["all_addresses"] = all_pages()
        result["status"] = driver.js("return document.getElementById('status').textContent;")
        keys = driver.js("return [...document.querySelectorAll('#addresses thead th')].map(t => t.dataset.key);")
        result["sorted"] = {}
        for key in keys:
            click = f"document.querySelector('#addresses thead th[data-key={key}] button').click();"
            aria = f"return document.querySelector('#addresses thead th[data-key={key}]').getAttribute('aria-sort');"
            driver.js(click)
            first = {"aria": driver.js(aria), "addresses": all_pages()}
            driver.js(click)
            second = {"aria": driver.js(aria), "addresses": all_pages()}
            result["sorted"][key] = [first, second]
        result["filtered"] = {}
        for word in driver.js("return [...document.querySelectorAll('#controls input[name=verdict]')].map(b => b.value);"):
            toggle = f"document.querySelector('#controls input[value={word}]').click();"
            driver.js(toggle)
            result["filtered"][word] = all_pages()
            driver.js(toggle)
        result["scripts"] = driver.js("return document.scripts.length;")
        result["resources"] = driver.js(
            "return performance.getEntriesByType('resource').map(e => e.name);")
        try:
            driver.call("GET", "/alert/text")
            result["alert"] = True
        except RuntimeError:
            result["alert"] = False
        result["console"] = [e for e in driver.call("POST", "/se/log", {"type": "browser"})
                             if e.get("level") in ("SEVERE", "WARNING")]
        # Every request the browser began for the page, from its own network log, but the page's own
        # (the browser's start page, open before it, loads its own things).
        page_url = "file://" + os.path.abspath(options.page)
        result["requests"] = []
        result["page_loads"] = 0  # the page's own request: the log did see the page
        for entry in driver.call("POST", "/se/log", {"type": "performance"}):
            message = json.loads(entry["message"])["message"]
            if message.get("method") != "Network.requestWillBeSent":
                continue
            params = message["params"]
            if params.get("documentURL") != page_url:
                continue
            if params["request"]["url"] == page_url:
                result["page_loads"] += 1
            else:
                result["requests"].append(params["request"]["url"])
        print(json.dumps(result))
        return 0
    finally:
        try:
            if driver.session:
                driver.call("DELETE", "")
        except (OSError, RuntimeError):
            pass
        driver_process.terminate()
        try:
            driver_process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            driver_process.kill()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
