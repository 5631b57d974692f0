#!/usr/bin/python3
"""Whole-system load run of GET v1/info over HTTP/2 with h2load.

Starts an HTTPS gateway (fresh EC P-256 certificate, port chosen by the
system), then runs, in the same run:
  h2    h2load: N requests over C connections with M concurrent streams each;
  h1    the baseline: the same load over HTTP/1.1 on the same TLS listener
        (h2load --h1, M requests pipelined per connection is not possible, so
        C*M connections carry one request at a time each);
and prints requests/s of each, the ratio h2/h1, the gateway's CPU seconds and
its peak RSS. Any failed, errored or non-2xx request is an error (exit 1).

  GW_BUILD_DIR=build-F bench/h2load_info.py [-n 100000] [-c 100] [-m 10]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from harness import BASE, Gateway, SyslogReceiver, make_certs  # noqa: E402


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def h2load(url, requests, clients, streams, h1=False):
    cmd = ["h2load", "-n", str(requests), "-c", str(clients), "-m", str(streams), url]
    if h1:
        cmd.insert(1, "--h1")
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=3600).stdout
    done = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, "
                     r"(\d+) failed, (\d+) errored", out)
    codes = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out)
    rate = re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out)
    protocol = re.search(r"Application protocol: (\S+)", out)
    if not (done and codes and rate):
        raise SystemExit(f"h2load output not understood:\n{out}")
    total, _, _, succeeded, failed, errored = map(int, done.groups())
    ok_2xx = int(codes.group(1))
    return {
        "protocol": protocol.group(1) if protocol else "?",
        "rps": float(rate.group(1)),
        "total": total, "succeeded": succeeded, "failed": failed, "errored": errored,
        "2xx": ok_2xx,
        "ok": failed == 0 and errored == 0 and ok_2xx == total == succeeded,
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-n", type=int, default=100000, help="requests")
    parser.add_argument("-c", type=int, default=100, help="connections")
    parser.add_argument("-m", type=int, default=10, help="concurrent streams per connection")
    args = parser.parse_args()
    if not shutil.which("h2load"):
        raise SystemExit("h2load not found (package nghttp2-client)")

    work = Path(tempfile.mkdtemp(prefix="h2load-bench-"))
    syslog = SyslogReceiver(work / "log.sock")
    gw = Gateway(work, syslog)
    try:
        crt, key = make_certs(work / "certs")
        gw.props.update({"serverconfig.scheme": "https", "serverconfig.cert": str(crt),
                         "serverconfig.key": str(key)})
        gw.start()
        pid = gw.proc.pid
        url = f"{gw.url}{BASE}/v1/info"
        print(f"gateway {url}")
        results = {}
        for name, h1 in (("h2", False), ("h1", True)):
            cpu0 = cpu_seconds(pid)
            # HTTP/1.1 carries one request at a time per connection.
            clients = args.c * args.m if h1 else args.c
            r = h2load(url, args.n, clients, 1 if h1 else args.m, h1=h1)
            r["cpu"] = cpu_seconds(pid) - cpu0
            results[name] = r
            print(f"{name}: {r['protocol']:8} {r['rps']:10.0f} req/s  {r['succeeded']}/{r['total']} "
                  f"succeeded, {r['failed']} failed, {r['errored']} errored, {r['2xx']} 2xx, "
                  f"gateway CPU {r['cpu']:.1f} s")
        print(f"ratio h2/h1: {results['h2']['rps'] / results['h1']['rps']:.2f}")
        print(f"gateway peak RSS: {peak_rss_kib(pid) / 1024:.1f} MiB")
        return 0 if all(r["ok"] for r in results.values()) else 1
    finally:
        gw.stop()
        syslog.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
