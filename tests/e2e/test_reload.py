"""Configuration reload on SIGHUP, end to end: certificate rotation for new
connections while a download in flight completes, the CORS origins, keys
that need a restart, and reloads that fail and keep what runs. The gateway
survives every SIGHUP, also one that arrives while it is still starting.
"""
import re
import signal
import socket
import ssl
from pathlib import Path

import pytest
import websocket

from conftest import BASE, make_certs, write_properties
from test_server import slow_download
from test_upload import connect

RELOADED = r"Configuration reloaded"
FAILED = r"Configuration reload failed, the running configuration is kept: "


def peer_certificate(gw):
    """The DER certificate a new TLS connection is given."""
    ctx = gw.ssl_context()
    with ctx.wrap_socket(socket.create_connection(("127.0.0.1", gw.port), timeout=10),
                         server_hostname="127.0.0.1") as s:
        return s.getpeercert(binary_form=True)


def der(crt):
    return ssl.PEM_cert_to_DER_cert(crt.read_text())


def reload(gw, outcome):
    """Sends SIGHUP and waits for the reload's outcome line; returns it."""
    mark = len(gw.syslog.lines)
    gw.signal(signal.SIGHUP)
    return gw.syslog.wait_for(outcome + ".*", start=mark).group(0)


def override(gw, values):
    """Writes the override file as a reload will find it."""
    write_properties(gw.config_dir / "gatewayconfig.properties", values)


def allow_origin(gw, origin, preflight=False):
    headers = {"Origin": origin}
    if preflight:
        headers["Access-Control-Request-Method"] = "GET"
    status, h, _ = gw.request("OPTIONS" if preflight else "GET", f"{BASE}/v1/info", headers=headers)
    assert status == 200
    return h.get("Access-Control-Allow-Origin")


def upgrade_admitted(gw, origin):
    try:
        connect(gw, origin=origin).close()
        return True
    except websocket.WebSocketBadStatusException as refused:
        assert refused.status_code == 403
        return False


# --- certificate rotation ------------------------------------------------------------------

@pytest.mark.parametrize("how", ["in place", "new files named by the override"])
def test_sighup_rotates_the_certificate_while_a_download_in_flight_completes(https_gateway, tmp_path, how):
    gw = https_gateway
    gw.standin_conf.update({"slow_delay_ms": "100", "slow_chunk": "16384"})
    data, path = slow_download(gw, 16384 * 15)
    gw.start()
    old_crt = gw.props["serverconfig.cert"]
    before = peer_certificate(gw)
    assert before == der(Path(old_crt))

    conn = gw.connection(timeout=60)
    conn.request("GET", path)
    resp = conn.getresponse()
    assert resp.status == 200
    first = resp.read(16384)

    if how == "in place":
        new_crt, _ = make_certs(tmp_path / "certs")  # the same names, new files
    else:
        new_crt, new_key = make_certs(tmp_path / "rotated", name="next")
        override(gw, {"serverconfig.cert": str(new_crt), "serverconfig.key": str(new_key)})
    line = reload(gw, RELOADED)
    assert f"certificate file {new_crt} " in line

    after = peer_certificate(gw)
    assert after == der(new_crt) and after != before
    # The connection made before the reload streams on to its last byte.
    assert first + resp.read() == data
    assert gw.proc.poll() is None
    assert gw.request("GET", f"{BASE}/v1/info")[0] == 200


@pytest.mark.parametrize("breakage, reason", [
    ("key of another certificate", "do not load"),
    ("certificate file not a certificate", "do not load"),
    ("certificate file missing", "is not found"),
])
def test_sighup_with_a_bad_certificate_keeps_the_running_one(https_gateway, tmp_path, breakage, reason):
    gw = https_gateway
    gw.props["serverconfig.cors"] = '["https://old.example"]'
    gw.start()
    before = peer_certificate(gw)
    crt, key = gw.props["serverconfig.cert"], gw.props["serverconfig.key"]
    if breakage == "key of another certificate":
        _, other_key = make_certs(tmp_path / "other")
        values = {"serverconfig.key": str(other_key)}
    elif breakage == "certificate file not a certificate":
        broken = tmp_path / "broken.crt"
        broken.write_text("not a certificate\n")
        values = {"serverconfig.cert": str(broken)}
    else:
        values = {"serverconfig.cert": str(tmp_path / "absent.crt")}
    # The origins in the same reload are not taken over either: a reload
    # applies whole or not at all.
    values["serverconfig.cors"] = '["https://new.example"]'
    override(gw, values)

    line = reload(gw, FAILED)
    assert reason in line
    assert peer_certificate(gw) == before
    assert allow_origin(gw, "https://new.example") is None
    assert allow_origin(gw, "https://old.example") == "https://old.example"
    assert gw.proc.poll() is None

    # Once mended, the next SIGHUP takes it.
    override(gw, {"serverconfig.cert": crt, "serverconfig.key": key,
                  "serverconfig.cors": '["https://new.example"]'})
    reload(gw, RELOADED)
    assert allow_origin(gw, "https://new.example") == "https://new.example"


