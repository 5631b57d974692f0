"""The shared spec store reached as operators run Redis: with a password or
an ACL user, over TLS against a CA of the test's own, and through Sentinel
across a failover. Real redis-server and redis-sentinel on loopback ports.
"""
import json
import shutil
import socket
import subprocess
import threading

import pytest

from conftest import await_condition
from test_admin import admin_port, scrape, value
from test_download import INVALIDATED, fetch, put_node_file, records, start, submit
from test_spec_store import KEY_PREFIX, STORE_UNAVAILABLE, Redis, free_port, post_spec, zip_names


def needs(program):
    if not shutil.which(program):
        pytest.fail(f"{program} is not installed (scripts/install-deps.sh)")


@pytest.fixture
def servers():
    """Starts Redis servers (and sentinels) for a test and stops them all."""
    started = []

    def run(server, **kw):
        started.append(server)
        return server.start(**kw)
    yield run
    for server in reversed(started):
        server.stop()


def serve_through(gateway, url, **props):
    gateway.props["serverconfig.admin_address"] = "127.0.0.1:0"
    # In the override file, which may refer to the environment.
    gateway.overrides = {"transferconfig.spec_store": url}
    gateway.props.update(props)
    put_node_file(gateway, "/data/a.txt", b"abc")
    start(gateway)
    return admin_port(gateway)


def served(gateway):
    """A spec submitted and downloaded once; its id."""
    spec_id = submit(gateway, ["/data/a.txt"])
    status, _, body = fetch(gateway, spec_id)
    assert status == 200 and zip_names(body) == ["data/a.txt"], body[:300]
    assert fetch(gateway, spec_id)[::2] == (400, INVALIDATED)
    return spec_id


def refused(gateway, port, cause, log):
    """The store unavailable: 503 for a submission, the cause counted and logged."""
    status, _, body = post_spec(gateway, ["/data/a.txt"])
    assert (status, body) == (503, STORE_UNAVAILABLE + b"\n")
    gateway.syslog.wait_for(log)
    assert value(scrape(port), "httpgateway_spec_store_errors_total", cause=cause) >= 1
    assert len(records(gateway)) == 0


# --- credentials --------------------------------------------------------------

# Reserved characters, written percent-encoded in the address.
PASSWORD = "Pa@ss/w:rd%7-secret"
ENCODED = "Pa%40ss%2Fw%3Ard%257-secret"
WRONG = "Wrong-secret-42"


def password_redis(servers, tmp_path):
    """A Redis that wants PASSWORD, with the ACL user gw of the same password."""
    needs("redis-server")
    redis = servers(Redis(tmp_path / "redis", args=["--requirepass", PASSWORD],
                          cli_args=["--no-auth-warning", "-a", PASSWORD]))
    # The gw user may run only the commands the README lists, on the gateway's keys.
    redis.cli("ACL", "SETUSER", "gw", "on", f">{PASSWORD}", "~httpgateway:*", "+set", "+get", "+exists",
              "+dbsize", "+eval", "+time", "+getdel", "+select")
    return redis


@pytest.mark.parametrize("user, password, accepted", [
    ("", ENCODED, True),            # requirepass: AUTH password
    ("gw", ENCODED, True),          # an ACL user: AUTH user password
    ("", WRONG, False),
    ("gw", WRONG, False),
    ("nobody", ENCODED, False),
], ids=["password", "acl-user", "wrong-password", "acl-wrong-password", "unknown-user"])
def test_credentials_from_the_environment_are_sent_and_never_shown(gateway, tmp_path, servers, user, password,
                                                                     accepted):
    redis = password_redis(servers, tmp_path)
    # The password comes from the environment, through a ${NAME} reference.
    gateway.env["GW_REDIS_PASSWORD"] = password
    port = serve_through(gateway, f"redis://{user}:${{GW_REDIS_PASSWORD}}@127.0.0.1:{redis.port}/1")
    if accepted:
        kept = submit(gateway, ["/data/a.txt"])
        assert redis.cli("-n", "1", "EXISTS", KEY_PREFIX + kept) == "1"
        served(gateway)
        # DBSIZE, which the scrape and readiness run, is allowed too.
        assert value(scrape(port), "httpgateway_spec_store_up") == 1
        assert value(scrape(port), "httpgateway_spec_store_errors_total", cause="auth") == 0
    else:
        refused(gateway, port, "auth",
                rf"Transfer spec store unavailable \(redis 127\.0\.0\.1:{redis.port}: AUTH: WRONGPASS ")
    # The address is shown with its password masked, wherever it is shown.
    gateway.syslog.wait_for(rf"Transfer specs kept in redis://{user}:\*\*\*@127\.0\.0\.1:{redis.port}/1 ")
    for secret in (PASSWORD, ENCODED, WRONG, "Pa@ss", "Pa%40ss"):
        assert secret not in gateway.syslog.text(), secret
        assert secret not in json.dumps(list(map(str, scrape(port).items()))), secret



