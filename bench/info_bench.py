#!/usr/bin/python3
"""Small requests: GET v1/info on keep-alive connections, the gateway beside
nginx returning the same bytes, measured in the same run.

  rate      wrk -t2 -c64 against each, requests per second and the ratio
  syscalls  strace -c -f on the gateway while one keep-alive connection sends
            requests: system calls per request, by call

Usage: bench/info_bench.py [--build DIR] [--seconds 5]
"""
import argparse
import os
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from benchlib import BASE, REPO, harness, start_nginx

INFO = f"{BASE}/v1/info"


def wrk(url, threads, connections, seconds):
    out = subprocess.run(["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", url],
                         check=True, capture_output=True, text=True).stdout
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def syscalls_per_request(pid, url, seconds):
    """strace -c over one keep-alive connection's requests: (per request, by call)."""
    trace = subprocess.Popen(["strace", "-c", "-f", "-q", "-p", str(pid)], stderr=subprocess.PIPE, text=True)
    time.sleep(1)  # attached to every thread
    out = subprocess.run(["wrk", "-t1", "-c1", f"-d{seconds}s", url], check=True, capture_output=True,
                         text=True).stdout
    trace.send_signal(2)
    report = trace.communicate()[1]
    total = int(re.search(r"(\d+) requests in", out).group(1))
    calls = {}
    for line in report.splitlines():
        fields = line.split()
        if len(fields) >= 5 and fields[-1].isidentifier() and fields[3].isdigit() and fields[-1] != "total":
            calls[fields[-1]] = int(fields[3])
    return total, calls


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.environ.get("GW_BUILD_DIR", str(REPO / "build")))
    ap.add_argument("--seconds", type=int, default=5)
    args = ap.parse_args()
    harness.GATEWAY_BIN = Path(args.build) / "orvane-httpgateway-server"
    harness.STANDIN_BIN = Path(args.build) / "vexa-standin"
    from harness import Gateway, SyslogReceiver  # noqa: E402  (on sys.path through benchlib)
    for tool in ("wrk", "nginx", "strace"):
        if not shutil.which(tool):
            raise SystemExit(f"{tool} is needed (scripts/install-deps.sh)")
    with tempfile.TemporaryDirectory(prefix="gw-bench-") as tmp:
        work = Path(tmp)
        syslog = SyslogReceiver(work / "log.sock")
        gw = Gateway(work, syslog)
        gw.start()
        nginx = None
        try:
            status, headers, body = gw.request("GET", INFO)
            assert status == 200, status
            root = work / "nginx"
            root.mkdir()
            (root / "info.json").write_bytes(body)
            content_type = headers.get("Content-Type", "application/json")
            nginx, nginx_base = start_nginx(root, f"""
    location = {INFO} {{
      default_type {content_type};
      alias {root}/info.json;
    }}""")
            nginx_url = nginx_base + INFO
            gw_url = f"{gw.url}{INFO}"
            gateway_rate = wrk(gw_url, 2, 64, args.seconds)
            nginx_rate = wrk(nginx_url, 2, 64, args.seconds)
            print(f"info  wrk -t2 -c64 {args.seconds}s: gateway {gateway_rate:,.0f} req/s, "
                  f"nginx {nginx_rate:,.0f} req/s, ratio {gateway_rate / nginx_rate:.2f}")
            requests, calls = syscalls_per_request(gw.proc.pid, gw_url, args.seconds)
            per = {name: n / requests for name, n in calls.items() if n / requests >= 0.05}
            listed = ", ".join(f"{name} {v:.2f}" for name, v in sorted(per.items(), key=lambda kv: -kv[1]))
            print(f"info  system calls per keep-alive request ({requests} requests under strace): "
                  f"{sum(calls.values()) / requests:.2f} ({listed})")
        finally:
            if nginx:
                nginx.terminate()
                nginx.wait()
            gw.stop()
            syslog.close()


if __name__ == "__main__":
    main()
