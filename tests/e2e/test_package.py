"""The Debian package: cpack builds it from the build folder and it holds the
executable, the shipped configuration, the service unit and the docs."""
import re
import shutil
import subprocess

import pytest

from conftest import BUILD

PREFIX = "./opt/orvane-httpgateway"
EXPECTED = {
    f"{PREFIX}/orvane-httpgateway-server",
    f"{PREFIX}/config/default.properties",
    f"{PREFIX}/doc/README.md",
    f"{PREFIX}/doc/architecture.md",
    "./lib/systemd/system/orvane-httpgateway.service",
}


def test_the_deb_holds_the_gateway_its_configuration_unit_and_docs(tmp_path):
    for tool in ("cpack", "dpkg-deb"):
        if not shutil.which(tool):
            pytest.fail(f"{tool} is not installed")
    subprocess.run(["cpack", "--config", str(BUILD / "CPackConfig.cmake"), "-B", str(tmp_path)],
                   check=True, capture_output=True, text=True, timeout=600)
    debs = list(tmp_path.glob("orvane-httpgateway_*.deb"))
    assert len(debs) == 1, list(tmp_path.iterdir())

    listing = subprocess.run(["dpkg-deb", "-c", str(debs[0])], check=True, capture_output=True,
                             text=True).stdout
    files = {line.split()[-1] for line in listing.splitlines() if line.startswith("-")}
    assert EXPECTED <= files, listing
    mode = next(line.split()[0] for line in listing.splitlines() if line.endswith("orvane-httpgateway-server"))
    assert mode == "-rwxr-xr-x"

    control = subprocess.run(["dpkg-deb", "-f", str(debs[0])], check=True, capture_output=True,
                             text=True).stdout
    assert re.search(r"^Depends:.*libhiredis", control, re.M), control
    assert re.search(r"^Depends:.*libprometheus-cpp-core", control, re.M), control
    conffiles = subprocess.run(["dpkg-deb", "-I", str(debs[0]), "conffiles"], check=True, capture_output=True,
                               text=True).stdout
    assert conffiles.split() == ["/opt/orvane-httpgateway/config/default.properties"]

    unit = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(debs[0])], check=True, capture_output=True).stdout
    assert b"ExecStart=/opt/orvane-httpgateway/orvane-httpgateway-server start" in unit
