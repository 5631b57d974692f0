"""The executable's command line, process control and HTTP/HTTPS serving end to
end: start/stop with the process-id file, option errors, signals, the header
limit, the TLS configuration, mutual TLS and the graceful shutdown.
"""
import os
import re
import resource
import signal
import socket
import ssl
import subprocess
import sys
import time
import urllib.parse

import pytest

from conftest import BASE, make_certs

PLAIN_LINE = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
SHUTDOWN_LINES = "Server is shutting down...\nShutdown Successful. Http Gateway Program Exit.\n"


def pid_file(gateway):
    return gateway.config_dir / "http-gateway.pid"


def wait_exit(gateway, timeout=30):
    status, out, err = gateway.wait(timeout)
    return status, out, err


def raw_exchange(host, port, data, family=socket.AF_INET, tls=None):
    """Sends bytes on a fresh connection (over TLS with the SSLContext `tls`)
    and reads until the server closes."""
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(30)
        s.connect((host, port))
        if tls:
            s = tls.wrap_socket(s)
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except (ConnectionResetError, ssl.SSLError):
                break
            if not chunk:
                break
            out += chunk
        return out


# --- command line ----------------------------------------------------------------

def test_start_stop_round_trip(gateway):
    gateway.start()
    pid = gateway.proc.pid
    assert pid_file(gateway).read_bytes() == str(pid).encode()
    assert gateway.request("GET", f"{BASE}/v1/info")[0] == 200

    stop = gateway.run("stop")
    assert stop.returncode == 0, stop.stderr
    status, out, err = wait_exit(gateway)
    assert status == 0, err
    assert out == SHUTDOWN_LINES
    assert re.search(PLAIN_LINE + re.escape(f"HTTP Gateway Server ProcessID ({pid})") + "\n", err)
    assert pid_file(gateway).exists()
    gateway.syslog.wait_for(r"Shutting down\.\.\. ")
    gateway.syslog.wait_for(r"Stopped serving orvane httpgateway at http://127\.0\.0\.1:%d" % gateway.port)


@pytest.mark.parametrize("args, status, stdout_has, stderr_has", [
    (["start", "--help"], 0, ["Vadric Orvane HTTP Gateway",
                              "This is the Public API for Vadric Orvane HTTP Gateway",
                              "--read-timeout", "30s", "TLS_CA_CERTIFICATE", "1MiB",
                              "limit the number of outstanding requests"], []),
    (["start", "--no-such-option"], 1, [], ["--no-such-option"]),
    (["start", "--port", "notanumber"], 1, [], ["notanumber"]),
    (["start", "--read-timeout", "5 parsecs"], 1, [], ["read-timeout"]),
    (["start", "--read-timeout"], 1, [], ["read-timeout"]),
])
def test_option_parsing_failures_and_help(gateway, args, status, stdout_has, stderr_has):
    r = gateway.run(*args)
    assert r.returncode == status, r.stderr
    for text in stdout_has:
        assert text in r.stdout
    for text in stderr_has:
        assert text in r.stderr
    assert not pid_file(gateway).exists()


def test_missing_and_unknown_command_words(gateway):
    r = gateway.run()
    assert r.returncode == 1
    assert re.search(PLAIN_LINE + re.escape(
        "Invalid HTTP Gateway Server arguments. Argument 'start' or 'stop' missing.") + "\n", r.stderr)
    for word in ["Start", "restart", "STOP"]:
        r = gateway.run(word)
        assert (r.returncode, r.stdout) == (0, ""), word
        assert "Invalid HTTP Gateway" not in r.stderr
        assert not pid_file(gateway).exists()


