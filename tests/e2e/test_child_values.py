"""Values that reach the transfer client's arguments, environment or source
file list must arrive unchanged or be refused: a NUL would silently cut them
(the rest of a source, a token), a line break would split a file-list line.
Each entry point (download submission, single-file download query, upload
spec) refuses them with 400 naming the member, and no child is started.
"""
import json
import urllib.parse

import pytest

from conftest import BASE
from test_upload import END, error_record, run_session, spec_message

JSON = {"Content-Type": "application/json"}
CANNOT = "which cannot be passed to the transfer client"


def start(gateway):
    gateway.standin_conf["record"] = str(gateway.root / "runs.jsonl")
    (gateway.node_root / "data").mkdir()
    (gateway.node_root / "data" / "hello.txt").write_bytes(b"hello\n")
    return gateway.start()


def child_started(gateway):
    return (gateway.root / "runs.jsonl").exists()


def answer(code, message):
    return {"code": code, "message": message}


# (label, members of the submitted spec, member named, character)
SUBMISSION_CASES = [
    ("NUL in a source", {"paths": [{"source": "/data/hello.txt\0.evil"}]}, "paths[0].source", "a NUL"),
    ("NUL in the second source", {"paths": [{"source": "/data/hello.txt"}, {"source": "\0"}]},
     "paths[1].source", "a NUL"),
    ("line feed in a source", {"paths": [{"source": "/data/hello.txt\n/etc/passwd"}]},
     "paths[0].source", "a line feed"),
    ("carriage return in a source", {"paths": [{"source": "/data/hello.txt\r"}]},
     "paths[0].source", "a carriage return"),
    ("NUL in the token", {"token": "t\0X=1"}, "token", "a NUL"),
    ("NUL in the remote host", {"remote_host": "node.example\0.evil"}, "remote_host", "a NUL"),
    ("NUL in an additional member", {"remote_user": "alice\0"}, "remote_user", "a NUL"),
    ("line feed in the source root", {"source_root": "/data\n/etc"}, "source_root", "a line feed"),
]


@pytest.mark.parametrize("label,members,member,character", SUBMISSION_CASES,
                         ids=[c[0] for c in SUBMISSION_CASES])
def test_download_submission_refuses_values_the_child_cannot_take(gateway, label, members, member,
                                                                  character):
    start(gateway)
    spec = {"direction": "recv", "paths": [{"source": "/data/hello.txt"}], "remote_host": "node.example",
            "token": "secret-token", "authentication": "token", **members}
    status, _, body = gateway.request("POST", f"{BASE}/v1/download",
                                      body=json.dumps({"transfer_spec": spec}), headers=JSON)
    assert status == 400
    assert json.loads(body) == answer(400, f"transfer_spec.{member} in body holds {character}, {CANNOT}")


# (label, query values, parameter named, character)
QUERY_CASES = [
    ("NUL in the path", {"path": "/data/hello.txt\0.evil"}, "path", "a NUL"),
    ("line feed in the path", {"path": "/data/hello.txt\n/data/hello.txt"}, "path", "a line feed"),
    ("carriage return in the path", {"path": "/data/hello.txt\r"}, "path", "a carriage return"),
    ("NUL in the node", {"node": "node.example\0x"}, "node", "a NUL"),
    ("NUL in the user", {"user": "alice\0X=1"}, "user", "a NUL"),
]


@pytest.mark.parametrize("label,values,name,character", QUERY_CASES, ids=[c[0] for c in QUERY_CASES])
def test_file_download_refuses_values_the_child_cannot_take(gateway, label, values, name, character):
    start(gateway)
    query = urllib.parse.urlencode({"path": "/data/hello.txt", "node": "node.example", "user": "alice",
                                    **values})
    status, _, body = gateway.request("GET", f"{BASE}/v1/file/download?{query}")
    assert status == 400
    assert json.loads(body) == answer(400, f"{name} in query holds {character}, {CANNOT}")
    assert not child_started(gateway)


def test_the_same_values_without_the_nul_are_served(gateway):
    start(gateway)
    query = urllib.parse.urlencode({"path": "/data/hello.txt", "node": "node.example", "user": "alice"})
    status, _, body = gateway.request("GET", f"{BASE}/v1/file/download?{query}")
    assert (status, body) == (200, b"hello\n")
    status, _, body = gateway.request("POST", f"{BASE}/v1/download", headers=JSON, body=json.dumps(
        {"transfer_spec": {"direction": "recv", "paths": [{"source": "/data/hello.txt"}],
                           "remote_host": "node.example", "token": "t X=1", "source_root": "/"}}))
    assert status == 200, body


# (label, the spec's host members in order, host the child gets; None: refused)
SPELLING_CASES = [
    ("a later spelling in another case", [("remote_host", "node.example"), ("Remote_Host", "other.example")],
     "other.example"),
    ("an earlier spelling in another case", [("REMOTE_HOST", "other.example"), ("remote_host", "node.example")],
     "node.example"),
    ("a null spelling after the value", [("remote_host", "node.example"), ("Remote_Host", None)], "node.example"),
    ("only another spelling", [("Remote_Host", "other.example")], "other.example"),
    ("only a null", [("remote_host", None), ("REMOTE_HOST", None)], None),
]


@pytest.mark.parametrize("label,members,host", SPELLING_CASES, ids=[c[0] for c in SPELLING_CASES])
def test_the_host_the_submission_checks_is_the_host_the_child_gets(gateway, label, members, host):
    start(gateway)
    text = '{"transfer_spec":{"direction":"recv","paths":[{"source":"/data/hello.txt"}],"token":"t",' \
        '"authentication":"token",' + \
        ",".join(f"{json.dumps(k)}:{json.dumps(v)}" for k, v in members) + "}}"
    status, _, body = gateway.request("POST", f"{BASE}/v1/download", body=text, headers=JSON)
    if host is None:
        assert (status, json.loads(body)) == (422, answer(602, "remote_host in body is required"))
        return
    assert status == 200, body
    url = json.loads(body)["url"]
    status, _, _ = gateway.request("GET", url[url.index(BASE):])
    assert status == 200
    argv = json.loads((gateway.root / "runs.jsonl").read_text().splitlines()[-1])["argv"]
    assert argv[argv.index("--host") + 1] == host


# (label, members of the upload spec, member named)
UPLOAD_CASES = [
    ("NUL in the token", {"token": "t\0X=1"}, "token"),
    ("NUL in the destination root", {"destination_root": "/up\0/etc"}, "destination_root"),
    ("NUL in the remote user", {"remote_user": "u\0"}, "remote_user"),
    ("NUL in the cookie", {"cookie": "c\0"}, "cookie"),
]


@pytest.mark.parametrize("label,members,member", UPLOAD_CASES, ids=[c[0] for c in UPLOAD_CASES])
def test_upload_spec_refuses_values_the_child_cannot_take(gateway, label, members, member):
    start(gateway)
    texts, code = run_session(gateway, [spec_message([{"source": "a.txt", "file_size": 1}], **members)])
    assert len(texts) == 1 and END not in texts
    operation = f"Invalid Transfer Spec received. {member} holds a NUL, {CANNOT}"
    assert error_record(texts[0]) == {
        "_messageCode_": "400", "_statusCode_": 400,
        "message": f"Error occured in service request. Operation : {operation}, Error Code : 4"}
    assert code == 1011
    assert not child_started(gateway)
