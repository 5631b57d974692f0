#!/usr/bin/python3
"""Whole-system benchmark of the WebSocket upload.

Prints, from one run on this machine, as the median and range of --repeat
pairs (an upload, then the baseline right after it):
  - upload MB/s of file content: one WebSocket, 1 MiB slices in Base64;
  - the baseline MB/s: the same file downloaded raw through
    GET v1/file/download with curl (or, when that fails, the stand-in piped
    into cat), and the ratio upload / baseline of each pair;
  - gateway CPU seconds per GiB uploaded (from /proc/<pid>/stat);
  - the gateway's peak RSS during N concurrent uploads, beside its RSS before.

The client is the minimal WebSocket writer of benchlib: the slices are
Base64-encoded once, and each frame goes out with one sendmsg of header,
message head, shared Base64 text and tail.

  GW_BUILD_DIR=build-H bench/upload_bench.py [--gib 1] [--repeat 5] [--clients 20] [--client-mib 64]
"""
import argparse
import base64
import multiprocessing
import os
import shutil
import subprocess
import tempfile
import threading
import time
from pathlib import Path

from benchlib import conftest, cpu_seconds, spread, status_kib as rss_kib, ws_drain, ws_open, ws_send

SLICE = 1 << 20


def upload(host, port, name, size):
    """One upload session of `size` bytes (a repeated random MiB); returns seconds."""
    block = os.urandom(SLICE)
    data = base64.b64encode(block)
    total = (size + SLICE - 1) // SLICE
    spec = ('{"transfer_spec":{"direction":"send","remote_host":"127.0.0.1","remote_user":"u",'
            '"authentication":"token","token":"t","destination_root":"/up","paths":[{"source":"%s",'
            '"file_size":%d}]}}' % (name, size)).encode()
    tail = b'"}}'
    sock, pending = ws_open(host, port)
    start = time.monotonic()
    ws_send(sock, spec)
    for i in range(total):
        head = b'{"slice_upload":{"name":"%s","size":%d,"slice":%d,"total_slices":%d,"data":"' % (
            name.encode(), size, i, total)
        ws_send(sock, head, data, tail)
    texts, code = ws_drain(sock, pending)
    elapsed = time.monotonic() - start
    sock.close()
    if code != 1000 or texts != [b"end upload"] * (total + 1):
        raise RuntimeError(f"upload {name} failed: close {code}, last message {texts[-1:]!r}")
    return elapsed


def _client(args):
    host, port, name, size = args
    return upload(host, port, name, size)


# ---- gateway process figures -------------------------------------------------------

class RssSampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.done = pid, 0, threading.Event()

    def run(self):
        while not self.done.wait(0.02):
            self.peak = max(self.peak, rss_kib(self.pid))


# ---- baseline --------------------------------------------------------------------------

def baseline_download(gw, rel_path, size):
    """MB/s of a raw download of the same amount, measured now: (MB/s, how)."""
    url = (f"{gw.url}{conftest.BASE}/v1/file/download?node=127.0.0.1&user=u&path=/{rel_path}")
    start = time.monotonic()
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", url],
                         capture_output=True, text=True)
    elapsed = time.monotonic() - start
    code, _, got = out.stdout.partition(" ")
    if code == "200" and got.strip() == str(size):
        return size / elapsed / 1e6, "GET v1/file/download | curl -o /dev/null"
    # The endpoint does not serve: the stand-in's own output into cat.
    vexa = gw.vexa_dir / "vexa"
    start = time.monotonic()
    with subprocess.Popen([str(vexa), "--mode", "recv", "/" + rel_path, "stdio-tar://"],
                          stdout=subprocess.PIPE, cwd=gw.vexa_dir) as child:
        subprocess.run(["cat"], stdin=child.stdout, stdout=subprocess.DEVNULL, check=True)
    elapsed = time.monotonic() - start
    return size / elapsed / 1e6, f"stand-in | cat (download answered {out.stdout!r})"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gib", type=float, default=1.0)
    ap.add_argument("--clients", type=int, default=20)
    ap.add_argument("--client-mib", type=int, default=64)
    ap.add_argument("--repeat", type=int, default=5)
    a = ap.parse_args()
    size = int(a.gib * (1 << 30)) // SLICE * SLICE

    root = Path(tempfile.mkdtemp(prefix="upload-bench-", dir="/dev/shm"))
    syslog = conftest.SyslogReceiver(root / "log.sock")
    gw = conftest.Gateway(root, syslog)
    gw.props["serverconfig.inbound_data_timeout"] = "120"
    try:
        gw.start()
        pid = gw.proc.pid
        host, port = gw.host, gw.port

        # Warm-up, then pairs of one upload over one WebSocket and the raw
        # download of the same file right after it: on a shared machine the
        # pairs' spread says more than any one figure.
        upload(host, port, "warm.bin", 16 * SLICE)
        rss_before = rss_kib(pid)
        (gw.node_root / "bench").mkdir()
        pairs = []
        for _ in range(a.repeat):
            cpu0 = cpu_seconds(pid)
            elapsed = upload(host, port, "big.bin", size)
            cpu = cpu_seconds(pid) - cpu0
            stored = gw.node_root / "up" / "big.bin"
            if stored.stat().st_size != size:
                raise RuntimeError(f"stored {stored.stat().st_size} bytes of {size}")
            up_mbs = size / elapsed / 1e6
            stored.rename(gw.node_root / "bench" / "big.bin")
            base_mbs, how = baseline_download(gw, "bench/big.bin", size)
            (gw.node_root / "bench" / "big.bin").unlink()
            pairs.append((up_mbs, base_mbs, cpu / (size / (1 << 30))))

        print(f"upload, 1 WebSocket, {size >> 20} MiB in 1 MiB slices, {a.repeat} runs: "
              f"{spread([p[0] for p in pairs], '.1f')} MB/s of content")
        print(f"baseline ({how}), right after each: {spread([p[1] for p in pairs], '.1f')} MB/s")
        print(f"ratio upload/baseline, per pair: {spread([p[0] / p[1] for p in pairs], '.2f')}   (goal >= 0.7)")
        print(f"gateway CPU s per GiB uploaded: {spread([p[2] for p in pairs], '.2f')}   (goal <= 0.6)")

        # Concurrent uploads: peak RSS (--clients 0 skips them).
        if a.clients > 0:
            sampler = RssSampler(pid)
            sampler.start()
            jobs = [(host, port, f"c{i}.bin", a.client_mib << 20) for i in range(a.clients)]
            with multiprocessing.Pool(a.clients) as pool:
                times = pool.map(_client, jobs)
            sampler.done.set()
            sampler.join()
            print(f"{a.clients} concurrent uploads of {a.client_mib} MiB: slowest {max(times):.1f} s; "
                  f"gateway RSS before {rss_before / 1024:.0f} MiB, peak {sampler.peak / 1024:.0f} MiB "
                  f"(+{(sampler.peak - rss_before) / 1024 / a.clients:.1f} MiB per upload, "
                  f"slice 1 MiB = {4 * SLICE // 3 / (1 << 20):.2f} MiB Base64)")
    finally:
        gw.stop()
        syslog.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
