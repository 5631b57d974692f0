#!/usr/bin/python3
"""Capacity bench: steps of concurrent transfers through the real gateway and
the stand-in transfer client, to size a machine.

For every kind (raw: GET v1/file/download; zip: POST v1/download, then GET
v1/download/{id}; upload: WebSocket v1/upload; form: the multipart upload,
POST v1/upload over HTTP/1.1, one file a request) and speed (fast: clients read
or write as fast as they can, each transfer followed by the next; slow: each
client reads or writes at --slow-kib KiB/s), and every step of concurrent
transfers (--steps, default 10,100,1000), a fresh gateway is started and
warmed up, then N clients start at once. Once every one of them has moved
its first bytes (the ramp; at most --ramp-timeout seconds), the measured
window (--window seconds) begins. Per step:
  started        clients that had moved data when the window began
  ramp s         until every client moved data (child start-up included)
  active         stand-ins running halfway through the window
  MB/s           aggregate payload bytes moved in the window (downloads: the
                 response body, ZIP archive bytes for zip; uploads: the file
                 content of the slices the gateway acknowledged; form: the
                 file content written into the socket, up to the socket
                 buffers ahead of what the gateway read)
  RSS KiB/xfer   (peak RSS of the step - idle RSS after the warm-up) / N
  fds/xfer       (most descriptors open in the window - idle) / N
  gw CPU         gateway CPU-seconds per GiB moved, and its share of a core
  child CPU      the stand-ins' CPU-seconds per GiB (the transfer client's
                 own cost: reaped children through the gateway's cutime,
                 running ones from /proc)
  child RSS      the stand-ins' resident memory per transfer (one sample)
  info p50/p99   ms of GET v1/info on a fresh connection, every 20 ms,
                 during the window (a failure counts with its time, 10 s at
                 most; '-': none ended in the window), the p99 of their
                 connects alone (a second or more: the accept queue was
                 full), how many ended in the window, and the failures
  client CPU     the bench's client processes' CPU in the window, as a share
                 of the cores they may use: near 100 % means the client was
                 the bound, not the gateway
  errors         responses other than 200 / 101, broken transfers,
                 connection failures (each followed by a 0.5 s pause)

The gateway runs on --gateway-cpus (default 0,1: the deployment target's two
cores), the stand-ins on --child-cpus (through a wrapper installed as the
client's `vexa`, which runs the stand-in under taskset), the clients on
--client-cpus. The gateway is configured with
transferconfig.max_concurrent_transfers = the largest step + 64, and the
soft descriptor limit is raised to the hard one.

Uploads are stored through symbolic links to /dev/null, so no disk is
written. The client side is asyncio in --workers processes (buffered
protocols: the body is counted, not copied).

  bench/capacity.py [--quick] [--steps 10,100,1000] [--kinds raw,zip,upload,form]
                    [--speeds fast,slow] [--window 10] [--json FILE]
                    [--gateway-cpus 0,1] [--child-cpus 2-7] [--client-cpus 8-14]
  bench/capacity.py --redis 2000     counts the Redis commands and memory
                                     per submitted spec and per download by id
  bench/capacity.py --merge a.json b.json   the table of earlier runs, each
                                     figure as its range over them

--quick: window 3 s, 64 MiB files, 15 s ramps: the whole run in about two
and a half minutes; without it about five and a half (steps whose clients
cannot all start, such as fast WebSocket uploads at 1,000, spend their 30 s
ramp).
"""
import argparse
import asyncio
import json
import multiprocessing
import os
import random
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import http.client
from pathlib import Path

from benchlib import (BASE, REPO, child_pids, conftest, cpu_seconds, open_fd_count, raw_target, status_kib,
                      submit_download, ws_drain, ws_open, ws_send)

GIB = 1 << 30
KINDS = ("raw", "zip", "upload", "form")
SPEEDS = ("fast", "slow")
UPLOAD_DIR = "up"  # under the node root: one link to /dev/null per client
SLOW_CHUNK = 64 << 10


