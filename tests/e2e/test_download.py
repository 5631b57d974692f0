"""Downloads end to end: the two-step ZIP download by transfer spec id and the
raw single-file download, with the stand-in client as the node.

Each test starts its own gateway (conftest `gateway` fixture) and drives it
with real clients: http.client, curl over HTTP/2, unzip and Python's zipfile.
"""
import collections
import hashlib
import http.client
import io
import json
import os
import re
import socket
import struct
import subprocess
import threading
import time
import urllib.parse
import zipfile

import pytest

from conftest import BASE, await_condition

INVALIDATED = ("{\"_messageCode_\":\"HTTP_GWY_TRANSFER_SPEC\",\"_statusCode_\":400,"
               "\"message\":\"Download Invalidated. Resubmit transfer spec for download\"}").encode()
CONTENT_ERROR = ("{\"_messageCode_\":\"HTTP_GWY_TRANSFER_SPEC\",\"_statusCode_\":400,"
                 "\"message\":\"Internal Error in downloading content. Possibly due to incorrect "
                 "transfer spec\"}").encode()


# --- helpers -----------------------------------------------------------------

def put_node_file(gateway, rel, data):
    path = gateway.node_root / rel.lstrip("/")
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


def submit(gateway, sources, **extra):
    """POST v1/download; returns the transfer spec id."""
    spec = {"direction": "recv", "paths": [{"source": s} for s in sources],
            "remote_host": "node.example", "token": "secret-token", "authentication": "token",
            **extra}
    status, _, body = gateway.request("POST", f"{BASE}/v1/download",
                                      body=json.dumps({"transfer_spec": spec}),
                                      headers={"Content-Type": "application/json"})
    assert status == 200, body
    return json.loads(body)["transfer_spec_id"]


def fetch(gateway, spec_id):
    return gateway.request("GET", f"{BASE}/v1/download/{spec_id}", timeout=120)


def file_download_path(path, node="node.example", user="alice"):
    query = urllib.parse.urlencode({"path": path, "node": node, "user": user})
    return f"{BASE}/v1/file/download?{query}"


def records(gateway):
    """The stand-in's invocation records, one per run."""
    path = gateway.root / "standin-record.jsonl"
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines() if line]


def start(gateway, **standin):
    gateway.standin_conf["record"] = str(gateway.root / "standin-record.jsonl")
    gateway.standin_conf.update({k: str(v) for k, v in standin.items()})
    return gateway.start()


def read_incomplete(resp):
    """Reads a response body; returns (bytes, whether it ended abnormally)."""
    data = bytearray()
    try:
        while True:
            chunk = resp.read(1 << 16)
            if not chunk:
                # read(n) ends quietly on a short fixed-length body.
                declared = resp.headers["Content-Length"]
                return bytes(data), declared is not None and int(declared) != len(data)
            data += chunk
    except (http.client.IncompleteRead, ConnectionError, socket.timeout) as e:
        if isinstance(e, http.client.IncompleteRead):
            data += e.partial
        return bytes(data), True


def children(pid):
    kids = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                kids += f.read().split()
        except FileNotFoundError:
            pass
    return kids


def open_fds(pid):
    """A process's descriptors, {number: target}; one closed while they are
    listed is left out."""
    fds = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            fds[int(fd)] = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:
            pass
    return fds


def _files_and_sockets(fds):
    """(how often each target other than a socket is held, number of sockets)."""
    files = collections.Counter(t for t in fds.values() if not t.startswith("socket:"))
    return files, len(fds) - sum(files.values())


def released(pid, idle):
    """Every pipe, pidfd and file is back to the idle set, each held as often
    as at idle (a pipe that lost one of its ends counts); no extra socket."""
    files, sockets = _files_and_sockets(open_fds(pid))
    idle_files, idle_sockets = _files_and_sockets(idle)
    return files == idle_files and sockets <= idle_sockets


def fds_left(pid, idle):
    """What differs from the idle descriptors, for a failure message: the
    targets gained and lost, and each descriptor number that changed (which
    tells the gateway's own standard streams from the rest)."""
    now = open_fds(pid)
    files, sockets = _files_and_sockets(now)
    idle_files, idle_sockets = _files_and_sockets(idle)
    extra = sorted((files - idle_files).elements())
    missing = sorted((idle_files - files).elements())
    changed = {fd: (idle.get(fd), now.get(fd)) for fd in sorted(idle.keys() | now.keys())
               if idle.get(fd) != now.get(fd)}
    return (f"extra {extra}, missing {missing}, sockets {sockets} (idle {idle_sockets}); "
            f"by number, (idle, now): {changed}")


