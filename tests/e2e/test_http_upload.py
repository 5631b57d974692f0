"""The multipart upload (POST v1/upload) against the real executable, with
the transfer-client stand-in as the node: what the child received, the files
stored, and the JSON answer, for curl's own forms and hand-made bodies.
"""
import hashlib
import json
import os
import socket
import subprocess

import pytest

from conftest import BASE, await_condition
from test_upload import BROKEN_STREAM, children, incomplete, prepare, spec_message, stored_files

UPLOAD = BASE + "/v1/upload"
BOUNDARY = "xYzBoundary0123"
TWO = [{"source": "a.txt", "file_size": 3}, {"source": "b.txt", "file_size": 2}]


def part(name, content, filename=None):
    disposition = f'form-data; name="{name}"' + (f'; filename="{filename}"' if filename else "")
    return (f"--{BOUNDARY}\r\nContent-Disposition: {disposition}\r\n"
            "Content-Type: application/octet-stream\r\n\r\n").encode() + content + b"\r\n"


def body(*parts, close=True):
    return b"".join(parts) + (f"--{BOUNDARY}--\r\n".encode() if close else b"")


def spec_part(paths=TWO):
    return part("spec", spec_message(paths).encode(), "spec.json")


def post(gw, data, headers=None):
    """Sends the whole body, then reads the answer: (status, record)."""
    sent = {"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"}
    sent.update(headers or {})
    status, _, answer = gw.request("POST", UPLOAD, body=data, headers=sent)
    return status, json.loads(answer)


def error(status, message):
    return {"_messageCode_": str(status), "_statusCode_": status, "message": message}


def curl(gw, *args):
    url = f"{gw.scheme}://{gw.host}:{gw.port}{UPLOAD}"
    done = subprocess.run(["curl", "-sS", "-k", *args, url], capture_output=True, timeout=120, check=True)
    return json.loads(done.stdout)


def test_curl_form_stores_every_file(gateway, tmp_path):
    prepare(gateway).start()
    (tmp_path / "spec.json").write_text(spec_message(TWO + [{"source": "empty", "file_size": 0}]))
    (tmp_path / "a.txt").write_bytes(b"abc")
    (tmp_path / "b.txt").write_bytes(b"\r\n")  # content that begins a delimiter
    (tmp_path / "empty").write_bytes(b"")
    record = curl(gateway, "-F", f"spec=@{tmp_path}/spec.json", "-F", f"file=@{tmp_path}/a.txt",
                  "-F", f"file=@{tmp_path}/empty", "-F", f"file=@{tmp_path}/b.txt")
    assert {k: record[k] for k in ("message", "files", "bytes")} == \
        {"message": "Upload complete", "files": 3, "bytes": 5}
    assert (gateway.root / "stdin.bin").read_bytes() == \
        b"File: a.txt\nSize: 3\n\nabc\n\nFile: empty\nSize: 0\n\n\n\nFile: b.txt\nSize: 2\n\n\r\n\n\n"
    assert {p: (gateway.node_root / p).read_bytes() for p in stored_files(gateway)} == \
        {"up/a.txt": b"abc", "up/b.txt": b"\r\n", "up/empty": b""}
    assert children(gateway) == []


A_B = [part("file", b"abc", "a.txt"), part("file", b"xy", "b.txt")]
A_HEAD = b"File: a.txt\nSize: 3\n\n"


