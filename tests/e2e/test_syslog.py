"""Log entries longer than the local log socket takes in one datagram: the
entry is shortened with a visible marker and still arrives, so a client
cannot keep its own request out of the log with a long path.
"""
import re
import socket
import urllib.parse

import pytest

from conftest import BASE

MARKER = re.compile(r"\.\.\.\[truncated (\d+) bytes\]$")


def request_file(gateway, path, user):
    """Sends the request and leaves its answer unread: only its log entry counts."""
    query = urllib.parse.urlencode({"path": path, "node": "node.example", "user": user})
    s = socket.create_connection((gateway.host, gateway.port), timeout=30)
    s.sendall(f"GET {BASE}/v1/file/download?{query} HTTP/1.1\r\nHost: {gateway.host}\r\n\r\n".encode())
    return s


def entry_of(gateway, user):
    return gateway.syslog.wait_for(rf"^<150>.*User \({user}\) requesting file - \(.*$").group(0)


@pytest.mark.parametrize("path, logged_path", [
    ("/" + "a" * 250_000, "/" + "a" * 250_000),
    # Escaped in the log: four bytes for each.
    ("/" + "\x01" * 60_000, "/" + "\\x01" * 60_000),
], ids=["plain", "escaped"])
def test_a_request_too_long_for_a_datagram_is_logged_shortened(gateway, path, logged_path):
    gateway.start()
    client = request_file(gateway, path, "alice")
    line = entry_of(gateway, "alice")
    client.close()
    m = MARKER.search(line)
    assert m, line[-200:]
    prefix = 'msg="User (alice) requesting file - ('
    kept = line[line.index(prefix) + len(prefix):m.start()]
    assert logged_path.startswith(kept) and len(kept) > 150_000
    assert len(kept) + int(m.group(1)) > len(logged_path)


def test_a_shortened_entry_never_ends_in_a_split_character(gateway):
    gateway.start()
    grin = "\U0001F600"  # four bytes in UTF-8
    clients = []
    for shift in range(4):  # the cut falls on each byte of a character once
        clients.append(request_file(gateway, "/" + "\x01" * 40_000 + "a" * shift + grin * 30_000, f"bob-{shift}"))
    for shift in range(4):
        line = entry_of(gateway, f"bob-{shift}")
        m = MARKER.search(line)
        assert m, line[-200:]
        assert "\ufffd" not in line  # the receiver decodes with replacement
        assert line[:m.start()].endswith(grin)
    for client in clients:
        client.close()
