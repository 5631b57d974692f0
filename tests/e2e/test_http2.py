"""HTTP/2 over TLS end to end: ALPN selection, answers equal to HTTP/1.1,
request bodies, concurrent streams, limits, flow control, stream resets and
GOAWAY, with Python's h2 and curl against the real executable.
"""
import hashlib
import json
import os
import socket
import ssl
import subprocess
import urllib.parse

import h2.config
import h2.connection
import h2.events
import h2.settings
import pytest

from conftest import BASE, await_condition
from test_download import children

INFO = f"{BASE}/v1/info"
# Fields that describe one HTTP/1.1 connection or the moment of the answer.
HOP_FIELDS = {"date", "connection", "keep-alive", "transfer-encoding"}


class H2Client:
    """A blocking HTTP/2 client on one TLS connection."""

    def __init__(self, gateway, alpn=("h2", "http/1.1"), window=None, auto_ack=True):
        ctx = gateway.ssl_context()
        if alpn is not None:
            ctx.set_alpn_protocols(list(alpn))
        raw = socket.create_connection((gateway.host.strip("[]"), gateway.port), timeout=60)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock = ctx.wrap_socket(raw, server_hostname="localhost")
        self.alpn = self.sock.selected_alpn_protocol()
        self.authority = f"{gateway.host}:{gateway.port}"
        self.auto_ack = auto_ack
        self.conn = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.streams = {}
        self.goaway = None
        self.eof = False

    def start(self, window=None, max_frame=None):
        self.conn.initiate_connection()
        if window is not None:
            self.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window})
        if max_frame is not None:
            self.conn.update_settings({h2.settings.SettingCodes.MAX_FRAME_SIZE: max_frame})
        self.flush()
        return self

    def flush(self):
        data = self.conn.data_to_send()
        if data and not self.eof:
            try:
                self.sock.sendall(data)
            except (ssl.SSLEOFError, ConnectionResetError, BrokenPipeError):
                # The server ended the connection while a large block was
                # still being sent: what it answered before (a GOAWAY) is
                # still to be read.
                pass

    def request(self, method, path, headers=(), body=b"", end=True):
        sid = self.conn.get_next_available_stream_id()
        fields = [(":method", method), (":scheme", "https"), (":authority", self.authority),
                  (":path", path), *headers]
        self.conn.send_headers(sid, fields, end_stream=not body and end)
        if body:
            # Two DATA frames: the body is put together from both.
            half = len(body) // 2
            self.conn.send_data(sid, body[:half])
            self.conn.send_data(sid, body[half:], end_stream=end)
        self.streams[sid] = {"status": None, "headers": {}, "body": bytearray(), "ended": False,
                             "reset": None, "frames": []}
        self.flush()
        return sid

    def pump(self):
        try:
            data = self.sock.recv(1 << 16)
        except (ssl.SSLEOFError, ConnectionResetError):
            data = b""
        if not data:
            self.eof = True
            return
        for event in self.conn.receive_data(data):
            s = self.streams.get(getattr(event, "stream_id", None))
            if isinstance(event, h2.events.ResponseReceived):
                for name, value in event.headers:
                    if name == ":status":
                        s["status"] = int(value)
                    else:
                        s["headers"].setdefault(name, []).append(value)
            elif isinstance(event, h2.events.DataReceived):
                s["body"] += event.data
                s["frames"].append(len(event.data))
                if self.auto_ack:
                    self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                s["ended"] = True
            elif isinstance(event, h2.events.StreamReset):
                s["reset"] = event.error_code
            elif isinstance(event, h2.events.ConnectionTerminated):
                self.goaway = event
        self.flush()

    def run_until(self, done):
        while not done():
            if self.eof:
                return False
            self.pump()
        return True

    def response(self, sid):
        s = self.streams[sid]
        self.run_until(lambda: s["ended"] or s["reset"] is not None)
        return s

    def read_to_end(self):
        """Raw bytes until the server closes."""
        data = b""
        while chunk := self.sock.recv(65536):
            data += chunk
        return data

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


@pytest.fixture
def h2_gateway(https_gateway):
    https_gateway.start()
    return https_gateway


@pytest.fixture
def client(h2_gateway):
    c = H2Client(h2_gateway).start()
    yield c
    c.close()


def comparable(headers):
    """Header fields by lower-case name, without the per-connection ones."""
    out = {}
    for name, values in headers.items():
        if name.lower() not in HOP_FIELDS:
            out.setdefault(name.lower(), []).extend(values)
    return out