# --- two-step ZIP download -------------------------------------------------

NODE_FILES = {
    "/data/a.txt": b"alpha\n" * 1000,
    "/data/bin/b.bin": bytes(range(256)) * 300,
    "/data/empty.dat": b"",
    "/data/r.rnd": os.urandom(300_000),
}


@pytest.mark.parametrize("download_name, expect_disposition, entry_prefix", [
    ("", 'attachment; filename="Download.zip"', ""),
    ("  Photos ", 'attachment; filename="Photos.zip"', "Photos/"),
])
def test_zip_download_of_several_files(gateway, tmp_path, download_name, expect_disposition,
                                       entry_prefix):
    for rel, data in NODE_FILES.items():
        put_node_file(gateway, rel, data)
    start(gateway)
    extra = {"download_name": download_name} if download_name else {}
    spec_id = submit(gateway, list(NODE_FILES), **extra)

    status, headers, body = fetch(gateway, spec_id)
    gateway.syslog.wait_for(rf"msg=\"?Transfer spec found with length paths 4\b.*transferID={spec_id}")
    assert status == 200
    assert headers["Content-Type"] == "application/zip"
    assert headers["Content-Disposition"] == expect_disposition
    assert headers["X-Frame-Options"] == "ALLOWALL"
    assert headers["Accept-Ranges"] == "none"
    assert headers["Content-Length"] is None

    archive = tmp_path / "dl.zip"
    archive.write_bytes(body)
    subprocess.run(["unzip", "-t", str(archive)], check=True, capture_output=True)
    with zipfile.ZipFile(io.BytesIO(body)) as z:
        assert z.testzip() is None
        got = {i.filename: z.read(i) for i in z.infolist()}
    assert got == {entry_prefix + rel.lstrip("/"): data for rel, data in NODE_FILES.items()}


@pytest.mark.parametrize("level", range(9))
def test_zip_archives_at_every_level_pass_every_reader(gateway, tmp_path, level):
    """Entries larger than a block are deflated in blocks on the workers,
    the others on the download's thread: the archive passes unzip, Python's
    zipfile and 7-Zip at every level."""
    words = b" ".join(b"%d level=info msg=transfer %d" % (i, i * 7919 % 1000) for i in range(60000))
    files = {"/data/text.log": words, "/data/small.txt": b"small\n", "/data/random.bin": os.urandom(700_000),
             "/data/empty": b"", "/data/block.bin": os.urandom(128 << 10)}
    for rel, data in files.items():
        put_node_file(gateway, rel, data)
    gateway.props["transferconfig.zip_compression"] = str(level)
    start(gateway)
    status, _, body = fetch(gateway, submit(gateway, list(files)))
    assert status == 200
    archive = tmp_path / "dl.zip"
    archive.write_bytes(body)
    for reader in (["unzip", "-tqq"], ["/usr/bin/python3", "-m", "zipfile", "-t"], ["7z", "t", "-bd"]):
        subprocess.run([*reader, str(archive)], check=True, capture_output=True)
    with zipfile.ZipFile(io.BytesIO(body)) as z:
        assert {i.filename: z.read(i) for i in z.infolist()} == {rel.lstrip("/"): d for rel, d in files.items()}
        if level > 0:
            assert z.getinfo("data/text.log").compress_size < len(words) / 3


def test_second_fetch_and_unknown_id_are_invalidated(gateway):
    put_node_file(gateway, "/data/a.txt", b"abc")
    start(gateway)
    spec_id = submit(gateway, ["/data/a.txt"])
    assert fetch(gateway, spec_id)[0] == 200
    for target in (spec_id, "00000000-0000-4000-8000-000000000000"):
        status, headers, body = fetch(gateway, target)
        assert (status, headers["Content-Type"], body) == (400, "application/json", INVALIDATED)
    assert len(records(gateway)) == 1


# --- source file lists -------------------------------------------------------

LONG_SOURCES = [f"/data/many/file-{i:03d}.txt" for i in range(80)]