@pytest.mark.parametrize("label, data, message, stream", [
    ("no spec part", body(*A_B),
     'Expected Transfer Spec: the first part must be the part named "spec"', None),
    ("spec not first", body(A_B[0], spec_part(), A_B[1]),
     'Expected Transfer Spec: the first part must be the part named "spec"', None),
    ("spec that is no spec message", body(part("spec", b'{"paths": []}'), *A_B),
     "Expected Transfer Spec: the spec part is not a transfer spec message", None),
    ("part larger than declared", body(spec_part(), part("file", b"abcd", "a.txt"), A_B[1]),
     "the part for a.txt holds more than its declared size of 3 bytes", A_HEAD),
    ("part smaller than declared", body(spec_part(), part("file", b"ab", "a.txt"), A_B[1]),
     "the part for a.txt ended 1 bytes short of its declared size of 3 bytes", A_HEAD + b"ab"),
    ("name not in the spec", body(spec_part(), part("file", b"abc", "c.txt")),
     "the part for c.txt names no source of the transfer spec", BROKEN_STREAM),
    ("part without a filename", body(spec_part(), part("file", b"abc")),
     "the part named file has no filename parameter naming its file", BROKEN_STREAM),
    ("duplicate", body(spec_part(), A_B[0], part("file", b"abc", "a.txt")),
     "a second part for a.txt", A_HEAD + b"abc\n\n" + BROKEN_STREAM),
    ("a file without its part", body(spec_part(), A_B[0]),
     "1 of the 2 files of the transfer spec had no part", A_HEAD + b"abc\n\n" + BROKEN_STREAM),
    ("missing closing boundary", body(spec_part(), A_B[0], part("file", b"xy", "b.txt")[:-2], close=False),
     "the body ended before its closing boundary", A_HEAD + b"abc\n\nFile: b.txt\nSize: 2\n\nx"),
    ("malformed part head", body(spec_part(), b"--" + BOUNDARY.encode() + b"\r\nNo colon here\r\n\r\nabc\r\n"),
     "malformed multipart body: a part's header line is malformed", BROKEN_STREAM),
])
def test_malformed_body_is_answered_and_leaves_no_partial_file(gateway, label, data, message, stream):
    prepare(gateway).start()
    status, record = post(gateway, data)
    assert (status, record) == (400, incomplete(400, "Invalid Data received - " + message))
    assert children(gateway) == []
    stdin = gateway.root / "stdin.bin"
    assert (stdin.read_bytes() if stdin.exists() else None) == stream
    # Only a file whose part arrived whole and correct may be on the node.
    assert {p: (gateway.node_root / p).read_bytes() for p in stored_files(gateway)} == \
        ({"up/a.txt": b"abc"} if stream and stream.startswith(A_HEAD + b"abc\n\n") else {})


MIB = 1 << 20


def raw_post(gw, data, send, length=None):
    """Posts `data` with its Content-Length (or `length`) over one socket,
    sending only its first `send` bytes, then closing when `send` is short
    of `length`; returns the answer's status line and record, or None."""
    head = (f"POST {UPLOAD} HTTP/1.1\r\nHost: {gw.host}\r\n"
            f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
            f"Content-Length: {len(data) if length is None else length}\r\n\r\n").encode()
    with socket.create_connection((gw.host, gw.port), timeout=60) as s:
        s.sendall(head + data[:send])
        if length is not None and send < length:
            s.shutdown(socket.SHUT_WR)
        answer = s.makefile("rb").read()
    if not answer:
        return None
    status_line, _, rest = answer.partition(b"\r\n")
    return status_line.decode(), json.loads(rest.split(b"\r\n\r\n", 1)[1])


# Parts of a few MiB, whose content the gateway moves into the child's pipe
# past the multipart reader (plain HTTP/1.1 with a Content-Length): only
# the declared size is moved, the part's last byte and the delimiter after
# it still take the reader's way, so a part that does not end where declared
# is refused and its file is never complete.
@pytest.mark.parametrize("label, declared, content, cut, message", [
    ("part smaller than declared", 3 * MIB + 10, 3 * MIB, None,
     "Invalid Data received - the part for a.txt does not end at its declared size of 3145738 bytes"),
    ("smaller, another part follows", 3 * MIB + 100, 3 * MIB, None,
     "Invalid Data received - the part for a.txt does not end at its declared size of 3145828 bytes"),
    ("part larger than declared", 3 * MIB, 3 * MIB + 10, None,
     "Invalid Data received - the part for a.txt does not end at its declared size of 3145728 bytes"),
    ("client gone mid-part", 3 * MIB, 3 * MIB, 2 * MIB, None),
])
def test_large_part_not_as_declared_leaves_no_file(gateway, label, declared, content, cut, message):
    prepare(gateway).start()
    paths = [{"source": "a.txt", "file_size": declared}, {"source": "b.txt", "file_size": 2}]
    data = body(spec_part(paths), part("file", os.urandom(content), "a.txt"), A_B[1])
    if "another part follows" not in label:
        data = body(spec_part(paths), part("file", os.urandom(content), "a.txt"))
    start = data.index(b"a.txt\"\r\n")
    answer = raw_post(gateway, data, len(data) if cut is None else start + cut,
                      None if cut is None else len(data))
    if message is None:
        gateway.syslog.wait_for(r"Upload incomplete: reading the request failed \(partial message\)")
    else:
        assert answer == ("HTTP/1.1 400 Bad Request", incomplete(400, message))
    assert await_condition(lambda: children(gateway) == [])
    assert stored_files(gateway) == set()
    # The child was given no more than the declared content, never its last byte.
    stdin = (gateway.root / "stdin.bin").read_bytes()
    assert stdin.startswith(f"File: a.txt\nSize: {declared}\n\n".encode())
    assert len(stdin) - len(f"File: a.txt\nSize: {declared}\n\n") < declared + len(BROKEN_STREAM)


