"""What the whole-system benchmarks share: the end-to-end harness (install
folder, syslog receiver, stand-in), figures of the gateway process read from
/proc, the two download requests, and a minimal WebSocket client for uploads.

The WebSocket client is a lean writer: frames use the all-zero mask key (so
no masking pass) and each frame goes out with one sendmsg of its parts.
"""
import base64
import json
import os
import socket
import struct
import subprocess
import sys
import time
import urllib.parse
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
import harness  # noqa: E402  (the end-to-end harness: install folder, syslog, stand-in; no pytest)

# The benches' older name for the harness (it lived in conftest.py).
conftest = harness
BASE = harness.BASE
UPLOAD = BASE + "/v1/upload"
CLK = os.sysconf("SC_CLK_TCK")


# ---- figures of repeated runs ----------------------------------------------------------

def median_range(values):
    """(median, lowest, highest) of runs that take turns on a noisy machine."""
    values = sorted(values)
    return values[len(values) // 2], values[0], values[-1]


def spread(values, fmt):
    """'median M (range L-H)' of runs, each figure in the format `fmt`."""
    median, lowest, highest = median_range(values)
    return f"median {median:{fmt}} (range {lowest:{fmt}}-{highest:{fmt}})"


# ---- gateway process figures -------------------------------------------------------

def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK  # utime + stime


def children_cpu_seconds(pid):
    """CPU seconds of the children `pid` has waited for (the transfer
    clients a gateway reaped)."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[13]) + int(fields[14])) / CLK  # cutime + cstime


def status_kib(pid, key="VmRSS"):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise KeyError(key)


def open_fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def child_pids(pid):
    """Process ids of the living (or not yet reaped) children of a process."""
    pids = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            pids += [int(p) for p in Path(f"/proc/{pid}/task/{task}/children").read_text().split()]
        except OSError:
            pass
    return pids


# ---- nginx, the anchor ----------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nginx(root, locations, tls=None):
    """Debian's nginx on a free port with its own configuration in `root`:
    `locations` is the text of its server block; tls=(certificate, key)
    serves https with HTTP/1.1 and HTTP/2. Returns (process, base URL)."""
    (root / "logs").mkdir(parents=True, exist_ok=True)
    port = free_port()
    listen = f"127.0.0.1:{port} ssl http2" if tls else f"127.0.0.1:{port}"
    certs = f"ssl_certificate {tls[0]};\n    ssl_certificate_key {tls[1]};" if tls else ""
    # Started by root, nginx's workers would read as another user, to whom the
    # bench's private temporary folder is closed.
    user = "user root;" if os.geteuid() == 0 else ""
    (root / "nginx.conf").write_text(f"""
{user}
worker_processes 2;
daemon off;
pid {root}/nginx.pid;
error_log {root}/logs/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path {root}/tmp;
  proxy_temp_path {root}/tmp;
  fastcgi_temp_path {root}/tmp;
  uwsgi_temp_path {root}/tmp;
  scgi_temp_path {root}/tmp;
  server {{
    listen {listen};
    {certs}
    {locations}
  }}
}}
""")
    proc = subprocess.Popen(["nginx", "-p", str(root), "-c", str(root / "nginx.conf")])
    for _ in range(100):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return proc, f"{'https' if tls else 'http'}://127.0.0.1:{port}"
        except OSError:
            if proc.poll() is not None:
                break
            time.sleep(0.05)  # polling for the listener: nginx reports no readiness
    proc.kill()
    raise RuntimeError("nginx did not start")


# ---- downloads --------------------------------------------------------------------------

def raw_target(path, node="node.example", user="bench"):
    """The request target of a raw download (GET v1/file/download)."""
    q = urllib.parse.urlencode({"path": path, "node": node, "user": user})
    return f"{BASE}/v1/file/download?{q}"


def submit_download(gw, sources):
    """POST v1/download; returns the request target of the ZIP download."""
    spec = {"direction": "recv", "paths": [{"source": s} for s in sources],
            "remote_host": "node.example", "token": "t", "authentication": "token"}
    status, _, body = gw.request("POST", f"{BASE}/v1/download",
                                 body=json.dumps({"transfer_spec": spec}),
                                 headers={"Content-Type": "application/json"})
    if status != 200:
        raise RuntimeError(f"download submission answered {status}: {body[:200]!r}")
    return f"{BASE}/v1/download/" + json.loads(body)["transfer_spec_id"]


# ---- a minimal WebSocket client -------------------------------------------------

def ws_open(host, port, timeout=None):
    """Upgrades a new connection on v1/upload: (socket, bytes read past the head)."""
    sock = socket.create_connection((host, port), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET {UPLOAD} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(4096)
        if not chunk:
            sock.close()
            raise RuntimeError("upgrade refused: connection closed")
        head += chunk
    status, rest = head.split(b"\r\n\r\n", 1)
    if b" 101 " not in status.split(b"\r\n")[0]:
        sock.close()
        raise RuntimeError(f"upgrade refused: {status!r}")
    return sock, rest


def ws_send(sock, *parts):
    """One text frame made of `parts`."""
    n = sum(len(p) for p in parts)
    if n < 126:
        header = struct.pack("!BB", 0x81, 0x80 | n)
    elif n < 65536:
        header = struct.pack("!BBH", 0x81, 0x80 | 126, n)
    else:
        header = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
    buffers = [header + b"\0\0\0\0", *parts]
    total = len(buffers[0]) + n
    sent = sock.sendmsg(buffers)
    if sent < total:  # rare: finish the rest the simple way
        sock.sendall(b"".join(buffers)[sent:])


class WsReader:
    """Reads the server's frames one at a time."""

    def __init__(self, sock, pending=b""):
        self.sock, self.buf = sock, bytearray(pending)

    def frame(self):
        """(opcode, payload), or None when the connection ends first."""
        while True:
            if len(self.buf) >= 2:
                n, at = self.buf[1] & 0x7F, 2
                if n == 126:
                    n, at = (struct.unpack_from("!H", self.buf, 2)[0] if len(self.buf) >= 4 else -1), 4
                elif n == 127:
                    n, at = (struct.unpack_from("!Q", self.buf, 2)[0] if len(self.buf) >= 10 else -1), 10
                if n >= 0 and len(self.buf) >= at + n:
                    opcode, payload = self.buf[0] & 0x0F, bytes(self.buf[at:at + n])
                    del self.buf[:at + n]
                    return opcode, payload
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                return None
            self.buf += chunk

    def message(self):
        """The next text message, or (None, close code) at the close frame or
        the end of the connection (code None then)."""
        while True:
            got = self.frame()
            if got is None:
                return None, None
            opcode, payload = got
            if opcode == 8:
                return None, struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
            if opcode in (1, 2):
                return payload, None


def ws_drain(sock, pending):
    """Reads server frames until the close frame: (text messages, close code)."""
    reader, texts = WsReader(sock, pending), []
    while True:
        text, code = reader.message()
        if text is None:
            return texts, code
        texts.append(text)