@pytest.mark.parametrize("case", ["success", "child_fails", "tags_changed_id"])
def test_long_path_list_uses_and_deletes_its_source_file_list(gateway, case):
    for s in LONG_SOURCES:
        put_node_file(gateway, s, s.encode())
    lists = gateway.root / "filelists"
    extra = {}
    standin = {}
    if case == "child_fails":
        standin = {"fault": "no_output", "exit_status": 3}
    if case == "tags_changed_id":
        # Not usable as a file name: the list is named otherwise.
        extra = {"tags": {"orvane": {"xfer_id": "../x/y z"}}}
    start(gateway, **standin)
    spec_id = submit(gateway, LONG_SOURCES, **extra)

    status, _, body = fetch(gateway, spec_id)
    (run,) = records(gateway)
    argv = run["argv"]
    assert "--file-list" in argv
    used = argv[argv.index("--file-list") + 1]
    assert os.path.dirname(used) == str(lists)
    assert not any(s in argv for s in LONG_SOURCES)
    if case == "child_fails":
        assert (status, body) == (400, CONTENT_ERROR)
    else:
        assert status == 200
        with zipfile.ZipFile(io.BytesIO(body)) as z:
            assert {i.filename: z.read(i) for i in z.infolist()} == {
                s.lstrip("/"): s.encode() for s in LONG_SOURCES}
    # Removed in the exit steps, which may end just after the client has the body.
    assert await_condition(lambda: not any(lists.iterdir())), list(lists.iterdir())


# A node path whose JSON in a path list is over 3000 bytes: a raw download of
# it needs a source file list (components stay below the 255-byte name limit).
LONG_RAW_PATH = "/data/" + "/".join(["d" * 200] * 15) + "/f.bin"


def open_download(gateway, target, receive_buffer=None):
    """Starts a GET on a raw socket and reads past the head; returns the socket."""
    sock = socket.socket()
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.settimeout(60)
    sock.connect((gateway.host, gateway.port))
    sock.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    got = b""
    while len(got) < 200_000:
        chunk = sock.recv(65536)
        assert chunk, got[:300]
        got += chunk
    assert got.startswith(b"HTTP/1.1 200"), got[:300]
    return sock


@pytest.mark.parametrize("endpoint", ["by_id", "file"])
@pytest.mark.parametrize("outcome", ["success", "child_fails", "client_gone"])
def test_the_source_file_list_goes_when_the_download_ends(gateway, endpoint, outcome):
    """Whatever the outcome, a download leaves nothing in the list folder, the
    raw single-file download included."""
    lists = gateway.root / "filelists"
    big = os.urandom(4 << 20)
    if endpoint == "by_id":
        sources = LONG_SOURCES[:-1] + ["/data/many/big.bin"]
        for s in sources:
            put_node_file(gateway, s, big if s.endswith("big.bin") else s.encode())
    else:
        put_node_file(gateway, LONG_RAW_PATH, big)
    standin = {"child_fails": {"fault": "no_output", "exit_status": 3},
               "client_gone": {"slow_delay_ms": 50, "slow_chunk": 65536}}.get(outcome, {})
    start(gateway, **standin)
    target = (f"{BASE}/v1/download/{submit(gateway, sources)}" if endpoint == "by_id"
              else file_download_path(LONG_RAW_PATH))

    if outcome == "client_gone":
        sock = open_download(gateway, target)
        assert children(gateway.proc.pid), "the child should be running mid-download"
        assert any(lists.iterdir()), "the list exists while its download runs"
        sock.close()
        assert await_condition(lambda: not children(gateway.proc.pid))
    else:
        status, _, body = gateway.request("GET", target, timeout=120)
        if outcome == "success":
            assert status == 200
            if endpoint == "file":
                assert body == big
            else:
                assert len(zipfile.ZipFile(io.BytesIO(body)).namelist()) == len(sources)
        else:
            assert status == 400, body
    (run,) = records(gateway)
    assert os.path.dirname(run["argv"][run["argv"].index("--file-list") + 1]) == str(lists)
    # Removed in the exit steps, which may end just after the client has the body.
    assert await_condition(lambda: not any(lists.iterdir())), list(lists.iterdir())


LIST_ROOM_FULL_MESSAGE = ("Error occured in service request. Operation : Too many source file lists at once: "
                          "they hold at most 4000 bytes (transferconfig.source_file_list_max_bytes); try again "
                          "later, Error Code : 4")


