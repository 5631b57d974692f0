#!/usr/bin/python3
"""Whole-system download benchmarks; every figure beside a baseline measured
in the same run.

  raw   2 GiB raw download over HTTP/1.1 (curl -o /dev/null) against the
        stand-in client writing the same file straight into `cat > /dev/null`
        (goal: ratio >= 0.75); gateway CPU seconds per GiB. Then the same
        file beside nginx (sendfile, its own configuration) serving it from
        the same folder over HTTP/1.1, HTTPS/1.1 and HTTPS/2 (curl --http2),
        as ratios (goals: >= 0.95 plain, >= 0.9 over TLS).
  zip   ZIP download of mixed data (text, binaries, random) against
        `pigz -p 1 -<level>` and `igzip -<n> -T 1` on the same bytes, n being
        the ISA-L level that serves the configured level (its highest, 3, for
        the levels zlib serves); goals at level 1: >= 4x pigz, >= 0.9x igzip.
        Prints the archive size and the CPU seconds per GiB of each.
  rss   peak RSS of the gateway during N concurrent raw downloads, beyond the
        idle process (goal: < 256 KiB per download), and RSS samples while
        the clients read slowly (goal: flat).

Usage: bench/download_bench.py [raw|zip|rss ...] [--build DIR] [--size-mib N]
                               [--levels 1,5] [--clients 50] [--repeat 5]
The gateway and the stand-in are taken from the build directory (default
build/; GW_BUILD_DIR is honoured); all processes are started and stopped here.
"""
import argparse
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from benchlib import (REPO, child_pids, cpu_seconds, median_range, raw_target, start_nginx, status_kib,
                      submit_download)
import harness  # noqa: E402  (on sys.path through benchlib)
from harness import make_certs  # noqa: E402  (on sys.path through benchlib)


def reset_peak_rss(pid):
    Path(f"/proc/{pid}/clear_refs").write_text("5")


def timed(cmd, **kw):
    """Wall seconds of a command (its CPU seconds go to children_cpu)."""
    start = time.monotonic()
    subprocess.run(cmd, check=True, **kw)
    return time.monotonic() - start


def children_cpu():
    import resource
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def timed_cpu(cmd):
    """(wall seconds, CPU seconds of the command and its children)."""
    c0 = children_cpu()
    wall = timed(cmd)
    return wall, children_cpu() - c0


def write_random_file(path, size, chunk=64 << 20):
    path.parent.mkdir(parents=True, exist_ok=True)
    block = os.urandom(min(chunk, size))
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n


