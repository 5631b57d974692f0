"""The WebSocket upload session against the real executable, with the
transfer-client stand-in as the node: the bytes the child received, the
files stored, the acknowledgements, error messages and close codes.
"""
import base64
import hashlib
import json
import os
import re
import ssl
import struct
import threading
from pathlib import Path

import pytest
import websocket

from conftest import BASE, await_condition
from test_download import fds_left, open_fds, released
from test_management_port import rss_kib

UPLOAD = BASE + "/v1/upload"
END = "end upload"
CLOSE = websocket.ABNF.OPCODE_CLOSE


def spec_message(paths, **extra):
    spec = {"direction": "send", "remote_host": "127.0.0.1", "remote_user": "u",
            "authentication": "token", "token": "secret-token", "destination_root": "/up",
            "paths": paths}
    spec.update(extra)
    return json.dumps({"transfer_spec": spec})


def slice_message(name, size, data, index, total):
    return json.dumps({"slice_upload": {"name": name, "type": "application/octet-stream", "size": size,
                                        "data": base64.b64encode(data).decode(), "slice": index,
                                        "total_slices": total}})


TWO_FILES = [spec_message([{"source": "a.txt", "file_size": 3}, {"source": "b.txt", "file_size": 2}]),
             slice_message("a.txt", 3, b"ab", 0, 2),
             slice_message("a.txt", 3, b"c", 1, 2),
             slice_message("b.txt", 2, b"xy", 0, 1)]
TWO_FILES_STREAM = b"File: a.txt\nSize: 3\n\nabc\n\nFile: b.txt\nSize: 2\n\nxy\n\n"


def prepare(gw, **standin):
    """Records the child's input; extra stand-in settings as given."""
    gw.standin_conf["record_stdin"] = str(gw.root / "stdin.bin")
    gw.standin_conf.update({k: str(v) for k, v in standin.items()})
    return gw


def connect(gw, path=UPLOAD, **kw):
    scheme = "wss" if gw.scheme == "https" else "ws"
    opts = {"sslopt": {"cert_reqs": ssl.CERT_NONE, "check_hostname": False}} if scheme == "wss" else {}
    return websocket.create_connection(f"{scheme}://{gw.host}:{gw.port}{path}", timeout=60,
                                       skip_utf8_validation=True, **opts, **kw)


def finish(ws):
    """Every message until the server closes: (texts, close code or None)."""
    texts = []
    try:
        while True:
            opcode, frame = ws.recv_data_frame(control_frame=True)
            if opcode == CLOSE:
                code = struct.unpack("!H", frame.data[:2])[0] if len(frame.data) >= 2 else None
                return texts, code
            texts.append(frame.data.decode() if isinstance(frame.data, bytes) else frame.data)
    except (websocket.WebSocketConnectionClosedException, ConnectionError):
        return texts, None
    finally:
        ws.close()


def run_session(gw, messages, **kw):
    ws = connect(gw, **kw)
    for m in messages:
        ws.send(m)
    return finish(ws)


def error_record(text):
    """The JSON error record inside an error message."""
    assert text.endswith("\n"), repr(text)
    return json.loads(base64.b64decode(json.loads(text[:-1]), validate=True))


def children(gw):
    """Process ids of the gateway's living children."""
    pids = []
    for task in Path(f"/proc/{gw.proc.pid}/task").iterdir():
        try:
            pids += (task / "children").read_text().split()
        except OSError:
            pass
    return pids


def stored(gw, name):
    return (gw.node_root / "up" / name).read_bytes()


def stored_files(gw):
    return {str(p.relative_to(gw.node_root)) for p in gw.node_root.rglob("*") if p.is_file()}


# ---- complete uploads ----------------------------------------------------------