def test_downloads_whose_lists_would_overfill_their_room_are_refused_with_503(gateway):
    """The lists of running downloads share transferconfig.source_file_list_max_bytes:
    a download whose list would go beyond it starts no client and answers 503
    with the JSON error body; a download by id keeps its spec for later."""
    gateway.props["transferconfig.source_file_list_max_bytes"] = "4000"
    gateway.props["serverconfig.admin_address"] = "127.0.0.1:0"
    put_node_file(gateway, LONG_RAW_PATH, os.urandom(4 << 20))
    for s in LONG_SOURCES:
        put_node_file(gateway, s, s.encode())
    start(gateway, slow_delay_ms=50, slow_chunk=65536)
    spec_id = submit(gateway, LONG_SOURCES)  # a list of 1920 bytes
    expect = (503, "application/json", "5",
              json.dumps({"_messageCode_": "503", "_statusCode_": 503, "message": LIST_ROOM_FULL_MESSAGE},
                         separators=(",", ":")).encode())

    # One list alone beyond the room: never taken.
    status, headers, body = gateway.request("GET", file_download_path("/data/" + "x/" * 2600 + "f"))
    assert (status, headers["Content-Type"], headers["Retry-After"], body) == expect

    # A raw download's list (about 3030 bytes) holds the room while it runs.
    sock = open_download(gateway, file_download_path(LONG_RAW_PATH))
    try:
        status, headers, body = fetch(gateway, spec_id)
        assert (status, headers["Content-Type"], headers["Retry-After"], body) == expect
        status, headers, body = gateway.request("GET", file_download_path(LONG_RAW_PATH))
        assert (status, headers["Content-Type"], headers["Retry-After"], body) == expect
        # Short paths need no list and are served meanwhile.
        put_node_file(gateway, "/data/short.txt", b"short")
        assert gateway.request("GET", file_download_path("/data/short.txt"))[::2] == (200, b"short")
    finally:
        sock.close()
    gateway.syslog.wait_for(r"Caught ServiceError Panic Exception .*source_file_list_max_bytes")
    assert await_condition(lambda: not any((gateway.root / "filelists").iterdir()))
    from test_admin import admin_port, scrape, value
    assert value(scrape(admin_port(gateway)), "httpgateway_refusals_total", reason="file_list_full") == 3

    # The refused spec was kept; with the room back it is served.
    assert await_condition(lambda: fetch(gateway, spec_id)[0] == 200)
    assert len(records(gateway)) == 3  # the long raw download, the short one, the fetch


# --- raw single-file download -----------------------------------------------

@pytest.mark.parametrize("path, content_type", [
    ("/data/in/report.pdf", "application/pdf"),
    ("/data/in/notes.unknownext", ""),
])
def test_raw_file_download_headers_and_bytes(gateway, path, content_type):
    data = os.urandom(200_000)
    put_node_file(gateway, path, data)
    start(gateway)
    node = "wisp://node.example:33001"
    status, headers, body = gateway.request("GET", file_download_path(path, node=node))
    assert status == 200
    assert headers["Content-Length"] == str(len(data))
    assert headers["Content-Type"] == content_type
    assert headers["Content-Disposition"] == f'attachment; filename="{path[1:]}"'
    assert headers["X-Frame-Options"] == "ALLOWALL"
    assert headers["Accept-Ranges"] == "none"
    assert body == data
    gateway.syslog.wait_for(re.escape(f"User (alice) requesting file - ({path}) from ZELT node ({node})."))
    (run,) = records(gateway)
    argv = run["argv"]
    assert argv[argv.index("--host") + 1] == node
    assert argv[argv.index("--user") + 1] == "alice"


# --- failures seen from the client ------------------------------------------

SERVICE_400 = ("{\"_messageCode_\":\"400\",\"_statusCode_\":400,\"message\":\"Error occured in "
               "service request. Operation : Initiate WISP transfer, Error Code : 4\"}").encode()
SERVICE_500_NAME = ("{\"_messageCode_\":\"500\",\"_statusCode_\":500,\"message\":\"Error occured in "
                    "service request. Operation : Internal Error in reading file name from "
                    "stdio-tar format., Error Code : 4\"}").encode()