def cpu_list(text):
    """'0,1' or '2-7,9' -> set of CPU numbers (empty text: empty set)."""
    cpus = set()
    for part in filter(None, text.split(",")):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def children_cpu(pid):
    """CPU-seconds of the process's children: the reaped ones (cutime +
    cstime) and the running ones."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    total = (int(fields[13]) + int(fields[14])) / os.sysconf("SC_CLK_TCK")
    for child in child_pids(pid):
        try:
            total += cpu_seconds(child)
        except OSError:
            pass  # reaped between the listing and the read
    return total


def children_rss_kib(pid):
    total = 0
    for child in child_pids(pid):
        try:
            total += status_kib(child)
        except (OSError, KeyError):
            pass
    return total


def percentile(values, p):
    """None when there are none (no probe finished in the window)."""
    if not values:
        return None
    values = sorted(values)
    return round(values[min(len(values) - 1, int(len(values) * p))], 2)


# ---- the clients (in worker processes) ------------------------------------------------

class Counters:
    """Per client, in shared memory: payload bytes moved, transfers
    completed, errors."""

    def __init__(self, n):
        self.moved = multiprocessing.Array("q", n, lock=False)
        self.done = multiprocessing.Array("q", n, lock=False)
        self.errors = multiprocessing.Array("q", n, lock=False)


class HttpSink(asyncio.BufferedProtocol):
    """One HTTP/1.1 exchange on its own connection: reads the head, then
    counts the body into `moved[idx]` (`capture`: keeps it instead). With a
    rate, reading pauses after each buffer for as long as that rate allows."""

    def __init__(self, loop, counters, idx, bufsize, rate=None, capture=False):
        self.loop, self.c, self.idx, self.rate, self.capture = loop, counters, idx, rate, capture
        self.buf = bytearray(bufsize)
        self.head = bytearray()
        self.in_head = True
        self.status = None
        self.length = None
        self.chunked = False
        self.body = 0
        self.kept = bytearray()
        self.tail = b""
        self.finished = loop.create_future()
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def get_buffer(self, sizehint):
        return self.buf

    def buffer_updated(self, n):
        data = memoryview(self.buf)[:n]
        if self.in_head:
            self.head += data
            end = self.head.find(b"\r\n\r\n")
            if end < 0:
                return
            rest = bytes(self.head[end + 4:])
            self.parse_head(bytes(self.head[:end]))
            self.in_head = False
            self.take(rest)
        else:
            self.take(data)
        if self.length is not None and self.body >= self.length:
            self.transport.close()
        elif self.rate:
            self.transport.pause_reading()
            self.loop.call_later(n / self.rate, self.resume)

    def resume(self):
        if not self.transport.is_closing():
            self.transport.resume_reading()

    def parse_head(self, head):
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split()[1])
        for line in lines[1:]:
            name, _, value = line.partition(":")
            name = name.strip().lower()
            if name == "content-length":
                self.length = int(value)
            elif name == "transfer-encoding" and "chunked" in value.lower():
                self.chunked = True

    def take(self, data):
        if not data:
            return
        self.body += len(data)
        if self.capture:
            self.kept += data
        elif self.status == 200:
            self.c.moved[self.idx] += len(data)
        self.tail = (self.tail + bytes(data[-5:]))[-5:]

    def complete(self):
        if self.status is None:
            return False
        if self.length is not None:
            return self.body == self.length
        return not self.chunked or self.tail == b"0\r\n\r\n"

    def eof_received(self):
        return False

    def connection_lost(self, exc):
        if not self.finished.done():
            self.finished.set_result(exc)


async def http_get(loop, host, port, target, counters, idx, bufsize, rate=None, method="GET", body=b"",
                   capture=False):
    """(status, complete, captured body) of one request on a new connection."""
    head = (f"{method} {target} HTTP/1.1\r\nHost: {host}:{port}\r\nConnection: close\r\n"
            + (f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n" if body else "")
            + "\r\n").encode()
    transport, sink = await loop.create_connection(
        lambda: HttpSink(loop, counters, idx, bufsize, rate, capture), host, port)
    if rate:
        transport.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 * SLOW_CHUNK)
    try:
        transport.write(head + body)
        await sink.finished
    finally:
        transport.abort()
    return sink.status, sink.complete(), bytes(sink.kept)


class WsUpload(asyncio.Protocol):
    """The gateway's side of an upload session: the 101 answer, then its
    frames; every text message acknowledges one message sent."""

    def __init__(self, loop):
        self.loop = loop
        self.buf = bytearray()
        self.upgraded = loop.create_future()
        self.acks = asyncio.Queue()
        self.closed = loop.create_future()  # close code, or None when the connection ends
        self.can_write = asyncio.Event()
        self.can_write.set()
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        self.buf += data
        if not self.upgraded.done():
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                return
            status = bytes(self.buf[:end].split(b"\r\n")[0])
            del self.buf[:end + 4]
            self.upgraded.set_result(b" 101 " in status)
        while len(self.buf) >= 2:
            n, at = self.buf[1] & 0x7F, 2
            if n == 126:
                if len(self.buf) < 4:
                    return
                n, at = int.from_bytes(self.buf[2:4], "big"), 4
            elif n == 127:
                if len(self.buf) < 10:
                    return
                n, at = int.from_bytes(self.buf[2:10], "big"), 10
            if len(self.buf) < at + n:
                return
            opcode, payload = self.buf[0] & 0x0F, bytes(self.buf[at:at + n])
            del self.buf[:at + n]
            if opcode == 8:
                if not self.closed.done():
                    self.closed.set_result(int.from_bytes(payload[:2], "big") if len(payload) >= 2 else None)
            elif opcode in (1, 2):
                self.acks.put_nowait(payload)

    def pause_writing(self):
        self.can_write.clear()

    def resume_writing(self):
        self.can_write.set()

    def connection_lost(self, exc):
        if not self.upgraded.done():
            self.upgraded.set_result(False)
        if not self.closed.done():
            self.closed.set_result(None)
        self.acks.put_nowait(None)
        self.can_write.set()


def ws_frame(*parts):
    """A masked text frame with the all-zero key (the payload goes as is)."""
    n = sum(len(p) for p in parts)
    if n < 126:
        header = bytes([0x81, 0x80 | n])
    elif n < 65536:
        header = bytes([0x81, 0x80 | 126]) + n.to_bytes(2, "big")
    else:
        header = bytes([0x81, 0x80 | 127]) + n.to_bytes(8, "big")
    return [header + b"\0\0\0\0", *parts]


async def upload_session(loop, host, port, name, slice_data, slice_size, slices, counters, idx, rate):
    """One upload of a file of `slices` slices (each the same Base64 text of
    `slice_size` bytes); returns whether the gateway confirmed it all."""
    import base64
    key = base64.b64encode(os.urandom(16)).decode()
    transport, ws = await loop.create_connection(lambda: WsUpload(loop), host, port)
    try:
        transport.write((f"GET {BASE}/v1/upload HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                         f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                         "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        if not await ws.upgraded:
            return False
        size = slice_size * slices
        spec = ('{"transfer_spec":{"direction":"send","remote_host":"127.0.0.1","remote_user":"u",'
                '"authentication":"token","token":"t","destination_root":"/%s","paths":[{"source":"%s",'
                '"file_size":%d}]}}' % (UPLOAD_DIR, name, size)).encode()
        transport.writelines(ws_frame(spec))
        if await ws.acks.get() is None:
            return False

        async def count_acks():
            for _ in range(slices):
                if await ws.acks.get() is None:
                    return False
                counters.moved[idx] += slice_size
            return True

        acks = asyncio.ensure_future(count_acks())
        tail = b'"}}'
        for i in range(slices):
            await ws.can_write.wait()
            if acks.done():
                break
            head = b'{"slice_upload":{"name":"%s","size":%d,"slice":%d,"total_slices":%d,"data":"' % (
                name.encode(), size, i, slices)
            transport.writelines(ws_frame(head, slice_data, tail))
            if rate:
                await asyncio.sleep(slice_size / rate)
        ok = await acks
        return ok and await ws.closed == 1000
    finally:
        transport.abort()


class FormSink(HttpSink):
    """The answer to a multipart upload, and the request's write side:
    `can_write` is clear while the socket's buffer is full."""

    def __init__(self, loop, counters, idx):
        super().__init__(loop, counters, idx, 4096, capture=True)
        self.can_write = asyncio.Event()
        self.can_write.set()

    def pause_writing(self):
        self.can_write.clear()

    def resume_writing(self):
        self.can_write.set()

    def connection_lost(self, exc):
        super().connection_lost(exc)
        self.can_write.set()


