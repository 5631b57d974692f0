"""A ZIP download of an entry larger than 4 GiB: a sparse file on the node,
followed by a small file, arrives as an archive that unzip and Python's
zipfile accept (the entry's sizes need the 64-bit records). The slowest
download test (zeros deflate fast at zip_compression 1); the archive is
streamed to a file in tmp and removed at the end.
"""
import json
import os
import subprocess
import zipfile

from conftest import BASE

BIG = (4 << 30) + (64 << 20) + 123


def test_archive_over_4_gib_opens(gateway, tmp_path):
    gateway.props["transferconfig.zip_compression"] = "1"
    big = gateway.node_root / "data" / "sparse.img"
    big.parent.mkdir(parents=True)
    with open(big, "wb") as f:
        f.write(b"head")
        f.truncate(BIG)
        f.seek(BIG - 4)
        f.write(b"tail")
    small = os.urandom(10_000)
    (gateway.node_root / "data" / "after.bin").write_bytes(small)
    gateway.start()

    spec = {"direction": "recv", "paths": [{"source": "/data/sparse.img"}, {"source": "/data/after.bin"}],
            "remote_host": "node.example", "token": "t", "authentication": "token"}
    status, _, body = gateway.request("POST", f"{BASE}/v1/download",
                                      body=json.dumps({"transfer_spec": spec}),
                                      headers={"Content-Type": "application/json"})
    assert status == 200, body
    spec_id = json.loads(body)["transfer_spec_id"]

    archive = tmp_path / "big.zip"
    try:
        r = subprocess.run(["curl", "-sS", "--fail", "-o", str(archive),
                            f"{gateway.url}{BASE}/v1/download/{spec_id}"],
                           capture_output=True, text=True, timeout=600)
        assert r.returncode == 0, r.stderr
        t = subprocess.run(["unzip", "-t", str(archive)], capture_output=True, text=True, timeout=600)
        assert t.returncode == 0, t.stdout + t.stderr
        assert "No errors detected" in t.stdout
        with zipfile.ZipFile(archive) as z:
            infos = {i.filename: i.file_size for i in z.infolist()}
            assert infos == {"data/sparse.img": BIG, "data/after.bin": len(small)}
            assert z.read("data/after.bin") == small
    finally:
        archive.unlink(missing_ok=True)
