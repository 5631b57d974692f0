"""The node allowlist (transferconfig.allowed_hosts, transferconfig.allowed_ports):
a spec naming a host or port off the list is refused by every operation before
any transfer client starts; an empty list (the default) sends the client
wherever the spec says. A reload takes a new list over, for downloads by id
too (the stored spec is checked when fetched and kept when refused). And every
503 of a bound or the spec store says when to try again, over HTTP/2 as well.
"""
import json
import os

import pytest

from conftest import BASE, write_properties
from test_download import fetch, file_download_path, put_node_file, records, start, submit
from test_http2 import H2Client
from test_reload import FAILED, RELOADED, reload
from test_transfer_children import hold_download
from test_upload import END, error_record, run_session, spec_message

JSON = {"Content-Type": "application/json"}
ALLOWLIST = {"transferconfig.allowed_hosts": " node.example, *.nodes.example,192.0.2.0/24, ::1",
             "transferconfig.allowed_ports": "22, 33001-33002"}
TRANSFER_SPEC_CODE = "HTTP_GWY_TRANSFER_SPEC"

# (label, members of the spec, member named, "host" or "port")
REFUSED = [
    ("another host", {"remote_host": "other.example"}, "remote_host", "host"),
    ("the wildcard's own domain", {"remote_host": "nodes.example"}, "remote_host", "host"),
    ("a look-alike of the wildcard", {"remote_host": "evilnodes.example"}, "remote_host", "host"),
    ("a name padded with a blank", {"remote_host": "node.example "}, "remote_host", "host"),
    ("an address beyond the range", {"remote_host": "192.0.3.0"}, "remote_host", "host"),
    ("a number form of an address in the range", {"remote_host": "3221225985"}, "remote_host", "host"),
    ("another IPv6 address", {"remote_host": "::2"}, "remote_host", "host"),
    ("another ssh port", {"remote_host": "node.example", "ssh_port": 2222}, "ssh_port", "port"),
    ("a wisp port beyond the range", {"remote_host": "node.example", "wisp_port": 33003}, "wisp_port", "port"),
]
# (label, members of the spec): served, the client sent where the spec says.
ALLOWED = [
    ("an exact name in another case", {"remote_host": "NODE.Example", "ssh_port": 22}),
    ("a subdomain", {"remote_host": "a.b.nodes.example", "wisp_port": 33002}),
    ("the range's last address", {"remote_host": "192.0.2.255"}),
    ("an IPv6 address", {"remote_host": "::1", "ssh_port": 22, "wisp_port": 33001}),
]


def download_spec(members):
    return {"direction": "recv", "paths": [{"source": "/data/a.txt"}], "remote_host": "node.example",
            "token": "secret-token", "authentication": "token", **members}


def post(gateway, members):
    return gateway.request("POST", f"{BASE}/v1/download", headers=JSON,
                           body=json.dumps({"transfer_spec": download_spec(members)}))


def start_with(gateway, props, **standin):
    gateway.props.update(props)
    put_node_file(gateway, "/data/a.txt", b"abc")
    return start(gateway, **standin)


def argv_node(run):
    """What the client was told to connect to: --host, -P and -O."""
    argv = run["argv"]
    return {flag: argv[argv.index(flag) + 1] for flag in ("--host", "-P", "-O") if flag in argv}


def expected_node(members):
    node = {"--host": members["remote_host"]}
    for member, flag in (("ssh_port", "-P"), ("wisp_port", "-O")):
        if member in members:
            node[flag] = str(members[member])
    return node


@pytest.mark.parametrize("label,members,member,what", REFUSED, ids=[c[0] for c in REFUSED])
def test_every_operation_refuses_a_node_off_the_list_before_a_client_starts(gateway, label, members, member,
                                                                          what):
    start_with(gateway, ALLOWLIST)
    text = f"names a {what} this gateway does not serve"

    status, headers, body = post(gateway, members)
    assert (status, headers["Content-Type"], json.loads(body)) == (
        400, "application/json", {"code": 400, "message": f"transfer_spec.{member} in body {text}"})

    texts, code = run_session(gateway, [spec_message([{"source": "u.txt", "file_size": 1}], **members)])
    assert len(texts) == 1 and END not in texts
    operation = f"Invalid Transfer Spec received. {member} {text}"
    assert error_record(texts[0]) == {
        "_messageCode_": "400", "_statusCode_": 400,
        "message": f"Error occured in service request. Operation : {operation}, Error Code : 4"}
    assert code == 1011

    if member == "remote_host":
        status, _, body = gateway.request("GET", file_download_path("/data/a.txt", node=members["remote_host"]))
        assert (status, json.loads(body)) == (400, {"code": 400, "message": f"node in query {text}"})
    assert records(gateway) == [], "a refused spec started a client"


