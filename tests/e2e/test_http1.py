"""HTTP/1.1 from a hostile or careless client: request heads at and past their
limits, framing that a proxy in front could read differently, Host values
that cannot stand in a URL, a client that leaves while its download is
silent, and one that only closes its sending side. Plain and TLS, with raw
sockets so every byte is the test's own.
"""
import http.client
import io
import json
import os
import socket
import ssl
import struct
import zipfile

import pytest

from conftest import BASE, await_condition
from test_download import CONTENT_ERROR, INVALIDATED, children, fds_left, fetch, file_download_path, \
    open_fds, put_node_file, released, submit
from test_server import raw_exchange

INFO = f"{BASE}/v1/info"


def connect(gateway, timeout=30):
    """A raw connection to the gateway, TLS when it serves https."""
    sock = socket.create_connection((gateway.host, gateway.port), timeout=timeout)
    if gateway.scheme == "https":
        sock = gateway.ssl_context().wrap_socket(sock)
    return sock


def exchange(gateway, data):
    """Sends bytes on a fresh connection; returns all it reads until the gateway closes."""
    return raw_exchange(gateway.host, gateway.port, data,
                        tls=gateway.ssl_context() if gateway.scheme == "https" else None)


def read_response(f, status_line=None):
    """Reads one response with a Content-Length from a socket file: (status, headers, body)."""
    status = int((status_line or f.readline()).split()[1])
    headers = {}
    while (line := f.readline()) not in (b"\r\n", b""):
        name, _, value = line.decode().partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, f.read(int(headers.get("content-length", "0")))


def serves_info(gateway):
    status, _, body = gateway.request("GET", INFO)
    return status == 200 and b"version" in body


@pytest.fixture(params=["http", "https"])
def any_gateway(request):
    return request.getfixturevalue("gateway" if request.param == "http" else "https_gateway")


# --- heads past what a field can hold, and the exact head limit -----------------------

def chunked_with_trailer(trailer):
    return (f"POST {INFO} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
            "1\r\na\r\n0\r\n").encode() + trailer + b"\r\n\r\n"


@pytest.mark.parametrize("request_bytes", [
    b"GET " + INFO.encode() + b" HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 65_534 + b"\r\n\r\n",
    b"GET " + INFO.encode() + b" HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 70_000 + b"\r\n\r\n",
    b"GET " + INFO.encode() + b" HTTP/1.1\r\nHost: x\r\n" + b"X" * 65_534 + b": v\r\n\r\n",
    chunked_with_trailer(b"X-Trailer: " + b"a" * 70_000),
    chunked_with_trailer(b"X-Trailer: v\r\n" * 80_000),
], ids=["value-65534", "value-70000", "name-65534", "trailer-value-70000", "trailer-section-1.1MB"])
def test_oversized_field_is_431_and_only_that_connection_ends(any_gateway, request_bytes):
    any_gateway.start()
    reply = exchange(any_gateway, request_bytes)
    assert reply.startswith(b"HTTP/1.1 431 Request Header Fields Too Large\r\n"), reply[:200]
    assert b"Connection: close\r\n" in reply
    assert any_gateway.proc.poll() is None
    assert serves_info(any_gateway)


def head_of_size(size, fields):
    """A GET head of exactly `size` bytes, padded evenly over `fields` fields."""
    start = f"GET {INFO} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n".encode()
    pad, extra = divmod(size - len(start) - fields * len(b"X-Pad-00: \r\n") - 2, fields)
    head = start + b"".join(b"X-Pad-%02d: " % i + b"a" * (pad + (i < extra)) + b"\r\n"
                            for i in range(fields)) + b"\r\n"
    assert len(head) == size
    return head


@pytest.mark.parametrize("limit, fields", [(1_000_000, 100), (1_000_000, 20), (4096, 1), (4096, 7)])
def test_head_limit_is_exact(gateway, limit, fields):
    """The head, from the request line to its blank line, may be as long as the
    limit and not one byte longer, however it is split into fields."""
    gateway.start("--max-header-size", str(limit))
    assert exchange(gateway, head_of_size(limit, fields)).startswith(b"HTTP/1.1 200 ")
    assert exchange(gateway, head_of_size(limit + 1, fields)).startswith(b"HTTP/1.1 431 ")
    assert serves_info(gateway)


