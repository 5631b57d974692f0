"""Shared fixtures for the end-to-end suite, on the harness of harness.py
(install folder, syslog receiver, stand-in), whose names the tests import
from here.
"""
import pytest

import harness
from harness import (BASE, BUILD, REPO, SANITIZER_MARKERS, STANDIN_BIN, Gateway,  # noqa: F401
                     SyslogReceiver, await_condition, default_properties, link_or_copy, make_certs,
                     write_properties)


@pytest.fixture
def syslog(tmp_path):
    receiver = SyslogReceiver(tmp_path / "log.sock")
    yield receiver
    receiver.close()


@pytest.fixture
def gateway(tmp_path, syslog):
    """An unstarted gateway in its own folder; set .props/.overrides, then .start()."""
    if not harness.GATEWAY_BIN.exists():
        pytest.fail(f"gateway executable not built: {harness.GATEWAY_BIN}")
    gw = Gateway(tmp_path, syslog)
    yield gw
    gw.stop()
    reports = gw.sanitizer_reports()
    if reports:
        pytest.fail("sanitizer report from the gateway:\n" + "\n".join(reports), pytrace=False)


@pytest.fixture
def https_gateway(gateway, tmp_path):
    """A gateway configured for https with a fresh EC P-256 certificate."""
    crt, key = make_certs(tmp_path / "certs")
    gateway.props["serverconfig.scheme"] = "https"
    gateway.props["serverconfig.cert"] = str(crt)
    gateway.props["serverconfig.key"] = str(key)
    return gateway
