#!/usr/bin/python3
"""Fault soak: many concurrent mixed transfers through the stand-in client, with
a fault picked at random for each, for a given time.

Kinds: raw downloads (GET v1/file/download), two-step ZIP downloads (POST
v1/download, then GET v1/download/{id}) and WebSocket uploads (v1/upload).
Faults per transfer:
  none          a clean transfer
  slow_client   the client reads (or sends) slowly
  slow_child    the child moves its stream slowly (stand-in `slow<ms>`)
  client_gone   the client closes its socket mid-transfer
  child_killed  this script kills the child process mid-transfer (SIGKILL): the
                transfer must break when the child was still running, and
                complete when it had already finished
  child_dies    the child kills itself after N stream bytes (stand-in `kill<N>`)
  child_fails   the child moves the whole stream, then exits 3 (stand-in `exit3`)
  truncated     the stream ends halfway through the first file (downloads)
  malformed     the first stream header is malformed (downloads)
  no_output     the child writes nothing (download) or reads nothing (upload)
  reordered     two slices of the first file swapped: 0, 2, 1, 3, ... (uploads)
  repeated      a slice of the first file sent twice: 0, 1, 1, 2, ... (uploads)
  out_of_range  a slice of the first file with an index that is none of its
                slices (its count plus 3, or -1) (uploads)
The stand-in picks its fault from a `fault-<what>-` element of the transfer's
path (`fault_by_name`, tools/vexa-standin/README.md), so clean and faulty
transfers share one node.

Checks: every transfer the client sees as complete by sha256 (downloads
against the node's files, ZIP members read with zipfile, which also checks
each CRC; uploads against what the node stored); every broken one looks
broken to its client (raw: an error status, a body short of Content-Length
or a chunked body without its last chunk; ZIP: the same, or zipfile refuses
it; upload: an error message and a close code other than 1000); an upload
whose slices came out of sequence must also leave nothing of the file they
belong to on the node. Verdicts:
  misreport  the client saw success, but the data is wrong or the child failed
  corrupted  a clean transfer completed with wrong data
  lost       a clean transfer broke
  hung       no progress for --io-timeout seconds
At the end, after a settle: no stand-in process left, and the gateway's open
descriptors and RSS back near the idle figures taken after a warm-up.
Exits 1 on any misreport, corruption, loss, hang, leak, harness error or a
gateway that died.

  bench/soak.py [--duration 180] [--concurrency 200] [--seed N] [--build DIR] [--gateway EXE]
                [--kinds raw,zip,upload] [--faults none,slow_client,...]
"""
import argparse
import base64
import collections
import hashlib
import http.client
import json
import os
import random
import re
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time
import traceback
import zipfile
from pathlib import Path

from benchlib import (REPO, WsReader, child_pids, conftest, open_fd_count, raw_target, status_kib,
                      submit_download, ws_open, ws_send)

KINDS = ("raw", "zip", "upload")
MUST_COMPLETE, MAY_BREAK, MUST_BREAK, ABANDONED = "complete", "either", "break", "abandoned"
# fault: (expected outcome, kinds it applies to, weight)
FAULTS = {
    "none": (MUST_COMPLETE, KINDS, 4),
    "slow_client": (MUST_COMPLETE, KINDS, 1),
    "slow_child": (MUST_COMPLETE, KINDS, 1),
    "client_gone": (ABANDONED, KINDS, 1),
    "child_killed": (MAY_BREAK, KINDS, 1),
    "child_dies": (MUST_BREAK, KINDS, 1),
    "child_fails": (MUST_BREAK, KINDS, 1),
    "truncated": (MUST_BREAK, ("raw", "zip"), 1),
    "malformed": (MUST_BREAK, ("raw", "zip"), 1),
    "no_output": (MUST_BREAK, KINDS, 1),
    "reordered": (MUST_BREAK, ("upload",), 1),
    "repeated": (MUST_BREAK, ("upload",), 1),
    "out_of_range": (MUST_BREAK, ("upload",), 1),
}
# Uploads whose first file's slices leave their sequence; that file has at
# least SEQUENCE_SLICES slices.
SEQUENCE_FAULTS = ("reordered", "repeated", "out_of_range")
SEQUENCE_SLICE = 65536
SEQUENCE_SLICES = 3
STANDIN_FAULT = {"truncated": "truncate", "malformed": "malformed_header", "no_output": "no_output",
                 "child_fails": "exit3", "slow_child": "slow2"}
