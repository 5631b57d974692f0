"""The transfer children of the real executable, from the client side: a
child's output never blocks it whatever the gateway is busy with, a
download's child gets no input, and no more children run at once than
transferconfig.max_concurrent_transfers allows.

Uses the stand-in's flood_stderr / flood_stdout settings (bytes written to a
stream as the child starts, before the stream is read or written) and its
slow mode to hold transfers open.
"""
import json
import os
import re
import socket

import pytest

from conftest import await_condition
from test_download import (CONTENT_ERROR, SERVICE_400, children, fds_left, fetch,
                           file_download_path, open_fds, put_node_file, records, released, start,
                           submit)
from test_upload import END, connect, error_record, finish, slice_message, spec_message

KEPT = 64 * 1024  # what the log keeps of each of a child's streams
FLOOD = 200_000  # more than a pipe holds (64 KiB)
BIG_FLOOD = 3 << 20  # more than the 1 MiB the gateway gives its output and input pipes


def upload_messages(name, data, slice_size=1 << 20):
    slices = [data[i:i + slice_size] for i in range(0, len(data), slice_size)] or [b""]
    return [spec_message([{"source": name, "file_size": len(data)}])] + [
        slice_message(name, len(data), piece, i, len(slices)) for i, piece in enumerate(slices)]


def stored(gateway, name):
    return (gateway.node_root / "up" / name).read_bytes()


def vexa_messages(gateway):
    """The texts of the "Message received from VEXA" log lines."""
    return re.findall(r'msg="Message received from VEXA ((?:[^"\\]|\\.)*)"', gateway.syslog.text())


# --- a child that writes more than a pipe holds ---------------------------

def download_raw(gateway, data):
    put_node_file(gateway, "/data/a.bin", data)
    status, _, body = gateway.request("GET", file_download_path("/data/a.bin"), timeout=60)
    assert (status, body) == (200, data)


def download_failing(gateway, path):
    status, headers, body = gateway.request("GET", file_download_path(path), timeout=60)
    assert (status, headers["Content-Type"], body) == (400, "application/json", SERVICE_400)


def upload(gateway, data, expect_failure):
    ws = connect(gateway)
    for message in upload_messages("big.bin", data):
        ws.send(message)
    texts, code = finish(ws)
    if expect_failure:
        assert texts[-1] != END and error_record(texts[-1])["_statusCode_"] == 500
        assert code == 1011
    else:
        assert texts and set(texts) == {END} and code == 1000
        assert stored(gateway, "big.bin") == data


LONG_PATH = "/data/" + "p" * 70_000
# More than the 1 MiB the gateway gives a child's input pipe: an upload blocks
# on a child that stopped reading.
UPLOAD = os.urandom(3 << 20)
DOWNLOAD = os.urandom(1 << 20)

FLOOD_CASES = [
    # id, stand-in settings, the transfer and its answer, what the log keeps
    ("download of a path of 70,000 characters", {},
     lambda gw: download_failing(gw, LONG_PATH), "vexa: cannot access "),
    ("download while the child floods standard error", {"flood_stderr": FLOOD},
     lambda gw: download_raw(gw, DOWNLOAD), "e" * KEPT),
    ("download of nothing from a child flooding standard error",
     {"flood_stderr": FLOOD, "fault": "no_output", "exit_status": 1},
     lambda gw: download_failing(gw, put_node_file(gw, "/data/a.bin", b"abc") and "/data/a.bin"),
     "e" * KEPT),
    ("upload while the child floods standard error", {"flood_stderr": FLOOD},
     lambda gw: upload(gw, UPLOAD, False), "e" * KEPT),
    ("failing upload from a child flooding standard error", {"flood_stderr": FLOOD, "exit_status": 3},
     lambda gw: upload(gw, UPLOAD, True), "e" * KEPT),
    ("upload while the child floods standard output", {"flood_stdout": BIG_FLOOD},
     lambda gw: upload(gw, UPLOAD, False), "o" * KEPT),
]


@pytest.mark.parametrize("standin, transfer, kept", [c[1:] for c in FLOOD_CASES],
                         ids=[c[0] for c in FLOOD_CASES])
