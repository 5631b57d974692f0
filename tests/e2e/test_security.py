"""Security in depth against the real executable: where the client key's
passphrase may come from, that no credential a request or a spec carries
reaches the log or the metrics, and the protective header fields of the
gateway's own answers (over HTTP/1.1 and HTTP/2).
"""
import base64
import hashlib
import http.client
import json
import re
import urllib.parse

import pytest

from conftest import BASE
from test_admin import admin_get, admin_port
from test_download import file_download_path, put_node_file, records, start
from test_driver import free_port
from test_http2 import H2Client
from test_upload import connect, finish, slice_message

PASSPHRASE_KEY = "transferconfig.scp_passphrase"
FILE_KEY = "transferconfig.scp_passphrase_file"
INFO = f"{BASE}/v1/info"
# A download broken off after its head: cut short (HTTP/1.1) or reset (HTTP/2).
BROKEN = (AssertionError, OSError, http.client.HTTPException)


def fatal_line(result):
    return next((line for line in result.stderr.splitlines() if "level=fatal" in line), "")


# --- where the passphrase comes from -----------------------------------------

@pytest.mark.parametrize("source", ["file", "credential"])
def test_the_passphrase_kept_out_of_the_properties_reaches_only_the_child(gateway, tmp_path, source):
    secret = "pp-from-a-" + source
    put_node_file(gateway, "/data/a.txt", b"hello")
    if source == "file":
        (tmp_path / "pass").write_text(secret + "\n")
        gateway.props.update({PASSPHRASE_KEY: "", FILE_KEY: str(tmp_path / "pass")})
        named_by = FILE_KEY
    else:
        (tmp_path / "creds").mkdir()
        (tmp_path / "creds" / "scp_passphrase").write_text(secret + "\n")
        gateway.props[PASSPHRASE_KEY] = ""
        gateway.env["CREDENTIALS_DIRECTORY"] = str(tmp_path / "creds")
        named_by = f"the systemd credential (scp_passphrase) of {PASSPHRASE_KEY}"
    start(gateway)
    status, _, body = gateway.request("GET", file_download_path("/data/a.txt"))
    assert (status, body) == (200, b"hello")
    [run] = records(gateway)
    assert run["env"] == [f"ORVANE_SCP_PASS={secret}"]  # one trailing line feed is not part of it
    gateway.stop()
    # Read before the logger takes over: the line is on standard error.
    stderr = "".join(gateway.stderr_seen)
    assert f"Key ({PASSPHRASE_KEY}) read from the file" in stderr and f"named by {named_by}" in stderr
    assert secret not in stderr + gateway.syslog.text()


def test_a_passphrase_source_that_fails_ends_the_start_up_naming_the_keys(gateway, tmp_path):
    (tmp_path / "pass").write_text("pp-in-the-file\n")
    (tmp_path / "creds").mkdir()
    (tmp_path / "creds" / "scp_passphrase").write_text("pp-credential\n")
    missing = tmp_path / "no-such-file"
    cases = [
        ({FILE_KEY: str(missing)}, None,
         f"The file ({missing}) named by {FILE_KEY} cannot be used: No such file or directory"),
        ({FILE_KEY: str(tmp_path)}, None, f"The file ({tmp_path}) named by {FILE_KEY} cannot be used: Is a directory"),
        ({PASSPHRASE_KEY: "pp-plain", FILE_KEY: str(tmp_path / "pass")}, None,
         f"The secret of {PASSPHRASE_KEY} is given twice, by {PASSPHRASE_KEY} and by {FILE_KEY}"),
        ({PASSPHRASE_KEY: "pp-plain"}, tmp_path / "creds",
         f"The secret of {PASSPHRASE_KEY} is given twice, by {PASSPHRASE_KEY} and by the systemd credential "
         f"(scp_passphrase) of {PASSPHRASE_KEY}"),
    ]
    for props, credentials, reason in cases:
        gateway.props.update({PASSPHRASE_KEY: "", FILE_KEY: ""})
        gateway.props.update(props)
        gateway.env.pop("CREDENTIALS_DIRECTORY", None)
        if credentials:
            gateway.env["CREDENTIALS_DIRECTORY"] = str(credentials)
        result = gateway.run("stop")
        assert result.returncode == 1, reason
        line = fatal_line(result)
        assert reason in line, result.stderr
        for secret in ("pp-in-the-file", "pp-credential", "pp-plain"):
            assert secret not in result.stderr + result.stdout


# --- no credential reaches the log or the metrics -----------------------------

# Distinctive values, each found nowhere else.
SECRETS = {
    "key passphrase (file)": "pp-7f3a91c2e4",
    "spec token": "tok-5b0e6d4a19",
    "spec remote password": "pw-c81f2e07b3",
    "spec cookie": "ck-93d1a6f0e2",
    "spec content-protection passphrase": "cp-2a77e0f1d8",
    "Cookie header": "hc-4e1b9c7a55",
    "Authorization header": "ha-d6f20a3c81",
}
BASIC = base64.b64encode(f"alice:{SECRETS['Authorization header']}".encode()).decode()
REQUEST_CREDENTIALS = [{"Cookie": f"session={SECRETS['Cookie header']}; theme=dark",
                        "Authorization": f"Bearer {SECRETS['Authorization header']}"},
                       {"Cookie": f"session={SECRETS['Cookie header']}", "Authorization": f"Basic {BASIC}"}]