def test_stop_failures(gateway):
    path = pid_file(gateway)
    r = gateway.run("stop")
    assert r.returncode == 1
    assert f"Error in reading PID file ({path}). Program Exit. Could not stop HTTP gateway server." in r.stderr

    path.write_text("1234\n")
    r = gateway.run("stop")
    assert r.returncode == 1
    assert f"Error in converting data  (1234\n) from PID file ({path}). Program Exit." in r.stderr

    # A process that has ended cannot be signalled.
    dead = subprocess.Popen(["true"])
    dead.wait()
    path.write_text(str(dead.pid))
    r = gateway.run("stop")
    assert r.returncode == 1
    assert f"Signal interupt to PID ({dead.pid}) failed." in r.stderr

    path.write_text("0")
    assert gateway.run("stop").returncode == 1


def test_a_second_start_is_refused_while_one_runs(gateway):
    gateway.start()
    pid = gateway.proc.pid
    # A source file list of the running gateway, which a start-up would remove.
    listed = gateway.root / "filelists" / "in-flight.list"
    listed.write_text("/a\n")

    second = gateway.run("start")
    assert second.returncode == 1
    assert re.fullmatch(PLAIN_LINE + re.escape(
        f"Error in registering processID to file ({pid_file(gateway)}). Program Exit. Cannot Register Process ID "
        f"to file. HTTP Gateway Server already running with PID ({pid}): it holds the file.") + "\n",
        second.stderr), second.stderr
    assert pid_file(gateway).read_text() == str(pid)
    assert listed.exists()
    assert gateway.request("GET", f"{BASE}/v1/info")[0] == 200
    # The usage text is still there to be read.
    usage = gateway.run("start", "--help")
    assert usage.returncode == 0 and "--graceful-timeout" in usage.stdout, usage.stderr

    assert gateway.run("stop").returncode == 0
    status, out, _ = wait_exit(gateway)
    assert (status, out) == (0, SHUTDOWN_LINES)
    # Once it has ended the file names no process.
    assert pid_file(gateway).read_text() == ""


def lock_holder_script(path):
    """A process other than the gateway that locks the pid file as a gateway
    does and writes its own id there."""
    return ("import fcntl, os, sys, time\n"
            f"f = open({str(path)!r}, 'a+')\n"
            "fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
            "f.truncate(0); f.write(str(os.getpid())); f.flush()\n"
            "print('locked', flush=True)\n"
            "time.sleep(60)\n")


@pytest.mark.parametrize("case", ["no gateway runs", "a gateway runs", "another program holds the lock"])
def test_stop_signals_nothing_but_the_running_gateway(gateway, case):
    path = pid_file(gateway)
    victim = None
    gateway.write_layout()
    try:
        if case == "another program holds the lock":
            victim = subprocess.Popen([sys.executable, "-c", lock_holder_script(path)], stdout=subprocess.PIPE,
                                      text=True)
            assert victim.stdout.readline() == "locked\n"
            reason = f"it runs {os.path.realpath(sys.executable)}, not this HTTP Gateway Server ({gateway.exe})"
        else:
            # An unrelated live process that has the recorded id, as after pid reuse.
            victim = subprocess.Popen(["sleep", "60"])
            if case == "a gateway runs":
                gateway.start()
                reason = f"the PID file is held by process ({gateway.proc.pid})"
            else:
                reason = "no running HTTP Gateway Server holds the PID file"
            path.write_text(str(victim.pid))

        r = gateway.run("stop")
        assert r.returncode == 1
        # The fatal line is the last; the start-up's lines come before it.
        assert r.stderr.endswith("\n")
        assert re.fullmatch(PLAIN_LINE + re.escape(
            f"Error in shutting down HTTP Gateway Server. Program Exit. Could not stop HTTP gateway server. "
            f"Process ({victim.pid}) named in PID file ({path}) is not signalled: {reason}"),
            r.stderr.splitlines()[-1]), r.stderr
        time.sleep(0.2)  # a signal sent would have arrived
        assert victim.poll() is None
        if gateway.proc:
            assert gateway.proc.poll() is None
            assert gateway.request("GET", f"{BASE}/v1/info")[0] == 200
    finally:
        if victim:
            victim.kill()
            victim.wait()