# Node files: sizes drawn for every transfer (the empty one never comes first
# where the stream is cut "halfway through the first file").
SIZES = [0, 1, 1000, 65_536, 200_003, 1 << 20, 2_500_001, 4 << 20]
SIZE_WEIGHTS = [1, 1, 3, 3, 3, 2, 1, 1]
BIG = 1 << 20  # the child outlives the first bytes of a file this large (for child_killed)
END_UPLOAD = b"end upload"
PF_EXITING = 0x4  # process flag (/proc/PID/stat field 9): the process has begun to exit


class Hung(Exception):
    pass


class Soak:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.syslog = conftest.SyslogReceiver(work / "log.sock")
        self.gw = conftest.Gateway(work, self.syslog)
        self.gw.standin_conf["fault_by_name"] = "true"
        self.gw.props["serverconfig.inbound_data_timeout"] = str(args.io_timeout)
        self.node = self.gw.node_root
        self.tmp = work / "client"
        self.tmp.mkdir()
        self.pool = []  # (name, bytes, sha256 hex)
        self.results = []
        self.lock = threading.Lock()
        self.counter = 0
        self.stop_at = 0.0
        self.samples = {"rss": 0, "fds": 0, "children": 0}
        self.gw_output = collections.deque(maxlen=50)
        self.local = threading.local()  # .killed: whether this thread's kill hit a running child

    # --- set-up ------------------------------------------------------------------
    def make_pool(self):
        pool_dir = self.node / "pool"
        pool_dir.mkdir(parents=True)
        rnd = random.Random(self.args.seed)
        for i, size in enumerate(SIZES):
            if i % 2:  # compressible text beside random bytes
                line = b"%08d the quick brown fox jumps over the lazy dog\n"
                data = b"".join(line % n for n in range(size // 50 + 1))[:size]
            else:
                data = rnd.randbytes(size)
            name = f"p{i}-{size}.bin"
            (pool_dir / name).write_bytes(data)
            self.pool.append((name, data, hashlib.sha256(data).hexdigest()))

    def start(self):
        self.gw.start()
        for stream in (self.gw.proc.stdout, self.gw.proc.stderr):
            threading.Thread(target=self._drain, args=(stream,), daemon=True).start()
        return self.gw.proc.pid

    def _drain(self, stream):
        # The gateway must never block on a full stdout/stderr pipe.
        for line in stream:
            self.gw_output.append(line.rstrip("\n"))

    # --- helpers -----------------------------------------------------------------
    def next_tag(self):
        with self.lock:
            self.counter += 1
            if self.counter > self.args.max_transfers:
                return None
            return f"t{self.counter:07d}"

    def pick_files(self, rnd, count, fault):
        files = [self.pool[i] for i in rnd.choices(range(len(self.pool)), weights=SIZE_WEIGHTS, k=count)]
        if fault == "truncated" and not files[0][1]:
            files[0] = self.pool[2]
        if fault == "child_killed" and len(files[0][1]) < BIG:
            files[0] = rnd.choice([f for f in self.pool if len(f[1]) >= BIG])
        if fault in SEQUENCE_FAULTS and len(files[0][1]) < SEQUENCE_SLICES * SEQUENCE_SLICE:
            files[0] = rnd.choice([f for f in self.pool if len(f[1]) >= SEQUENCE_SLICES * SEQUENCE_SLICE])
        return files

    @staticmethod
    def out_of_sequence(rnd, fault, slices):
        """The (index, slice number it claims) of each message of a file of
        `slices` slices, with the fault's change: the data stays that of its
        place in the file."""
        order = [(i, i) for i in range(slices)]
        k = rnd.randrange(1, slices - 1)  # a slice with one after it
        if fault == "reordered":
            order[k], order[k + 1] = order[k + 1], order[k]
        elif fault == "repeated":
            order.insert(k + 1, order[k])
        else:
            order[k] = (k, rnd.choice([slices + 3, -1]))
        return order

    @staticmethod
    def kill_point(rnd, name, size):
        """A stream byte count inside the first record (header, then half its content)."""
        header = len(f"File: {name}\nSize: {size}\n\n")
        return rnd.randint(1, header + size // 2 - (size == 0))

    def kill_child(self, tag):
        """Kills the stand-in running for this transfer; whether one was
        running (a child already on its way out does not count: exiting, or
        waiting to be reaped). The child is stopped first and killed only once
        it shows as stopped: between a look at a running child and the kill,
        it could otherwise finish cleanly, and the kill would hit a zombie."""
        def state(pid):
            stat = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
            return stat[0], int(stat[6]) & PF_EXITING

        for pid in child_pids(self.gw.proc.pid):
            try:
                argv = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
                if not any(tag.encode() in a for a in argv):
                    continue
                os.kill(pid, signal.SIGSTOP)
                deadline = time.monotonic() + 2
                while True:
                    st, exiting = state(pid)
                    if st in "ZX" or exiting or st in "Tt" or time.monotonic() > deadline:
                        break
                    time.sleep(0.001)
                if st in "Tt" and not exiting:
                    os.kill(pid, signal.SIGKILL)
                    self.local.killed = True
                    return True
                os.kill(pid, signal.SIGCONT)
            except (OSError, ProcessLookupError):
                pass
            break
        self.local.killed = False
        return False

    def wait_for_child(self, tag, timeout=5.0):
        """Until the stand-in of this transfer runs (it starts a little after
        the request); polls /proc, bounded."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.kill_child(tag):
                return True
            time.sleep(0.01)
        return False

    def dir_name(self, fault, tag, child_bytes=None):
        if fault == "child_dies":
            return f"fault-kill{child_bytes}-{tag}"
        if fault in STANDIN_FAULT:
            return f"fault-{STANDIN_FAULT[fault]}-{tag}"
        return tag

    def connection(self):
        return http.client.HTTPConnection(self.gw.host, self.gw.port, timeout=self.args.io_timeout)

    # --- one HTTP download -------------------------------------------------------------
    def http_get(self, rnd, target, sink, fault, tag):
        """GETs a download; feeds the body to sink. Returns (state, detail):
        state complete/broken/abandoned."""
        conn = self.connection()
        resp = None
        try:
            conn.request("GET", target)
            resp = conn.getresponse()
            if resp.status != 200:
                body = resp.read()
                return "broken", f"status {resp.status} {body[:120]!r}"
            declared = resp.headers.get("Content-Length")
            got, tried = 0, False
            while True:
                chunk = resp.read(8192 if fault == "slow_client" else 1 << 16)
                if not chunk:
                    break
                sink(chunk)
                got += len(chunk)
                if fault == "slow_client":
                    time.sleep(0.01)
                elif fault == "client_gone" and got >= 16384:
                    if rnd.random() < 0.5:  # half of them with a reset
                        conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
                    return "abandoned", f"closed after {got} bytes"
                elif fault == "child_killed" and not tried and got >= 16384:
                    tried = True
                    self.kill_child(tag)
            if declared is not None and int(declared) != got:
                return "broken", f"short body {got} of {declared}"
            return "complete", f"{got} bytes"
        except socket.timeout:
            raise Hung(f"no progress for {self.args.io_timeout} s")
        except (http.client.HTTPException, ConnectionError) as e:
            return "broken", f"{type(e).__name__}"
        finally:
            if resp is not None:
                resp.close()
            conn.close()

    def raw(self, rnd, fault, tag):
        (name, data, digest), = self.pick_files(rnd, 1, fault)
        d = self.node / "soak" / "r" / self.dir_name(fault, tag, self.kill_point(rnd, name, len(data)))
        d.mkdir(parents=True)
        os.link(self.node / "pool" / name, d / name)
        h = hashlib.sha256()
        try:
            state, detail = self.http_get(rnd, raw_target(f"/soak/r/{d.name}/{name}"), h.update, fault, tag)
        finally:
            shutil.rmtree(d, ignore_errors=True)
        if state == "complete" and h.hexdigest() != digest:
            return "wrong", detail + ": sha256 differs", len(data)
        return state, detail, len(data)

    def zip(self, rnd, fault, tag):
        files = self.pick_files(rnd, rnd.randint(1, 3), fault)
        kill_at = self.kill_point(rnd, f"m0-{files[0][0]}", len(files[0][1]))
        d = self.node / "soak" / "z" / self.dir_name(fault, tag, kill_at)
        d.mkdir(parents=True)
        expect = {}
        for i, (name, data, digest) in enumerate(files):
            member = f"m{i}-{name}"
            os.link(self.node / "pool" / name, d / member)
            expect[member] = digest
        archive = self.tmp / f"{tag}.zip"
        try:
            try:
                target = submit_download(self.gw, [f"/soak/z/{d.name}/{m}" for m in expect])
            except (RuntimeError, OSError) as e:
                return "broken", f"submission: {e}", 0
            with open(archive, "wb") as out:
                state, detail = self.http_get(rnd, target, out.write, fault, tag)
            if state == "abandoned":
                return state, detail, 0
            problem = self.check_zip(archive, expect)
            if state == "complete" and problem:
                return "broken", f"{detail}; zipfile: {problem}", 0  # zipfile shows it as broken
            if state == "broken" and not problem:
                return "wrong", f"{detail}, but the part received is a complete, correct ZIP", 0
            if state == "broken" and problem.startswith("WRONG"):
                return "wrong", f"{detail}, but zipfile accepts the part received: {problem}", 0
            return state, detail, sum(len(f[1]) for f in files)
        finally:
            shutil.rmtree(d, ignore_errors=True)
            archive.unlink(missing_ok=True)

    @staticmethod
    def check_zip(path, expect):
        """None for a ZIP holding exactly the expected members; "WRONG ..." for
        a ZIP that zipfile reads without complaint but with other content;
        else why zipfile refuses it."""
        try:
            with zipfile.ZipFile(path) as z:
                got = {}
                for info in z.infolist():
                    h = hashlib.sha256()
                    with z.open(info) as f:  # checks the CRC at the end
                        while block := f.read(1 << 20):
                            h.update(block)
                    got[info.filename.rsplit("/", 1)[-1]] = h.hexdigest()
        except (zipfile.BadZipFile, zipfile.LargeZipFile, EOFError, OSError, ValueError) as e:
            return f"{type(e).__name__}: {e}"
        if got != expect:
            missing = sorted(set(expect) - set(got))
            differ = sorted(k for k in expect if k in got and got[k] != expect[k])
            return f"WRONG members: missing {missing}, content differs {differ}, extra {sorted(set(got) - set(expect))}"
        return None

    # --- one upload ---------------------------------------------------------------------
    def upload(self, rnd, fault, tag):
        files = self.pick_files(rnd, rnd.randint(1, 2), fault)
        names = [f"u{i}-{f[0]}" for i, f in enumerate(files)]
        root = f"/soak/up/{self.dir_name(fault, tag, self.kill_point(rnd, names[0], len(files[0][1])))}"
        slice_size = (65536 if fault == "slow_client" else SEQUENCE_SLICE if fault in SEQUENCE_FAULTS
                      else rnd.choice([65536, 256 * 1024, 1 << 20]))
        spec = {"transfer_spec": {
            "direction": "send", "remote_host": "127.0.0.1", "remote_user": "u", "authentication": "token",
            "token": "t", "destination_root": root,
            "paths": [{"source": n, "file_size": len(f[1])} for n, f in zip(names, files)]}}
        messages = [json.dumps(spec).encode()]
        for f, (n, (_, data, _)) in enumerate(zip(names, files)):
            total = max(1, -(-len(data) // slice_size))
            order = [(i, i) for i in range(total)]
            if f == 0 and fault in SEQUENCE_FAULTS:
                order = self.out_of_sequence(rnd, fault, total)
            for i, claimed in order:
                part = base64.b64encode(data[i * slice_size:(i + 1) * slice_size])
                messages.append(b'{"slice_upload":{"name":%s,"size":%d,"slice":%d,"total_slices":%d,"data":"%s"}}'
                                % (json.dumps(n).encode(), len(data), claimed, total, part))
        stored = self.node / root.lstrip("/")
        size = sum(len(f[1]) for f in files)
        try:
            state, detail = self.upload_session(rnd, fault, tag, messages, names, files, stored)
            if fault in SEQUENCE_FAULTS and (stored / names[0]).exists():
                # Refused or not, no file may be stored from slices out of sequence.
                return "wrong", f"{detail}; {names[0]} stored from slices out of sequence", size
            return state, detail, size
        finally:
            shutil.rmtree(stored, ignore_errors=True)

    def upload_session(self, rnd, fault, tag, messages, names, files, stored):
        """Sends the messages of one upload: (state, detail)."""
        try:
            sock, pending = ws_open(self.gw.host, self.gw.port, timeout=self.args.io_timeout)
        except (RuntimeError, OSError) as e:
            if isinstance(e, socket.timeout):
                raise Hung("upgrade: no answer")
            return "broken", f"upgrade: {e}"
        reader = WsReader(sock, pending)
        try:
            half = len(messages) // 2 + 1
            for i, m in enumerate(messages):
                if fault == "client_gone" and i == half:
                    if rnd.random() < 0.5:
                        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
                    return "abandoned", f"closed after {i} of {len(messages)} messages"
                if fault == "child_killed" and i == half:
                    self.wait_for_child(tag)
                try:
                    ws_send(sock, m)
                except OSError as e:
                    # The gateway may have given up already: what it said before is in the buffer.
                    text, code = self.read_rest(reader)
                    return self.upload_broken(text, code, f"send failed ({e}) at message {i}")
                text, code = reader.message()
                if text != END_UPLOAD:
                    if text is not None:
                        _, code = self.read_rest(reader)
                    return self.upload_broken(text, code, f"at message {i} of {len(messages)}")
                if fault == "slow_client":
                    time.sleep(0.03)
            text, code = reader.message()
            if text is not None or code != 1000:
                if text is not None:
                    _, code = self.read_rest(reader)
                return self.upload_broken(text, code, "after the last slice")
            for n, (_, data, digest) in zip(names, files):
                try:
                    got = hashlib.sha256((stored / n).read_bytes()).hexdigest()
                except OSError as e:
                    return "wrong", f"closed 1000 but {n} not stored: {e.strerror}"
                if got != digest:
                    return "wrong", f"closed 1000 but {n} stored with other content"
            return "complete", ""
        except socket.timeout:
            raise Hung(f"no progress for {self.args.io_timeout} s")
        except ConnectionError as e:
            return "silent", f"connection failed without an error message: {type(e).__name__}"
        finally:
            sock.close()

    def read_rest(self, reader):
        """(first text, close code) of what the server still sends."""
        first, code = None, None
        try:
            while True:
                text, code = reader.message()
                if text is None:
                    return first, code
                first = first if first is not None else text
        except OSError:
            return first, code

    @staticmethod
    def upload_broken(text, code, where):
        if text is None or text == END_UPLOAD:
            return "silent", f"{where}: no error message, close {code}"
        if code == 1000:
            return "wrong", f"{where}: error message but close 1000"
        return "broken", f"{where}: error message, close {code}"

    # --- the run -------------------------------------------------------------------------
    def one(self, rnd, kind=None, fault=None):
        tag = self.next_tag()
        if tag is None:
            return False
        if kind is None:
            kind = rnd.choice(self.args.kinds)
            faults = [f for f, (_, kinds, _) in FAULTS.items() if kind in kinds and f in self.args.faults]
            fault = rnd.choices(faults, weights=[FAULTS[f][2] for f in faults])[0]
        start = time.monotonic()
        self.local.killed = None
        try:
            state, detail, size = getattr(self, kind)(rnd, fault, tag)
        except Hung as e:
            state, detail, size = "hung", str(e), 0
        except Exception:  # noqa: BLE001  (reported as a harness error, never hidden)
            state, detail, size = "harness", traceback.format_exc(limit=3), 0
        if fault == "child_killed":
            detail += f" [child killed: {self.local.killed}]"
        with self.lock:
            self.results.append((kind, fault, tag, state, detail, size, time.monotonic() - start))
        return True

    def worker(self, seed):
        rnd = random.Random(seed)
        while time.monotonic() < self.stop_at and self.one(rnd):
            pass

    def sample(self, stop):
        pid = self.gw.proc.pid
        while not stop.wait(0.25):
            try:
                figures = {"rss": status_kib(pid), "fds": open_fd_count(pid), "children": len(child_pids(pid))}
            except (OSError, KeyError):
                return
            for k, v in figures.items():
                self.samples[k] = max(self.samples[k], v)

    def figures(self):
        pid = self.gw.proc.pid
        return {"rss": status_kib(pid), "fds": open_fd_count(pid), "children": len(child_pids(pid)),
                "standins": self.standin_processes()}

    def standin_processes(self):
        vexa = str(self.gw.vexa_dir / "vexa")
        n = 0
        for p in os.listdir("/proc"):
            if p.isdigit():
                try:
                    n += os.readlink(f"/proc/{p}/exe") == vexa
                except OSError:
                    pass
        return n

    def settle(self, idle):
        """Waits (bounded) until the children are gone and descriptors are back."""
        deadline = time.monotonic() + self.args.settle
        while time.monotonic() < deadline:
            f = self.figures()
            if f["children"] == 0 and f["standins"] == 0 and f["fds"] <= idle["fds"]:
                break
            time.sleep(0.2)
        # The gateway hands freed memory back after a quiet look of its own
        # (2 s, then up to 2 s more until the next look).
        time.sleep(5.0)
        return self.figures()


def verdict(fault, state, detail):
    expected = FAULTS[fault][0]
    if fault == "child_killed":
        # A child killed while it ran has failed; one that had finished, not.
        expected = MUST_BREAK if "child killed: True" in detail else MUST_COMPLETE
    if state in ("hung", "harness", "silent"):
        return state
    if state == "wrong":
        return "corrupted" if expected == MUST_COMPLETE else "misreport"
    if state == "complete" and expected == MUST_BREAK:
        return "misreport"
    if state == "broken" and expected == MUST_COMPLETE:
        return "lost"
    if state == "abandoned" and expected != ABANDONED:
        return "harness"
    return "ok"


def log_of(lines, tag, most=20):
    """The gateway's log lines of the transfer whose paths carry `tag`."""
    ids = set()
    for line in lines:
        if tag in line:
            ids.update(re.findall(r"transferID=([0-9a-f-]{36})", line))
    hits = [line for line in lines if tag in line or any(i in line for i in ids)]
    return [re.sub(r'^<\d+>.*?level=', "level=", h)[:300] for h in hits[:most]]


BAD = ("misreport", "corrupted", "lost", "hung", "silent", "harness")


def report(soak, wall, idle, peak, end, alive):
    rows = collections.defaultdict(collections.Counter)
    moved = 0
    failures = []
    for kind, fault, tag, state, detail, size, secs in soak.results:
        v = verdict(fault, state, detail)
        c = rows[(kind, fault)]
        c["n"] += 1
        c[state] += 1
        c[v] += 1
        if state == "complete":
            moved += size
        if v in BAD:
            failures.append((v, kind, fault, tag, detail, secs))
    cols = ["n", "complete", "broken", "abandoned"] + list(BAD)
    print(f"\n{'kind':7} {'fault':13} " + " ".join(f"{c:>9}" for c in cols))
    total = collections.Counter()
    for (kind, fault), c in sorted(rows.items()):
        total.update(c)
        print(f"{kind:7} {fault:13} " + " ".join(f"{c[k]:>9}" for k in cols))
    print(f"{'all':21} " + " ".join(f"{total[k]:>9}" for k in cols))
    kills = [r for r in soak.results if r[1] == "child_killed"]
    hits = sum("child killed: True" in r[4] for r in kills)
    print(f"child_killed: {hits} of {len(kills)} kills hit a running child (those must break, the rest complete)")
    print(f"\n{total['n']} transfers in {wall:.0f} s ({total['n'] / wall:.1f}/s); "
          f"{moved / 1e6:.1f} MB in completed transfers ({moved / wall / 1e6:.2f} MB/s)")
    print(f"gateway          {'idle':>10} {'peak':>10} {'end':>10}")
    print(f"RSS KiB          {idle['rss']:>10} {peak['rss']:>10} {end['rss']:>10}")
    print(f"open fds         {idle['fds']:>10} {peak['fds']:>10} {end['fds']:>10}")
    print(f"children         {idle['children']:>10} {peak['children']:>10} {end['children']:>10}")
    print(f"stand-ins        {idle['standins']:>10} {'':>10} {end['standins']:>10}")
    leaks = []
    if not alive:
        leaks.append("the gateway died: " + " | ".join(list(soak.gw_output)[-5:]))
    if end["children"] or end["standins"]:
        leaks.append(f"{end['children']} children / {end['standins']} stand-in processes left")
    if end["fds"] > idle["fds"] + soak.args.fd_slack:
        leaks.append(f"{end['fds'] - idle['fds']} descriptors more than idle")
    if end["rss"] > idle["rss"] + soak.args.rss_slack_mib * 1024:
        leaks.append(f"RSS {(end['rss'] - idle['rss']) / 1024:.0f} MiB above idle")
    for i, (v, kind, fault, tag, detail, secs) in enumerate(failures[:40]):
        print(f"FAULT {v}: {kind} {fault} {tag} after {secs:.1f} s: {detail.strip()}")
        if i < 5:
            for line in log_of(soak.syslog.lines, tag):
                print("    log:", line)
    if len(failures) > 40:
        print(f"... and {len(failures) - 40} more")
    for leak in leaks:
        print(f"LEAK {leak}")
    print("result:", "FAIL" if failures or leaks else "PASS", f"(seed {soak.args.seed})")
    return 1 if failures or leaks else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--duration", type=float, default=180, help="seconds during which transfers start")
    ap.add_argument("--concurrency", type=int, default=200)
    ap.add_argument("--max-transfers", type=int, default=200_000, help="bound on the number of transfers")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--io-timeout", type=int, default=60, help="seconds without progress that count as a hang")
    ap.add_argument("--settle", type=float, default=30, help="longest wait for children and descriptors at the end")
    ap.add_argument("--fd-slack", type=int, default=2)
    ap.add_argument("--rss-slack-mib", type=int, default=64)
    ap.add_argument("--build", default=os.environ.get("GW_BUILD_DIR", str(REPO / "build")))
    ap.add_argument("--kinds", default=",".join(KINDS), help="transfer kinds to run (comma-separated)")
    ap.add_argument("--faults", default=",".join(FAULTS), help="faults to inject (comma-separated; none = clean)")
    ap.add_argument("--gateway", help="the gateway executable (default: the one in --build)")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    args = ap.parse_args()
    args.kinds = args.kinds.split(",")
    args.faults = args.faults.split(",")
    for kind in args.kinds:
        if kind not in KINDS:
            ap.error(f"unknown kind {kind}")
        if not any(f in args.faults and kind in FAULTS[f][1] for f in FAULTS):
            ap.error(f"no fault of --faults applies to {kind}")
    for fault in args.faults:
        if fault not in FAULTS:
            ap.error(f"unknown fault {fault}")
    if args.seed is None:
        args.seed = int.from_bytes(os.urandom(4), "little")
    build = Path(args.build)
    conftest.GATEWAY_BIN = Path(args.gateway) if args.gateway else build / "orvane-httpgateway-server"
    conftest.STANDIN_BIN = build / "vexa-standin"

    work = Path(tempfile.mkdtemp(prefix="gw-soak-"))
    soak = Soak(args, work)
    try:
        soak.make_pool()
        soak.start()
        print(f"gateway {soak.gw.url} pid {soak.gw.proc.pid}, seed {args.seed}, work {work}")
        rnd = random.Random(args.seed)
        for kind in KINDS:  # warm-up: buffers, threads, allocator pools
            for _ in range(3):
                soak.one(rnd, kind, "none")
        warm = [r for r in soak.results if r[3] != "complete"]
        if warm:
            print("warm-up transfers failed:", warm)
            return 1
        soak.results.clear()
        idle = soak.settle(soak.figures())
        print(f"idle: RSS {idle['rss']} KiB, {idle['fds']} fds, {idle['children']} children")

        stop = threading.Event()
        sampler = threading.Thread(target=soak.sample, args=(stop,), daemon=True)
        sampler.start()
        start = time.monotonic()
        soak.stop_at = start + args.duration
        workers = [threading.Thread(target=soak.worker, args=(args.seed * 1000 + i,), daemon=True)
                   for i in range(args.concurrency)]
        for w in workers:
            w.start()
        last = 0
        while any(w.is_alive() for w in workers):
            time.sleep(1)
            now = time.monotonic() - start
            if now - last >= 15:
                last = now
                with soak.lock:
                    states = collections.Counter(r[3] for r in soak.results)
                try:
                    f = soak.figures()
                except (OSError, KeyError):
                    f = {}
                print(f"{now:6.0f} s: {sum(states.values())} transfers {dict(states)}; gateway {f}", flush=True)
            if soak.gw.proc.poll() is not None:
                print("the gateway exited:", soak.gw.proc.returncode)
                break
        wall = time.monotonic() - start
        stop.set()
        sampler.join()
        alive = soak.gw.proc.poll() is None
        end = soak.settle(idle) if alive else {"rss": 0, "fds": 0, "children": 0, "standins": soak.standin_processes()}
        peak = dict(soak.samples)
        return report(soak, wall, idle, peak, end, alive)
    finally:
        soak.gw.stop()
        soak.syslog.close()
        if args.keep:
            print("kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