def credentialed_spec(direction, sources=(), password=False, **members):
    spec = {"direction": direction, "remote_host": "node.example", "remote_user": "alice",
            "token": SECRETS["spec token"], "cookie": SECRETS["spec cookie"],
            "content_protection_passphrase": SECRETS["spec content-protection passphrase"],
            "paths": [{"source": s} for s in sources], **members}
    if password:
        spec.update(authentication="password", remote_password=SECRETS["spec remote password"])
    else:
        spec.update(authentication="token")
    return {"transfer_spec": spec}


def test_no_credential_reaches_the_log_or_the_metrics_at_the_most_verbose_level(https_gateway, tmp_path):
    gw = https_gateway
    (tmp_path / "pass").write_text(SECRETS["key passphrase (file)"] + "\n")
    gw.props.update({PASSPHRASE_KEY: "", FILE_KEY: str(tmp_path / "pass"),
                     # The most the gateway logs: every management line (a client
                     # reaches the port only when it is given), the client's debug.
                     "vexaconfig.debug_enabled": "true",
                     "transferconfig.management_server_port": str(free_port()),
                     "serverconfig.admin_address": "127.0.0.1:0",
                     "transferconfig.allowed_hosts": "node.example,127.0.0.1"})
    for name in ("a.txt", "b.txt", "fault-exit3-x/c.txt"):
        put_node_file(gw, f"/data/{name}", b"data of " + name.encode())
    start(gw, fault_by_name="true")

    def post(transport, document, headers):
        return ask(gw, transport, "POST", f"{BASE}/v1/download", json.dumps(document).encode(),
                   {**JSON, **headers})

    for transport, headers in zip(["http/1.1", "h2"], REQUEST_CREDENTIALS):
        # A ZIP download by id in token mode, and a raw one in password mode whose client fails.
        for document, outcome in [(credentialed_spec("receive", ["/data/a.txt", "/data/b.txt"]), 200),
                                  (credentialed_spec("receive", ["/data/fault-exit3-x/c.txt"], password=True),
                                   None)]:
            status, _, answer = post(transport, document, headers)
            assert status == 200, answer
            spec_id = json.loads(answer)["transfer_spec_id"]
            try:
                status, _, _ = ask(gw, transport, "GET", f"{BASE}/v1/download/{spec_id}", headers=headers)
                assert outcome is None or status == outcome
            except BROKEN as e:  # a failed client breaks the download off, as it should
                assert outcome is None, e
        # Refused and faulty specs: a host off the list, a NUL in the token, a body cut short.
        refused = credentialed_spec("receive", ["/data/a.txt"], remote_host="elsewhere.example")
        assert post(transport, refused, headers)[0] == 400
        nul = credentialed_spec("receive", ["/data/a.txt"])
        nul["transfer_spec"]["token"] += "\u0000"
        assert post(transport, nul, headers)[0] == 400
        cut = json.dumps(credentialed_spec("receive", ["/data/a.txt"]))[:-20].encode()
        assert ask(gw, transport, "POST", f"{BASE}/v1/download", cut, {**JSON, **headers})[0] == 400
        # The single-file download, a path that fails, and no operation at all.
        assert ask(gw, transport, "GET", file_download_path("/data/a.txt"), headers=headers)[0] == 200
        try:
            ask(gw, transport, "GET", file_download_path("/data/fault-exit3-x/c.txt"), headers=headers)
        except BROKEN:
            pass
        assert ask(gw, transport, "GET", "/nowhere", headers=headers)[0] == 404

    # Uploads: one that completes, one whose client fails, one in password mode.
    for headers, destination, password in [(REQUEST_CREDENTIALS[0], "/up", False),
                                           (REQUEST_CREDENTIALS[1], "/up/fault-exit3-x", False),
                                           (REQUEST_CREDENTIALS[0], "/up/pw", True)]:
        ws = connect(gw, header=[f"{k}: {v}" for k, v in headers.items()])
        spec = credentialed_spec("send", password=password, destination_root=destination)
        spec["transfer_spec"]["paths"] = [{"source": "u.txt", "file_size": 2}]
        ws.send(json.dumps(spec))
        ws.send(slice_message("u.txt", 2, b"up", 0, 1))
        finish(ws)
    assert (gw.node_root / "up" / "u.txt").read_bytes() == b"up"

    status, _, metrics = admin_get(admin_port(gw), "/metrics")
    assert status == 200

    # The values did reach the gateway and its clients (the environment is
    # where they belong), and the most verbose logging was on.
    env = "\n".join(line for run in records(gw) for line in run["env"])
    for name in ("key passphrase (file)", "spec token", "spec remote password", "spec cookie",
                 "spec content-protection passphrase"):
        assert SECRETS[name] in env, name
    gw.syslog.wait_for(r"WISP Message Received:")
    gw.syslog.wait_for(r"Transfer spec not stored: transfer_spec\.remote_host")
    gw.syslog.wait_for(r"Caught ServiceError Panic Exception")

    gw.signal()
    _, out, err = gw.wait()
    argv = "\n".join(" ".join(run["argv"]) for run in records(gw))
    seen = {"syslog": gw.syslog.text(), "standard error": "".join(gw.stderr_seen) + err, "standard output": out,
            "metrics": metrics, "client command lines": argv}
    for where, text in seen.items():
        for name, secret in [*SECRETS.items(), ("Basic credentials", BASIC)]:
            assert secret not in text, f"{name} in the {where}"


