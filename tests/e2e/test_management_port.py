"""The management port under clients that misbehave: the bound on its
connections, the time a client has to send its user string, the memory that
unfinished lines may hold, and an accept loop that runs out of descriptors.
Each test starts the real gateway with a fixed management port and talks to
that port directly, as a transfer client would.
"""
import contextlib
import os
import re
import resource
import select
import socket
import time

import pytest

from test_driver import free_port

USER_STR = 'UserStr:{{"transferID":"{}"}}\n'


def start(gateway, debug=True):
    port = free_port()
    gateway.props["transferconfig.management_server_port"] = str(port)
    gateway.props["vexaconfig.debug_enabled"] = "true" if debug else "false"
    gateway.start()
    return port


def connection_bound(gateway):
    m = gateway.syslog.wait_for(r"serving at most (\d+) connections at once")
    return int(m.group(1))


@contextlib.contextmanager
def descriptor_limit(soft):
    """The gateway started inside inherits this soft limit of open files."""
    old = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, old[1]))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, old)


def connect(port, data=b""):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    if data:
        s.sendall(data)
    return s


def closed_by_gateway(s, timeout=30):
    """Waits until the gateway closes `s`; True when it did within `timeout`."""
    s.settimeout(timeout)
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


def still_open(s):
    """Neither end nor data has arrived on `s` (the gateway never writes)."""
    readable, _, _ = select.select([s], [], [], 0)
    return not readable


def rss_kib(pid):
    status = open(f"/proc/{pid}/status").read()
    return int(re.search(r"VmRSS:\s+(\d+) kB", status).group(1))


def count_lines(syslog, pattern):
    rx = re.compile(pattern)
    return sum(1 for line in list(syslog.lines) if rx.search(line))


def test_a_connection_without_a_valid_user_string_is_closed_after_a_few_seconds(gateway):
    port = start(gateway)
    cases = {
        "silent": b"",
        "lines but no user string": b"Type: START Mode: recv\nType: STATS Files: 0\n",
        "user string without its line break": b'UserStr:{"transferID":"t-unended"}',
        "user string that is not a JSON object of strings": b'noise\nUserStr:{"transferID":1}\n',
    }
    idle = {name: connect(port, data) for name, data in cases.items()}
    served = connect(port, USER_STR.format("t-served").encode())
    gateway.syslog.wait_for(r"WISP Message Received:UserStr:.*transferID=t-served")
    for name, s in idle.items():
        assert closed_by_gateway(s), name
        s.close()
    assert still_open(served)
    gateway.syslog.wait_for(r"sent no user string within 5 seconds")
    served.sendall(b"Type: DONE\n")
    gateway.syslog.wait_for(r"WISP Message Received:Type: DONE.*transferID=t-served")
    served.close()


def test_connections_beyond_the_bound_are_closed_at_once(gateway):
    with descriptor_limit(128):
        port = start(gateway)
    bound = connection_bound(gateway)
    assert bound == 128 // 3

    admitted = []
    for i in range(bound):
        admitted.append(connect(port, USER_STR.format(f"t-{i}").encode()))
    for i in range(bound):
        gateway.syslog.wait_for(rf"WISP Message Received:UserStr:.*transferID=t-{i}\b")
    extra = [connect(port, USER_STR.format(f"x-{i}").encode()) for i in range(5)]
    for s in extra:
        assert closed_by_gateway(s)
        s.close()
    gateway.syslog.wait_for(rf"Closing new connections to the wisp management port: {bound} are open")
    assert "transferID=x-" not in gateway.syslog.text()
    assert all(still_open(s) for s in admitted)

    # A place given back is taken by the next client (after the gateway saw the close).
    admitted.pop().close()
    for attempt in range(200):
        s = connect(port, USER_STR.format(f"late-{attempt}").encode())
        while True:
            if f"transferID=late-{attempt}" in gateway.syslog.text():
                break
            readable, _, _ = select.select([s], [], [], 0.05)
            if readable:
                break
        if f"transferID=late-{attempt}" in gateway.syslog.text():
            break
        s.close()
    else:
        pytest.fail("no place was given back")
    assert still_open(s)
    for c in admitted + [s]:
        c.close()


