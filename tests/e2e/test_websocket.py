"""The upload endpoint's WebSocket protocol itself, against the real
executable: frames written byte for byte by the test (fragments, control
frames between them, lengths in every encoding, frames that break the
protocol) and what the gateway answers: pongs, acknowledgements, the close
code, and what becomes of the child and its file.
"""
import json
import os
import socket
import struct
from pathlib import Path

import pytest

from conftest import await_condition
from test_upload import END, SPEC_A, children, connect, error_record, prepare, slice_message, spec_message

CONT, TEXT, BINARY, CLOSE, PING, PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA
MAX_MESSAGE = 128 << 20
CHILD_FAILED = (r'msg="Caught Error in waiting for the vexa command to complete and read the exit code  - 1 '
                r'.*transferID=[0-9a-f-]{36}')
READ_FAILED = r'level=error msg="Error in reading message from connection\. Message Type -1 and Error: '


def frame(opcode, payload=b"", fin=True, rsv=0, mask=True, length=None, width=None):
    """One client frame. `length` declares a length other than the payload's;
    `width` forces the length encoding (7, 16 or 64 bits) even where a
    shorter one would do."""
    if isinstance(payload, str):
        payload = payload.encode()
    length = len(payload) if length is None else length
    if width is None:
        width = 7 if length < 126 else 16 if length < 1 << 16 else 64
    head = bytes([(0x80 if fin else 0) | rsv << 4 | opcode])
    flag = 0x80 if mask else 0
    if width == 7:
        head += bytes([flag | length])
    elif width == 16:
        head += bytes([flag | 126]) + struct.pack("!H", length)
    else:
        head += bytes([flag | 127]) + struct.pack("!Q", length)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def fragments(opcode, payload, cuts):
    """A message split at the byte offsets in `cuts`: the first frame
    carries the opcode, the rest are continuations, the last has FIN."""
    if isinstance(payload, str):
        payload = payload.encode()
    bounds = [0, *cuts, len(payload)]
    return [frame(opcode if i == 0 else CONT, payload[a:b], fin=b == len(payload))
            for i, (a, b) in enumerate(zip(bounds, bounds[1:]))]


def close_payload(code, reason=b""):
    return struct.pack("!H", code) + reason


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError(f"connection ended after {len(data)} of {n} bytes")
        data += chunk
    return data


def server_frames_until(sock, last=CLOSE):
    """Every frame the gateway sends until one with opcode `last` (or the
    end of the connection): a list of (opcode, payload)."""
    got = []
    try:
        while not got or got[-1][0] != last:
            b0, b1 = recv_exact(sock, 2)
            assert (b0 & 0xF0, b1 & 0x80) == (0x80, 0), "unfragmented, no RSV bits, no mask"
            length = b1 & 0x7F
            if length == 126:
                length = struct.unpack("!H", recv_exact(sock, 2))[0]
            elif length == 127:
                length = struct.unpack("!Q", recv_exact(sock, 8))[0]
            got.append((b0 & 0x0F, recv_exact(sock, length)))
    except (EOFError, ConnectionError):
        pass
    return got


def server_frames(sock):
    return server_frames_until(sock, CLOSE)


def close_code(got):
    """The code of the gateway's close frame; None when it sent none."""
    if not got or got[-1][0] != CLOSE:
        return None
    data = got[-1][1]
    return struct.unpack("!H", data[:2])[0] if len(data) >= 2 else "empty"


def texts(got):
    return [data.decode() for op, data in got if op == TEXT]


def open_socket(gw):
    """The upgraded connection as a bare socket; the test writes the frames."""
    sock = connect(gw).sock
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.settimeout(60)
    return sock


def send(sock, frames, dribble=False):
    data = b"".join(frames)
    if not dribble:
        sock.sendall(data)
        return
    for i in range(len(data)):
        sock.sendall(data[i:i + 1])