@pytest.mark.parametrize("endpoint, standin, expect_status, expect_body", [
    ("by_id", {"fault": "no_output"}, 400, CONTENT_ERROR),
    ("by_id", {"fault": "malformed_header"}, 400, CONTENT_ERROR),
    ("file", {"fault": "no_output"}, 400, SERVICE_400),
    ("file", {"fault": "malformed_header"}, 500, SERVICE_500_NAME),
    ("file_missing", {}, 400, SERVICE_400),
])
def test_failure_before_any_byte_is_an_error_body(gateway, endpoint, standin, expect_status,
                                                  expect_body):
    put_node_file(gateway, "/data/a.txt", b"abc")
    start(gateway, **standin)
    if endpoint == "by_id":
        status, headers, body = fetch(gateway, submit(gateway, ["/data/a.txt"]))
    else:
        path = "/data/a.txt" if endpoint == "file" else "/data/missing.txt"
        status, headers, body = gateway.request("GET", file_download_path(path))
    assert (status, headers["Content-Type"], body) == (expect_status, "application/json",
                                                        expect_body)
    gateway.syslog.wait_for(r"Caught ServiceError Panic Exception")


# 60,000 bytes before the first record: its name line is that long and lacks
# the "File: " prefix (the reader takes header lines of up to 64 KiB).
LONG_BAD_LINE = 60_000


@pytest.mark.parametrize("endpoint", ["file", "by_id"])
def test_a_long_malformed_header_is_logged_as_a_short_excerpt(gateway, endpoint):
    put_node_file(gateway, "/data/a.txt", b"abc")
    start(gateway, flood_stdout=LONG_BAD_LINE)
    if endpoint == "file":
        status, _, body = gateway.request("GET", file_download_path("/data/a.txt"))
        assert (status, body) == (500, SERVICE_500_NAME)
    else:
        status, _, body = fetch(gateway, submit(gateway, ["/data/a.txt"]))
        assert (status, body) == (400, CONTENT_ERROR)
    line_bytes = LONG_BAD_LINE + len("File: a.txt\n")
    gateway.syslog.wait_for(r"Invalid file name in stio-tar formt, expected File: , found o{128}"
                            rf"\.\.\.\[first 128 of {line_bytes} bytes\] ")
    gateway.syslog.wait_for(r"Caught ServiceError Panic Exception")
    # The refusal travels into several log lines; none carries the line itself.
    assert "o" * 129 not in gateway.syslog.text()


@pytest.mark.parametrize("endpoint, standin", [
    ("by_id", {"fault": "truncate"}),
    ("by_id", {"kill_after_bytes": 150_000}),
    ("file", {"fault": "truncate"}),
    ("file", {"kill_after_bytes": 150_000}),
    ("by_id", {"exit_status": 2}),
])
def test_failure_after_the_head_aborts_the_response(gateway, tmp_path, endpoint, standin):
    data = os.urandom(400_000)
    put_node_file(gateway, "/data/big.bin", data)
    start(gateway, **standin)
    target = (f"{BASE}/v1/download/{submit(gateway, ['/data/big.bin'])}" if endpoint == "by_id"
              else file_download_path("/data/big.bin"))
    conn = gateway.connection(timeout=60)
    try:
        conn.request("GET", target)
        resp = conn.getresponse()
        assert resp.status == 200
        body, broken = read_incomplete(resp)
    finally:
        conn.close()
    assert broken, "a failed transfer must not look complete"
    if endpoint == "by_id":
        archive = tmp_path / "broken.zip"
        archive.write_bytes(body)
        assert subprocess.run(["unzip", "-t", str(archive)], capture_output=True).returncode != 0
    else:
        assert len(body) <= len(data) and body == data[:len(body)]



def test_faults_picked_by_name_share_one_node(gateway):
    """With fault_by_name, each download takes its fault from its own path, so
    clean and faulty transfers run side by side against one node (the soak
    relies on this)."""
    data = os.urandom(400_000)
    cases = {"/data/plain/a.bin": "complete", "/data/fault-truncate-1/a.bin": "broken",
             "/data/fault-kill150000-2/a.bin": "broken", "/data/fault-no_output-3/a.bin": 400,
             "/data/fault-exit3-4/sub/a.bin": "broken", "/data/fault-slow1-5/a.bin": "complete"}
    for path in cases:
        put_node_file(gateway, path, data)
    start(gateway, fault_by_name="true")
    for path, expect in cases.items():
        conn = gateway.connection(timeout=60)
        try:
            conn.request("GET", file_download_path(path))
            resp = conn.getresponse()
            body, broken = read_incomplete(resp)
        finally:
            conn.close()
        got = resp.status if resp.status != 200 else "broken" if broken else "complete"
        assert got == expect, path
        if got == "complete":
            assert body == data, path


# --- a client that goes away -------------------------------------------------