@pytest.mark.parametrize("clients, unfinished, at_least_dropped, message", [
    # One connection's share: every such line is dropped once it passes 64 KiB.
    (50, (1 << 20) + (1 << 17), 50, r"its line passed 65536 bytes"),
    # The budget of all connections: 80 x 60 KiB is more than 4 MiB, of
    # which 68 lines fit.
    (80, 60 * 1024, 80 - 68, r"the unfinished lines of all its connections reached 4194304 bytes"),
], ids=["share", "budget"])
def test_unfinished_lines_hold_bounded_memory(gateway, clients, unfinished, at_least_dropped, message):
    port = start(gateway, debug=False)
    pid = gateway.proc.pid
    before = rss_kib(pid)
    conns = []
    dropped = 0
    for i in range(clients):
        s = connect(port)
        try:
            s.sendall(USER_STR.format(f"t-{i}").encode() + b"y" * unfinished)
        except (ConnectionResetError, BrokenPipeError):
            dropped += 1
            s.close()
            continue
        conns.append(s)
    ready = []
    deadline = time.monotonic() + 60
    while dropped + len(ready) < at_least_dropped and time.monotonic() < deadline:
        ready, _, _ = select.select(conns, [], [], 1)
    for s in ready:
        assert closed_by_gateway(s, timeout=5)
    assert dropped + len(ready) >= at_least_dropped
    grown = rss_kib(pid) - before
    # ThreadSanitizer's shadow memory multiplies what the same heap occupies.
    allowed = 24 * 1024 * (4 if os.environ.get("GW_SANITIZE") == "thread" else 1)
    assert grown < allowed, f"resident memory grew by {grown} KiB"
    gateway.syslog.wait_for(message)
    for s in conns:
        s.close()


@pytest.mark.skipif(bool(os.environ.get("GW_SANITIZE")),
                    reason="with the sanitizer runtime no accept failure reaches the log receiver once "
                           "the descriptor table is full (only two connections are accepted, then "
                           "nothing is logged); not yet explained")
def test_running_out_of_descriptors_does_not_flood_the_log(gateway):
    port = start(gateway)
    pid = gateway.proc.pid
    hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)[1]
    # The limit bounds descriptor numbers: leave exactly four free numbers
    # below it, wherever the open ones lie (sanitizer runtimes open some high).
    in_use = {int(fd) for fd in os.listdir(f"/proc/{pid}/fd")}
    limit, free = 0, 0
    while free < 4:
        free += limit not in in_use
        limit += 1
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, hard))
    conns = [connect(port, USER_STR.format(f"t-{i}").encode()) for i in range(20)]
    pattern = r"Error in accepting connections on the WISP transfer management server"
    gateway.syslog.wait_for(pattern)
    start_count = count_lines(gateway.syslog, pattern)
    time.sleep(2)  # a rate: no event marks the end of the window
    failures = count_lines(gateway.syslog, pattern) - start_count
    assert failures <= 20, f"{failures} accept failures logged in 2 s"

    # With descriptors back, the waiting clients are served.
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (hard, hard))
    gateway.syslog.wait_for(r"WISP Message Received:UserStr:.*transferID=t-19\b")
    for s in conns:
        s.close()


def test_a_management_port_in_use_ends_the_start_with_its_fatal_entry(gateway):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        gateway.props["transferconfig.management_server_port"] = str(port)
        gateway.start(wait=False)
        status, _, _ = gateway.wait(30)
    assert status == 1
    # Logged where the server failed to listen, as any fatal entry is.
    gateway.syslog.wait_for(
        r'level=fatal msg="Error in initializing wisp transfer management server\. Wisp Sever '
        r'\(127\.0\.0\.1:%d\)\. Error Message \(bind: Address already in use.*" '
        r'func="?gw::wisp::WispServer::Serve"? file="?src/wisp/wisp_server\.cpp:\d+' % port)