PASSWORD_KEY = "transferconfig.spec_store_password"


@pytest.mark.parametrize("source", ["file", "credential"])
@pytest.mark.parametrize("user", ["", "gw"], ids=["requirepass", "acl-user"])
def test_the_store_password_kept_out_of_the_address_is_sent_and_never_shown(gateway, tmp_path, servers, source,
                                                                           user):
    redis = password_redis(servers, tmp_path)
    # The file holds the password as it is, not percent-encoded.
    if source == "file":
        (tmp_path / "redis_password").write_text(PASSWORD + "\n")
        gateway.props[PASSWORD_KEY + "_file"] = str(tmp_path / "redis_password")
    else:
        (tmp_path / "creds").mkdir()
        (tmp_path / "creds" / "spec_store_password").write_text(PASSWORD + "\n")
        gateway.env["CREDENTIALS_DIRECTORY"] = str(tmp_path / "creds")
    # A user, if any, is named in the address, with no password after its colon.
    credentials = f"{user}:@" if user else ""
    port = serve_through(gateway, f"redis://{credentials}127.0.0.1:{redis.port}/1")
    kept = submit(gateway, ["/data/a.txt"])
    assert redis.cli("-n", "1", "EXISTS", KEY_PREFIX + kept) == "1"
    served(gateway)
    if user:
        assert "gw" in redis.cli("CLIENT", "LIST")  # the gateway's connection is the ACL user's
    assert value(scrape(port), "httpgateway_spec_store_errors_total", cause="auth") == 0
    for secret in (PASSWORD, ENCODED):
        assert secret not in gateway.syslog.text() + "".join(gateway.stderr_seen), secret
        assert secret not in json.dumps(list(map(str, scrape(port).items()))), secret


def test_a_store_password_given_twice_or_for_no_store_ends_the_start_up(gateway, tmp_path):
    (tmp_path / "redis_password").write_text("pw-in-the-file\n")
    cases = [
        ({"transferconfig.spec_store": "redis://:pw-in-the-address@127.0.0.1:6379"}, "given twice"),
        ({"transferconfig.spec_store": ""}, "names no Redis store"),
    ]
    for props, reason in cases:
        gateway.props.update(props)
        gateway.props[PASSWORD_KEY + "_file"] = str(tmp_path / "redis_password")
        mark = len(gateway.syslog.lines)
        result = gateway.run("stop")
        assert result.returncode == 1, reason
        # Checked once the log has moved to syslog.
        gateway.syslog.wait_for(rf"Invalid TransferConfig\.SpecStorePassword .*{reason}", start=mark)
        for secret in ("pw-in-the-file", "pw-in-the-address"):
            assert secret not in result.stderr + result.stdout + gateway.syslog.text(), secret


# --- TLS ------------------------------------------------------------------------

def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def make_ca(directory, name):
    directory.mkdir(parents=True, exist_ok=True)
    crt, key = directory / f"{name}.crt", directory / f"{name}.key"
    openssl("req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", str(key), "-out", str(crt), "-days", "2", "-subj", f"/CN={name}")
    return crt, key