# --- CORS and the other keys ---------------------------------------------------------------

def test_sighup_replaces_the_cors_origins_for_the_next_requests(gateway):
    gateway.props["serverconfig.cors"] = '["https://old.example"]'
    gateway.start()
    assert allow_origin(gateway, "https://app.new.example") is None
    assert not upgrade_admitted(gateway, "https://app.new.example")

    override(gateway, {"serverconfig.cors": '["https://*.new.example"]'})
    line = reload(gateway, RELOADED)
    assert "[serverconfig.cors]" in line and "CORS origins [https://*.new.example]" in line

    for origin, allowed in [("https://app.new.example", True), ("https://old.example", False)]:
        for preflight in (False, True):
            assert allow_origin(gateway, origin, preflight) == (origin if allowed else None), (origin, preflight)
        assert upgrade_admitted(gateway, origin) == allowed, origin


def test_sighup_logs_keys_that_need_a_restart_and_keeps_them(gateway):
    gateway.props["serverconfig.cors"] = '["https://old.example"]'
    gateway.start()
    port = gateway.port
    override(gateway, {
        "serverconfig.port": str(port + 1),
        "transferconfig.zip_compression": "6",
        "transferconfig.scp_passphrase": "new-secret-phrase",
        "serverconfig.cors": '["https://new.example"]',
    })
    mark = len(gateway.syslog.lines)
    reload(gateway, RELOADED)
    for key in ["serverconfig.port", "transferconfig.scp_passphrase", "transferconfig.zip_compression"]:
        gateway.syslog.wait_for(r"Configuration key \(" + key.replace(".", r"\.") +
                                r"\) changed: a reload does not apply it, the running value is kept until a "
                                r"restart", start=mark)
    assert "new-secret-phrase" not in gateway.syslog.text()
    assert "Configuration key (serverconfig.cors)" not in gateway.syslog.text()
    # Still on the port it started with, with the new origins.
    assert allow_origin(gateway, "https://new.example") == "https://new.example"
    assert gateway.port == port

    # Reported again on the next reload: the running value is still the old one.
    mark = len(gateway.syslog.lines)
    reload(gateway, RELOADED)
    gateway.syslog.wait_for(r"Configuration key \(serverconfig\.port\) changed", start=mark)


@pytest.mark.parametrize("overrides, reason", [
    ('serverconfig.cors=not json\n', r"Expected string array"),
    ('serverconfig.cors=["https://new.example"]\nserverconfig.port=eighty\n', r"Expected Integer"),
    ('serverconfig.cors=["https://new.example"]\nbroken=${unclosed\n',
     r"Invalid Gateway overriding property file .*malformed expression"),
    ('serverconfig.cors=["https://new.example"]\nserverconfig.host=not-an-address\n',
     r"Invalid ServerConfig\.Host"),
])
def test_a_failed_reload_keeps_the_running_values_and_says_why(gateway, overrides, reason):
    gateway.props["serverconfig.cors"] = '["https://old.example"]'
    gateway.start()
    (gateway.config_dir / "gatewayconfig.properties").write_text(overrides, encoding="utf-8")
    line = reload(gateway, FAILED)
    assert re.search(reason, line), line
    assert "Program Exit" not in line
    assert allow_origin(gateway, "https://new.example") is None
    assert allow_origin(gateway, "https://old.example") == "https://old.example"
    assert gateway.proc.poll() is None


def test_a_sighup_while_starting_neither_ends_it_nor_is_lost(gateway):
    gateway.start(wait=False)
    # The first line of the start-up: the configuration is being read.
    assert "Initializing TransferSpec Store" in gateway.proc.stderr.readline()
    gateway.signal(signal.SIGHUP)
    gateway.syslog.wait_for(r"Serving orvane httpgateway at http://", timeout=20)
    gateway.syslog.wait_for(r"Reloading the configuration \(SIGHUP\)")
    gateway.syslog.wait_for(RELOADED)
    assert gateway.proc.poll() is None

