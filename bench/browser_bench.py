#!/usr/bin/python3
"""Browser benchmark: uploads through web/gateway-client.js against the
browser's own raw download, in one headless Chromium, in the same run.

Prints, for a Blob of --mib MiB made in the page (bench/browser_bench.html):
  - upload MB/s through the client library, per run: "default" (the
    library's default, one multipart POST), "websocket" (the WebSocket
    with the browser's own Base64), "workers"/"main" (the WebSocket with
    the library's table encoder in worker threads / on the page's thread);
  - the raw download MB/s of the same file through GET v1/file/download,
    read by fetch in the same page right after (bytes counted, not kept);
  - the ratio upload / download.
List a run twice to see a second upload of the same Blob: the first
upload of a Blob just made in the page has run at about half the speed of
the later ones (a 200 MiB Blob goes to the browser's blob storage).

Chromium runs as a user would run it, not under an automation protocol: a
watching protocol copies every WebSocket frame into its own events, which
alone holds uploads near 7 MB/s. The page posts its figures to its server.
With --https the gateway serves TLS (a fresh self-signed certificate, which
this Chromium is told to accept), where the browser speaks HTTP/2 to it.

  GW_BUILD_DIR=build bench/browser_bench.py [--mib 256] [--runs default,websocket,workers,main]
      [--https] [--slice-mib 0.5] [--in-flight 32]
"""
import argparse
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import urllib.parse
from pathlib import Path

from benchlib import REPO, conftest

sys.path.insert(0, str(REPO / "tests" / "e2e"))
from browser_harness import QuietHandler, StaticServer  # noqa: E402

posted = queue.Queue()


class ResultHandler(QuietHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        posted.put((self.path, json.loads(body)))
        self.send_response(204)
        self.end_headers()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--runs", default="default,websocket")
    ap.add_argument("--https", action="store_true", help="TLS, where Chromium speaks HTTP/2")
    ap.add_argument("--slice-mib", type=float, help="default: the library's")
    ap.add_argument("--in-flight", type=int, help="default: the library's")
    ap.add_argument("--timeout", type=float, default=600)
    a = ap.parse_args()
    size = a.mib << 20

    root = Path(tempfile.mkdtemp(prefix="browser-bench-", dir="/dev/shm"))
    syslog = conftest.SyslogReceiver(root / "log.sock")
    gw = conftest.Gateway(root, syslog)
    gw.props["serverconfig.inbound_data_timeout"] = "120"
    site = StaticServer(handler=ResultHandler)
    gw.props["serverconfig.cors"] = json.dumps([site.origin])
    if a.https:
        crt, key = conftest.make_certs(root / "certs")
        gw.props.update({"serverconfig.scheme": "https", "serverconfig.cert": str(crt),
                         "serverconfig.key": str(key)})
    chromium = None
    try:
        gw.start()
        query = urllib.parse.urlencode({"gateway": gw.url, "mib": a.mib, "runs": a.runs,
                                        "slice": int((a.slice_mib or 0) * (1 << 20)),
                                        "inflight": a.in_flight or 0})
        chromium = subprocess.Popen(
            [os.environ.get("CHROMIUM", "/usr/bin/chromium"), "--headless", "--no-sandbox",
             f"--user-data-dir={root / 'profile'}", "--no-first-run",
             *(["--ignore-certificate-errors"] if a.https else []),
             f"{site.origin}/bench/browser_bench.html?{query}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        print(f"Chromium, {gw.url}, {a.mib} MiB Blob, WebSocket slices of {a.slice_mib or 'default'} MiB, "
              f"{a.in_flight or 'default'} in flight")
        while True:
            path, body = posted.get(timeout=a.timeout)
            if path == "/result":
                break
            down = body["download"]
            if down["status"] != 200 or down["bytes"] != size:
                raise RuntimeError(f"the download answered {down}")
            up_mbs = size / body["upload"] / 1e6
            down_mbs = size / down["seconds"] / 1e6
            print(f"upload ({body['run']:9}) {up_mbs:7.1f} MB/s   "
                  f"raw download {down_mbs:7.1f} MB/s   ratio {up_mbs / down_mbs:5.2f}")
        print(body["userAgent"])
        if "error" in body:
            print("\n".join(syslog.lines[-40:]))  # the gateway's last words
            raise RuntimeError(body["error"])
    finally:
        if chromium:
            chromium.kill()
            chromium.wait()
        site.close()
        gw.stop()
        syslog.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