def make_server_cert(directory, ca, names):
    crt, key, csr, ext = (directory / n for n in ("redis.crt", "redis.key", "redis.csr", "redis.ext"))
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", str(key), "-out", str(csr), "-subj", "/CN=redis")
    ext.write_text(f"subjectAltName={names}\n")
    openssl("x509", "-req", "-in", str(csr), "-CA", str(ca[0]), "-CAkey", str(ca[1]), "-CAcreateserial",
            "-out", str(crt), "-days", "2", "-extfile", str(ext))
    return crt, key


@pytest.mark.parametrize("host, trusted, names, refusal", [
    ("127.0.0.1", "test-ca", "IP:127.0.0.1", None),
    # A name: resolved, and checked against the certificate's names.
    ("localhost", "test-ca", "DNS:localhost", None),
    ("localhost", "test-ca", "DNS:redis.example,IP:127.0.0.1", "hostname mismatch"),
    # The server sends its CA along, which the gateway does not trust.
    ("127.0.0.1", "other-ca", "IP:127.0.0.1", "self-signed certificate in certificate chain"),
    # Signed by the trusted CA, for another address than the one connected to.
    ("127.0.0.1", "test-ca", "IP:127.0.0.2,DNS:redis.example", "IP address mismatch"),
], ids=["right-ca", "right-name", "wrong-name", "wrong-ca", "wrong-address"])
def test_tls_checks_the_servers_certificate(gateway, tmp_path, servers, host, trusted, names, refusal):
    needs("redis-server")
    pki = tmp_path / "pki"
    ca = make_ca(pki, "test-ca")
    make_ca(pki, "other-ca")
    crt, key = make_server_cert(pki, ca, names)
    redis = Redis(tmp_path / "redis")
    redis.args = ["--port", "0", "--tls-port", str(redis.port), "--tls-cert-file", str(crt),
                  "--tls-key-file", str(key), "--tls-ca-cert-file", str(ca[0]), "--tls-auth-clients", "no"]
    servers(redis)
    port = serve_through(gateway, f"rediss://{host}:{redis.port}",
                         **{"transferconfig.spec_store_ca_file": str(pki / f"{trusted}.crt")})
    if refusal is None:
        served(gateway)
        gateway.syslog.wait_for(rf"Transfer spec store connected \(redis {host}:{redis.port}\)")
    else:
        refused(gateway, port, "connect", rf"Transfer spec store unavailable \(redis {host}:{redis.port}: "
                                          rf"TLS handshake: certificate not accepted: {refusal}\)")


def test_a_plain_client_is_not_served_by_a_tls_only_port(gateway, tmp_path, servers):
    """redis:// against a TLS port: no answer the gateway could take for one."""
    needs("redis-server")
    pki = tmp_path / "pki"
    crt, key = make_server_cert(pki, make_ca(pki, "test-ca"), "IP:127.0.0.1")
    redis = Redis(tmp_path / "redis")
    redis.args = ["--port", "0", "--tls-port", str(redis.port), "--tls-cert-file", str(crt),
                  "--tls-key-file", str(key), "--tls-auth-clients", "no"]
    servers(redis)
    port = serve_through(gateway, redis.url)
    status, _, body = post_spec(gateway, ["/data/a.txt"])
    assert (status, body) == (503, STORE_UNAVAILABLE + b"\n")
    assert len(records(gateway)) == 0
    assert value(scrape(port), "httpgateway_spec_store_errors_total", cause="lost") >= 1


# --- Sentinel -------------------------------------------------------------------

class Sentinel(Redis):
    """A redis-sentinel watching one master under the name "main"."""

    def __init__(self, directory, master):
        super().__init__(directory)
        self.master = master

    def command(self):
        conf = self.dir / "sentinel.conf"
        conf.write_text(f"port {self.port}\nbind 127.0.0.1\ndir {self.dir}\n"
                        f"sentinel monitor main 127.0.0.1 {self.master.port} 1\n"
                        "sentinel down-after-milliseconds main 2000\n"
                        "sentinel failover-timeout main 10000\n")
        return ["redis-sentinel", str(conf)]

    def master_port(self):
        return int(self.cli("SENTINEL", "get-master-addr-by-name", "main").split()[1])


