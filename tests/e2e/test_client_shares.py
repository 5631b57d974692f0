"""Fair shares per client address: clients from 127.0.0.1 and 127.0.0.2, each
directly and through a proxy of its own (a trusted one writes the client into
X-Forwarded-For or Forwarded; an untrusted one's header counts for nothing).
The request rate answers 429 with Retry-After per client; the transfers and
the waiting specs of one client are bounded without touching another's; a
spec fetched through another gateway of a shared store frees its share.
"""
import http.client
import json
import socket
import threading

import pytest

from conftest import BASE, await_condition
from test_admin import admin_port, scrape, value
from test_download import fetch, file_download_path, put_node_file, start
from test_spec_store import redis, second_gateway  # noqa: F401  (fixtures)
from test_transfer_children import hold_download
from test_http_upload import BOUNDARY, body as form, part, spec_part
from test_upload import connect, error_record, finish, spec_message

A, B = "127.0.0.1", "127.0.0.2"
TRUSTED, UNTRUSTED = "127.0.0.3", "127.0.0.4"
INFO = f"{BASE}/v1/info"
JSON = {"Content-Type": "application/json"}


class Proxy:
    """A reverse proxy, one request per connection: it adds the address of its
    client to `header` (appended to what the client sent, as proxies do) and
    connects to the gateway from `source`."""

    def __init__(self, gateway, source, header):
        self.gateway, self.source, self.header = gateway, source, header
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.listener.close()

    def _accept(self):
        while True:
            try:
                conn, (address, _) = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn, address), daemon=True).start()

    def _element(self, address):
        return address if self.header == "X-Forwarded-For" else f'for="{address}"'

    def _serve(self, conn, address):
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, _, rest = data.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            name = self.header.lower()
            sent = [line.split(":", 1)[1].strip() for line in lines[1:] if line.lower().startswith(name + ":")]
            lines = [lines[0]] + [line for line in lines[1:]
                                  if not line.lower().startswith((name + ":", "connection:"))]
            lines += [f"{self.header}: {', '.join(sent + [self._element(address)])}", "Connection: close"]
            upstream = socket.create_connection((self.gateway.host, self.gateway.port), timeout=60,
                                                source_address=(self.source, 0))
            with upstream:
                upstream.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + rest)
                # The bodies here are small: the rest of a request arrives
                # before its answer is read.
                conn.settimeout(0.2)
                try:
                    while chunk := conn.recv(65536):
                        upstream.sendall(chunk)
                except (socket.timeout, OSError):
                    pass
                while chunk := upstream.recv(65536):
                    conn.sendall(chunk)