# --- framing that could smuggle a request, and Host --------------------------------

SMUGGLED = f"GET {INFO} HTTP/1.1\r\nHost: x\r\n\r\n".encode()


@pytest.mark.parametrize("framing", [
    "Transfer-Encoding: gzip",
    f"Transfer-Encoding: xchunked\r\nContent-Length: {len(SMUGGLED)}",
    f"Content-Length: {len(SMUGGLED)}\r\nTransfer-Encoding: xchunked",
    "Transfer-Encoding: chunked, identity",
    f"Transfer-Encoding: identity\r\nContent-Length: {len(SMUGGLED)}",
    "Transfer-Encoding: gzip, chunked",
    "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked",
    "Transfer-Encoding:",
])
def test_transfer_coding_other_than_chunked_is_400_and_closes(any_gateway, framing):
    any_gateway.start()
    reply = exchange(any_gateway, f"POST {INFO} HTTP/1.1\r\nHost: x\r\n{framing}\r\n\r\n".encode()
                     + SMUGGLED)
    assert reply.startswith(b"HTTP/1.1 400 Bad Request\r\n"), reply[:200]
    assert b"Connection: close\r\n" in reply
    # The body was never read as a request of its own.
    assert reply.count(b"HTTP/1.1 ") == 1 and b"version" not in reply


def test_http10_request_with_transfer_encoding_is_400(gateway):
    gateway.start()
    reply = exchange(gateway, f"POST {INFO} HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n".encode()
                     + SMUGGLED)
    assert reply.startswith(b"HTTP/1.1 400 ") and reply.count(b"HTTP/1.1 ") == 1


def submit_with_host(gateway, host_lines):
    spec = json.dumps({"transfer_spec": {"direction": "recv", "paths": [{"source": "/a.txt"}],
                                         "remote_host": "node.example", "token": "t",
                                         "authentication": "token"}}).encode()
    return exchange(gateway, f"POST {BASE}/v1/download HTTP/1.1\r\n{host_lines}Content-Type: application/json\r\n"
                             f"Content-Length: {len(spec)}\r\nConnection: close\r\n\r\n".encode() + spec)


@pytest.mark.parametrize("host_lines", [
    "Host: a.example\r\nHost: b.example\r\n",
    "Host: a.example\r\nHost: a.example\r\n",
    "Host: evil.example/x?y=\r\n",
    "Host: a b.example\r\n",
    "Host: \"quoted\".example\r\n",
    "Host: <b>.example\r\n",
    "Host: user@a.example\r\n",
    "Host: a.example:80x\r\n",
    "Host: a.example:80:81\r\n",
    "Host: [::1\r\n",
    "Host: [not-an-ip]:80\r\n",
    "Host: a%zz.example\r\n",
    "Host: a\\b.example\r\n",
    "",
])
def test_several_or_invalid_hosts_are_400(any_gateway, host_lines):
    any_gateway.start()
    reply = submit_with_host(any_gateway, host_lines)
    assert reply.startswith(b"HTTP/1.1 400 Bad Request\r\n"), reply[:300]
    assert b"transfer_spec_id" not in reply


@pytest.mark.parametrize("host", ["gw.example", "gw.example:8443", "127.0.0.1:80", "[::1]:8080",
                                  "[v1.fe80::a+en1]", "a-b_c~d!$&'()*+,;=%41.example", ""])
def test_valid_hosts_are_reflected_into_the_url(gateway, host):
    gateway.start()
    reply = submit_with_host(gateway, f"Host: {host}\r\n")
    assert reply.startswith(b"HTTP/1.1 200 "), reply[:300]
    body = json.loads(reply.split(b"\r\n\r\n", 1)[1])
    assert body["url"] == f"http://{host}{BASE}/v1/download/{body['transfer_spec_id']}"


