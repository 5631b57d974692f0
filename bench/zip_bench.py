#!/usr/bin/python3
"""ZIP downloads beside ISA-L's own command line on the same bytes, measured
in the same run, the runs taking turns.

  speed    one ZIP download of mixed data (text, binaries, random; curl -o
           /dev/null) against `igzip -<n> -T 1` and `igzip -<n> -T 2` fed by
           cat, n being the ISA-L level that serves the configured level (3
           for the zlib levels): MB/s, the ratios gateway/igzip, and CPU
           seconds per GiB (the gateway process; igzip alone, without cat).
           Goals at level 1: >= 0.9x `-T 1` on one core, beyond 1.0x
           `-T 1` on two.
  latency  p99 of GET v1/info (wrk -c4 --latency) alone and while four ZIP
           downloads run (goal: under load within 2x of the same run on the
           previous build; run it with --build of each).

--gateway-cpus pins the gateway (all its threads, and the deflate workers
it starts later) and the compressors to those cores; --other-cpus pins cat,
curl and the stand-in (through a wrapper installed as the client) to
others. Without --other-cpus everything shares the gateway's cores.

Usage: bench/zip_bench.py [speed|latency ...] [--build DIR] [--zip-mib 256]
         [--levels 1] [--repeat 5] [--gateway-cpus 0] [--other-cpus 2-5]
"""
import argparse
import os
import re
import shutil
import subprocess
import threading
import time

from benchlib import REPO, BASE, cpu_seconds
import harness  # noqa: E402  (on sys.path through benchlib)
from download_bench import IGZIP_LEVEL, Bench, run_scenarios, write_mixed_tree


def pinned(cpus, argv):
    return ["taskset", "-c", cpus, *argv] if cpus else list(argv)


def compressor_run(files, argv, cpus, other_cpus):
    """(wall seconds, CPU seconds of the compressor alone) of cat | compressor."""
    start = time.monotonic()
    cat = subprocess.Popen(pinned(other_cpus or cpus, ["cat", *map(str, files)]), stdout=subprocess.PIPE)
    z = subprocess.Popen(pinned(cpus, argv), stdin=cat.stdout, stdout=subprocess.DEVNULL)
    cat.stdout.close()
    _, status, usage = os.wait4(z.pid, 0)
    z.returncode = os.waitstatus_to_exitcode(status)
    wall = time.monotonic() - start
    assert cat.wait() == 0 and z.returncode == 0, argv
    return wall, usage.ru_utime + usage.ru_stime


class ZipBench(Bench):
    def start(self, **props):
        if self.args.other_cpus:
            # The stand-in runs where cat and curl run, not beside the gateway
            # (a copy: it reads orvane.conf beside itself).
            self.gw.vexa_dir.mkdir(parents=True, exist_ok=True)
            standin = self.gw.vexa_dir / "vexa-standin"
            shutil.copyfile(harness.STANDIN_BIN, standin)
            standin.chmod(0o755)
            wrapper = self.gw.vexa_dir / "vexa"
            wrapper.write_text(f"#!/bin/sh\nexec taskset -c {self.args.other_cpus} {standin} \"$@\"\n")
            wrapper.chmod(0o755)
        pid = super().start(**props)
        if self.args.gateway_cpus:
            subprocess.run(["taskset", "-a", "-p", "-c", self.args.gateway_cpus, str(pid)], check=True,
                           stdout=subprocess.DEVNULL)
        return pid

    def zip_download(self, pid, sources):
        """(wall seconds, gateway CPU seconds, archive bytes) of one ZIP download."""
        target = self.submit(sources)
        c0 = cpu_seconds(pid)
        start = time.monotonic()
        r = subprocess.run(pinned(self.args.other_cpus, ["curl", "-sS", "--fail", "-o", "/dev/null", "-w",
                                                         "%{size_download}", f"{self.gw.url}{target}"]),
                           check=True, capture_output=True, text=True)
        return time.monotonic() - start, cpu_seconds(pid) - c0, int(r.stdout)