@pytest.mark.parametrize("totals", [False, True])
@pytest.mark.parametrize("path", [UPLOAD, UPLOAD + "/"])
def test_two_files_arrive_byte_for_byte(gateway, totals, path):
    gateway.props["vexaconfig.send_stdio_tar_total_bytes_and_files"] = str(totals).lower()
    prepare(gateway).start()
    texts, code = run_session(gateway, TWO_FILES, path=path)
    assert texts == [END] * 4
    assert code == 1000
    header = b"Total Files: 2\nTotal Bytes: 5\n\n\n" if totals else b""
    assert (gateway.root / "stdin.bin").read_bytes() == header + TWO_FILES_STREAM
    assert stored(gateway, "a.txt") == b"abc" and stored(gateway, "b.txt") == b"xy"
    assert children(gateway) == []
    log = gateway.syslog
    m = log.wait_for(r'msg="Initiating Transfer ID \(([0-9a-f-]{36})\)" .*transferID=([0-9a-f-]{36})')
    assert m.group(1) == m.group(2)
    log.wait_for(r'msg="All file transfers completed for transfer spec /up" .*transferID=' + m.group(1))
    log.wait_for(r'msg="New File revd a.txt of size 3 for destination root /up "')
    log.wait_for(r'msg="File: b.txt transfer completed to destination root /up "')
    if totals:
        log.wait_for(r'msg="Total Files \(2\) of size \(5\)"')


def test_destination_path_names_the_stored_file(gateway):
    prepare(gateway).start()
    texts, code = run_session(gateway, [
        spec_message([{"source": "a.txt", "destination": "docs/a.txt", "file_size": 3}]),
        slice_message("a.txt", 3, b"abc", 0, 1)])
    assert (texts, code) == ([END] * 2, 1000)
    assert (gateway.root / "stdin.bin").read_bytes() == b"File: docs/a.txt\nSize: 3\n\nabc\n\n"
    assert stored(gateway, "docs/a.txt") == b"abc"


def test_obfuscated_names(gateway):
    prepare(gateway).start()
    texts, code = run_session(gateway, [
        spec_message([{"source": "photos/2020/cat.jpg", "file_size": 1},
                      {"source": "photos/dog.jpg", "file_size": 1}], obfuscate_file_names=True),
        slice_message("photos/2020/cat.jpg", 1, b"c", 0, 1),
        slice_message("photos/dog.jpg", 1, b"d", 0, 1)])
    assert (texts, code) == ([END] * 3, 1000)
    names = re.findall(rb"File: (.*)\n", (gateway.root / "stdin.bin").read_bytes())
    assert len(names) == 2
    cat, dog = (n.decode().split("/") for n in names)
    assert len(cat) == 3 and len(dog) == 2 and cat[0] == dog[0]
    assert all(re.fullmatch(r"[A-Za-z0-9]{1,48}", s) for s in cat[:2] + dog[:1])
    assert cat[2].endswith(".jpg") and dog[1].endswith(".jpg")
    assert "cat" not in cat[2] and "photos" not in names[0].decode()
    assert stored(gateway, "/".join(cat)) == b"c"
    gateway.syslog.wait_for(r'msg="Obfuscating file name"')


def test_unknown_name_is_written_and_waits_for_the_timeout(gateway):
    gateway.props["serverconfig.inbound_data_timeout"] = "1"
    prepare(gateway).start()
    texts, code = run_session(gateway, [
        spec_message([{"source": "a.txt", "file_size": 1}]),
        slice_message("zzz", 1, b"z", 0, 1)])
    # Both handled, the session goes on until the browser's silence ends it:
    # a.txt never came.
    assert texts[:2] == [END] * 2 and len(texts) == 3, texts
    assert error_record(texts[2])["_statusCode_"] == 408
    assert code == 1011
    assert (gateway.root / "stdin.bin").read_bytes() == b"File: \nSize: 1\n\nz\n\n"


# ---- failures ------------------------------------------------------------------

SPEC_A = spec_message([{"source": "a.txt", "file_size": 3}])
ERROR_CASES = [
    ("duplicate spec", [SPEC_A, SPEC_A], 1, 400,
     "Invalid Data received - Duplicate transfer spec received"),
    ("not json", [SPEC_A, "hello"], 1, 400, "Invalid Data received - Expected Transfer Spec or Slice Upload"),
    ("neither member", ['{"other":{}}'], 0, 400,
     "Invalid Data received - Expected Transfer Spec or Slice Upload"),
    ("spec does not decode", ['{"transfer_spec":{"paths":"a.txt"}}'], 0, 400,
     "Invalid Data received - Expected Transfer Spec. Error occured in unmarshalling transfer spec"),
    ("blank source", [spec_message([{"source": " ", "file_size": 3}])], 0, 400,
     "Invalid Transfer Spec received. Expected Transfer Spec with path source not empty"),
    ("command cannot be built", [spec_message([{"source": "a.txt"}], direction="")], 0, 400,
     "Build VEXA command - 'direction' missing in payload"),
    ("bad base64", [SPEC_A, json.dumps({"slice_upload": {"name": "a.txt", "size": 3, "data": "Y*Jj",
                                                         "slice": 0, "total_slices": 1}})],
     1, 500, "Internal Error - Execute file transfer"),
    ("slice before spec", [slice_message("a.txt", 3, b"abc", 0, 1)], 0, 500,
     "Internal Error - Execute WISP file transfer"),
]