async def form_upload(loop, host, port, name, block, size, counters, idx, rate):
    """One multipart upload (POST v1/upload) of one file of `size` bytes,
    `block` repeated; returns whether the gateway answered 200 for it."""
    boundary = "capacity" + os.urandom(8).hex()
    spec = ('{"transfer_spec":{"direction":"send","remote_host":"127.0.0.1","remote_user":"u",'
            '"authentication":"token","token":"t","destination_root":"/%s","paths":[{"source":"%s",'
            '"file_size":%d}]}}' % (UPLOAD_DIR, name, size))
    pre = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"spec\"; filename=\"spec.json\"\r\n"
           f"Content-Type: application/json\r\n\r\n{spec}\r\n--{boundary}\r\n"
           f"Content-Disposition: form-data; name=\"file\"; filename=\"{name}\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n").encode()
    post = f"\r\n--{boundary}--\r\n".encode()
    head = (f"POST {BASE}/v1/upload HTTP/1.1\r\nHost: {host}:{port}\r\nConnection: close\r\n"
            f"Content-Type: multipart/form-data; boundary={boundary}\r\n"
            f"Content-Length: {len(pre) + size + len(post)}\r\n\r\n").encode()
    transport, sink = await loop.create_connection(lambda: FormSink(loop, counters, idx), host, port)
    try:
        transport.write(head + pre)
        view, sent = memoryview(block), 0
        while sent < size:
            await sink.can_write.wait()
            if sink.finished.done():
                return False
            chunk = view[:min(len(block), size - sent)]
            transport.write(chunk)
            sent += len(chunk)
            counters.moved[idx] += len(chunk)
            if rate:
                await asyncio.sleep(len(chunk) / rate)
        transport.write(post)
        await sink.finished
    finally:
        transport.abort()
    return sink.status == 200 and sink.complete()