def mixed_files(b, args):
    files = write_mixed_tree(b.gw.node_root / "mixed", args.zip_mib << 20)
    return files, ["/mixed/" + f.name for f in files], sum(f.stat().st_size for f in files)


def bench_speed(b, args):
    files, sources, total = mixed_files(b, args)
    gib = total / (1 << 30)
    where = (f"gateway and igzip on cores {args.gateway_cpus or 'any'}, cat/curl/stand-in on "
             f"{args.other_cpus or 'the same'}")
    for level in args.levels:
        pid = b.start(**{"transferconfig.zip_compression": str(level)})
        n = IGZIP_LEVEL.get(level, 3)
        anchors = {f"igzip -{n} -T 1": ["igzip", f"-{n}", "-T", "1", "-c"],
                   f"igzip -{n} -T 2": ["igzip", f"-{n}", "-T", "2", "-c"]}
        compressor_run(files, ["cat"], args.gateway_cpus, args.other_cpus)  # warm the page cache
        b.zip_download(pid, sources)  # warm the gateway: workers, buffers
        gateway, runs = [], {name: [] for name in anchors}
        for _ in range(args.repeat):
            gateway.append(b.zip_download(pid, sources))
            for name, argv in anchors.items():
                runs[name].append(compressor_run(files, argv, args.gateway_cpus, args.other_cpus))
        best, cpu, size = min(gateway)
        parts = [f"gateway {total / best / 1e6:7.1f} MB/s ({cpu / gib:.2f} CPU-s/GiB)"]
        for name in anchors:
            wall, zcpu = min(runs[name])
            parts.append(f"{name} {total / wall / 1e6:7.1f} MB/s ({zcpu / gib:.2f} CPU-s/GiB): "
                         f"ratio x{wall / best:.2f} speed, x{zcpu / cpu:.2f} CPU")
        print(f"zip  level {level}, {total >> 20} MiB mixed -> {size / 1e6:.2f} MB, {where}:\n  " +
              "\n  ".join(parts))
        b.gw.stop()


def wrk_p99(url, seconds):
    out = subprocess.run(["wrk", "-t1", "-c4", f"-d{seconds}s", "--latency", url], check=True,
                         capture_output=True, text=True).stdout
    value, unit = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", out, re.M).groups()
    return float(value) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[unit]


def bench_latency(b, args):
    _, sources, total = mixed_files(b, args)
    pid = b.start()
    url = f"{b.gw.url}{BASE}/v1/info"
    idle = wrk_p99(url, args.seconds)
    stop = time.monotonic() + args.seconds + 2
    downloads = []

    def download_loop():
        while time.monotonic() < stop:
            b.zip_download(pid, sources)

    for _ in range(4):
        t = threading.Thread(target=download_loop)
        t.start()
        downloads.append(t)
    time.sleep(1)  # the downloads under way
    loaded = wrk_p99(url, args.seconds)
    for t in downloads:
        t.join()
    print(f"latency  GET v1/info p99 (wrk -t1 -c4 --latency {args.seconds}s): alone {idle:.2f} ms, "
          f"beside four ZIP downloads of {total >> 20} MiB {loaded:.2f} ms")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("scenarios", nargs="*", default=["speed", "latency"])
    ap.add_argument("--build", default=os.environ.get("GW_BUILD_DIR", str(REPO / "build")))
    ap.add_argument("--zip-mib", type=int, default=256)
    ap.add_argument("--levels", default="1")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--gateway-cpus", default="")
    ap.add_argument("--other-cpus", default="")
    args = ap.parse_args()
    args.levels = [int(x) for x in args.levels.split(",")]
    run_scenarios(ap, args, ZipBench, {"speed": lambda b: bench_speed(b, args),
                                       "latency": lambda b: bench_latency(b, args)})


if __name__ == "__main__":
    main()
