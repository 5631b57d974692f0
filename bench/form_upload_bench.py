#!/usr/bin/python3
"""Whole-system benchmark of the multipart upload (POST v1/upload) with curl.

Prints, from one run on this machine, as the median and range of --repeat
pairs (an upload, then the baseline right after it):
  - upload MB/s of file content: `curl -F spec=@spec.json -F file=@big.bin`
    over HTTP/1.1;
  - the baseline MB/s: the same file downloaded raw through
    GET v1/file/download with `curl -o /dev/null`, and the ratio
    upload / baseline of each pair;
  - CPU seconds per GiB of each, of the gateway (from /proc/<pid>/stat), of
    curl, and of the transfer client (the stand-in: the children the gateway
    reaped), to show which of them bounds the pair.

  GW_BUILD_DIR=build bench/form_upload_bench.py [--gib 2] [--repeat 3]
"""
import argparse
import json
import os
import resource
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from benchlib import children_cpu_seconds, conftest, cpu_seconds, spread


def own_children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed_curl(args):
    """Runs curl; returns (seconds, stdout, curl's CPU seconds)."""
    cpu0 = own_children_cpu()
    start = time.monotonic()
    out = subprocess.run(["curl", "-sS", *args], capture_output=True, check=True)
    return time.monotonic() - start, out.stdout, own_children_cpu() - cpu0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gib", type=float, default=2.0)
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()
    size = int(a.gib * (1 << 30))

    root = Path(tempfile.mkdtemp(prefix="form-upload-bench-", dir="/dev/shm"))
    syslog = conftest.SyslogReceiver(root / "log.sock")
    gw = conftest.Gateway(root, syslog)
    gw.props["serverconfig.inbound_data_timeout"] = "120"
    try:
        gw.start()
        pid = gw.proc.pid
        source = root / "big.bin"
        with open(source, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(size >> 20):
                f.write(block)
            f.write(block[: size % (1 << 20)])
        spec = root / "spec.json"
        spec.write_text(json.dumps({"transfer_spec": {
            "direction": "send", "remote_host": "127.0.0.1", "remote_user": "u", "authentication": "token",
            "token": "t", "destination_root": "/up", "paths": [{"source": "big.bin", "file_size": size}]}}))
        upload_url = f"{gw.url}{conftest.BASE}/v1/upload"
        download_url = f"{gw.url}{conftest.BASE}/v1/file/download?node=127.0.0.1&user=u&path=/bench/big.bin"
        (gw.node_root / "bench").mkdir()
        stored = gw.node_root / "up" / "big.bin"

        pairs = []
        for _ in range(a.repeat):
            cpu0, child0 = cpu_seconds(pid), children_cpu_seconds(pid)
            up_s, answer, up_curl = timed_curl(["--http1.1", "-F", f"spec=@{spec}", "-F", f"file=@{source}",
                                                upload_url])
            up_cpu = cpu_seconds(pid) - cpu0
            up_child = children_cpu_seconds(pid) - child0
            try:
                record = json.loads(answer)
            except ValueError:
                raise RuntimeError(f"upload answered {answer[:300]!r}")
            if record.get("bytes") != size or stored.stat().st_size != size:
                raise RuntimeError(f"upload failed: {answer[:300]!r}")
            stored.rename(gw.node_root / "bench" / "big.bin")
            cpu0, child0 = cpu_seconds(pid), children_cpu_seconds(pid)
            down_s, got, down_curl = timed_curl(["-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                                                 download_url])
            down_cpu = cpu_seconds(pid) - cpu0
            down_child = children_cpu_seconds(pid) - child0
            if got.decode() != f"200 {size}":
                raise RuntimeError(f"download failed: {got!r}")
            (gw.node_root / "bench" / "big.bin").unlink()
            gib = size / (1 << 30)
            pairs.append((size / up_s / 1e6, size / down_s / 1e6, up_cpu / gib, down_cpu / gib,
                          up_curl / gib, down_curl / gib, up_child / gib, down_child / gib))

        print(f"upload, curl -F over HTTP/1.1, {size >> 20} MiB, {a.repeat} runs: "
              f"{spread([p[0] for p in pairs], '.1f')} MB/s of content")
        print(f"baseline (GET v1/file/download | curl -o /dev/null), right after each: "
              f"{spread([p[1] for p in pairs], '.1f')} MB/s")
        print(f"ratio upload/baseline, per pair: {spread([p[0] / p[1] for p in pairs], '.2f')}")
        for label, up, down in (("gateway", 2, 3), ("curl", 4, 5), ("transfer client (stand-in)", 6, 7)):
            print(f"{label} CPU s per GiB: upload {spread([p[up] for p in pairs], '.2f')}, "
                  f"download {spread([p[down] for p in pairs], '.2f')}")
    finally:
        gw.stop()
        syslog.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