@pytest.mark.parametrize("failure", ["port in use", "certificate does not load"])
def test_a_start_that_fails_after_registering_leaves_no_pid_behind(gateway, tmp_path, failure):
    path = pid_file(gateway)
    path.parent.mkdir(parents=True, exist_ok=True)
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        if failure == "port in use":
            gateway.props["serverconfig.port"] = str(taken.getsockname()[1])
        else:
            crt, key = make_certs(tmp_path / "certs")
            crt.write_text("not a certificate\n")
            gateway.props.update({"serverconfig.scheme": "https", "serverconfig.cert": str(crt),
                                  "serverconfig.key": str(key)})
        gateway.start(wait=False)
        status, _, err = wait_exit(gateway)
    assert status == 1
    # It got as far as writing its id, then took it away again.
    assert f"HTTP Gateway Server ProcessID ({gateway.proc.pid})" in err
    assert path.read_text() == ""


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two cores to choose from")
def test_one_event_loop_per_core_the_process_may_use(gateway):
    # A gateway confined to fewer cores than the machine has (a taskset, a
    # cgroup's cpuset) runs as many loops as it may use, not one per core
    # of the machine.
    cores = sorted(os.sched_getaffinity(0))
    threads = []
    for allowed in (cores[:1], cores[:2]):
        gateway.cpus = set(allowed)
        gateway.start()
        threads.append(len(os.listdir(f"/proc/{gateway.proc.pid}/task")))
        gateway.stop()
    assert threads[1] == threads[0] + 1


def test_configured_scheme_host_and_port_override_options(gateway):
    gateway.start("--host", "0.0.0.0", "--port", "1", "--scheme", "https", "--scheme", "http")
    assert gateway.url.startswith("http://127.0.0.1:")
    assert gateway.port != 1


# --- signals and shutdown ------------------------------------------------------------

def test_sigterm_shuts_down_without_the_stdout_lines(gateway):
    gateway.start()
    gateway.signal(signal.SIGTERM)
    status, out, err = wait_exit(gateway)
    assert (status, out) == (0, "")
    gateway.syslog.wait_for(r"Shutting down\.\.\. ")


def test_two_interrupts_shut_down_once(gateway):
    gateway.standin_conf.update({"slow_delay_ms": "50", "slow_chunk": "4096"})
    data, path = slow_download(gateway, 4096 * 30)
    gateway.start()
    # A download in progress keeps the shutdown waiting.
    conn = gateway.connection(timeout=60)
    conn.request("GET", path)
    resp = conn.getresponse()
    first = resp.read(4096)
    gateway.signal(signal.SIGINT)
    gateway.syslog.wait_for(r"Shutting down\.\.\. ")
    gateway.signal(signal.SIGINT)
    gateway.syslog.wait_for(r"Server already shutting down")
    assert first + resp.read() == data
    status, out, _ = wait_exit(gateway)
    assert status == 0
    assert out == SHUTDOWN_LINES
    assert gateway.syslog.text().count("Shutting down... ") == 1


def slow_download(gateway, size):
    data = os.urandom(size)
    (gateway.node_root / "slow.bin").write_bytes(data)
    query = urllib.parse.urlencode({"path": "/slow.bin", "node": "node.example", "user": "alice"})
    return data, f"{BASE}/v1/file/download?{query}"


def test_graceful_shutdown_completes_a_slow_download(gateway):
    gateway.standin_conf.update({"slow_delay_ms": "100", "slow_chunk": "16384"})
    data, path = slow_download(gateway, 16384 * 12)
    gateway.start("--graceful-timeout", "60s")
    conn = gateway.connection(timeout=60)
    conn.request("GET", path)
    resp = conn.getresponse()
    assert resp.status == 200
    first = resp.read(16384)
    gateway.signal(signal.SIGINT)
    rest = resp.read()
    assert first + rest == data
    status, out, _ = wait_exit(gateway)
    assert status == 0
    assert "HTTP server Shutdown:" not in gateway.syslog.text()