async def client_loop(cfg, counters, idx, stop):
    loop = asyncio.get_running_loop()
    rate = cfg["rate"] if cfg["speed"] == "slow" else None
    host, port = cfg["host"], cfg["port"]
    bufsize = SLOW_CHUNK if rate else cfg["bufsize"]
    if cfg["kind"] in ("upload", "form"):
        import base64
        slice_size = SLOW_CHUNK if rate else 1 << 20
        slice_data = base64.b64encode(random.randbytes(slice_size))
        slices = max(1, cfg["upload_bytes"] // slice_size)
        form_block = random.randbytes(slice_size)
        name = f"c{idx}.bin"
        link = Path(cfg["node_root"]) / UPLOAD_DIR / name
    # Clients spread their starts over a few milliseconds, as real ones do.
    await asyncio.sleep(random.random() * 0.05)
    while not stop.is_set():
        try:
            if cfg["kind"] in ("upload", "form"):
                if not link.is_symlink():  # a broken upload removes what it stored
                    link.unlink(missing_ok=True)
                    link.symlink_to("/dev/null")
                if cfg["kind"] == "upload":
                    ok = await upload_session(loop, host, port, name, slice_data, slice_size, slices, counters,
                                              idx, rate)
                    status = 101
                else:
                    ok = await form_upload(loop, host, port, name, form_block, slices * slice_size, counters,
                                           idx, rate)
                    status = 200
            else:
                target = cfg["target"]
                if cfg["kind"] == "zip":
                    status, ok, body = await http_get(loop, host, port, f"{BASE}/v1/download", counters, idx,
                                                      4096, method="POST", body=cfg["spec"], capture=True)
                    if status != 200:
                        raise RuntimeError(f"submission answered {status}")
                    target = f"{BASE}/v1/download/" + json.loads(body)["transfer_spec_id"]
                status, ok, _ = await http_get(loop, host, port, target, counters, idx, bufsize, rate)
            if status in (200, 101) and ok:
                counters.done[idx] += 1
                continue
        except (OSError, RuntimeError, ValueError, KeyError):
            pass
        if stop.is_set():
            return
        counters.errors[idx] += 1
        await asyncio.sleep(0.5)


def worker_main(cfg, counters, indices, stop, cpus):
    if cpus:
        os.sched_setaffinity(0, cpus)
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the main process ends the run

    async def run():
        flag = asyncio.Event()
        tasks = [asyncio.ensure_future(client_loop(cfg, counters, i, flag)) for i in indices]
        while not stop.wait(0) and not all(t.done() for t in tasks):
            await asyncio.sleep(0.05)
        flag.set()
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    asyncio.run(run())


# ---- the gateway's side ---------------------------------------------------------------

class Sampler(threading.Thread):
    """Every 100 ms: the gateway's descriptors and RSS, and its children."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.fds, self.rss, self.children = pid, 0, 0, 0
        self.done = threading.Event()

    def run(self):
        while not self.done.wait(0.1):
            try:
                self.fds = max(self.fds, open_fd_count(self.pid))
                self.rss = max(self.rss, status_kib(self.pid))
                self.children = max(self.children, len(child_pids(self.pid)))
            except OSError:
                return


class InfoProbe(threading.Thread):
    """GET v1/info on a fresh connection every 20 ms; latencies in ms."""

    def __init__(self, host, port):
        super().__init__(daemon=True)
        self.host, self.port = host, port
        self.latencies, self.connects, self.failures = [], [], 0
        self.recording = False
        self.done = threading.Event()

    def run(self):
        while not self.done.wait(0.02):
            start = time.monotonic()
            connected = None
            try:
                conn = http.client.HTTPConnection(self.host, self.port, timeout=10)
                conn.connect()
                connected = time.monotonic()
                conn.request("GET", f"{BASE}/v1/info")
                resp = conn.getresponse()
                resp.read()
                conn.close()
                ok = resp.status == 200
            except OSError:
                ok = False
            if self.recording:
                # A failure (10 s without an answer, mostly) counts with its time.
                self.latencies.append((time.monotonic() - start) * 1000)
                self.failures += not ok
                # The kernel completes the handshake while the listener's
                # accept queue has room: a connect of a second or more is a
                # full queue (the SYN dropped and sent again).
                self.connects.append(((connected or time.monotonic()) - start) * 1000)


def write_mixed_file(path, size):
    """Alternating blocks of log-like text and random bytes: deflate finds
    work in half of it, as in a mix of documents and media."""
    path.parent.mkdir(parents=True, exist_ok=True)
    rnd = random.Random(7)
    words = [f"w{rnd.randrange(10 ** 6)}" for _ in range(2000)]
    text = "".join(f"{i:07d} level=info msg=\"{rnd.choice(words)} {rnd.choice(words)}\" value={rnd.randrange(10 ** 5)}\n"
                   for i in range(20000)).encode()[:1 << 20]
    noise = rnd.randbytes(1 << 20)
    with open(path, "wb") as f:
        for i in range(size >> 20):
            f.write(text if i % 2 == 0 else noise)


class Bench:
    def __init__(self, args, work):
        self.args, self.work = args, work
        self.node = work / "node"
        self.big = self.node / "data" / "mixed.bin"
        write_mixed_file(self.big, args.file_mib << 20)
        (self.node / UPLOAD_DIR).mkdir(parents=True)
        self.gw = None
        self.syslog = None
        self.runs = 0

    def start_gateway(self, extra=None):
        """A fresh gateway (own folder, same node), pinned to the gateway
        CPUs; its stand-ins run under taskset on the child CPUs."""
        self.runs += 1
        root = self.work / f"gw{self.runs}"
        root.mkdir()
        self.syslog = conftest.SyslogReceiver(root / "log.sock")
        gw = conftest.Gateway(root, self.syslog)
        shutil.rmtree(gw.node_root)
        gw.node_root = self.node
        gw.standin_conf = {"node_root": str(self.node)}
        gw.props.update({
            "transferconfig.max_concurrent_transfers": str(max(self.args.steps) + 64),
            "serverconfig.inbound_data_timeout": "60",
            "transferconfig.zip_compression": str(self.args.zip_level),
        })
        gw.props.update(extra or {})
        gw.vexa_dir.mkdir()
        conftest.link_or_copy(conftest.STANDIN_BIN, gw.vexa_dir / "vexa-bin")
        vexa = gw.vexa_dir / "vexa"
        if self.args.child_cpus:
            vexa.write_text(f"#!/bin/sh\nexec taskset -c {self.args.child_cpus} {gw.vexa_dir}/vexa-bin \"$@\"\n")
            vexa.chmod(0o755)
        else:
            conftest.link_or_copy(conftest.STANDIN_BIN, vexa)
        mine = os.sched_getaffinity(0)
        if self.args.gateway_cpus:
            os.sched_setaffinity(0, cpu_list(self.args.gateway_cpus))
        try:
            gw.start()
        finally:
            os.sched_setaffinity(0, mine)
        for stream in (gw.proc.stdout, gw.proc.stderr):  # never let the gateway block on its output
            threading.Thread(target=stream.read, daemon=True).start()
        self.gw = gw
        return gw

    def stop_gateway(self):
        if self.gw:
            self.gw.stop()
            self.syslog.close()
            self.gw = None

    def idle(self, pid):
        """Warm-up (one download of each kind, a few info requests), then
        the idle figures once no child runs: (RSS KiB, descriptors)."""
        gw = self.gw
        for _ in range(3):
            gw.request("GET", f"{BASE}/v1/info")
        small = self.node / "data" / "small.bin"
        if not small.exists():
            small.write_bytes(os.urandom(100_000))
        gw.request("GET", raw_target("/data/small.bin"))
        gw.request("GET", submit_download(gw, ["/data/small.bin"]))
        sock, pending = ws_open(gw.host, gw.port, timeout=30)
        ws_send(sock, b'{"transfer_spec":{"direction":"send","remote_host":"127.0.0.1","remote_user":"u",'
                b'"authentication":"token","token":"t","destination_root":"/%s","paths":[{"source":"warm.bin",'
                b'"file_size":3}]}}' % UPLOAD_DIR.encode())
        ws_send(sock, b'{"slice_upload":{"name":"warm.bin","size":3,"slice":0,"total_slices":1,"data":"YWJj"}}')
        ws_drain(sock, pending)
        sock.close()
        conftest.await_condition(lambda: not child_pids(pid), timeout=10)
        time.sleep(0.3)  # let the loops settle after the warm-up's last answer
        return status_kib(pid), open_fd_count(pid)

    def watch(self, pid, until):
        """Sleeps until `until`, or stops early (True) once the gateway's
        RSS passes --rss-cap-mib: the machine is shared."""
        while time.monotonic() < until:
            if status_kib(pid) > self.args.rss_cap_mib << 10:
                return True
            time.sleep(min(0.1, max(0.0, until - time.monotonic())))
        return False

    def step(self, kind, speed, n):
        a = self.args
        gw = self.start_gateway()
        pid = gw.proc.pid
        try:
            idle_rss, idle_fds = self.idle(pid)
            Path(f"/proc/{pid}/clear_refs").write_text("5")  # peak RSS from here
            cfg = {"kind": kind, "speed": speed, "host": gw.host, "port": gw.port, "rate": a.slow_kib * 1024,
                   "bufsize": (1 << 20) if n <= 100 else (128 << 10),
                   "target": raw_target("/data/mixed.bin"), "node_root": str(self.node),
                   "upload_bytes": (a.file_mib << 20) if speed == "fast" else (64 << 20),
                   "spec": json.dumps({"transfer_spec": {
                       "direction": "recv", "paths": [{"source": "/data/mixed.bin"}],
                       "remote_host": "node.example", "token": "t", "authentication": "token"}}).encode()}
            counters = Counters(n)
            stop = multiprocessing.Event()
            workers = min(a.workers, n)
            client_cpus = cpu_list(a.client_cpus)
            ctx = multiprocessing.get_context("fork")
            procs = [ctx.Process(target=worker_main, args=(cfg, counters, range(w, n, workers), stop, client_cpus),
                                 daemon=True) for w in range(workers)]
            sampler, probe = Sampler(pid), InfoProbe(gw.host, gw.port)
            sampler.start()
            probe.start()
            t0 = time.monotonic()
            for p in procs:
                p.start()
            # The ramp: until every client moved its first bytes.
            while time.monotonic() - t0 < a.ramp_timeout and sum(1 for i in range(n) if counters.moved[i]) < n:
                time.sleep(0.05)
            ramp = time.monotonic() - t0
            started = sum(1 for i in range(n) if counters.moved[i])

            def snapshot():
                return (time.monotonic(), cpu_seconds(pid), children_cpu(pid), sum(counters.moved),
                        sum(counters.done), sum(counters.errors),
                        sum(cpu_seconds(p.pid) for p in procs if p.is_alive()))

            sampler.fds = 0  # the window's figures only
            probe.recording = True
            s0 = snapshot()
            capped = self.watch(pid, s0[0] + a.window / 2)
            child_rss = children_rss_kib(pid)
            children_mid = len(child_pids(pid))
            capped = capped or self.watch(pid, s0[0] + a.window)
            s1 = snapshot()
            probe.recording = False
            peak_rss = status_kib(pid, "VmHWM")
            stop.set()
            for p in procs:
                p.join(timeout=15)
                if p.is_alive():
                    p.kill()
            probe.done.set()
            sampler.done.set()
            probe.join()
            sampler.join()
            wall = s1[0] - s0[0]
            moved = s1[3] - s0[3]
            gib = moved / GIB or float("nan")
            client_share = len(client_cpus & set(range(os.cpu_count()))) or os.cpu_count()
            return {
                "kind": kind, "speed": speed, "transfers": n, "started": started, "ramp_s": round(ramp, 2),
                "window_s": round(wall, 2), "rss_capped": capped,
                "mb_per_s": round(moved / wall / 1e6, 1),
                "mb_per_s_per_transfer": round(moved / wall / 1e6 / n, 3),
                "idle_rss_kib": idle_rss, "peak_rss_kib": peak_rss,
                "rss_kib_per_transfer": round((peak_rss - idle_rss) / n, 1),
                "idle_fds": idle_fds, "peak_fds": sampler.fds,
                "fds_per_transfer": round((sampler.fds - idle_fds) / n, 2),
                "fds_per_active": round((sampler.fds - idle_fds) / max(children_mid, 1), 2),
                "rss_kib_per_active": round((peak_rss - idle_rss) / max(children_mid, 1), 1),
                "children_mid_window": children_mid,
                "gw_cpu_s_per_gib": round((s1[1] - s0[1]) / gib, 3),
                "gw_cpu_cores": round((s1[1] - s0[1]) / wall, 2),
                "child_cpu_s_per_gib": round((s1[2] - s0[2]) / gib, 3),
                "child_cpu_cores": round((s1[2] - s0[2]) / wall, 2),
                "child_rss_kib_per_transfer": round(child_rss / max(children_mid, 1), 1),
                "info_p50_ms": percentile(probe.latencies, 0.5),
                "info_p99_ms": percentile(probe.latencies, 0.99),
                "info_connect_p99_ms": percentile(probe.connects, 0.99),
                "info_requests": len(probe.latencies), "info_failures": probe.failures,
                "client_cpu_share": round((s1[6] - s0[6]) / wall / min(workers, client_share), 2),
                "completed": s1[4] - s0[4], "errors": s1[5],
            }
        finally:
            self.stop_gateway()


def merged(rows):
    """One row per (kind, speed, N) of repeated runs: every figure as
    'lowest-highest' (or the one value when they agree)."""
    groups = {}
    for r in rows:
        groups.setdefault((r["kind"], r["speed"], r["transfers"]), []).append(r)
    out = []
    for runs in groups.values():
        row = {}
        for key in dict.fromkeys(k for r in runs for k in r):  # runs of an older bench lack newer figures
            values = [r[key] for r in runs if r.get(key) is not None]
            if not values:
                row[key] = "-"
            elif isinstance(values[0], (int, float)) and not isinstance(values[0], bool) and min(values) != max(values):
                row[key] = f"{min(values)}-{max(values)}"
            else:
                row[key] = values[0]
        out.append(row)
    return out


def table(rows):
    cols = [("kind", "kind"), ("speed", "speed"), ("N", "transfers"), ("started", "started"), ("ramp s", "ramp_s"),
            ("active", "children_mid_window"), ("MB/s", "mb_per_s"), ("MB/s/xfer", "mb_per_s_per_transfer"),
            ("RSS KiB/xfer", "rss_kib_per_transfer"), ("fds/xfer", "fds_per_transfer"),
            ("gw CPU s/GiB", "gw_cpu_s_per_gib"), ("gw cores", "gw_cpu_cores"),
            ("child CPU s/GiB", "child_cpu_s_per_gib"), ("child cores", "child_cpu_cores"),
            ("child RSS KiB", "child_rss_kib_per_transfer"),
            ("info p50 ms", "info_p50_ms"), ("info p99 ms", "info_p99_ms"),
            ("info connect p99 ms", "info_connect_p99_ms"), ("info n", "info_requests"), ("info fail", "info_failures"),
            ("client CPU", "client_cpu_share"), ("errors", "errors")]
    out = ["| " + " | ".join(c[0] for c in cols) + " |", "|" + "---|" * len(cols)]
    for r in rows:
        out.append("| " + " | ".join(str(r.get(c[1], "-")) for c in cols) + " |")
    return "\n".join(out)


# ---- Redis: commands and memory per spec ------------------------------------------------

class LocalRedis:
    """A redis-server of the bench's own on a free loopback port, no persistence."""

    def __init__(self, directory):
        directory.mkdir()
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.proc = subprocess.Popen(["redis-server", "--port", str(self.port), "--bind", "127.0.0.1",
                                      "--save", "", "--appendonly", "no", "--dir", str(directory)],
                                     stdout=subprocess.DEVNULL)
        self.url = f"redis://127.0.0.1:{self.port}"
        if not conftest.await_condition(self.answers, timeout=10):
            self.stop()
            raise RuntimeError("redis-server did not start")

    def answers(self):
        return subprocess.run(["redis-cli", "-p", str(self.port), "PING"], capture_output=True,
                              text=True).stdout.strip() == "PONG"

    def cli(self, *args):
        return subprocess.run(["redis-cli", "-p", str(self.port), *args], capture_output=True, text=True,
                              check=True, timeout=30).stdout.strip()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


def redis_counts(args, work):
    """Submits --redis specs through a gateway whose store is a fresh
    redis-server, then downloads a tenth of them by id; Redis's own
    command statistics give the commands per operation, its used_memory the
    bytes per stored spec."""
    redis = LocalRedis(work / "redis")
    b = Bench(args, work)
    try:
        gw = b.start_gateway({"transferconfig.spec_store": redis.url})
        b.idle(gw.proc.pid)

        def stats():
            counts = {}
            for line in redis.cli("INFO", "commandstats").splitlines():
                if line.startswith("cmdstat_"):
                    name, _, rest = line[8:].partition(":")
                    counts[name] = int(rest.split(",")[0].split("=")[1])
            return counts, int(redis.cli("INFO", "memory").split("used_memory:")[1].split()[0])

        def delta(before, after):
            return {k: v - before.get(k, 0) for k, v in after.items() if v != before.get(k, 0)}

        redis.cli("CONFIG", "RESETSTAT")
        c0, m0 = stats()
        start = time.monotonic()
        targets = [submit_download(gw, ["/data/small.bin"]) for _ in range(args.redis)]
        submit_s = time.monotonic() - start
        c1, m1 = stats()
        fetched = max(1, args.redis // 10)
        for t in targets[:fetched]:
            status, _, _ = gw.request("GET", t)
            assert status == 200, status
        c2, m2 = stats()
        spec_len = len(redis.cli("--raw", "GET", redis.cli("--raw", "KEYS", "*").split()[0]))
        sub = delta(c0, c1)
        down = delta(c1, c2)
        print(f"Redis, {args.redis} specs submitted one at a time ({args.redis / submit_s:.0f}/s from one client):")
        print("  commands per submission: " + ", ".join(
            f"{k} {v / args.redis:.2f}" for k, v in sorted(sub.items()) if k not in ("info",)))
        print(f"  commands per download by id ({fetched}): " + ", ".join(
            f"{k} {v / fetched:.2f}" for k, v in sorted(down.items()) if k not in ("info",)))
        print(f"  used_memory per stored spec: {(m1 - m0) / args.redis:.0f} bytes "
              f"(the spec's JSON value: {spec_len} bytes)")
        # Redis's own rate on this machine for commands of that size, 50
        # connections, no pipelining.
        bench = ["redis-benchmark", "-p", str(redis.port), "-q", "-c", "50", "-n", "200000", "-d", str(spec_len)]
        for extra in (["-t", "set,get"], ["EVAL", "return redis.call('TIME')", "0"]):
            out = subprocess.run(bench + extra, capture_output=True, text=True, timeout=120).stdout
            for line in out.replace("\r", "\n").splitlines():
                if "requests per second" in line:
                    print("  redis-benchmark -c 50: " + line.strip())
    finally:
        b.stop_gateway()
        redis.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.environ.get("GW_BUILD_DIR", str(REPO / "build")))
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--steps", default="10,100,1000")
    ap.add_argument("--kinds", default=",".join(KINDS))
    ap.add_argument("--speeds", default=",".join(SPEEDS))
    ap.add_argument("--window", type=float, default=None, help="seconds measured per step (10; --quick 3)")
    ap.add_argument("--ramp-timeout", type=float, default=None,
                    help="seconds the clients get to start before the window begins regardless (30; --quick 15)")
    ap.add_argument("--slow-kib", type=int, default=256)
    ap.add_argument("--file-mib", type=int, default=None, help="download file / fast upload size (256; --quick 64)")
    ap.add_argument("--zip-level", type=int, default=1)
    ap.add_argument("--workers", type=int, default=6, help="client processes")
    ap.add_argument("--gateway-cpus", default="0,1")
    ap.add_argument("--child-cpus", default="2-7")
    ap.add_argument("--client-cpus", default="8-14")
    ap.add_argument("--rss-cap-mib", type=int, default=4096,
                    help="a step ends its window early once the gateway's RSS passes this")
    ap.add_argument("--repeat", type=int, default=1, help="runs of every step (the table shows the range)")
    ap.add_argument("--json", help="also write the rows to this file")
    ap.add_argument("--redis", type=int, default=0, help="only the Redis counts, with this many specs")
    ap.add_argument("--merge", nargs="+", metavar="JSON", help="only print the table of earlier runs' --json "
                    "files, each figure as the range over the runs")
    args = ap.parse_args()
    if args.merge:
        print(table(merged([r for f in args.merge for r in json.loads(Path(f).read_text())])))
        return
    args.steps = [int(s) for s in args.steps.split(",")]
    args.window = args.window or (3 if args.quick else 10)
    args.ramp_timeout = args.ramp_timeout or (15 if args.quick else 30)
    args.file_mib = args.file_mib or (64 if args.quick else 256)
    conftest.GATEWAY_BIN = Path(args.build) / "orvane-httpgateway-server"
    conftest.STANDIN_BIN = Path(args.build) / "vexa-standin"
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if args.client_cpus:
        os.sched_setaffinity(0, cpu_list(args.client_cpus))  # the probe and the samplers too

    with tempfile.TemporaryDirectory(prefix="gw-capacity-") as tmp:
        if args.redis:
            redis_counts(args, Path(tmp))
            return
        b = Bench(args, Path(tmp))
        print(f"# capacity: nproc {os.cpu_count()}, gateway CPUs {args.gateway_cpus or 'all'}, "
              f"stand-in CPUs {args.child_cpus or 'as the gateway'}, client CPUs {args.client_cpus or 'all'}, "
              f"{args.workers} client processes, window {args.window} s, file {args.file_mib} MiB, "
              f"slow {args.slow_kib} KiB/s, ZIP level {args.zip_level}, RLIMIT_NOFILE {hard}", flush=True)
        rows = []
        try:
            for kind in args.kinds.split(","):
                for speed in args.speeds.split(","):
                    for n in args.steps:
                        for _ in range(args.repeat):
                            row = b.step(kind, speed, n)
                            rows.append(row)
                            print(json.dumps(row), flush=True)
        finally:
            b.stop_gateway()
            if args.json:
                Path(args.json).write_text(json.dumps(rows, indent=1))
        print(table(merged(rows)))


if __name__ == "__main__":
    main()
