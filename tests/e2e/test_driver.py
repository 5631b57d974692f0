"""The transfer-client driver end to end: what the real gateway hands the child
(argument list, environment, descriptors), the management lines it receives
from the child, and the source file list of a long download.

The stand-in client records each run (argv, env, cwd, open descriptors) as
one JSON line; see tools/vexa-standin/README.md.
"""
import json
import socket
import urllib.parse

from conftest import BASE, await_condition


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(gateway, **props):
    gateway.standin_conf["record"] = str(gateway.root / "record.jsonl")
    gateway.props.update(props)
    return gateway.start()


def records(gateway):
    path = gateway.root / "record.jsonl"
    return [json.loads(line) for line in path.read_text().splitlines() if line] if path.exists() else []


def file_download(gateway, path):
    query = urllib.parse.urlencode({"path": path, "node": "node.example", "user": "alice"})
    return gateway.request("GET", f"{BASE}/v1/file/download?{query}")


def test_the_child_gets_only_its_arguments_environment_and_pipes(gateway):
    (gateway.node_root / "data").mkdir()
    (gateway.node_root / "data" / "a.txt").write_bytes(b"hello")
    start(gateway)
    status, _, body = file_download(gateway, "/data/a.txt")
    assert (status, body) == (200, b"hello")

    [run] = records(gateway)
    assert run["env"] == ["ORVANE_SCP_PASS=demo-passphrase"]
    assert run["fds"] == [0, 1, 2]
    argv = run["argv"]
    assert argv[0] == str(gateway.vexa_dir / "vexa")
    assert argv[1:] == ["--no-mgmt-port-files", "--mode", "recv", "-i", gateway.props["vexaconfig.private_key_path"],
                        "--mode", "recv", "--host", "node.example", "--user", "alice", "-k", "0", "/data/a.txt",
                        "stdio-tar://"]
    # The command line is logged; the passphrase never is.
    gateway.syslog.wait_for(r"Building exec command " + str(gateway.vexa_dir / "vexa"))
    assert "demo-passphrase" not in gateway.syslog.text()


def test_management_lines_are_labelled_with_the_transfer_id(gateway):
    (gateway.node_root / "f.bin").write_bytes(b"x" * 1000)
    port = free_port()
    start(gateway, **{"transferconfig.management_server_port": str(port), "vexaconfig.debug_enabled": "true"})
    status, _, body = file_download(gateway, "/f.bin")
    assert status == 200 and len(body) == 1000

    [run] = records(gateway)
    argv = run["argv"]
    assert argv[argv.index("-M") + 1] == str(port)
    user = json.loads(argv[argv.index("-u") + 1])
    transfer_id = user["transferID"]
    assert list(user) == ["transferID"] and len(transfer_id) == 36
    assert argv[argv.index("-DDD") + 1:argv.index("-DDD") + 3] == ["-L", gateway.props["vexaconfig.log_dir"]]
    gateway.syslog.wait_for(r"WISP Message Received:UserStr:.*transferID=" + transfer_id)
    gateway.syslog.wait_for(r"WISP Message Received:Type: DONE.*transferID=" + transfer_id)


def test_an_unsafe_transfer_id_never_names_the_source_file_list(gateway):
    sources = [f"dir/file-{i:04d}.txt" for i in range(60)]  # far beyond 3000 bytes of paths JSON
    for s in sources:
        path = gateway.node_root / "data" / s
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(s)
    start(gateway)
    lists = gateway.root / "filelists"
    spec = {"direction": "recv", "source_root": "/data", "paths": [{"source": s} for s in sources],
            "remote_host": "node.example", "authentication": "token", "token": "secret-token",
            "tags": {"orvane": {"xfer_id": "../../escaped"}}}
    status, _, body = gateway.request("POST", f"{BASE}/v1/download", body=json.dumps({"transfer_spec": spec}),
                                      headers={"Content-Type": "application/json"})
    assert status == 200, body
    spec_id = json.loads(body)["transfer_spec_id"]
    status, _, body = gateway.request("GET", f"{BASE}/v1/download/{spec_id}", timeout=60)
    assert status == 200

    [run] = records(gateway)
    argv = run["argv"]
    list_path = argv[argv.index("--file-list") + 1]
    assert list_path.startswith(str(lists) + "/")
    stem = list_path[len(str(lists)) + 1:-len(".txt")]
    assert len(stem) == 36 and set(stem) <= set("0123456789abcdef-")
    assert not any(a.startswith("/data/dir/") for a in argv)
    assert not (gateway.root / "escaped.txt").exists()
    # Removed in the request's exit steps, which may finish just after the last byte was sent.
    assert await_condition(lambda: list(lists.iterdir()) == []), list(lists.iterdir())