def test_graceful_shutdown_deadline_ends_a_slow_download(gateway):
    gateway.standin_conf.update({"slow_delay_ms": "200", "slow_chunk": "1024"})
    data, path = slow_download(gateway, 1024 * 200)
    gateway.start("--graceful-timeout", "300ms")
    conn = gateway.connection(timeout=60)
    conn.request("GET", path)
    resp = conn.getresponse()
    assert resp.status == 200
    resp.read(1024)
    gateway.signal(signal.SIGINT)
    status, _, _ = wait_exit(gateway)
    assert status == 0
    gateway.syslog.wait_for(r"HTTP server Shutdown: context deadline exceeded")
    with pytest.raises((http_incomplete(), ConnectionError)):
        got = resp.read()
        assert len(got) < len(data)  # never reached: the read must fail
        raise AssertionError("a cut download read as complete")


def http_incomplete():
    import http.client
    return http.client.IncompleteRead


# --- limits and listeners -------------------------------------------------------------

def leave_free_descriptors(pid, free):
    """Lowers the process's soft limit of open files so that exactly `free`
    descriptor numbers below it are unused (the limit bounds numbers, and the
    open ones may lie anywhere); returns the hard limit."""
    hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)[1]
    in_use = {int(fd) for fd in os.listdir(f"/proc/{pid}/fd")}
    limit, unused = 0, 0
    while unused < free:
        unused += limit not in in_use
        limit += 1
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, hard))
    return hard


USER_STR = 'UserStr:{{"transferID":"t-{}"}}\n'


def api_listener(gateway):
    gateway.start()
    url = f"http://127.0.0.1:{gateway.port}"
    return gateway.port, rf"Cannot accept connections at {re.escape(url)}: Too many open files", \
        rf"Accepting connections at {re.escape(url)} again"


def admin_listener(gateway):
    gateway.props["serverconfig.admin_address"] = "127.0.0.1:0"
    gateway.start()
    port = int(gateway.syslog.wait_for(r"Admin listener serving .* at http://127\.0\.0\.1:(\d+)").group(1))
    url = f"http://127.0.0.1:{port}"
    return port, rf"Cannot accept connections at {re.escape(url)}: Too many open files", \
        rf"Accepting connections at {re.escape(url)} again"


def management_port(gateway):
    from test_driver import free_port
    port = free_port()
    gateway.props["transferconfig.management_server_port"] = str(port)
    gateway.props["vexaconfig.debug_enabled"] = "true"
    gateway.start()
    return port, (r"Error in accepting connections on the WISP transfer management server, "
                  r"error message \(Too many open files\)"), \
        r"Accepting connections at the WISP transfer management server again"


@pytest.mark.skipif(bool(os.environ.get("GW_SANITIZE")),
                    reason="with the sanitizer runtime no accept failure reaches the log receiver once "
                           "the descriptor table is full (see test_management_port)")
@pytest.mark.parametrize("listener", [api_listener, admin_listener, management_port],
                         ids=["api", "admin", "management"])