def http1(gateway, method, path, body=None, headers=None):
    status, msg, data = gateway.request(method, path, body=body, headers=headers or {})
    fields = {}
    for name, value in msg.items():
        fields.setdefault(name, []).append(value)
    return status, comparable(fields), data


# --- ALPN --------------------------------------------------------------------

@pytest.mark.parametrize("offer, selected", [
    (("h2", "http/1.1"), "h2"),
    (("http/1.1", "h2"), "h2"),      # the server's preference decides
    (("http/1.1",), "http/1.1"),
    (None, None),                     # no ALPN at all: HTTP/1.1
])
def test_alpn_selects_h2_only_when_offered(h2_gateway, offer, selected):
    c = H2Client(h2_gateway, alpn=offer)
    try:
        assert c.alpn == selected
        if selected == "h2":
            sid = c.start().request("GET", INFO)
            assert c.response(sid)["status"] == 200
        else:
            c.sock.sendall(f"GET {INFO} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
            assert c.read_to_end().startswith(b"HTTP/1.1 200 ")
    finally:
        c.close()


def test_curl_over_http2_gets_the_http1_answer(h2_gateway):
    if "HTTP2" not in subprocess.run(["curl", "--version"], capture_output=True, text=True).stdout:
        pytest.skip("curl without HTTP/2")
    r = subprocess.run(["curl", "--http2", "-k", "-sS", "-D", "-", "-w", "\n%{http_version}",
                        f"{h2_gateway.url}{INFO}"], capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    head, _, rest = r.stdout.partition(b"\r\n\r\n")
    body, _, version = rest.rpartition(b"\n")
    assert version == b"2"
    assert head.startswith(b"HTTP/2 200")
    assert body == http1(h2_gateway, "GET", INFO)[2]


# --- same answers as HTTP/1.1 -------------------------------------------------

BAD_SPEC = json.dumps({"transfer_spec": {"direction": "sideways"}}).encode()

ROUTES = [
    ("GET", INFO, None, {}),
    ("HEAD", INFO, None, {}),
    ("GET", f"{INFO}?unused=1", None, {}),
    ("GET", "/nowhere", None, {}),
    ("PUT", INFO, None, {}),
    ("get", INFO, None, {}),
    ("DELETE", f"{BASE}/v1/download", None, {}),
    ("OPTIONS", INFO, None, {"Origin": "https://app.example", "Access-Control-Request-Method": "GET"}),
    ("GET", INFO, None, {"Origin": "https://app.example"}),
    ("POST", f"{BASE}/v1/download", BAD_SPEC, {"Content-Type": "application/json"}),
    ("POST", f"{BASE}/v1/download", b"{not json", {"Content-Type": "application/json"}),
    ("POST", f"{BASE}/v1/download", BAD_SPEC, {"Content-Type": "text/plain"}),
    ("GET", "/swagger.json", None, {}),
]


@pytest.mark.parametrize("method, path, body, headers", ROUTES,
                         ids=[f"{m} {p} {h.get('Content-Type', '')}" for m, p, _, h in ROUTES])
def test_answers_equal_http1(h2_gateway, client, method, path, body, headers):
    status1, fields1, body1 = http1(h2_gateway, method, path, body, headers)
    h2_headers = [(k.lower(), v) for k, v in headers.items()]
    if body:
        h2_headers.append(("content-length", str(len(body))))
    sid = client.request(method, path, h2_headers, body or b"")
    s = client.response(sid)
    assert s["reset"] is None
    assert (s["status"], comparable(s["headers"]), bytes(s["body"])) == (status1, fields1, body1)
    assert "date" in s["headers"]
    if method == "HEAD":
        assert s["body"] == b""


def test_post_with_a_body_stores_a_spec(client):
    spec = {"transfer_spec": {"direction": "recv", "paths": [{"source": "/data/a.bin"}],
                              "remote_host": "node.example", "token": "secret-token"}}
    body = json.dumps(spec).encode()
    sid = client.request("POST", f"{BASE}/v1/download",
                         [("content-type", "application/json"), ("content-length", str(len(body)))],
                         body)
    s = client.response(sid)
    assert s["status"] == 200, bytes(s["body"])
    answer = json.loads(bytes(s["body"]))
    assert len(answer["transfer_spec_id"]) == 36


def test_many_concurrent_streams_on_one_connection(h2_gateway, client):
    client.run_until(lambda: client.conn.remote_settings.max_concurrent_streams == 100)
    expected = http1(h2_gateway, "GET", INFO)[2]
    sids = [client.request("GET", INFO) for _ in range(100)]
    client.run_until(lambda: all(client.streams[s]["ended"] or client.streams[s]["reset"] is not None
                                 for s in sids))
    assert [(client.streams[s]["status"], bytes(client.streams[s]["body"])) for s in sids] == \
        [(200, expected)] * 100


# --- limits ------------------------------------------------------------------

@pytest.mark.parametrize("fields, status", [
    ([(f"x-big-{i}", "v" * 10000) for i in range(200)], 431),  # 2 MB of fields
    ([(f"x-big-{i}", "v" * 10000) for i in range(90)], 200),   # within the 1 MiB default
])
def test_header_limit(client, fields, status):
    sid = client.request("GET", INFO, fields)
    assert client.response(sid)["status"] == status
    # The connection goes on either way.
    assert client.response(client.request("GET", INFO))["status"] == 200


LIMIT = 1_000_000  # the default header-size limit, "1MiB"


def block_of(client, total, value_size):
    """Fields that, with a GET of INFO's pseudo-header fields, make a header
    block of exactly `total` bytes as HTTP/2 counts them (name + value + 32
    per field)."""
    pseudo = [(":method", "GET"), (":scheme", "https"), (":authority", client.authority),
              (":path", INFO)]
    left = total - sum(len(n) + len(v) + 32 for n, v in pseudo)
    fields = []
    while left > 0:
        name = f"x-f-{len(fields):06d}"
        size = min(value_size, left - len(name) - 32)
        if left - (len(name) + size + 32) < len(name) + 32:
            size = left - len(name) - 32  # the last field takes the rest
        fields.append((name, "v" * size))
        left -= len(name) + size + 32
    assert left == 0
    return fields


@pytest.mark.parametrize("total, value_size, status", [
    (200_000, 100, 200),      # ~1,500 small fields
    (200_000, 20_000, 200),
    (900_000, 60_000, 200),   # fields just under nghttp2's 64 KiB per field
    (900_000, 500, 200),
    (LIMIT, 10_000, 200),     # exactly the limit
    (LIMIT + 1, 10_000, 431),
    (LIMIT + 1, 100, 431),
], ids=["200k-small", "200k-20k", "900k-60k", "900k-500", "limit", "limit+1", "limit+1-small"])
@pytest.mark.parametrize("large_frames", [False, True], ids=["16k-frames", "1m-frames"])
def test_large_header_block_answers_only_its_stream(https_gateway, total, value_size, status,
                                                   large_frames):
    # Clients built on nghttp2 (curl, nghttp) refuse to send a block over
    # 64 KiB and end their own connection with GOAWAY NO_ERROR; h2 sends it.
    # h2 takes seconds to encode such a block, while the connection carries
    # no stream: that must not pass for the idle time that ends it.
    https_gateway.start("--cleanup-timeout=10m")
    client = H2Client(https_gateway).start()
    # Sent before our SETTINGS arrive, the block comes in 16 KiB frames;
    # after, in a few large ones. The second stream follows at once.
    if large_frames:
        client.run_until(lambda: client.conn.max_outbound_frame_size > 16384)
    big = client.request("GET", INFO, block_of(client, total, value_size))
    small = client.request("GET", INFO)
    s = client.response(big)
    assert (s["status"], s["reset"]) == (status, None)
    assert client.response(small)["status"] == 200
    assert client.goaway is None
    client.close()


def test_oversized_single_field_ends_the_connection(client):
    # nghttp2 decodes no single field over 64 KiB: such a block cannot be
    # answered per stream, the connection ends with COMPRESSION_ERROR.
    sid = client.request("GET", INFO, [("x-one-big", "v" * 100_000)])
    s = client.response(sid)
    assert s["status"] is None
    assert client.goaway is not None and client.goaway.error_code == 9


def frames(data):
    """(type, flags, stream id, payload) of each whole frame in `data`."""
    out = []
    while len(data) >= 9:
        length = int.from_bytes(data[:3], "big")
        if len(data) < 9 + length:
            break
        out.append((data[3], data[4], int.from_bytes(data[5:9], "big") & 0x7FFFFFFF, data[9:9 + length]))
        data = data[9 + length:]
    return out


@pytest.mark.parametrize("garbage", [
    b"GET / HTTP/1.1\r\nHost: x\r\n\r\n",                          # no client preface
    b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes(9) * 2,            # DATA on stream 0
], ids=["http1-on-h2", "data-on-stream-0"])
def test_protocol_violation_ends_the_connection_with_goaway(h2_gateway, garbage):
    c = H2Client(h2_gateway)
    try:
        assert c.alpn == "h2"
        c.sock.sendall(garbage)
        received = c.read_to_end()
        goaways = [f for f in frames(received) if f[0] == 0x7]
        assert len(goaways) == 1
        assert int.from_bytes(goaways[0][3][4:8], "big") == 1  # PROTOCOL_ERROR
    finally:
        c.close()


def goaway_of(received):
    """(last stream id, error code) of the one GOAWAY among `received`'s frames."""
    goaways = [f for f in frames(received) if f[0] == 0x7]
    assert len(goaways) == 1, goaways
    payload = goaways[0][3]
    return int.from_bytes(payload[:4], "big") & 0x7FFFFFFF, int.from_bytes(payload[4:8], "big")


@pytest.mark.parametrize("opened, lower", [([5], 3), ([5], 1), ([1, 7], 5)],
                         ids=["5-then-3", "5-then-1", "1-7-then-5"])
def test_headers_on_a_lower_unused_stream_id_end_the_connection(h2_gateway, opened, lower):
    """The first use of a stream id closes every lower one not yet used: a
    request on one of them is a connection error (RFC 9113 5.1.1)."""
    c = H2Client(h2_gateway).start()
    try:
        fields = [(":method", "GET"), (":scheme", "https"), (":authority", c.authority), (":path", INFO)]
        for sid in opened:
            c.conn.send_headers(sid, fields, end_stream=True)
        c.flush()
        # h2 refuses to send this one itself: END_STREAM | END_HEADERS.
        block = c.conn.encoder.encode(fields)
        c.sock.sendall(len(block).to_bytes(3, "big") + bytes([0x1, 0x5]) + lower.to_bytes(4, "big") + block)
        assert goaway_of(c.read_to_end()) == (max(opened), 1)  # PROTOCOL_ERROR
    finally:
        c.close()


def test_trailers_on_a_lower_stream_are_no_error(client):
    """A HEADERS frame on a lower id that was opened (the trailers of a
    request still being sent) is no reuse of an id."""
    first = client.request("GET", INFO, end=False)
    second = client.request("GET", INFO)
    client.conn.send_headers(first, [("x-trailer", "t")], end_stream=True)
    client.flush()
    assert [client.response(sid)["status"] for sid in (first, second)] == [200, 200]
    assert client.goaway is None


# --- streaming downloads ---------------------------------------------------------

def file_download_path(path):
    query = urllib.parse.urlencode({"path": path, "node": "node.example", "user": "alice"})
    return f"{BASE}/v1/file/download?{query}"


def test_small_window_still_delivers_every_byte(https_gateway):
    data = os.urandom(8 << 20)
    target = https_gateway.node_root / "data" / "big.bin"
    target.parent.mkdir(parents=True)
    target.write_bytes(data)
    https_gateway.start()
    c = H2Client(https_gateway).start(window=4096)
    try:
        s = c.response(c.request("GET", file_download_path("/data/big.bin")))
        assert s["status"] == 200 and s["reset"] is None and s["ended"]
        assert hashlib.sha256(s["body"]).hexdigest() == hashlib.sha256(data).hexdigest()
    finally:
        c.close()


@pytest.mark.parametrize("max_frame", [None, 24_000, 1 << 20])
def test_data_frames_grow_to_the_size_the_client_allows(https_gateway, max_frame):
    data = os.urandom(4 << 20)
    target = https_gateway.node_root / "data" / "big.bin"
    target.parent.mkdir(parents=True)
    target.write_bytes(data)
    https_gateway.start()
    c = H2Client(https_gateway).start(window=8 << 20, max_frame=max_frame)
    try:
        c.conn.increment_flow_control_window(8 << 20)
        s = c.response(c.request("GET", file_download_path("/data/big.bin")))
        assert s["status"] == 200 and s["reset"] is None and s["ended"]
        assert s["body"] == data
        allowed = max_frame or 16384
        assert max(s["frames"]) <= allowed
        if allowed > 16384:
            # Frames beyond the default size once the client allows them.
            assert max(s["frames"]) > 16384
    finally:
        c.close()


def test_reset_mid_download_stops_the_child(https_gateway):
    target = https_gateway.node_root / "data" / "huge.bin"
    target.parent.mkdir(parents=True)
    with open(target, "wb") as f:
        f.truncate(1 << 30)
    https_gateway.start()
    c = H2Client(https_gateway, auto_ack=False).start()
    try:
        sid = c.request("GET", file_download_path("/data/huge.bin"))
        # Nothing is acknowledged: the gateway holds at the first window.
        c.run_until(lambda: len(c.streams[sid]["body"]) >= 65535)
        assert c.streams[sid]["status"] == 200
        assert await_condition(lambda: children(https_gateway.proc.pid))
        c.conn.reset_stream(sid, error_code=8)  # CANCEL
        c.flush()
        assert await_condition(lambda: not children(https_gateway.proc.pid)), \
            "transfer client still running after the stream was reset"
        # The connection carries on once its window is open again.
        c.auto_ack = True
        c.conn.increment_flow_control_window(1 << 20)
        assert c.response(c.request("GET", INFO))["status"] == 200
    finally:
        c.close()


def standin_runs(gateway):
    path = gateway.root / "standin-record.jsonl"
    return len(path.read_text().splitlines()) if path.exists() else 0


def test_rapid_reset_starts_no_child(https_gateway):
    https_gateway.standin_conf["record"] = str(https_gateway.root / "standin-record.jsonl")
    target = https_gateway.node_root / "data" / "a.bin"
    target.parent.mkdir(parents=True)
    target.write_bytes(os.urandom(100_000))
    https_gateway.start()
    c = H2Client(https_gateway).start()
    try:
        c.run_until(lambda: c.conn.remote_settings.max_concurrent_streams == 100)
        path = file_download_path("/data/a.bin")
        fields = [(":method", "GET"), (":scheme", "https"), (":authority", c.authority),
                  (":path", path)]
        for _ in range(200):
            sid = c.conn.get_next_available_stream_id()
            c.conn.send_headers(sid, fields, end_stream=True)
            c.conn.reset_stream(sid, error_code=8)  # CANCEL
        c.flush()
        # Frames are handled in order: once this answer is here, every reset
        # before it has been seen, and the connection still serves.
        served = c.request("GET", path)
        s = c.response(served)
        assert (s["status"], bytes(s["body"])) == (200, target.read_bytes())
        assert c.goaway is None
        assert await_condition(lambda: not children(https_gateway.proc.pid))
        # The one request that was not reset ran the only child; a reset that
        # arrives after its request was read may still catch a starting one.
        assert 1 <= standin_runs(https_gateway) <= 5
    finally:
        c.close()


def leave_by_reset(c, sid):
    c.conn.reset_stream(sid, error_code=8)  # CANCEL
    c.flush()


def leave_by_goaway(c, sid):
    c.conn.close_connection()
    c.flush()
    c.sock.close()


def leave_by_close(c, sid):
    c.sock.close()


@pytest.mark.parametrize("leave", [leave_by_reset, leave_by_goaway, leave_by_close],
                         ids=["rst-stream", "goaway", "socket-closed"])
def test_client_leaving_while_the_child_is_silent_stops_it(https_gateway, leave):
    target = https_gateway.node_root / "data" / "stuck.bin"
    target.parent.mkdir(parents=True)
    target.write_bytes(os.urandom(1 << 20))
    # The child writes its first 4 KiB, then nothing for ten minutes: the
    # handler has nothing to write that could fail.
    https_gateway.standin_conf.update({"slow_delay_ms": "600000", "slow_chunk": "4096"})
    https_gateway.start()
    c = H2Client(https_gateway).start()
    try:
        sid = c.request("GET", file_download_path("/data/stuck.bin"))
        c.run_until(lambda: c.streams[sid]["status"] is not None)
        assert c.streams[sid]["status"] == 200
        assert await_condition(lambda: children(https_gateway.proc.pid))
        leave(c, sid)
        assert await_condition(lambda: not children(https_gateway.proc.pid)), \
            "transfer client still running after its client left"
        if leave is leave_by_reset:
            assert c.response(c.request("GET", INFO))["status"] == 200
    finally:
        c.close()


# --- connection end ------------------------------------------------------------

def test_shutdown_sends_goaway_then_closes(h2_gateway, client):
    assert client.response(client.request("GET", INFO))["status"] == 200
    h2_gateway.signal()
    assert client.run_until(lambda: client.goaway is not None)
    assert client.goaway.error_code == 0
    client.run_until(lambda: client.eof)
    status, _, _ = h2_gateway.wait()
    assert status == 0


def test_idle_connection_is_closed_with_goaway(https_gateway):
    https_gateway.start("--cleanup-timeout=1s")
    c = H2Client(https_gateway).start()
    try:
        assert c.response(c.request("GET", INFO))["status"] == 200
        assert c.run_until(lambda: c.goaway is not None)
        assert c.goaway.error_code == 0
        c.run_until(lambda: c.eof)
        assert c.eof
    finally:
        c.close()