def test_a_child_flooding_its_output_never_hangs_the_transfer(gateway, standin, transfer, kept):
    start(gateway, **standin)
    pid = gateway.proc.pid
    assert await_condition(lambda: not children(pid))
    idle_fds = open_fds(pid)

    transfer(gateway)  # every client read times out after 60 s

    assert await_condition(lambda: not children(pid)), "child left running"
    assert await_condition(lambda: released(pid, idle_fds)), fds_left(pid, idle_fds)
    # The log keeps the start of the stream and counts the rest.
    gateway.syslog.wait_for(r"more bytes not shown")
    [text] = vexa_messages(gateway)
    assert text.startswith(kept)
    shown = re.fullmatch(r"(.*)\\n\[(\d+) more bytes not shown\]\\n", text, re.S)
    assert shown, text[-200:]
    flood = standin.get("flood_stderr") or standin.get("flood_stdout")
    if flood:
        assert shown.group(1) == kept and int(shown.group(2)) == flood - KEPT


# --- a download's child gets no input ---------------------------------------

def test_a_stored_spec_with_direction_send_ends_like_a_child_without_output(gateway):
    put_node_file(gateway, "/data/a.txt", b"abc")
    start(gateway)
    pid = gateway.proc.pid
    spec_id = submit(gateway, ["/data/a.txt"], direction="send")
    status, headers, body = fetch(gateway, spec_id)
    assert (status, headers["Content-Type"], body) == (400, "application/json", CONTENT_ERROR)
    assert "send" in records(gateway)[-1]["argv"]
    assert await_condition(lambda: not children(pid)), "child left running"


# --- the bound on concurrent transfer children --------------------------------

BUSY = ("{\"_messageCode_\":\"503\",\"_statusCode_\":503,\"message\":\"Error occured in service request. "
        "Operation : Too many transfers at once: the gateway runs at most 2 "
        "(transferconfig.max_concurrent_transfers); try again later, Error Code : 4\"}").encode()


def hold_download(gateway, path, source=None):
    """A raw download over HTTP/1.1 (with TLS on an https gateway), from the
    address `source` when given, whose head has arrived; the child keeps
    streaming slowly."""
    sock = socket.create_connection((gateway.host, gateway.port), timeout=60,
                                    source_address=(source, 0) if source else None)
    if gateway.scheme == "https":
        sock = gateway.ssl_context().wrap_socket(sock, server_hostname="localhost")
    sock.sendall(f"GET {file_download_path(path)} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = sock.recv(65536)
        assert chunk, got
        got += chunk
    assert got.startswith(b"HTTP/1.1 200"), got[:200]
    return sock


def test_transfers_beyond_the_bound_are_refused_with_503(gateway):
    gateway.props["transferconfig.max_concurrent_transfers"] = "2"
    put_node_file(gateway, "/data/big.bin", os.urandom(32 << 20))
    put_node_file(gateway, "/data/small.txt", b"small file\n")
    start(gateway, slow_delay_ms=50, slow_chunk=65536)
    pid = gateway.proc.pid
    gateway.syslog.wait_for(r"Concurrent transfers bounded to \(2\)")
    spec_id = submit(gateway, ["/data/small.txt"])

    held = [hold_download(gateway, "/data/big.bin") for _ in range(2)]
    assert len(children(pid)) == 2
    runs = len(records(gateway))

    for status, headers, body in (gateway.request("GET", file_download_path("/data/small.txt")),
                                  fetch(gateway, spec_id)):
        assert (status, headers["Content-Type"], headers["Retry-After"], body) == (
            503, "application/json", "5", BUSY)
    ws = connect(gateway)
    ws.send(spec_message([{"source": "u.txt", "file_size": 2}]))
    texts, code = finish(ws)
    assert [error_record(t) for t in texts] == [json.loads(BUSY)] and code == 1011
    assert len(records(gateway)) == runs, "a refused transfer started a child"

    # The held transfers end when their clients leave; their places come
    # back before their departures are logged.
    mark = len(gateway.syslog.lines)
    for sock in held:
        sock.close()
    assert await_condition(lambda: len(re.findall(
        r"The client left before the download ended", "\n".join(gateway.syslog.lines[mark:]))) >= 2)
    assert await_condition(lambda: not children(pid))

    # The refused spec is still stored, and every kind of transfer runs again.
    status, _, body = fetch(gateway, spec_id)
    assert status == 200 and body.startswith(b"PK")
    status, _, body = gateway.request("GET", file_download_path("/data/small.txt"))
    assert (status, body) == (200, b"small file\n")
    ws = connect(gateway)
    for message in upload_messages("u.txt", b"up"):
        ws.send(message)
    texts, code = finish(ws)
    assert (texts, code) == ([END, END], 1000)
    assert stored(gateway, "u.txt") == b"up"