def test_chunked_request_body_is_still_read(any_gateway):
    any_gateway.start()
    spec = json.dumps({"transfer_spec": {"direction": "recv", "paths": [{"source": "/a.txt"}],
                                         "remote_host": "node.example", "token": "t",
                                         "authentication": "token"}}).encode()
    half = len(spec) // 2
    body = b"%x\r\n%s\r\n%x\r\n%s\r\n0\r\nX-Trailer: fine\r\n\r\n" % (half, spec[:half], len(spec) - half,
                                                                      spec[half:])
    reply = exchange(any_gateway, f"POST {BASE}/v1/download HTTP/1.1\r\nHost: gw.example\r\n"
                                  "Transfer-Encoding: Chunked\r\nContent-Type: application/json\r\n"
                                  "Connection: close\r\n\r\n".encode() + body)
    assert reply.startswith(b"HTTP/1.1 200 "), reply[:300]
    assert b"transfer_spec_id" in reply


# --- a client that leaves, and one that only stops sending ------------------------

class Client:
    """A client connection whose sending side can be closed on its own: TCP,
    or TLS whose records the test moves itself. (Python's SSLSocket.unwrap
    goes on reading for the gateway's closure alert and fails on the response
    if that has already come.)"""

    def __init__(self, gateway, timeout=60):
        self.sock = socket.create_connection((gateway.host, gateway.port), timeout=timeout)
        self.tls = None
        if gateway.scheme == "https":
            self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
            self.tls = gateway.ssl_context().wrap_bio(self.incoming, self.outgoing)
            self._tls_step(self.tls.do_handshake)

    def _send_records(self):
        if data := self.outgoing.read():
            self.sock.sendall(data)

    def _tls_step(self, operation):
        while True:
            try:
                result = operation()
                self._send_records()
                return result
            except ssl.SSLWantReadError:
                self._send_records()
                data = self.sock.recv(1 << 16)
                if data:
                    self.incoming.write(data)
                else:
                    self.incoming.write_eof()

    def sendall(self, data):
        if self.tls:
            self.tls.write(data)
            data = self.outgoing.read()
        self.sock.sendall(data)

    def recv(self, size):
        if not self.tls:
            return self.sock.recv(size)
        try:
            return self._tls_step(lambda: self.tls.read(size))
        except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
            return b""

    def makefile(self, mode="rb"):
        client = self

        class Reader(io.RawIOBase):
            def readable(self):
                return True

            def readinto(self, buffer):
                data = client.recv(len(buffer))
                buffer[:len(data)] = data
                return len(data)

        return io.BufferedReader(Reader())

    def half_close(self):
        """Ends the sending side and leaves the receiving side open: a TCP
        FIN, over TLS after the closure alert (close_notify)."""
        if self.tls:
            try:
                self.tls.unwrap()
            except ssl.SSLWantReadError:
                pass  # the gateway's own closure alert is not awaited
            self._send_records()
        self.sock.shutdown(socket.SHUT_WR)

    def reset(self):
        """Closes with SO_LINGER 0: the gateway sees a reset."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()

    def corrupt_record(self):
        """Sends an application-data record that cannot be decrypted: the
        gateway's TLS layer fails fatally on it."""
        self.sock.sendall(b"\x17\x03\x03\x00\x20" + os.urandom(32))

    def close(self):
        self.sock.close()


def start_stalled_download(gateway, endpoint="file"):
    put_node_file(gateway, "/data/a.txt", b"never sent\n")
    gateway.standin_conf["fault"] = "stall"
    gateway.start()
    pid = gateway.proc.pid
    target = (file_download_path("/data/a.txt") if endpoint == "file"
              else f"{BASE}/v1/download/{submit(gateway, ['/data/a.txt'])}")
    idle = open_fds(pid)
    client = Client(gateway)
    client.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    assert await_condition(lambda: children(pid)), "the download's child never started"
    return pid, idle, client


@pytest.mark.parametrize("scheme, endpoint, half_closed_first, leave", [
    ("http", "file", False, Client.reset), ("http", "by_id", False, Client.reset),
    ("https", "file", False, Client.reset), ("https", "file", False, Client.corrupt_record),
    ("http", "file", True, Client.reset), ("https", "by_id", True, Client.reset),
], ids=["http-reset", "http-by-id-reset", "https-reset", "https-corrupt-record", "http-half-closed-reset",
        "https-by-id-half-closed-reset"])