# A slow child: draining the rest would take minutes. A fast child and a
# client that stops reading with a small receive buffer: the gateway waits on
# the full socket (a raw body then moves from the child's pipe to the socket
# inside the kernel) and holds the child back until the client leaves.
CHILD_AND_READER = {"slow child": ({"slow_delay_ms": 50, "slow_chunk": 65536}, None),
                    "stalled reader": ({}, 64 << 10)}


@pytest.mark.parametrize("endpoint", ["by_id", "file"])
@pytest.mark.parametrize("pace", list(CHILD_AND_READER))
def test_client_disconnect_stops_the_child_and_releases_everything(gateway, endpoint, pace):
    standin, receive_buffer = CHILD_AND_READER[pace]
    put_node_file(gateway, "/data/big.bin", os.urandom(64 << 20))
    start(gateway, **standin)
    pid = gateway.proc.pid
    target = (f"{BASE}/v1/download/{submit(gateway, ['/data/big.bin'])}" if endpoint == "by_id"
              else file_download_path("/data/big.bin"))
    assert await_condition(lambda: not children(pid))
    idle_fds = open_fds(pid)

    sock = socket.socket()
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.settimeout(60)
    sock.connect((gateway.host, gateway.port))
    sock.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    got = b""
    while len(got) < 200_000:
        chunk = sock.recv(65536)
        assert chunk
        got += chunk
    assert got.startswith(b"HTTP/1.1 200")
    assert children(pid), "the child should be running mid-download"
    sock.close()

    assert await_condition(lambda: not children(pid)), "child left running after disconnect"
    assert await_condition(lambda: released(pid, idle_fds)), fds_left(pid, idle_fds)


def test_a_client_that_resets_mid_body_leaves_the_gateway_serving(gateway):
    """A reset met by the departure watch first leaves the next in-kernel move
    from the child's pipe a broken pipe: that ends the one response, never
    the process."""
    put_node_file(gateway, "/data/big.bin", os.urandom(64 << 20))
    start(gateway)
    for _ in range(10):
        sock = socket.create_connection((gateway.host, gateway.port), timeout=60)
        sock.sendall(f"GET {file_download_path('/data/big.bin')} HTTP/1.1\r\nHost: x\r\n\r\n"
                     .encode())
        got = 0
        while got < 8 << 20:
            chunk = sock.recv(1 << 20)
            assert chunk
            got += len(chunk)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
    assert gateway.proc.poll() is None, "the gateway ended"
    assert await_condition(lambda: not children(gateway.proc.pid))
    conn = gateway.connection(timeout=30)
    conn.request("GET", f"{BASE}/v1/info")
    assert conn.getresponse().status == 200


# --- a slow reader of a large ZIP entry ----------------------------------

def rss_kib(pid):
    return int(re.search(r"VmRSS:\s+(\d+) kB", open(f"/proc/{pid}/status").read()).group(1))


def dechunk(body):
    out, at = bytearray(), 0
    while True:
        end = body.index(b"\r\n", at)
        size = int(body[at:end], 16)
        if size == 0:
            return bytes(out)
        out += body[end + 2:end + 2 + size]
        at = end + 2 + size + 2


def test_a_slow_zip_reader_holds_the_child_back_in_bounded_memory(gateway):
    """A large entry is deflated in blocks on the workers: a client reading
    slowly leaves the child waiting on its pipe and the gateway's memory
    flat, and then gets the whole file."""
    data = os.urandom(48 << 20)  # does not compress: the archive is as large
    put_node_file(gateway, "/data/big.bin", data)
    start(gateway)
    pid = gateway.proc.pid
    fetch(gateway, submit(gateway, ["/data/big.bin"]))  # workers and their engines in place
    assert await_condition(lambda: not children(pid))
    idle = rss_kib(pid)

    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
    sock.settimeout(60)
    sock.connect((gateway.host, gateway.port))
    sock.sendall(f"GET {BASE}/v1/download/{submit(gateway, ['/data/big.bin'])} HTTP/1.1\r\n"
                 "Host: x\r\n\r\n".encode())
    got, peak = bytearray(), idle
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:  # about 3 MB/s
        got += sock.recv(32 << 10)
        peak = max(peak, rss_kib(pid))
        time.sleep(0.01)  # the reader's pace
    assert len(got) < 16 << 20
    assert children(pid), "the child should be waiting for the slow reader"
    assert peak - idle < 8 * 1024, f"RSS grew by {peak - idle} KiB while the client read slowly"
    while not got.endswith(b"\r\n0\r\n\r\n"):
        chunk = sock.recv(1 << 20)
        assert chunk
        got += chunk
    sock.close()
    head, body = bytes(got).split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 200") and b"chunked" in head.lower()
    with zipfile.ZipFile(io.BytesIO(dechunk(body))) as z:
        assert z.testzip() is None
        assert z.read("data/big.bin") == data