def test_nodes_on_the_list_are_served_as_given(gateway):
    start_with(gateway, ALLOWLIST)
    for label, members in ALLOWED:
        status, _, body = post(gateway, members)
        assert status == 200, (label, body)
        status, _, body = fetch(gateway, json.loads(body)["transfer_spec_id"])
        assert status == 200 and body.startswith(b"PK"), label
        assert argv_node(records(gateway)[-1]) == expected_node(members), label
    status, _, body = gateway.request("GET", file_download_path("/data/a.txt", node="X.Nodes.Example"))
    assert (status, body) == (200, b"abc")
    texts, code = run_session(gateway, [spec_message([{"source": "u.txt", "file_size": 2}],
                                                     remote_host="node.example", ssh_port=22),
                                        json.dumps({"slice_upload": {
                                            "name": "u.txt", "type": "text/plain", "size": 2, "data": "dXA=",
                                            "slice": 0, "total_slices": 1}})])
    assert (texts, code) == ([END, END], 1000)
    assert len(records(gateway)) == len(ALLOWED) + 2


def test_without_a_list_the_client_goes_wherever_the_spec_says(gateway):
    start_with(gateway, {})
    gateway.syslog.wait_for(r"Transfer clients may reach any host on any port")
    members = {"remote_host": "anywhere.example", "ssh_port": 2222, "wisp_port": 9}
    spec_id = json.loads(post(gateway, members)[2])["transfer_spec_id"]
    assert fetch(gateway, spec_id)[0] == 200
    assert argv_node(records(gateway)[-1]) == expected_node(members)


def test_a_download_by_id_is_checked_against_the_list_in_force_when_fetched(gateway):
    """Specs stored while any node was allowed meet the list a reload brought
    when they are fetched: refused, and kept, so that once the list admits
    them again (or a gateway sharing the store whose list does) they are
    served. A reload with a malformed list keeps the one in force."""
    start_with(gateway, {})
    refused = [(json.loads(post(gateway, members)[2])["transfer_spec_id"], member, what)
               for _, members, member, what in REFUSED]
    admitted = json.loads(post(gateway, ALLOWED[1][1])[2])["transfer_spec_id"]
    overrides = gateway.config_dir / "gatewayconfig.properties"
    write_properties(overrides, ALLOWLIST)
    line = reload(gateway, RELOADED)
    assert "transferconfig.allowed_hosts transferconfig.allowed_ports" in line, line
    assert "Configuration key (transferconfig.allowed" not in gateway.syslog.text()

    def refusal(member, what):
        return {"_messageCode_": TRANSFER_SPEC_CODE, "_statusCode_": 400,
                "message": f"{member} names a {what} this gateway does not serve"}

    for spec_id, member, what in refused:
        status, headers, body = fetch(gateway, spec_id)
        assert (status, headers["Content-Type"], json.loads(body)) == (400, "application/json",
                                                                       refusal(member, what)), member
    assert records(gateway) == [], "a refused spec started a client"
    gateway.syslog.wait_for(r"Transfer spec refused, kept in the store: ssh_port names a port")
    assert fetch(gateway, admitted)[0] == 200

    # A malformed list fails the reload; the one in force stays.
    write_properties(overrides, {**ALLOWLIST, "transferconfig.allowed_ports": "22,0"})
    line = reload(gateway, FAILED)
    assert "transferconfig.allowed_ports" in line and "entry (0)" in line, line
    assert fetch(gateway, refused[0][0])[0] == 400

    # Emptied again: the refused specs were kept and are served.
    write_properties(overrides, {"transferconfig.allowed_hosts": "", "transferconfig.allowed_ports": ""})
    reload(gateway, RELOADED)
    for spec_id, member, _ in refused:
        status, _, body = fetch(gateway, spec_id)
        assert status == 200 and body.startswith(b"PK"), member
    assert len(records(gateway)) == 1 + len(refused)


# --- Retry-After on the 503s of bounds and the store ---------------------------

def test_503s_of_the_bound_and_the_full_store_say_when_to_retry_over_http2(https_gateway):
    gw = https_gateway
    gw.props.update({"transferconfig.max_concurrent_transfers": "1", "transferconfig.spec_store_max_entries": "1"})
    put_node_file(gw, "/data/big.bin", os.urandom(8 << 20))
    start_with(gw, {}, slow_delay_ms=50, slow_chunk=65536)
    stored = submit(gw, ["/data/a.txt"])
    client = H2Client(gw).start()
    try:
        assert client.alpn == "h2"
        sid = client.request("POST", f"{BASE}/v1/download", headers=[("content-type", "application/json")],
                             body=json.dumps({"transfer_spec": download_spec({})}).encode())
        full = client.response(sid)
        assert (full["status"], full["headers"].get("retry-after")) == (503, ["5"])
        assert json.loads(bytes(full["body"]))["_statusCode_"] == 503

        held = hold_download(gw, "/data/big.bin")
        try:
            for path in (file_download_path("/data/a.txt"), f"{BASE}/v1/download/{stored}"):
                busy = client.response(client.request("GET", path))
                assert (busy["status"], busy["headers"].get("retry-after")) == (503, ["5"]), path
                assert json.loads(bytes(busy["body"]))["_messageCode_"] == "503"
        finally:
            held.close()
    finally:
        client.close()