def test_specs_keep_flowing_through_a_sentinel_failover(gateway, tmp_path, servers):
    needs("redis-server")
    needs("redis-sentinel")
    master = servers(Redis(tmp_path / "master"))
    replica = Redis(tmp_path / "replica")
    replica.args = ["--replicaof", "127.0.0.1", str(master.port)]
    servers(replica)
    assert await_condition(lambda: "master_link_status:up" in replica.cli("INFO", "replication"))
    sentinel = servers(Sentinel(tmp_path / "sentinel", master), ready="+monitor master main")
    assert await_condition(lambda: f"{replica.port}" in sentinel.cli("SENTINEL", "replicas", "main"), timeout=20)

    # The first sentinel listed is not running: the next one is asked.
    silent = free_port()
    serve_through(gateway, f"redis-sentinel://127.0.0.1:{silent},127.0.0.1:{sentinel.port}/main/2")
    served(gateway)
    gateway.syslog.wait_for(rf"Transfer spec store connected \(redis 127\.0\.0\.1:{master.port}\)")
    # Stored before the failover, and replicated: still there after it.
    kept = submit(gateway, ["/data/a.txt"])
    assert await_condition(lambda: replica.cli("-n", "2", "EXISTS", KEY_PREFIX + kept) == "1")

    # Refused (NOGOODSLAVE) until the sentinel has heard from the replica itself.
    assert await_condition(lambda: sentinel.cli("SENTINEL", "FAILOVER", "main") == "OK", timeout=30)
    assert await_condition(lambda: sentinel.master_port() == replica.port, timeout=30)

    # The old master drops its clients as it becomes a replica; the gateway
    # asks the sentinel again and follows.
    def flowing():
        status, _, body = post_spec(gateway, ["/data/a.txt"])
        return status == 200 and replica.cli("-n", "2", "EXISTS", KEY_PREFIX + json.loads(body)["transfer_spec_id"]) == "1"
    assert await_condition(flowing, timeout=30)
    # That the outage is logged once and its end once is the outage test's
    # to show; here the specs flowing to the new master are the point.
    status, _, body = fetch(gateway, kept)
    assert status == 200 and zip_names(body) == ["data/a.txt"]
    served(gateway)


class FakeSentinel:
    """Answers each command it reads with one fixed RESP answer: a sentinel
    that names whatever the test wants."""

    def __init__(self, answer):
        self.answer = answer
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                while conn.recv(4096):
                    conn.sendall(self.answer)

    def close(self):
        self.sock.close()


def resp_address(port):
    return f"*2\r\n$9\r\n127.0.0.1\r\n${len(str(port))}\r\n{port}\r\n".encode()


@pytest.mark.parametrize("named, cause, log", [
    # A replica named as the master (stale sentinel): ROLE tells it apart.
    ("replica", "reply", r"redis 127\.0\.0\.1:{replica}: the sentinels' master main is no master \(ROLE: slave\)"),
    ("nothing", "connect", r"redis-sentinel main: no sentinel names its address \(redis 127\.0\.0\.1:{sentinel}: "
                           r"knows no master main\)"),
])
def test_only_a_master_named_by_a_sentinel_is_used(gateway, tmp_path, servers, named, cause, log):
    needs("redis-server")
    master = servers(Redis(tmp_path / "master"))
    replica = Redis(tmp_path / "replica")
    replica.args = ["--replicaof", "127.0.0.1", str(master.port)]
    servers(replica)
    sentinel = FakeSentinel(resp_address(replica.port) if named == "replica" else b"*-1\r\n")
    try:
        port = serve_through(gateway, f"redis-sentinel://127.0.0.1:{sentinel.port}/main")
        refused(gateway, port, cause, log.format(replica=replica.port, sentinel=sentinel.port))
    finally:
        sentinel.close()