def request(port, method, path, source, headers=None, body=None, timeout=60):
    """One request from `source` on a fresh connection: (status, headers, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout, source_address=(source, 0))
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, resp.headers, resp.read()
    finally:
        conn.close()


def submit_from(port, source, sources=("/data/a.txt",)):
    spec = {"direction": "recv", "paths": [{"source": s} for s in sources], "remote_host": "node.example",
            "token": "secret-token", "authentication": "token"}
    return request(port, "POST", f"{BASE}/v1/download", source, headers=JSON,
                   body=json.dumps({"transfer_spec": spec}))


@pytest.fixture
def proxies(gateway):
    made = []

    def make(source, header="X-Forwarded-For"):
        made.append(Proxy(gateway, source, header))
        return made[-1].port

    yield make
    for proxy in made:
        proxy.close()


@pytest.mark.parametrize("header", ["X-Forwarded-For", "Forwarded"])
def test_the_request_rate_is_per_client_address_and_only_trusted_proxies_forward_one(gateway, proxies, header):
    gateway.props.update({
        "serverconfig.admin_address": "127.0.0.1:0",
        "serverconfig.trusted_proxies": f"{TRUSTED}, 10.0.0.0/8",
        "serverconfig.forwarded_header": header,
        # Two requests at once, then one per 100 seconds: nothing refills
        # during the test.
        "serverconfig.client_request_rate": "0.01",
        "serverconfig.client_request_burst": "2",
    })
    start(gateway)
    port = gateway.port
    trusted, untrusted = proxies(TRUSTED, header), proxies(UNTRUSTED, header)
    forged = {header: A if header == "X-Forwarded-For" else f"for={A}"}

    # A spends its burst; the next request is refused with when to try again.
    assert [request(port, "GET", INFO, A)[0] for _ in range(2)] == [200, 200]
    status, headers, body = request(port, "GET", INFO, A)
    assert (status, headers["Content-Type"]) == (429, "application/json")
    assert int(headers["Retry-After"]) in (99, 100)
    error = json.loads(body)
    assert error["code"] == 429 and set(error) == {"code", "message"}
    assert f"({A})" in error["message"] and "serverconfig.client_request_rate" in error["message"]
    # Only the API operations count: the document is served.
    assert request(port, "GET", "/swagger.json", A)[0] == 200

    # Through the trusted proxy A is still A; B is B, although B itself
    # claims to be A before the proxy's own entry.
    assert request(trusted, "GET", INFO, A)[0] == 429
    assert request(trusted, "GET", INFO, B, headers=forged)[0] == 200

    # Behind the untrusted proxy every client is the proxy, whatever the
    # header says: its own two requests, and A's bucket is not its.
    assert [request(untrusted, "GET", INFO, B, headers=forged)[0] for _ in range(2)] == [200, 200]
    status, _, body = request(untrusted, "GET", INFO, A)
    assert status == 429 and f"({UNTRUSTED})" in json.loads(body)["message"]
    # Nor did a forged header from an untrusted peer spend anyone else's:
    # B has the second request of its burst left.
    assert request(port, "GET", INFO, B, headers=forged)[0] == 200
    assert request(port, "GET", INFO, B)[0] == 429

    samples = scrape(admin_port(gateway))
    assert value(samples, "httpgateway_refusals_total", reason="client_rate") == 4


def test_a_client_runs_at_most_its_share_of_transfers(gateway, proxies):
    gateway.props.update({
        "serverconfig.admin_address": "127.0.0.1:0",
        "serverconfig.trusted_proxies": TRUSTED,
        "transferconfig.max_concurrent_transfers": "4",
        "transferconfig.max_transfers_per_client": "1",
    })
    put_node_file(gateway, "/data/fault-slow50-1/held.bin", b"x" * (4 << 20))
    put_node_file(gateway, "/data/small.txt", b"small\n")
    start(gateway, fault_by_name="true")
    trusted = proxies(TRUSTED)
    small = file_download_path("/data/small.txt")

    spec_id = json.loads(submit_from(gateway.port, A, ["/data/small.txt"])[2])["transfer_spec_id"]

    held = hold_download(gateway, "/data/fault-slow50-1/held.bin", source=A)
    try:
        # A's share is taken, directly or through the proxy, for every kind
        # of transfer; B is served.
        for port in (gateway.port, trusted):
            status, headers, body = request(port, "GET", small, A)
            assert (status, headers["Retry-After"]) == (503, "5"), body
            assert "transferconfig.max_transfers_per_client" in json.loads(body)["message"]
        status, _, body = request(gateway.port, "GET", f"{BASE}/v1/download/{spec_id}", A)
        assert status == 503 and "transferconfig.max_transfers_per_client" in json.loads(body)["message"]
        ws = connect(gateway, socket=socket.create_connection((gateway.host, gateway.port), timeout=60,
                                                              source_address=(A, 0)))
        ws.send(spec_message([{"source": "u.txt", "file_size": 2}]))
        texts, code = finish(ws)
        assert [error_record(t)["_statusCode_"] for t in texts] == [503] and code == 1011
        # The upload by POST takes its place within the same share.
        status, _, body = request(gateway.port, "POST", f"{BASE}/v1/upload", A,
                                  headers={"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"},
                                  body=form(spec_part([{"source": "u.txt", "file_size": 2}]),
                                            part("file", b"up", "u.txt")))
        assert status == 503 and "transferconfig.max_transfers_per_client" in json.loads(body)["message"]
        for port in (gateway.port, trusted):
            assert request(port, "GET", small, B)[:3:2] == (200, b"small\n")
    finally:
        held.close()
    # The place comes back once A's held transfer has ended; the refused
    # download by id kept its spec.
    tries = []
    await_condition(lambda: tries.append(request(gateway.port, "GET", small, A)[0]) or tries[-1] == 200)
    assert set(tries[:-1]) <= {503}
    assert request(gateway.port, "GET", f"{BASE}/v1/download/{spec_id}", A)[0] == 200
    samples = scrape(admin_port(gateway))
    assert value(samples, "httpgateway_refusals_total", reason="client_transfer_bound") == 5 + len(tries) - 1
    assert value(samples, "httpgateway_refusals_total", reason="transfer_bound") == 0


def test_a_client_has_at_most_its_share_of_specs_waiting(gateway, proxies):
    gateway.props.update({
        "serverconfig.admin_address": "127.0.0.1:0",
        "serverconfig.trusted_proxies": TRUSTED,
        "transferconfig.max_specs_per_client": "2",
    })
    put_node_file(gateway, "/data/a.txt", b"abc")
    start(gateway)
    trusted = proxies(TRUSTED)

    ids = [json.loads(submit_from(gateway.port, A)[2])["transfer_spec_id"] for _ in range(2)]
    for port in (gateway.port, trusted):
        status, headers, body = submit_from(port, A)
        assert (status, headers["Retry-After"]) == (503, "5"), body
        error = json.loads(body)
        assert (error["_statusCode_"], error["_messageCode_"]) == (503, "503")
        assert "transferconfig.max_specs_per_client" in error["message"]
    assert submit_from(trusted, B)[0] == 200
    # A fetched spec no longer waits: A may submit one more.
    assert fetch(gateway, ids[0])[0] == 200
    assert submit_from(gateway.port, A)[0] == 200
    assert submit_from(gateway.port, A)[0] == 503
    assert value(scrape(admin_port(gateway)), "httpgateway_refusals_total", reason="client_spec_bound") == 3


def test_a_spec_fetched_through_another_gateway_frees_its_share(gateway, second_gateway, redis):  # noqa: F811
    for gw in (gateway, second_gateway):
        gw.props.update({"transferconfig.spec_store": redis.url, "transferconfig.max_specs_per_client": "1"})
        put_node_file(gw, "/data/a.txt", b"abc")
        start(gw)
    status, _, body = submit_from(gateway.port, A)
    assert status == 200, body
    assert submit_from(gateway.port, A)[0] == 503
    # The spec is taken through the second gateway, which the first does
    # not see: at its bound it asks the store, and A may submit again.
    assert fetch(second_gateway, json.loads(body)["transfer_spec_id"])[0] == 200
    assert submit_from(gateway.port, A)[0] == 200
    assert submit_from(gateway.port, A)[0] == 503
