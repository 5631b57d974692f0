"""Headless Chromium for the browser tests and the browser bench: static
servers that give pages their own origins, and a driver process
(tests/browser/driver.mjs, playwright-core) that runs code in those pages.
"""
import functools
import http.server
import itertools
import json
import os
import shutil
import subprocess
import threading
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
BROWSER_DIR = REPO / "tests" / "browser"
HARNESS = "/tests/browser/harness.html"


class Unavailable(Exception):
    """Chromium or the driver cannot start here."""


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                      ".js": "text/javascript", ".mjs": "text/javascript"}

    def log_message(self, *args):
        pass


class StaticServer:
    """Serves the repository's files on a loopback port of its own: a page
    origin distinct from the gateway's, as a real web application has."""

    def __init__(self, directory=REPO, host="127.0.0.1", handler=QuietHandler):
        self.httpd = http.server.ThreadingHTTPServer(
            (host, 0), functools.partial(handler, directory=str(directory)))
        self.origin = f"http://{host}:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class BrowserDriver:
    """One headless Chromium, driven through tests/browser/driver.mjs."""

    def __init__(self):
        node = shutil.which("node")
        if not node:
            raise Unavailable("node is not installed")
        if not (BROWSER_DIR / "node_modules" / "playwright-core").is_dir():
            raise Unavailable("playwright-core is not installed (scripts/install-deps.sh installs it)")
        self.proc = subprocess.Popen([node, str(BROWSER_DIR / "driver.mjs")], cwd=BROWSER_DIR,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     env=os.environ.copy())
        self.ids = itertools.count(1)
        first = self.proc.stdout.readline()
        hello = json.loads(first) if first.strip() else {"unavailable": "the driver exited"}
        if "ready" not in hello:
            self.close()
            raise Unavailable(hello.get("unavailable", first))
        self.version = hello["ready"]

    def command(self, op, **fields):
        cmd = {"id": next(self.ids), "op": op, **fields}
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the browser driver exited")
        answer = json.loads(line)
        assert answer["id"] == cmd["id"]
        if "failed" in answer:
            raise RuntimeError("the browser driver failed: " + answer["failed"])
        return answer

    def run(self, origin, fn, files=None, page=HARNESS, file_input="#files", **args):
        """fn(gw, args) in `page` of `origin` (gw: the client module in the
        harness page); its result, or the error it threw as {"error": {...}}.
        `files` are chosen in the page's `file_input` first."""
        fields = {"url": origin + page, "fn": fn, "args": args}
        if files is not None:
            fields["files"] = [str(f) for f in files]
            fields["fileInput"] = file_input
        return self.command("eval", **fields)

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