@pytest.mark.parametrize("framing", ["content-length", "chunked"])
def test_child_that_dies_mid_file_fails_the_upload(gateway, tmp_path, framing):
    # Over a Content-Length the content goes into the child's pipe past the
    # session, which must still see the pipe fail.
    prepare(gateway, kill_after_bytes=4 * MIB).start()
    size = 16 * MIB
    big = write_big(tmp_path / "big.iso", size)
    (tmp_path / "spec.json").write_text(spec_message([{"source": "big.iso", "file_size": size}]))
    url = f"{gateway.scheme}://{gateway.host}:{gateway.port}{UPLOAD}"
    done = subprocess.run(["curl", "-sS", *(["-H", "Transfer-Encoding: chunked"] if framing == "chunked" else []),
                           "-w", "\n%{http_code}", "-F", f"spec=@{tmp_path}/spec.json", "-F", f"file=@{big}", url],
                          capture_output=True, timeout=120)
    answer, _, status = done.stdout.rpartition(b"\n")
    assert (status, json.loads(answer)) == (b"500", incomplete(500, "Internal Error - Execute file transfer"))
    gateway.syslog.wait_for(r"Error in writing to vexa process for transfer spec - UploadProcessor-Upload\(\) "
                            r"Error : Broken pipe")
    assert await_condition(lambda: children(gateway) == [])
    # What a killed child left it never had whole.
    assert all((gateway.node_root / p).stat().st_size < size for p in stored_files(gateway))


def test_body_that_is_not_multipart_is_refused(gateway):
    prepare(gateway).start()
    status, record = post(gateway, b"{}", {"Content-Type": "application/json"})
    assert (status, record) == (400, incomplete(400, "Invalid Data received - Expected a multipart/form-data body "
                                                 "with a boundary"))
    gateway.syslog.wait_for(r"level=error msg=\"Caught Panic Exception .*Expected a multipart/form-data body")
    # A POST without a body, as the client library asks whether uploads by
    # POST are taken, gets the same answer but is no failed upload in the log.
    mark = len(gateway.syslog.lines)
    status, _, answer = gateway.request("POST", UPLOAD, body=b"")
    assert (status, json.loads(answer)) == (400, incomplete(400, "Invalid Data received - Expected a "
                                                                 "multipart/form-data body with a boundary"))
    gateway.syslog.wait_for(r"level=info msg=\"Upload by POST asked for without a body", start=mark)
    assert not [line for line in gateway.syslog.lines[mark:] if "level=error" in line]


def test_client_gone_mid_part_stops_the_child(gateway):
    prepare(gateway).start()
    data = body(spec_part(), part("file", b"abc", "a.txt"))
    head = (f"POST {UPLOAD} HTTP/1.1\r\nHost: {gateway.host}\r\n"
            f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
            f"Content-Length: {len(data) + 1000}\r\n\r\n").encode()
    with socket.create_connection((gateway.host, gateway.port)) as s:
        s.sendall(head + data[:data.index(b"abc") + 2])
        await_condition(lambda: (gateway.root / "stdin.bin").exists() and
                        (gateway.root / "stdin.bin").read_bytes().endswith(b"ab"))
    gateway.syslog.wait_for(r"level=error msg=\"Caught Panic Exception .*Upload incomplete: reading the request "
                            r"failed \(partial message\) while 2 files lacked content")
    assert await_condition(lambda: children(gateway) == [])
    assert (gateway.root / "stdin.bin").read_bytes() == A_HEAD + b"ab"
    assert stored_files(gateway) == set()