def test_a_zip_download_of_small_files_leaves_its_event_loop_to_the_others(gateway):
    """Entries of up to one block are deflated on the download's own event
    loop; while the download streams, a request on every loop (connections
    go to the loops in turn, so one of them shares the download's) is
    answered at once."""
    text = b" ".join(b"%d level=info msg=transfer %d" % (i, i * 7919 % 1000) for i in range(4000))[:100_000]
    for i in range(100):
        put_node_file(gateway, f"/data/s/{i:03d}.txt", text[i:] + text[:i])
    start(gateway)
    pid = gateway.proc.pid
    sources = [f"/data/s/{i % 100:03d}.txt" for i in range(3000)]  # 300 MB
    sock = open_download(gateway, f"{BASE}/v1/download/{submit(gateway, sources)}")
    done = threading.Event()

    def drain():
        try:
            while sock.recv(1 << 20):
                pass
        except OSError:
            pass  # shut down by the test
        done.set()

    reader = threading.Thread(target=drain)
    reader.start()
    try:
        slowest = 0
        for _ in range((os.cpu_count() or 1) + 1):
            began = time.monotonic()
            status, _, _ = gateway.request("GET", f"{BASE}/v1/info")
            slowest = max(slowest, time.monotonic() - began)
            assert status == 200
        assert slowest < 0.15, f"a request waited {slowest * 1000:.0f} ms beside the ZIP download"
        assert not done.is_set() and children(pid), "the download ended before every loop was asked"
    finally:
        sock.shutdown(socket.SHUT_RDWR)
        reader.join()
        sock.close()


# --- other transports -------------------------------------------------------

def test_downloads_over_https_and_http2(https_gateway, tmp_path):
    gateway = https_gateway
    raw = os.urandom(3 << 20)
    put_node_file(gateway, "/data/raw.bin", raw)
    put_node_file(gateway, "/data/z1.txt", b"one\n" * 5000)
    put_node_file(gateway, "/data/z2.bin", os.urandom(100_000))
    start(gateway)

    status, headers, body = gateway.request("GET", file_download_path("/data/raw.bin"))
    assert (status, headers["Content-Length"], body) == (200, str(len(raw)), raw)

    def digests(archive):
        with zipfile.ZipFile(archive) as z:
            return {i.filename: hashlib.sha256(z.read(i)).hexdigest() for i in z.infolist()}

    expected = {
        "data/z1.txt": hashlib.sha256(b"one\n" * 5000).hexdigest(),
        "data/z2.bin": hashlib.sha256((gateway.node_root / "data/z2.bin").read_bytes()).hexdigest(),
    }
    # Chunked over HTTPS/1.1: size lines and chunks of every size share records.
    status, headers, body = gateway.request("GET", f"{BASE}/v1/download/" + submit(
        gateway, ["/data/z1.txt", "/data/z2.bin"]))
    assert (status, headers["Transfer-Encoding"]) == (200, "chunked")
    assert digests(io.BytesIO(body)) == expected

    def curl_h2(path, out):
        r = subprocess.run(["curl", "--http2", "-k", "-sS", "-o", str(out), "-w",
                            "%{http_version} %{http_code}", f"{gateway.url}{path}"],
                           capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stderr
        return r.stdout

    if "HTTP2" not in subprocess.run(["curl", "--version"], capture_output=True, text=True).stdout:
        pytest.skip("curl without HTTP/2")
    assert curl_h2(file_download_path("/data/raw.bin"), tmp_path / "raw") == "2 200"
    assert (tmp_path / "raw").read_bytes() == raw

    spec_id = submit(gateway, ["/data/z1.txt", "/data/z2.bin"])
    assert curl_h2(f"{BASE}/v1/download/{spec_id}", tmp_path / "z.zip") == "2 200"
    subprocess.run(["unzip", "-t", str(tmp_path / "z.zip")], check=True, capture_output=True)
    assert digests(tmp_path / "z.zip") == expected