def test_running_out_of_descriptors_is_logged_once_per_episode(gateway, listener):
    """New connections wait while descriptors are short: a warning when
    accepting begins to fail, one line when it works again, nothing per
    retry; the connections that waited are served then."""
    port, began, ended = listener(gateway)
    pid = gateway.proc.pid
    hard = leave_free_descriptors(pid, 4)
    management = listener is management_port
    # Only the management port's clients speak first; a served HTTP request
    # would free its descriptor and end the shortage early.
    conns = [socket.create_connection(("127.0.0.1", port), timeout=30) for _ in range(12)]
    if management:
        for i, s in enumerate(conns):
            s.sendall(USER_STR.format(i).encode())
    gateway.syslog.wait_for(began)
    time.sleep(2.5)  # a rate: no event marks the end of the window; retries are at most 1 s apart
    assert len(re.findall(began, gateway.syslog.text())) == 1
    assert not re.search(ended, gateway.syslog.text())

    resource.prlimit(pid, resource.RLIMIT_NOFILE, (hard, hard))
    m = gateway.syslog.wait_for(ended + r", after (\d+) failed attempts in (\d+\.\d) s")
    assert int(m.group(1)) >= 3 and float(m.group(2)) >= 2.0, m.group(0)
    if management:
        gateway.syslog.wait_for(r"WISP Message Received:UserStr:.*transferID=t-11\b")
    else:
        path = f"{BASE}/v1/info" if listener is api_listener else "/healthz"
        for s in conns:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        for s in conns:
            assert s.makefile("rb").readline().startswith(b"HTTP/1.1 200 ")
    for s in conns:
        s.close()
    assert len(re.findall(began, gateway.syslog.text())) == 1
    assert len(re.findall(ended, gateway.syslog.text())) == 1


def test_header_limit_answers_431_but_bodies_are_not_limited_by_it(gateway):
    gateway.start()
    big = b"X-Big: " + b"a" * 2_000_000 + b"\r\n"
    reply = raw_exchange("127.0.0.1", gateway.port,
                         b"GET /orvane/http-gwy/v1/info HTTP/1.1\r\nHost: x\r\n" + big + b"\r\n")
    assert reply.startswith(b"HTTP/1.1 431 Request Header Fields Too Large\r\n")
    # A body larger than the header limit reaches the router (which refuses the method).
    status, _, _ = gateway.request("POST", f"{BASE}/v1/info", body=b"{" + b" " * 1_500_000 + b"}",
                                   headers={"Content-Type": "application/json"})
    assert status != 431 and status < 500


def test_max_header_size_option(gateway):
    gateway.start("--max-header-size", "2kB")
    reply = raw_exchange("127.0.0.1", gateway.port,
                         b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 3000 + b"\r\n\r\n")
    assert reply.startswith(b"HTTP/1.1 431 ")


def test_ipv6_listener(gateway):
    if not socket.has_ipv6:
        pytest.skip("no IPv6")
    try:
        socket.socket(socket.AF_INET6).bind(("::1", 0))
    except OSError:
        pytest.skip("no IPv6 loopback")
    gateway.props["serverconfig.host"] = "::1"
    gateway.start()
    assert re.fullmatch(r"http://\[::1\]:\d+", gateway.url)
    reply = raw_exchange("::1", gateway.port, b"GET /orvane/http-gwy/v1/info HTTP/1.1\r\nHost: x\r\n"
                         b"Connection: close\r\n\r\n", socket.AF_INET6)
    assert reply.startswith(b"HTTP/1.1 200 ")


def test_port_in_use_is_fatal(gateway):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        gateway.props["serverconfig.port"] = str(taken.getsockname()[1])
        gateway.start(wait=False)
        status, _, err = wait_exit(gateway)
    assert status == 1
    assert "address already in use" in err


# --- TLS ---------------------------------------------------------------------------------

SUITES = {"ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES128-GCM-SHA256",
          "ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"}


def tls_connect(gateway, ctx):
    raw = socket.create_connection(("127.0.0.1", gateway.port), timeout=10)
    return ctx.wrap_socket(raw, server_hostname="127.0.0.1")