def memory_kib(pid, key):
    """VmRSS (resident now) or VmHWM (the most ever resident) of a process."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise AssertionError(f"no {key}")


def stored_files(gw):
    return {str(p.relative_to(gw.node_root)) for p in gw.node_root.rglob("*") if p.is_file()}


# ---- a whole upload in fragments, with control frames between them -------------

NAME = "café.txt"
FIRST, SECOND = os.urandom(50_000), os.urandom(50_000)  # base64 of each: more than 64 KiB


def fragmented_upload():
    """(frames, the pongs they ask for, the child's input): the spec cut in
    the middle of a two-byte character; one slice in a single frame with a
    64-bit length; the other in four fragments (7-bit, empty, 16-bit and
    64-bit lengths) with pings and an unasked-for pong between them."""
    size = len(FIRST) + len(SECOND)
    spec = json.dumps(json.loads(spec_message([{"source": NAME, "file_size": size}])), ensure_ascii=False)
    cut = spec.encode().index("é".encode()) + 1
    last = slice_message(NAME, size, SECOND, 1, 2)
    a, b, c, d = fragments(TEXT, last, [10, 10, 1010])
    frames = [*fragments(TEXT, spec, [cut])[:1], frame(PING), *fragments(TEXT, spec, [cut])[1:],
              frame(TEXT, slice_message(NAME, size, FIRST, 0, 2)),
              a, frame(PING, "hi"), b, c, frame(PONG, "unasked"), frame(PING, b"p" * 125), d]
    stream = f"File: {NAME}\nSize: {size}\n\n".encode() + FIRST + SECOND + b"\n\n"
    return frames, [b"", b"hi", b"p" * 125], stream


@pytest.mark.parametrize("dribble", [False, True], ids=["whole frames", "one byte per send"])
def test_fragmented_upload_with_pings_arrives_byte_for_byte(gateway, dribble):
    prepare(gateway).start()
    frames, pongs, stream = fragmented_upload()
    # Every length encoding is among the frames.
    assert {{126: 16, 127: 64}.get(f[1] & 0x7F, 7) for f in frames} == {7, 16, 64}
    sock = open_socket(gateway)
    send(sock, frames, dribble)
    got = server_frames(sock)
    assert texts(got) == [END] * 3
    assert [data for op, data in got if op == PONG] == pongs
    assert got[-1] == (CLOSE, struct.pack("!H", 1000))
    assert (gateway.root / "stdin.bin").read_bytes() == stream
    assert (gateway.node_root / "up" / NAME).read_bytes() == FIRST + SECOND
    assert await_condition(lambda: not children(gateway))


# ---- frames that end the connection: the code of the gateway's close -----------

OVER_LIMIT = [frame(TEXT, "x", fin=False), frame(CONT, length=MAX_MESSAGE)]
# (label, frames, the code of the gateway's close frame)
VIOLATIONS = [
    ("unmasked", [frame(TEXT, "x", mask=False)], 1002),
    *[(f"RSV bits {rsv:03b}", [frame(TEXT, "x", rsv=rsv)], 1002) for rsv in (4, 2, 1)],
    ("reserved data opcode 3", [frame(3, "x")], 1002),
    ("reserved control opcode 0xB", [frame(0xB, "x")], 1002),
    ("continuation with no message open", [frame(CONT, "x")], 1002),
    ("text frame inside a fragmented message", [frame(TEXT, "x", fin=False), frame(TEXT, "y")], 1002),
    ("fragmented ping", [frame(PING, "x", fin=False)], 1002),
    ("ping of 126 bytes", [frame(PING, b"p" * 126)], 1002),
    ("close of 126 bytes", [frame(CLOSE, close_payload(1000, b"r" * 124))], 1002),
    ("1 byte in a 16-bit length", [frame(TEXT, "x", width=16)], 1002),
    ("200 bytes in a 64-bit length", [frame(TEXT, b"x" * 200, width=64)], 1002),
    *[(f"invalid UTF-8: {label}", [frame(TEXT, b'{"a":"' + bad)], 1007) for label, bad in [
        ("byte 0xFF", b"\xff"), ("overlong slash", b"\xc0\xaf"), ("lone surrogate", b"\xed\xa0\x80"),
        ("above U+10FFFF", b"\xf4\x90\x80\x80"), ("truncated at the message's end", b"\xe2\x82")]],
    # Found in the first fragment: refused without waiting for the rest.
    ("invalid UTF-8 in an unfinished fragment", [frame(TEXT, b"a\xff", fin=False)], 1007),
    ("invalid UTF-8 in a continuation", [frame(TEXT, "ab", fin=False), frame(CONT, b"\xc0\xaf")], 1007),
    # The top bit of a 64-bit length must be clear: a protocol error, not a size.
    ("64-bit length with the top bit set", [frame(TEXT, length=1 << 63)], 1002),
    ("declared length of 1 TiB", [frame(TEXT, length=1 << 40)], 1009),
    ("fragments passing the message limit", OVER_LIMIT, 1009),
    ("binary fragments passing the message limit", [frame(BINARY, "x", fin=False), *OVER_LIMIT[1:]], 1009),
]
# (label, payload of the client's close frame, the code of the gateway's close)
CLOSES = [
    ("code 1000", close_payload(1000), 1000),
    ("code 1000 with a reason", close_payload(1000, b"bye"), 1000),
    ("code 1000 with a reason of 123 bytes", close_payload(1000, b"r" * 123), 1000),
    ("no payload", b"", 1000),
    *[(f"code {c}", close_payload(c), c) for c in (1001, 1003, 1007, 1011, 1012, 1013, 3000, 4999)],
    ("1-byte payload", b"\x03", 1002),
    *[(f"code {c}", close_payload(c), 1002) for c in (0, 999, 1004, 1005, 1006, 1014, 1015, 1016, 2999, 5000)],
    # Text that is not UTF-8 has its own code, in a close reason as anywhere.
    ("reason not UTF-8", close_payload(1000, b"\xff"), 1007),
]
CASES = VIOLATIONS + [(f"close: {label}", [frame(CLOSE, payload)], code) for label, payload, code in CLOSES] + [
    ("close: between two fragments", [frame(TEXT, "x", fin=False), frame(CLOSE, close_payload(1000))], 1000)]


def start_inside_a_file(gw):
    """A started gateway and a connection whose child runs and has read part
    of a.txt (2 of its 3 bytes)."""
    prepare(gw).start()
    sock = open_socket(gw)
    send(sock, [frame(TEXT, SPEC_A), frame(TEXT, slice_message("a.txt", 3, b"ab", 0, 2))])
    for _ in range(2):
        assert server_frames_until(sock, TEXT) == [(TEXT, END.encode())]
    return sock


CLOSED_EARLY = "Upload incomplete - The browser closed the connection before every file was complete"
# The browser's closes that the protocol allows: answered with their own code (none: 1000).
VALID_CLOSES = {f"close: {label}" for label, payload, code in CLOSES
                if not payload or (len(payload) >= 2 and struct.unpack("!H", payload[:2])[0] == code)}
VALID_CLOSES.add("close: between two fragments")


@pytest.mark.parametrize("inside_a_file", [True, False], ids=["inside a file", "before the spec"])
@pytest.mark.parametrize("label,frames,code", CASES, ids=[c[0] for c in CASES])
def test_close_code_and_the_child_stopped(gateway, label, frames, code, inside_a_file):
    if inside_a_file:
        sock = start_inside_a_file(gateway)
    else:
        prepare(gateway).start()
        sock = open_socket(gateway)
    before = memory_kib(gateway.proc.pid, "VmRSS")
    send(sock, frames)
    got = server_frames(sock)
    # None of them is handled as a message: no acknowledgement. A browser
    # that closes in the middle of an upload is told that it failed, and
    # gets 1011 for its close; otherwise its own code comes back.
    abandoned = inside_a_file and label in VALID_CLOSES
    if abandoned:
        assert [op for op, _ in got] == [TEXT, CLOSE], got
        assert error_record(got[0][1].decode()) == {
            "_messageCode_": "400", "_statusCode_": 400,
            "message": f"Error occured in service request. Operation : {CLOSED_EARLY}, Error Code : 4"}
        code = 1011
    else:
        assert [op for op, _ in got] == [CLOSE], got
    assert got[-1] == (CLOSE, struct.pack("!H", code))
    # A declared length is not memory taken, not even for a moment.
    assert memory_kib(gateway.proc.pid, "VmHWM") - before < 4096
    # The gateway ends the connection after its close frame.
    assert sock.recv(1) == b""
    sock.sendall(frame(CLOSE, close_payload(1000)))
    sock.close()
    gateway.syslog.wait_for(READ_FAILED)
    if inside_a_file:
        # The stream was cut inside the file: the child fails and keeps nothing.
        gateway.syslog.wait_for(CHILD_FAILED)
    assert await_condition(lambda: not children(gateway))
    assert stored_files(gateway) == set()
    assert ("Caught Panic Exception" in gateway.syslog.text()) == abandoned


AT_THE_LIMIT = pytest.mark.parametrize("frames", [
    [frame(TEXT, b"a" * 1000, length=MAX_MESSAGE)],
    [frame(BINARY, b"a" * 1000, length=MAX_MESSAGE)],
    [frame(TEXT, "x", fin=False), frame(CONT, b"a" * 1000, length=MAX_MESSAGE - 1)],
], ids=["one text frame", "one binary frame", "two fragments"])


def declare_the_limit(gw, frames):
    """Declares a message of exactly the limit, sends 1000 bytes of it and
    ends the stream; returns the gateway's frames and how far its resident
    memory rose (KiB) meanwhile."""
    sock = start_inside_a_file(gw)
    before = memory_kib(gw.proc.pid, "VmRSS")
    send(sock, frames)
    sock.shutdown(socket.SHUT_WR)
    got = server_frames(sock)
    return got, memory_kib(gw.proc.pid, "VmHWM") - before


@AT_THE_LIMIT
def test_a_message_of_exactly_the_limit_is_read(gateway, frames):
    """The limit is not refused; the client's end of stream, halfway into
    the frame, is what ends the session."""
    got, _ = declare_the_limit(gateway, frames)
    # Today no close frame follows a stream that ended inside a frame.
    assert got == []
    gateway.syslog.wait_for(READ_FAILED + "End of file")
    gateway.syslog.wait_for(CHILD_FAILED)
    assert await_condition(lambda: not children(gateway))
    assert stored_files(gateway) == set()


# A declared length is no promise: 1000 bytes sent under a header that
# announces 128 MiB once cost the gateway 128 MiB resident.
@AT_THE_LIMIT
def test_memory_follows_the_bytes_that_arrive_not_the_declared_length(gateway, frames):
    _, rise = declare_the_limit(gateway, frames)
    assert rise < 4096


# ---- what a message is: binary, empty, characters across fragments ------------

SMILE = "\N{GRINNING FACE}.txt"
SMILE_SPEC = json.dumps(json.loads(spec_message([{"source": SMILE, "file_size": 3}])), ensure_ascii=False)
AT_SMILE = SMILE_SPEC.encode().index(SMILE.encode())
NOT_A_MESSAGE = "Invalid Data received - Expected Transfer Spec or Slice Upload"
# (label, frames, acknowledgements, operation of the error message (None:
# the upload completes), files stored)
MESSAGES = [
    # A binary message is taken as it would be as text.
    ("binary spec and slice", [frame(BINARY, SPEC_A),
                               *fragments(BINARY, slice_message("a.txt", 3, b"abc", 0, 1), [7])],
     2, None, {"up/a.txt"}),
    ("binary spec then the same spec as text", [frame(BINARY, SPEC_A), frame(TEXT, SPEC_A)],
     1, "Invalid Data received - Duplicate transfer spec received", set()),
    # Binary bytes are not held to UTF-8: this is refused as content, not with 1007.
    ("binary message not UTF-8", [frame(TEXT, SPEC_A), frame(BINARY, b"\xff\xfe{")], 1, NOT_A_MESSAGE, set()),
    ("empty text message", [frame(TEXT, SPEC_A), frame(TEXT)], 1, NOT_A_MESSAGE, set()),
    ("text message of empty fragments", [frame(TEXT, SPEC_A), *fragments(TEXT, b"", [0, 0])],
     1, NOT_A_MESSAGE, set()),
    ("four-byte character across three fragments",
     [*fragments(TEXT, SMILE_SPEC, [AT_SMILE + 1, AT_SMILE + 3]),
      frame(TEXT, json.dumps(json.loads(slice_message(SMILE, 3, b"abc", 0, 1)), ensure_ascii=False))],
     2, None, {f"up/{SMILE}"}),
]


@pytest.mark.parametrize("label,frames,acks,operation,kept", MESSAGES, ids=[c[0] for c in MESSAGES])
def test_what_counts_as_a_message(gateway, label, frames, acks, operation, kept):
    prepare(gateway).start()
    sock = open_socket(gateway)
    send(sock, frames)
    got = server_frames(sock)
    assert texts(got)[:acks] == [END] * acks
    if operation is None:
        assert (len(texts(got)), close_code(got)) == (acks, 1000)
    else:
        assert len(texts(got)) == acks + 1, got
        assert error_record(texts(got)[-1]) == {
            "_messageCode_": "400", "_statusCode_": 400,
            "message": f"Error occured in service request. Operation : {operation}, Error Code : 4"}
        assert close_code(got) == 1011
    assert await_condition(lambda: not children(gateway))
    assert stored_files(gateway) == kept