# --- protective header fields -------------------------------------------------

def ask(gateway, transport, method, path, body=b"", headers=None):
    """(status, {lower-case name: [values]}, body) over HTTP/1.1 or HTTP/2."""
    headers = headers or {}
    if transport == "http/1.1":
        status, msg, data = gateway.request(method, path, body=body or None, headers=headers)
        fields = {}
        for name, value in msg.items():
            fields.setdefault(name.lower(), []).append(value)
        return status, fields, data
    client = H2Client(gateway).start()
    try:
        extra = [(k.lower(), v) for k, v in headers.items()]
        if body:
            extra.append(("content-length", str(len(body))))
        s = client.response(client.request(method, path, extra, body))
        assert s["reset"] is None
        return s["status"], s["headers"], bytes(s["body"])
    finally:
        client.close()


def submission(members=None):
    spec = {"direction": "recv", "remote_host": "node.example", "token": "secret-token", "authentication": "token",
            "paths": [{"source": "/data/a.txt"}], **(members or {})}
    return json.dumps({"transfer_spec": spec}).encode()


JSON = {"Content-Type": "application/json"}
OWN_ANSWERS = [
    ("GET", INFO, b"", {}, 200),
    ("POST", f"{BASE}/v1/download", submission(), JSON, 200),
    ("POST", f"{BASE}/v1/download", json.dumps({"transfer_spec": {"direction": "sideways"}}).encode(), JSON, 422),
    ("POST", f"{BASE}/v1/download", b"{not json", JSON, 400),
    ("GET", f"{BASE}/v1/download/no-such-spec", b"", {}, 400),
    ("GET", "/nowhere", b"", {}, 404),
    ("PUT", INFO, b"", {}, 405),
    ("GET", "/swagger.json", b"", {}, 200),
    ("GET", f"{BASE}/docs", b"", {}, 200),
]


@pytest.mark.parametrize("transport", ["http/1.1", "h2"])
def test_own_answers_are_never_sniffed_and_the_docs_page_loads_nothing_else(https_gateway, transport):
    start(https_gateway)
    for method, path, body, headers, expected in OWN_ANSWERS:
        status, fields, data = ask(https_gateway, transport, method, path, body, headers)
        assert (method, path, status) == (method, path, expected), data
        assert fields.get("x-content-type-options") == ["nosniff"], (method, path, fields)
        if path.endswith("/docs"):
            [policy] = fields["content-security-policy"]
            # The page's one style element is what its hash admits; nothing else loads.
            [style] = re.findall(rb"<style>(.*?)</style>", data, re.S)
            digest = base64.b64encode(hashlib.sha256(style).digest()).decode()
            assert policy == (f"default-src 'none'; style-src 'sha256-{digest}'; base-uri 'none'; "
                              "form-action 'none'; frame-ancestors 'self'")
            assert b"<script" not in data and b" style=" not in data
        else:
            assert "content-security-policy" not in fields, (method, path)


@pytest.mark.parametrize("transport", ["http/1.1", "h2"])
def test_download_responses_keep_their_own_fields(https_gateway, transport):
    put_node_file(https_gateway, "/data/a.txt", b"hello")
    put_node_file(https_gateway, "/data/b.txt", b"world")
    start(https_gateway)
    status, fields, data = ask(https_gateway, transport, "GET", file_download_path("/data/a.txt"))
    assert (status, data) == (200, b"hello")
    hop = {"date", "connection", "keep-alive", "transfer-encoding"}
    assert sorted(set(fields) - hop) == ["accept-ranges", "content-disposition", "content-length", "content-type",
                                         "vary", "x-frame-options"]
    _, _, answer = ask(https_gateway, transport, "POST", f"{BASE}/v1/download",
                       submission({"paths": [{"source": "/data/a.txt"}, {"source": "/data/b.txt"}]}), JSON)
    spec_id = json.loads(answer)["transfer_spec_id"]
    status, fields, data = ask(https_gateway, transport, "GET", f"{BASE}/v1/download/{spec_id}")
    assert status == 200 and data.startswith(b"PK"), data
    assert sorted(set(fields) - hop) == ["accept-ranges", "content-disposition", "content-type", "vary",
                                         "x-frame-options"]