def test_https_serves_only_the_fixed_suites(https_gateway):
    gw = https_gateway
    gw.start()
    assert gw.url.startswith("https://127.0.0.1:")
    status, _, body = gw.request("GET", f"{BASE}/v1/info")
    assert status == 200

    tls12 = gw.ssl_context(maximum_version=ssl.TLSVersion.TLSv1_2)
    with tls_connect(gw, tls12) as s:
        assert s.version() == "TLSv1.2"
        # The server's preference wins: the first suite that fits its key.
        assert s.cipher()[0] == "ECDHE-ECDSA-AES256-GCM-SHA384"
        assert s.selected_alpn_protocol() is None

    alpn = gw.ssl_context()
    alpn.set_alpn_protocols(["http/1.1"])
    with tls_connect(gw, alpn) as s:
        assert s.selected_alpn_protocol() == "http/1.1"

    refused = []
    old = gw.ssl_context()
    try:
        old.minimum_version = ssl.TLSVersion.TLSv1_1
        old.maximum_version = ssl.TLSVersion.TLSv1_1
        old.set_ciphers("ALL:@SECLEVEL=0")
        refused.append(("TLS 1.1", old))
    except (ValueError, ssl.SSLError):
        pass
    cbc = gw.ssl_context(maximum_version=ssl.TLSVersion.TLSv1_2)
    cbc.set_ciphers("ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES128-SHA:AES128-SHA256")
    refused.append(("CBC only", cbc))
    for name, ctx in refused:
        # The refusal is the server's alert, not the client's own objection.
        with pytest.raises(ssl.SSLError, match="ALERT"):
            tls_connect(gw, ctx).close()
            pytest.fail(name)


def test_each_allowed_suite_is_usable_over_tls12(https_gateway, tmp_path):
    gw = https_gateway
    gw.start()
    for suite in ["ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"]:
        ctx = gw.ssl_context(maximum_version=ssl.TLSVersion.TLSv1_2)
        ctx.set_ciphers(suite)
        with tls_connect(gw, ctx) as s:
            assert s.cipher()[0] == suite


def test_mutual_tls(https_gateway, tmp_path):
    gw = https_gateway
    ca = make_certs(tmp_path / "ca", name="ca", cn="127.0.0.9")
    client_crt, client_key = make_certs(tmp_path / "client", name="client", cn="client", ca=ca)
    other_ca = make_certs(tmp_path / "other", name="ca", cn="127.0.0.8")
    stranger = make_certs(tmp_path / "other", name="client", cn="stranger", ca=other_ca)
    gw.env["TLS_CA_CERTIFICATE"] = str(ca[0])
    gw.start()

    good = gw.ssl_context()
    good.load_cert_chain(client_crt, client_key)
    with tls_connect(gw, good) as s:
        s.sendall(b"GET /orvane/http-gwy/v1/info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        assert s.recv(100).startswith(b"HTTP/1.1 200 ")

    bad = gw.ssl_context()
    bad.load_cert_chain(*stranger)
    for ctx in [gw.ssl_context(), bad]:
        with pytest.raises((ssl.SSLError, ConnectionResetError, BrokenPipeError)):
            with tls_connect(gw, ctx) as s:
                # With TLS 1.3 the refusal may arrive after the handshake.
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                if not s.recv(100):
                    raise ConnectionResetError("closed")


@pytest.mark.parametrize("content, message", [
    ("not a certificate\n", "cannot parse CA certificate"),
    (None, "no such file or directory"),
])
def test_bad_client_ca_file_is_fatal(https_gateway, tmp_path, content, message):
    path = tmp_path / "ca.pem"
    if content is not None:
        path.write_text(content)
    https_gateway.start("--tls-ca", str(path), wait=False)
    status, _, err = wait_exit(https_gateway)
    assert status == 1
    assert message in err


def test_unloadable_configured_certificate_is_fatal(https_gateway, tmp_path):
    broken = tmp_path / "broken.crt"
    broken.write_text("not a certificate\n")
    https_gateway.props["serverconfig.cert"] = str(broken)
    https_gateway.start(wait=False)
    status, _, _ = wait_exit(https_gateway)
    assert status == 1
    https_gateway.syslog.wait_for(
        r"Error in loading certificates for server in HTTPS mode\.Certificate File " + re.escape(str(broken)))
