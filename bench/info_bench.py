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
import socket
import subprocess
import tempfile
import time
from pathlib import Path

from benchlib import BASE, REPO

INFO = f"{BASE}/v1/info"


def wrk(url, threads, connections, seconds):
    out = subprocess.run(["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", url],
                         check=True, capture_output=True, text=True).stdout
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nginx(work, body, content_type):
    """nginx on a free port answering `body` at INFO; returns (process, url)."""
    root = work / "nginx"
    (root / "logs").mkdir(parents=True)
    (root / "info.json").write_bytes(body)
    port = free_port()
    (root / "nginx.conf").write_text(f"""
worker_processes 2;
daemon off;
pid {root}/nginx.pid;
error_log {root}/logs/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {root}/tmp;
  proxy_temp_path {root}/tmp;
  fastcgi_temp_path {root}/tmp;
  uwsgi_temp_path {root}/tmp;
  scgi_temp_path {root}/tmp;
  server {{
    listen 127.0.0.1:{port};
    location = {INFO} {{
      default_type {content_type};
      alias {root}/info.json;
    }}
  }}
}}
""")
    proc = subprocess.Popen(["nginx", "-p", str(root), "-c", str(root / "nginx.conf")])
    url = f"http://127.0.0.1:{port}{INFO}"
    for _ in range(100):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return proc, url
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise RuntimeError("nginx did not start")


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
    os.environ["GW_BUILD_DIR"] = args.build
    from conftest import Gateway, SyslogReceiver  # noqa: E402  (on sys.path through benchlib)
    for tool in ("wrk", "nginx", "strace"):
        if not shutil.which(tool):
            raise SystemExit(f"{tool} is needed (scripts/install-deps.sh --bench)")
    with tempfile.TemporaryDirectory(prefix="gw-bench-") as tmp:
        work = Path(tmp)
        syslog = SyslogReceiver(work / "log.sock")
        gw = Gateway(work, syslog)
        gw.start()
        nginx = None
        try:
            status, headers, body = gw.request("GET", INFO)
            assert status == 200, status
            nginx, nginx_url = start_nginx(work, body, headers.get("Content-Type", "application/json"))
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