def test_client_leaving_a_silent_download_stops_its_child(request, scheme, endpoint, half_closed_first,
                                                          leave):
    """A reset or a fatal TLS failure is a departure, also after the client
    closed its sending side: the silent child is stopped at once, and the
    stream that ends with it is not taken for a fault of the request."""
    gateway = request.getfixturevalue("gateway" if scheme == "http" else "https_gateway")
    pid, idle, client = start_stalled_download(gateway, endpoint)
    if half_closed_first:
        client.half_close()
    leave(client)
    assert await_condition(lambda: not children(pid)), "child left running after the client left"
    assert await_condition(lambda: released(pid, idle)), fds_left(pid, idle)
    client.close()
    gateway.syslog.wait_for(r"The client left before the download ended; the transfer was stopped")
    assert "Panic Exception" not in gateway.syslog.text()
    assert serves_info(gateway)


def half_closed_get(gateway, target):
    """GET `target` and half-close at once; returns (response, body, whether
    the gateway closed the connection after the body)."""
    client = Client(gateway)
    try:
        client.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        client.half_close()
        resp = http.client.HTTPResponse(client, method="GET")
        resp.begin()
        body = resp.read()
        try:
            closed = client.recv(1) == b""
        except (ConnectionResetError, ssl.SSLError):
            closed = True
        return resp, body, closed
    finally:
        client.close()


@pytest.mark.parametrize("kind", ["raw", "zip-by-id"])
def test_half_closed_client_receives_its_whole_download(any_gateway, kind):
    """A client that shuts down its sending side after the request is still
    reading: its transfer runs to the end, the response says it is the last
    one on the connection, and a spec is spent by the download it served."""
    data = os.urandom(16384 * 12)
    put_node_file(any_gateway, "/data/slow.bin", data)
    # The client has closed its sending side before the child's first byte.
    any_gateway.standin_conf.update({"start_delay_ms": "300", "slow_delay_ms": "20", "slow_chunk": "16384"})
    any_gateway.start()
    pid = any_gateway.proc.pid
    if kind == "raw":
        target = file_download_path("/data/slow.bin")
    else:
        spec_id = submit(any_gateway, ["/data/slow.bin"])
        target = f"{BASE}/v1/download/{spec_id}"
    resp, body, closed = half_closed_get(any_gateway, target)
    assert resp.status == 200, body[:300]
    assert resp.getheader("Connection") == "close"
    assert closed, "the connection stayed open after the response"
    if kind == "raw":
        assert body == data
    else:
        with zipfile.ZipFile(io.BytesIO(body)) as z:
            assert {i.filename: z.read(i) for i in z.infolist()} == {"data/slow.bin": data}
        assert fetch(any_gateway, spec_id)[::2] == (400, INVALIDATED)
    assert await_condition(lambda: not children(pid))
    any_gateway.syslog.wait_for(r"Downloading databytes from file")
    assert "Panic Exception" not in any_gateway.syslog.text()


def test_half_closed_client_still_gets_the_answer_of_a_failed_transfer(any_gateway):
    """A transfer that fails on its own is answered to a client that only
    closed its sending side: it is still there to read the answer."""
    put_node_file(any_gateway, "/data/a.txt", b"abc")
    any_gateway.standin_conf["fault"] = "no_output"
    any_gateway.start()
    resp, body, _ = half_closed_get(any_gateway, f"{BASE}/v1/download/{submit(any_gateway, ['/data/a.txt'])}")
    assert (resp.status, body) == (400, CONTENT_ERROR)


@pytest.mark.parametrize("when", ["during", "after"])
def test_next_request_on_a_connection_with_a_download(any_gateway, when):
    """Data from the client while a handler runs is no departure: the request
    is kept and served next. Without it the watch ends with the download."""
    data = os.urandom(16384 * 10)
    put_node_file(any_gateway, "/data/slow.bin", data)
    any_gateway.standin_conf.update({"slow_delay_ms": "30", "slow_chunk": "16384"})
    any_gateway.start()
    pid = any_gateway.proc.pid
    with connect(any_gateway) as sock:
        sock.sendall(f"GET {file_download_path('/data/slow.bin')} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        f = sock.makefile("rb")
        first = f.readline()
        following = f"GET {INFO} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode()
        if when == "during":
            # The download is running (its head is on the way) when the next request arrives.
            sock.sendall(following)
        assert read_response(f, first)[::2] == (200, data)
        if when == "after":
            assert await_condition(lambda: not children(pid))
            sock.sendall(following)
        status, _, body = read_response(f)
        assert status == 200 and b"version" in body