@pytest.mark.parametrize("label,messages,acks,status,operation", ERROR_CASES,
                         ids=[c[0] for c in ERROR_CASES])
def test_failure_sends_one_error_message(gateway, label, messages, acks, status, operation):
    prepare(gateway).start()
    texts, code = run_session(gateway, messages)
    assert texts[:acks] == [END] * acks
    assert len(texts) == acks + 1, texts
    assert error_record(texts[-1]) == {
        "_messageCode_": str(status), "_statusCode_": status,
        "message": f"Error occured in service request. Operation : {operation}, Error Code : 4"}
    assert code == 1011
    # The child (if any) was stopped before the message went out.
    assert children(gateway) == []
    gateway.syslog.wait_for(r'level=error msg="Caught Panic Exception ')


@pytest.mark.parametrize("bad_at", [6, 301, 4099])
def test_bad_base64_is_logged_at_its_own_byte(gateway, bad_at):
    # The slice's text is decoded where it arrived; the log must still name
    # the byte the client sent, not one of the bytes decoded over it.
    prepare(gateway).start()
    text = bytearray(base64.b64encode(os.urandom(3 * 2000)))
    text[bad_at] = ord("*")
    size = 6000
    slice_text = json.dumps({"slice_upload": {"name": "a.txt", "size": size, "data": text.decode(),
                                              "slice": 0, "total_slices": 1}})
    texts, code = run_session(gateway, [spec_message([{"source": "a.txt", "file_size": size}]), slice_text])
    assert texts[0] == END and error_record(texts[-1])["_statusCode_"] == 500
    assert code == 1011
    gateway.syslog.wait_for(rf"illegal base64 data at input byte {bad_at}\b")


@pytest.mark.skipif(bool(os.environ.get("GW_SANITIZE")),
                    reason="the sanitizer's allocator holds freed memory in its own quarantine")