def write_mixed_tree(root, size):
    """About `size` bytes in thirds: text, binaries from /usr, random."""
    root.mkdir(parents=True, exist_ok=True)
    third = size // 3
    words = open("/usr/share/dict/words").read().split() if os.path.exists(
        "/usr/share/dict/words") else [f"word{i}" for i in range(5000)]
    rnd = int.from_bytes(os.urandom(4), "little")
    files, written, n = [], 0, 0
    while written < third:  # text: lines of words, log-like
        lines = []
        for i in range(20000):
            rnd = (rnd * 1103515245 + 12345) & 0x7FFFFFFF
            lines.append(f"{i:07d} level=info msg=\"{words[rnd % len(words)]} "
                         f"{words[(rnd >> 8) % len(words)]}\" value={rnd % 100000}\n")
        data = "".join(lines).encode()
        p = root / f"text-{n:03d}.log"
        p.write_bytes(data)
        files.append(p)
        written += len(data)
        n += 1
    written = 0
    for src in sorted(Path("/usr/lib/x86_64-linux-gnu").glob("*.so*")) + sorted(Path("/usr/bin").iterdir()):
        if written >= third:
            break
        if src.is_file() and not src.is_symlink() and src.stat().st_size > 100_000:
            p = root / f"bin-{len(files):04d}-{src.name}"
            shutil.copyfile(src, p)
            files.append(p)
            written += p.stat().st_size
    for i in range(4):
        p = root / f"random-{i}.bin"
        p.write_bytes(os.urandom(third // 4))
        files.append(p)
    return files


class Bench:
    def __init__(self, args, work):
        from harness import Gateway, SyslogReceiver  # noqa: E402  (on sys.path through benchlib)
        self.work = work
        self.syslog = SyslogReceiver(work / "log.sock")
        self.gw = Gateway(work, self.syslog)
        self.gw.standin_conf = {"node_root": str(self.gw.node_root)}
        self.args = args

    def start(self, **props):
        self.gw.props.update(props)
        self.gw.start()
        return self.gw.proc.pid

    def stop(self):
        self.gw.stop()
        self.syslog.close()

    def standin_to_cat(self, sources):
        vexa = self.gw.vexa_dir / "vexa"
        cmd = f"{vexa} --mode recv {' '.join(sources)} stdio-tar:// | cat > /dev/null"
        return timed_cpu(["bash", "-o", "pipefail", "-c", cmd])

    def curl(self, target, out="/dev/null", extra=()):
        return timed(["curl", "-sS", "--fail", "-o", out, *extra, f"{self.gw.url}{target}"])

    def run(self, pid, target, extra=()):
        """(wall seconds, gateway CPU seconds) of one download."""
        c0 = cpu_seconds(pid)
        wall = self.curl(target, extra=extra)
        return wall, cpu_seconds(pid) - c0

    def best_of(self, pid, target, extra=()):
        """(best wall seconds, gateway CPU seconds of that run) over the repeats."""
        return min(self.run(pid, target, extra) for _ in range(self.args.repeat))

    def submit(self, sources):
        return submit_download(self.gw, sources)


def bench_raw(b, args):
    size = args.size_mib << 20
    big = b.gw.node_root / "data" / "big.bin"
    write_random_file(big, size)
    pid = b.start()
    gib = size / (1 << 30)
    b.standin_to_cat(["/data/big.bin"])  # warm the page cache
    base, base_cpu = min(b.standin_to_cat(["/data/big.bin"]) for _ in range(args.repeat))
    best, cpu = b.best_of(pid, raw_target("/data/big.bin"))
    print(f"raw  {args.size_mib} MiB: stand-in|cat {size / base / 1e6:8.1f} MB/s, "
          f"gateway {size / best / 1e6:8.1f} MB/s, ratio {base / best:.3f} (goal >= 0.75); "
          f"CPU s/GiB: gateway {cpu / gib:.3f}, stand-in+cat {base_cpu / gib:.3f}")

    # Beside nginx (sendfile) serving the same file from the same folder.
    crt, key = make_certs(b.work / "certs")
    location = f"location = /big.bin {{ alias {big}; }}"
    runs = [("HTTP/1.1", None, ["--http1.1"]), ("HTTPS/1.1", (crt, key), ["--http1.1", "-k"]),
            ("HTTPS/2", (crt, key), ["--http2", "-k"])]
    for label, tls, curl_args in runs:
        scheme = "https" if tls else "http"
        if scheme != b.gw.props["serverconfig.scheme"]:
            b.gw.stop()
            pid = b.start(**{"serverconfig.scheme": scheme, "serverconfig.cert": str(crt),
                             "serverconfig.key": str(key)})
        nginx, nginx_url = start_nginx(b.work / f"nginx-{label.replace('/', '')}", location, tls)
        workers = child_pids(nginx.pid)
        # nginx and the gateway take turns, so that a noisy spell on this
        # shared machine falls on both: best against best, and the median of
        # the pairs' ratios.
        anchor_runs, runs_gw = [], []
        try:
            for _ in range(args.repeat):
                c0 = sum(cpu_seconds(w) for w in workers)
                wall = timed(["curl", "-sS", "--fail", "-o", "/dev/null", *curl_args, nginx_url + "/big.bin"])
                anchor_runs.append((wall, sum(cpu_seconds(w) for w in workers) - c0))
                runs_gw.append(b.run(pid, raw_target("/data/big.bin"), curl_args))
        finally:
            nginx.terminate()
            nginx.wait()
        anchor, anchor_cpu = min(anchor_runs)
        best, cpu = min(runs_gw)
        median, lowest, highest = median_range(n[0] / g[0] for n, g in zip(anchor_runs, runs_gw))
        print(f"raw  {label:9} {args.size_mib} MiB: gateway {size / best / 1e6:8.1f} MB/s, "
              f"nginx {size / anchor / 1e6:8.1f} MB/s, ratio {anchor / best:.3f} "
              f"(pairs: median {median:.3f}, range {lowest:.3f}-{highest:.3f}); "
              f"CPU s/GiB: gateway {cpu / gib:.3f}, nginx {anchor_cpu / gib:.3f}")


# The ISA-L level that serves each configured level where the gateway uses
# ISA-L (src/wire/zip_writer.cpp); igzip's highest level stands beside the
# others as the fastest comparable deflate.
IGZIP_LEVEL = {1: 1, 2: 2, 3: 3}


def bench_zip(b, args):
    files = write_mixed_tree(b.gw.node_root / "mixed", args.size_mib << 20)
    total = sum(f.stat().st_size for f in files)
    gib = total / (1 << 30)
    sources = ["/mixed/" + f.name for f in files]
    cat = "cat " + " ".join(str(f) for f in files)

    def best_pipe(compressor):
        return min(timed_cpu(["bash", "-o", "pipefail", "-c", f"{cat} | {compressor} > /dev/null"])
                   for _ in range(args.repeat))

    for level in args.levels:
        pid = b.start(**{"transferconfig.zip_compression": str(level)})
        timed(["bash", "-c", cat + " > /dev/null"])  # warm the page cache
        pigz, pigz_cpu = best_pipe(f"pigz -p 1 -{level}")
        igzip_level = IGZIP_LEVEL.get(level, 3)
        igzip, igzip_cpu = best_pipe(f"igzip -{igzip_level} -T 1 -c")
        times, cpus = [], []
        for _ in range(args.repeat):
            target = b.submit(sources)
            c0 = cpu_seconds(pid)
            start = time.monotonic()
            r = subprocess.run(["curl", "-sS", "--fail", "-o", "/dev/null", "-w", "%{size_download}",
                                f"{b.gw.url}{target}"], check=True, capture_output=True, text=True)
            times.append(time.monotonic() - start)
            cpus.append(cpu_seconds(pid) - c0)
            size = int(r.stdout)
        best = min(times)
        engine = "ISA-L" if level in IGZIP_LEVEL else "zlib"
        print(f"zip  level {level} ({engine}), {total >> 20} MiB mixed -> {size / 1e6:.2f} MB: "
              f"gateway {total / best / 1e6:7.1f} MB/s, pigz -p 1 -{level} {total / pigz / 1e6:7.1f} MB/s "
              f"(x{pigz / best:.2f}), igzip -{igzip_level} -T 1 {total / igzip / 1e6:7.1f} MB/s "
              f"(x{igzip / best:.2f}); CPU s/GiB: gateway {min(cpus) / gib:.3f}, "
              f"cat+pigz {pigz_cpu / gib:.3f}, cat+igzip {igzip_cpu / gib:.3f}")
        b.gw.stop()


def bench_rss(b, args):
    size = 256 << 20
    write_random_file(b.gw.node_root / "data" / "rss.bin", size)
    pid = b.start()
    target = raw_target("/data/rss.bin")
    b.curl(target)  # warm up: buffers, thread pool, page cache
    idle = status_kib(pid, "VmRSS")
    reset_peak_rss(pid)
    url = f"{b.gw.url}{target}"
    procs = [subprocess.Popen(["curl", "-sS", "--fail", "-o", "/dev/null", url])
             for _ in range(args.clients)]
    for p in procs:
        assert p.wait() == 0
    peak = status_kib(pid, "VmHWM")
    per = (peak - idle) / args.clients
    print(f"rss  {args.clients} concurrent raw downloads: idle {idle} KiB, peak {peak} KiB, "
          f"{per:.1f} KiB per download (goal < 256)")

    # Slow readers: RSS must not grow while the clients hold the transfers back.
    procs = [subprocess.Popen(["curl", "-sS", "-o", "/dev/null", "--limit-rate", "1M", url])
             for _ in range(args.clients)]
    samples = []
    for _ in range(10):
        time.sleep(1)  # a sampling interval, not a wait for an event
        samples.append(status_kib(pid, "VmRSS"))
    for p in procs:
        p.terminate()
        p.wait()
    print(f"rss  {args.clients} slow readers (1 MB/s each), RSS KiB every second: {samples}; "
          f"growth first->last {samples[-1] - samples[0]} KiB")


def run_scenarios(ap, args, make_bench, runners):
    """Runs each scenario of args.scenarios (`runners`: name -> function of
    the bench) on a fresh bench of its own, from the build in args.build."""
    os.environ["GW_BUILD_DIR"] = args.build
    # The harness read GW_BUILD_DIR when it was imported, before --build.
    harness.GATEWAY_BIN = Path(args.build) / "orvane-httpgateway-server"
    harness.STANDIN_BIN = Path(args.build) / "vexa-standin"
    for scenario in args.scenarios:
        if scenario not in runners:
            ap.error(f"unknown scenario {scenario}")
        with tempfile.TemporaryDirectory(prefix="gw-bench-") as tmp:
            b = make_bench(args, Path(tmp))
            try:
                runners[scenario](b)
            finally:
                b.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("scenarios", nargs="*", default=["raw", "zip", "rss"])
    ap.add_argument("--build", default=os.environ.get("GW_BUILD_DIR", str(REPO / "build")))
    ap.add_argument("--size-mib", type=int, default=2048)
    ap.add_argument("--zip-mib", type=int, default=256)
    ap.add_argument("--levels", default="1,5")
    ap.add_argument("--clients", type=int, default=50)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    args.levels = [int(x) for x in args.levels.split(",")]
    zargs = argparse.Namespace(**vars(args))
    zargs.size_mib = args.zip_mib
    run_scenarios(ap, args, Bench, {"raw": lambda b: bench_raw(b, args), "zip": lambda b: bench_zip(b, zargs),
                                    "rss": lambda b: bench_rss(b, args)})


if __name__ == "__main__":
    main()