def test_silent_client_gets_408(gateway):
    gateway.props["serverconfig.inbound_data_timeout"] = "1"
    prepare(gateway).start()
    data = body(spec_part(), part("file", b"abc", "a.txt"))
    head = (f"POST {UPLOAD} HTTP/1.1\r\nHost: {gateway.host}\r\n"
            f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
            f"Content-Length: {len(data)}\r\n\r\n").encode()
    with socket.create_connection((gateway.host, gateway.port), timeout=30) as s:
        s.sendall(head + data[:data.index(b"abc") + 1])
        answer = s.makefile("rb").read()
    status_line, _, rest = answer.partition(b"\r\n")
    assert status_line == b"HTTP/1.1 408 Request Timeout"
    assert json.loads(rest.split(b"\r\n\r\n", 1)[1]) == \
        incomplete(408, "Upload incomplete - No data from the client within the inbound data timeout")
    assert children(gateway) == [] and stored_files(gateway) == set()


@pytest.mark.parametrize("origin, status", [("http://evil.example", 403), ("http://app.example", 200)])
def test_origin_is_checked_against_cors(gateway, origin, status):
    gateway.props["serverconfig.cors"] = '["http://app.example"]'
    prepare(gateway).start()
    got, record = post(gateway, body(spec_part(), *A_B), {"Origin": origin})
    assert got == status
    if status == 403:
        assert record == error(403, "Forbidden - request origin not allowed by serverconfig.cors")
        assert not (gateway.root / "stdin.bin").exists()


def write_big(path, size):
    """`size` bytes (a multiple of 1 MiB) that differ from MiB to MiB."""
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for i in range(size >> 20):
            f.write(block[i:] + block[:i])
    return path


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


@pytest.mark.parametrize("framing", [["-H", "Transfer-Encoding: chunked"], []], ids=["chunked", "content-length"])
def test_256_mib_arrive_byte_exact(gateway, tmp_path, framing):
    # Beyond the 64 MiB body limit of the other operations, which does not
    # apply here, declared or not.
    gateway.start()
    size = 256 << 20
    big = write_big(tmp_path / "big.iso", size)
    (tmp_path / "spec.json").write_text(spec_message([{"source": "big.iso", "file_size": size}]))
    record = curl(gateway, *framing, "-F", f"spec=@{tmp_path}/spec.json",
                  "-F", f"file=@{big}")
    assert (record["files"], record["bytes"]) == (1, size)
    assert sha256(gateway.node_root / "up" / "big.iso") == sha256(big)


@pytest.mark.parametrize("protocol", ["--http1.1", "--http2"])
def test_256_mib_over_https_arrive_byte_exact(https_gateway, tmp_path, protocol):
    # Both stream the body, beyond the 64 MiB limit of the other operations.
    https_gateway.start()
    size = 256 << 20
    write_big(tmp_path / "f.bin", size)
    (tmp_path / "spec.json").write_text(spec_message([{"source": "f.bin", "file_size": size}]))
    url = f"https://{https_gateway.host}:{https_gateway.port}{UPLOAD}"
    done = subprocess.run(["curl", "-sS", "-k", protocol, "-o", str(tmp_path / "answer"), "-w", "%{http_version}",
                           "-F", f"spec=@{tmp_path}/spec.json", "-F", f"file=@{tmp_path}/f.bin", url],
                          capture_output=True, timeout=120, check=True)
    assert done.stdout == {"--http1.1": b"1.1", "--http2": b"2"}[protocol]
    record = json.loads((tmp_path / "answer").read_bytes())
    assert (record["files"], record["bytes"]) == (1, size)
    assert sha256(https_gateway.node_root / "up" / "f.bin") == sha256(tmp_path / "f.bin")