def test_memory_goes_back_once_the_uploads_are_over(gateway):
    # A burst of uploads in slices of mixed sizes leaves freed buffers of
    # every size behind in the allocator; once no transfer runs, the gateway
    # hands that memory back instead of keeping it for the next burst.
    gateway.start()
    run_session(gateway, [spec_message([{"source": "warm.bin", "file_size": 3}]),
                          slice_message("warm.bin", 3, b"abc", 0, 1)])
    idle = rss_kib(gateway.proc.pid)
    size, pieces = 3 << 20, (64 << 10, 256 << 10, 1 << 20)

    def upload(i):
        piece, data = pieces[i % 3], os.urandom(size)
        total = size // piece
        results[i] = run_session(gateway, [spec_message([{"source": f"m{i}.bin", "file_size": size}])] +
                                 [slice_message(f"m{i}.bin", size, data[k * piece:(k + 1) * piece], k, total)
                                  for k in range(total)])

    results = {}
    threads = [threading.Thread(target=upload, args=(i,)) for i in range(100)]  # spread over the arenas
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert {i: (len(texts), code) for i, (texts, code) in results.items()} == \
        {i: (size // pieces[i % 3] + 1, 1000) for i in range(100)}
    assert await_condition(lambda: rss_kib(gateway.proc.pid) < idle + 6 * 1024, timeout=10), \
        f"RSS {rss_kib(gateway.proc.pid)} KiB, {idle} KiB before the uploads"


# ---- injection: the stream holds exactly what the spec names -------------------

INJECTED = b"\n\nFile: INJECTED.txt\nSize: 7\n\npwned!\n"
TWO_SPEC = spec_message([{"source": "a.txt", "file_size": 3}, {"source": "b.txt", "file_size": 2}])
BEYOND = "Invalid Data received - Slice data beyond the declared file size"
SHORT = "Invalid Data received - File data short of the declared file size"
OUTSIDE = "Invalid Data received - Slice does not continue the file being uploaded"


def unframable(member, character):
    return (f"Invalid Transfer Spec received. {member} holds {character}, "
            "which cannot be passed to the transfer client")


HEADER_A = b"File: a.txt\nSize: 3\n\n"
BROKEN_STREAM = b"Stream abandoned: the upload did not complete\n"
# (label, messages, acks, operation, the most the child may have read (None:
# never started), files the node may keep: only one whose content was
# complete, exactly as declared, before the failure)
INJECTION_CASES = [
    ("slice beyond its declared size", [SPEC_A, slice_message("a.txt", 3, b"abc" + INJECTED, 0, 1)],
     1, BEYOND, HEADER_A, set()),
    ("later slice beyond the size", [SPEC_A, slice_message("a.txt", 3, b"ab", 0, 2),
                                     slice_message("a.txt", 3, b"c" + INJECTED, 1, 2)],
     2, BEYOND, HEADER_A + b"ab", set()),
    ("slice filling the size then more", [SPEC_A, slice_message("a.txt", 3, b"abc", 0, 2),
                                          slice_message("a.txt", 3, INJECTED, 1, 2)],
     2, BEYOND, HEADER_A + b"abc", {"up/a.txt"}),
    ("line feed in a source",
     [spec_message([{"source": "a.txt\nFile: INJECTED.txt", "file_size": 3}])],
     0, unframable("paths[0].source", "a line feed"), None, set()),
    ("line feed in a destination",
     [spec_message([{"source": "a.txt", "file_size": 3},
                    {"source": "b.txt", "destination": "b\n\nFile: INJECTED.txt", "file_size": 2}])],
     0, unframable("paths[1].destination", "a line feed"), None, set()),
    ("carriage return in a source", [spec_message([{"source": "a.txt\r", "file_size": 3}])],
     0, unframable("paths[0].source", "a carriage return"), None, set()),
    ("carriage return in a destination",
     [spec_message([{"source": "a.txt", "destination": "INJECTED.txt\r", "file_size": 3}])],
     0, unframable("paths[0].destination", "a carriage return"), None, set()),
    ("NUL in a source", [spec_message([{"source": "INJECTED.txt\0a.txt", "file_size": 3}])],
     0, unframable("paths[0].source", "a NUL"), None, set()),
    ("NUL in a destination",
     [spec_message([{"source": "a.txt", "destination": "INJECTED.txt\0", "file_size": 3}])],
     0, unframable("paths[0].destination", "a NUL"), None, set()),
    ("short file followed by the next", [TWO_SPEC, slice_message("a.txt", 3, b"ab", 0, 2),
                                         slice_message("b.txt", 2, b"xy", 0, 1)],
     2, SHORT, HEADER_A + b"ab", set()),
    ("short file at the end", [SPEC_A, slice_message("a.txt", 3, b"ab", 0, 1)],
     1, SHORT, HEADER_A + b"ab", set()),
    ("empty last slice of a short file", [SPEC_A, slice_message("a.txt", 3, b"ab", 0, 2),
                                          slice_message("a.txt", 3, b"", 1, 2)],
     2, SHORT, HEADER_A + b"ab", set()),
    ("slice before its file's first", [SPEC_A, slice_message("a.txt", 3, INJECTED[2:], 1, 2)],
     1, OUTSIDE, b"", set()),
    ("slice after its file ended", [TWO_SPEC, slice_message("a.txt", 3, b"abc", 0, 1),
                                    slice_message("a.txt", 3, INJECTED[2:], 1, 2)],
     2, OUTSIDE, HEADER_A + b"abc\n\n", {"up/a.txt"}),
    ("slice of another file inside a file", [TWO_SPEC, slice_message("a.txt", 3, b"a", 0, 2),
                                             slice_message("b.txt", 2, b"bc", 1, 2)],
     2, OUTSIDE, HEADER_A + b"a", set()),
]


@pytest.mark.parametrize("label,messages,acks,operation,written,kept", INJECTION_CASES,
                         ids=[c[0] for c in INJECTION_CASES])
def test_stream_injection_fails_the_session(gateway, label, messages, acks, operation, written, kept):
    prepare(gateway, record=gateway.root / "runs.jsonl").start()
    texts, code = run_session(gateway, messages)
    assert texts[:acks] == [END] * acks and len(texts) == acks + 1, texts
    assert error_record(texts[-1]) == {
        "_messageCode_": "400", "_statusCode_": 400,
        "message": f"Error occured in service request. Operation : {operation}, Error Code : 4"}
    assert code == 1011
    assert children(gateway) == []
    stdin = gateway.root / "stdin.bin"
    if written is None:
        # Refused before the child was started.
        assert not (gateway.root / "runs.jsonl").exists() and not stdin.exists()
    else:
        # Refused at a record's end, the stream is broken with a line that
        # begins no record, so the child does not take it as complete.
        got = stdin.read_bytes() if stdin.exists() else b""
        assert written.startswith(got.removesuffix(BROKEN_STREAM))
    stored_files = {str(p.relative_to(gateway.node_root))
                    for p in gateway.node_root.rglob("*") if p.is_file()}
    assert stored_files <= kept, stored_files
    assert not list(gateway.node_root.rglob("INJECTED*"))


def test_exact_slices_of_several_files_still_arrive(gateway):
    prepare(gateway).start()
    texts, code = run_session(gateway, [
        TWO_SPEC, slice_message("a.txt", 3, b"a", 0, 3), slice_message("a.txt", 3, b"", 1, 3),
        slice_message("a.txt", 3, b"bc", 2, 3), slice_message("b.txt", 2, b"xy", 0, 1)])
    assert (texts, code) == ([END] * 5, 1000)
    assert (gateway.root / "stdin.bin").read_bytes() == TWO_FILES_STREAM
    assert stored(gateway, "a.txt") == b"abc" and stored(gateway, "b.txt") == b"xy"


# ---- slices in sequence: each the next one of its file -------------------------

RANGE = "Invalid Data received - Slice index outside the file's slices"
CONTENT = os.urandom(8192)
PIECES = [CONTENT[i * 2048:(i + 1) * 2048] for i in range(4)]


def piece(index, total=4, size=8192):
    """Slice `index` of a.bin, 8 KiB in four slices of 2 KiB (an index that
    is no slice carries the second one's bytes)."""
    return slice_message("a.bin", size, PIECES[index] if 0 <= index < 4 else PIECES[1], index, total)


# (label, slices, how many are taken, the operation of the error message
# (None: a.bin is stored whole))
SEQUENCE_CASES = [
    ("in order", [piece(0), piece(1), piece(2), piece(3)], 4, None),
    ("one slice", [slice_message("a.bin", 8192, CONTENT, 0, 1)], 1, None),
    ("skipped", [piece(0), piece(1), piece(3)], 2, OUTSIDE),
    ("repeated", [piece(0), piece(1), piece(1), piece(3)], 2, OUTSIDE),
    ("reordered", [piece(0), piece(2), piece(1), piece(3)], 1, OUTSIDE),
    ("out of range", [piece(0), piece(7), piece(2), piece(3)], 1, RANGE),
    ("negative", [piece(0), piece(-5), piece(2), piece(3)], 1, RANGE),
    ("total changed mid-file", [piece(0), piece(1, total=5), piece(2), piece(3)], 1, OUTSIDE),
    ("size changed mid-file", [piece(0), piece(1, size=6144), piece(2), piece(3)], 1, OUTSIDE),
    ("no slices", [slice_message("a.bin", 8192, CONTENT, 0, 0)], 0, RANGE),
    ("first slice again", [piece(0), piece(1), piece(0), piece(1), piece(2), piece(3)], 2, SHORT),
]


@pytest.mark.parametrize("label,slices,taken,operation", SEQUENCE_CASES, ids=[c[0] for c in SEQUENCE_CASES])
def test_slices_must_arrive_in_sequence(gateway, label, slices, taken, operation):
    prepare(gateway).start()
    texts, code = run_session(gateway, [spec_message([{"source": "a.bin", "file_size": 8192}])] + slices)
    assert texts[:taken + 1] == [END] * (taken + 1), texts
    stored_file = gateway.node_root / "up" / "a.bin"
    if operation is None:
        assert (len(texts), code) == (taken + 1, 1000)
        assert hashlib.sha256(stored_file.read_bytes()).hexdigest() == hashlib.sha256(CONTENT).hexdigest()
        return
    assert len(texts) == taken + 2, texts
    assert error_record(texts[-1]) == {
        "_messageCode_": "400", "_statusCode_": 400,
        "message": f"Error occured in service request. Operation : {operation}, Error Code : 4"}
    assert code == 1011
    assert children(gateway) == []
    # The child saw its input end inside the file and kept nothing of it.
    assert not stored_file.exists()


def test_failing_child_is_reported_after_the_last_file(gateway):
    prepare(gateway, exit_status=3, stderr="node refused the upload").start()
    texts, code = run_session(gateway, TWO_FILES)
    assert texts[:4] == [END] * 4 and len(texts) == 5
    assert error_record(texts[4]) == {
        "_messageCode_": "500", "_statusCode_": 500,
        "message": "Error occured in service request. Operation : "
                   "Internal Error - Execute WISP file transfer, Error Code : 4"}
    assert code == 1011
    gateway.syslog.wait_for(r'msg="Message received from VEXA node refused the upload')


CHILD_CUT_SHORT = (r'msg="Caught Error in waiting for the vexa command to complete and read the exit code  - 1 '
                   r'.*transferID=[0-9a-f-]{36}')


CLOSED_EARLY = "Upload incomplete - The browser closed the connection before every file was complete"
SILENT = "Upload incomplete - No message from the browser within the inbound data timeout"


def incomplete(status, operation):
    return {"_messageCode_": str(status), "_statusCode_": status,
            "message": f"Error occured in service request. Operation : {operation}, Error Code : 4"}


@pytest.mark.parametrize("tls", [False, True], ids=["http", "https"])
def test_silence_ends_the_session_and_stops_the_child(request, tls):
    gateway = request.getfixturevalue("https_gateway" if tls else "gateway")
    gateway.props["serverconfig.inbound_data_timeout"] = "1"
    prepare(gateway).start()
    # A browser that stays silent in the middle of an upload learns why the
    # upload ended; the connection stays open for that.
    texts, code = run_session(gateway, [SPEC_A, slice_message("a.txt", 3, b"ab", 0, 2)])
    assert texts[:2] == [END] * 2 and len(texts) == 3, texts
    assert error_record(texts[2]) == incomplete(408, SILENT)
    assert code == 1011
    gateway.syslog.wait_for(r'level=error msg="Error in reading message from connection. '
                            r'Message Type -1 and Error: [^"]+" .*transferID=[0-9a-f-]{36}')
    # The stream was cut inside a file: the child fails, the node keeps nothing.
    gateway.syslog.wait_for(CHILD_CUT_SHORT)
    assert children(gateway) == []
    assert not (gateway.node_root / "up" / "a.txt").exists()
    gateway.syslog.wait_for(r'level=error msg="Caught Panic Exception .*Upload incomplete: the browser sent '
                            r'no message within 1 s while 1 of 1 files lacked slices')
    # Before a spec no upload has begun: the session closes without a message.
    assert run_session(gateway, []) == ([], 1011)


def close_frame(code):
    return b"" if code is None else struct.pack("!H", code)


@pytest.mark.parametrize("between_files", [False, True], ids=["inside a file", "between files"])
@pytest.mark.parametrize("close_code", [1000, 1001, None], ids=["1000", "1001", "no code"])
def test_browser_closing_an_unfinished_upload_is_told_it_failed(gateway, close_code, between_files):
    prepare(gateway).start()
    ws = connect(gateway)
    sent = [TWO_SPEC, slice_message("a.txt", 3, b"ab", 0, 2)]
    if between_files:
        sent.append(slice_message("a.txt", 3, b"c", 1, 2))
    for m in sent:
        ws.send(m)
        assert ws.recv() == END
    ws.send(close_frame(close_code), opcode=CLOSE)
    # Not the browser's own code back: the upload's error message and 1011.
    texts, code = finish(ws)
    assert (len(texts), code) == (1, 1011), texts
    assert error_record(texts[0]) == incomplete(400, CLOSED_EARLY)
    gateway.syslog.wait_for(r'msg="Error in reading message from connection\. Message Type -1')
    gateway.syslog.wait_for(r'level=error msg="Caught Panic Exception .*Upload incomplete: the browser closed '
                            rf'the connection \(close code {close_code or 1005}\) while '
                            rf'{1 if between_files else 2} of 2 files lacked slices')
    # The child never sees a clean end: it fails, keeping only the file
    # that was complete, whole.
    gateway.syslog.wait_for(CHILD_CUT_SHORT)
    assert children(gateway) == []
    stream = b"File: a.txt\nSize: 3\n\nab"
    if between_files:
        assert (gateway.root / "stdin.bin").read_bytes() == stream + b"c\n\n" + BROKEN_STREAM
        assert stored_files(gateway) == {"up/a.txt"} and stored(gateway, "a.txt") == b"abc"
    else:
        assert (gateway.root / "stdin.bin").read_bytes() == stream
        assert stored_files(gateway) == set()


def test_browser_closing_before_the_spec_gets_its_code_back(gateway):
    gateway.start()
    for close_code, echoed in ((1001, 1001), (None, 1000)):
        ws = connect(gateway)
        ws.send(close_frame(close_code), opcode=CLOSE)
        assert finish(ws) == ([], echoed)


# ---- the upgrade ---------------------------------------------------------------

@pytest.mark.parametrize("origin,admitted", [
    ("https://app.example.com", True),
    ("HTTPS://APP.EXAMPLE.COM", True),
    ("https://x.sub.example.org", True),
    ("https://evil.example.net", False),
    (None, True),
])
def test_origin_is_checked_against_cors(gateway, origin, admitted):
    gateway.props["serverconfig.cors"] = '["https://app.example.com","https://*.sub.example.org"]'
    prepare(gateway).start()
    kw = {"origin": origin} if origin else {"suppress_origin": True}
    if not admitted:
        with pytest.raises(websocket.WebSocketBadStatusException) as refused:
            connect(gateway, **kw)
        assert refused.value.status_code == 403
        gateway.syslog.wait_for(r'msg="Error in upgrading http request to websocket connection')
        return
    texts, code = run_session(gateway, TWO_FILES, **kw)
    assert (texts, code) == ([END] * 4, 1000)


def test_plain_get_is_not_upgraded(gateway):
    gateway.start()
    status, _, _ = gateway.request("GET", UPLOAD)
    assert status == 400
    gateway.syslog.wait_for(r'msg="Error in upgrading http request to websocket connection')


BAD_KEY = "The WebSocket handshake Sec-WebSocket-Key field is invalid"
# (label, the Sec-WebSocket-Key (None: absent), status, body of a refusal)
KEY_CASES = [
    ("16 bytes", base64.b64encode(bytes(range(16))).decode(), 101, None),
    ("short text", "abc", 400, BAD_KEY),
    ("empty", "", 400, BAD_KEY),
    ("15 bytes", base64.b64encode(bytes(15)).decode(), 400, BAD_KEY),
    ("17 bytes", base64.b64encode(bytes(17)).decode(), 400, BAD_KEY),
    ("URL alphabet", "-" * 22 + "==", 400, BAD_KEY),
    ("padding missing", base64.b64encode(bytes(16)).decode()[:22] + "AA", 400, BAD_KEY),
    ("absent", None, 400, "The WebSocket handshake Sec-WebSocket-Key field is missing"),
]


@pytest.mark.parametrize("key,status,body", [c[1:] for c in KEY_CASES], ids=[c[0] for c in KEY_CASES])
def test_handshake_key_must_be_16_bytes_in_base64(gateway, key, status, body):
    gateway.start()
    headers = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13"}
    if key is not None:
        headers["Sec-WebSocket-Key"] = key
    got, _, data = gateway.request("GET", UPLOAD, headers=headers)
    assert got == status
    if body is not None:
        assert data.decode() == body
        gateway.syslog.wait_for(r'msg="Error in upgrading http request to websocket connection, error message '
                                r'\(' + re.escape(body) + r'\)"')


# ---- volume and TLS ------------------------------------------------------------

def big_upload(gw, size, slice_size):
    content = os.urandom(size)
    messages = [spec_message([{"source": "big.bin", "file_size": size}])]
    total = (size + slice_size - 1) // slice_size
    ws = connect(gw)
    ws.send(messages[0])
    for i in range(total):
        ws.send(slice_message("big.bin", size, content[i * slice_size:(i + 1) * slice_size], i, total))
    texts, code = finish(ws)
    return content, total, texts, code


def test_hundred_mib_in_one_mib_slices(gateway):
    gateway.start()
    content, total, texts, code = big_upload(gateway, 100 << 20, 1 << 20)
    assert (texts, code) == ([END] * (total + 1), 1000)
    assert hashlib.sha256(stored(gateway, "big.bin")).hexdigest() == hashlib.sha256(content).hexdigest()


def test_upload_over_https(https_gateway):
    prepare(https_gateway).start()
    assert https_gateway.scheme == "https"
    texts, code = run_session(https_gateway, TWO_FILES)
    assert (texts, code) == ([END] * 4, 1000)
    assert (https_gateway.root / "stdin.bin").read_bytes() == TWO_FILES_STREAM
    content, total, texts, code = big_upload(https_gateway, 5 << 20, 1 << 20)
    assert (texts, code) == ([END] * (total + 1), 1000)
    assert stored(https_gateway, "big.bin") == content


# ---- a child that exits 0 without reading its input --------------------------

WISP_OPERATION = "Internal Error - Execute WISP file transfer"
WRITE_OPERATION = "Internal Error - Execute file transfer"
UNREAD = r'the transfer client ended without reading (\d+) bytes of its input'
# (label, file size, how the failure may show: the child's end noticed after
# every write (the input it left is counted) or a write that found the child
# gone)
UNREAD_CASES = [
    ("small file", 3, {WISP_OPERATION, WRITE_OPERATION}),
    ("half a MiB, fits the child's input pipe", 512 << 10, {WISP_OPERATION, WRITE_OPERATION}),
    # The gateway gives the pipe 1 MiB: the writer blocks until the child's end.
    ("5 MiB, more than the pipe holds", 5 << 20, {WRITE_OPERATION}),
]


def send_in_background(ws, messages):
    """Sends while the caller reads: a session that fails stops reading, and
    a sender blocked on a full socket must not keep the test from the close."""
    def send():
        try:
            for m in messages:
                ws.send(m)
        except (websocket.WebSocketException, OSError):
            pass
    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    return sender


@pytest.mark.parametrize("size,operations", [c[1:] for c in UNREAD_CASES], ids=[c[0] for c in UNREAD_CASES])
def test_a_child_that_exits_0_without_reading_its_input_fails_the_upload(gateway, size, operations):
    prepare(gateway, fault="no_output").start()
    pid = gateway.proc.pid
    assert await_condition(lambda: not children(gateway))
    idle_fds = open_fds(pid)
    data = os.urandom(size)
    pieces = [data[i:i + (1 << 20)] for i in range(0, size, 1 << 20)]
    stream_size = len(f"File: a.bin\nSize: {size}\n\n") + size + 2

    ws = connect(gateway)
    sender = send_in_background(ws, [spec_message([{"source": "a.bin", "file_size": size}])] + [
        slice_message("a.bin", size, p, i, len(pieces)) for i, p in enumerate(pieces)])
    texts, code = finish(ws)  # every read times out after 60 s
    sender.join(timeout=60)

    assert code == 1011
    assert texts and texts[-1] != END, texts
    record = error_record(texts[-1])
    operation = re.fullmatch(r"Error occured in service request\. Operation : (.*), Error Code : 4",
                             record["message"]).group(1)
    assert (record["_statusCode_"], operation in operations) == (500, True), record
    assert not (gateway.node_root / "up").exists()
    assert await_condition(lambda: not children(gateway)), "child left running"
    assert await_condition(lambda: released(pid, idle_fds)), fds_left(pid, idle_fds)
    log = gateway.syslog
    if operation == WISP_OPERATION:
        # Every byte went into the pipe and stayed there.
        assert texts[:-1] == [END] * (1 + len(pieces))
        m = log.wait_for(r'msg="Caught Error in waiting for the vexa command to complete and read the exit code  - 0 '
                         r'and error message -  ' + UNREAD)
        assert int(m.group(1)) == stream_size
        log.wait_for(r'msg="Caught Panic Exception .*Embedded Error Message TRANSFER \[[0-9a-f-]{36}\] '
                     r'vexa process for the upload '
                     r'ended without reading ' + str(stream_size) + ' bytes of its input')
    else:
        log.wait_for(r'Error in writing to vexa process for transfer spec - UploadProcessor-Upload\(\) '
                     r'Error : Broken pipe')
        unread = re.search(UNREAD, log.text())
        assert unread is None or 0 < int(unread.group(1)) <= stream_size