@pytest.mark.parametrize("origin, first_answer", [(None, b"HTTP/1.1 100 Continue\r\n\r\n"),
                                                  ("http://evil.example", b"HTTP/1.1 403 Forbidden\r\n")])
def test_100_continue_only_when_the_upload_reads_the_body(gateway, origin, first_answer):
    gateway.props["serverconfig.cors"] = '["http://app.example"]'
    prepare(gateway).start()
    data = body(spec_part(), *A_B)
    head = (f"POST {UPLOAD} HTTP/1.1\r\nHost: {gateway.host}\r\nExpect: 100-continue\r\n"
            + (f"Origin: {origin}\r\n" if origin else "") +
            f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\nContent-Length: {len(data)}\r\n\r\n")
    with socket.create_connection((gateway.host, gateway.port), timeout=30) as s:
        s.sendall(head.encode())
        reader = s.makefile("rb")
        assert reader.read(len(first_answer)) == first_answer
        if origin:
            return
        s.sendall(data)
        assert reader.readline() == b"HTTP/1.1 200 OK\r\n"
    assert {p: (gateway.node_root / p).read_bytes() for p in stored_files(gateway)} == \
        {"up/a.txt": b"abc", "up/b.txt": b"xy"}


@pytest.mark.parametrize("protocol", ["--http1.1", "--http2"])
def test_error_before_a_large_body_ends_reaches_curl(https_gateway, tmp_path, protocol):
    # The answer comes while curl is still sending; the rest of the body is
    # not read (HTTP/1.1: drained, then closed; HTTP/2: the stream is reset).
    https_gateway.start()
    (tmp_path / "spec.json").write_text(spec_message([{"source": "other.bin", "file_size": 5}]))
    (tmp_path / "big.bin").write_bytes(os.urandom(96 << 20))
    record = curl(https_gateway, protocol, "-F", f"spec=@{tmp_path}/spec.json", "-F", f"file=@{tmp_path}/big.bin")
    assert record == incomplete(400, "Invalid Data received - the part for big.bin names no source of the "
                                     "transfer spec")
    assert await_condition(lambda: children(https_gateway) == [])
    assert stored_files(https_gateway) == set()


@pytest.mark.parametrize("how", ["stream reset", "silence"])
def test_http2_upload_abandoned_mid_part_stops_the_child(https_gateway, how):
    from test_http2 import H2Client
    if how == "silence":
        https_gateway.props["serverconfig.inbound_data_timeout"] = "1"
    prepare(https_gateway).start()
    data = body(spec_part(), part("file", b"abc", "a.txt"))
    c = H2Client(https_gateway).start()
    try:
        sid = c.request("POST", UPLOAD, headers=[("content-type", f"multipart/form-data; boundary={BOUNDARY}")],
                        body=data[:data.index(b"abc") + 2], end=False)
        stdin = https_gateway.root / "stdin.bin"
        assert await_condition(lambda: stdin.exists() and stdin.read_bytes().endswith(b"ab"))
        if how == "stream reset":
            c.conn.reset_stream(sid, error_code=8)  # CANCEL
            c.flush()
            https_gateway.syslog.wait_for(r"Upload incomplete: reading the request failed .* while 2 files "
                                          r"lacked content")
        else:
            answer = c.response(sid)
            assert answer["status"] == 408
            assert json.loads(bytes(answer["body"])) == \
                incomplete(408, "Upload incomplete - No data from the client within the inbound data timeout")
    finally:
        c.close()
    assert await_condition(lambda: children(https_gateway) == [])
    assert stdin.read_bytes() == A_HEAD + b"ab"
    assert stored_files(https_gateway) == set()


def test_the_upload_meets_the_client_request_rate(gateway):
    gateway.props.update({"serverconfig.client_request_rate": "0.01", "serverconfig.client_request_burst": "1"})
    prepare(gateway).start()
    assert post(gateway, body(spec_part(), *A_B))[0] == 200
    status, record = post(gateway, body(spec_part(), *A_B))
    assert status == 429 and record["code"] == 429
    assert (gateway.root / "stdin.bin").read_bytes() == \
        b"File: a.txt\nSize: 3\n\nabc\n\nFile: b.txt\nSize: 2\n\nxy\n\n"
