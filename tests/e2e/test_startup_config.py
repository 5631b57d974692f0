"""Start-up routine of the real executable: properties files, checks, and the
switch of the log from standard error to syslog.

The routine runs for every command word, so most cases use `stop` (nothing is
running: the command ends after the routine) and look at its exit status,
its standard error and the syslog receiver.
"""
import re

import pytest

INITIALIZED = "Gateway Config Initialization Complete."


def syslog_after_exit(gateway, pattern):
    """The syslog line matching `pattern`; the process has already ended."""
    return gateway.syslog.wait_for(pattern, timeout=5).string


def test_valid_configuration_logs_to_stderr_then_to_syslog(gateway, tmp_path):
    lists = tmp_path / "filelists"
    (lists / "old" / "tree").mkdir(parents=True)
    (lists / "old" / "tree" / "list.txt").write_text("stale")
    (lists / "stale-list").write_text("stale")

    result = gateway.run("stop", cwd="/")

    # Before the logger is configured: standard error, no caller information.
    assert 'level=info msg="Loading OS information"' in result.stderr
    assert 'level=info msg="Configure Logger"' in result.stderr
    final = re.search(r'level=info msg="Final Confguration Loaded" (.*)', result.stderr)
    assert final, result.stderr
    root = gateway.root
    assert final.group(1) == (
        'server config="{%s %s http 127.0.0.1 0 [*] 30}" '
        'transfer config="TransferConfig: ZipCompression - (1),SourceFileListTmpDir - (%s), '
        'CapTransferPolicy - (fair), CapMaxTransferRate - (1000000), CapMinTransferRate (0), '
        'ManagementServerPort (0)" '
        'vexa config="{%s %s false %s /uploads false}"'
        % (root / "certs" / "server.crt", root / "certs" / "server.key", lists,
           root / "vexa", root / "vexa" / "id_test.openssh", root / "vexalogs"))
    assert "demo-passphrase" not in result.stderr
    assert "func=" not in result.stderr.split('msg="Configure Logger"')[0]
    # Afterwards: syslog only, with priority, tag, pid and caller information.
    line = syslog_after_exit(gateway, r'msg="Configure Transfer Manager"')
    assert re.match(r'<150>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d http-gateway\[\d+\]: '
                    r'time="[^"]+" level=info msg="Configure Transfer Manager" '
                    r'func="[^"]*configureTranferManager" file="src/config/checks.cpp:\d+"$', line), line
    syslog_after_exit(gateway, re.escape(INITIALIZED))
    assert "Configure Transfer Manager" not in result.stderr
    # The source file list directory is emptied, and stays.
    assert lists.is_dir() and list(lists.iterdir()) == []


def test_override_file_substitutes_and_masks_the_passphrase(gateway):
    gateway.env["GW_E2E_ROOT"] = "/srv/e2e"
    gateway.overrides = ("vexaconfig.destination_root_dir=${GW_E2E_ROOT}/up\n"
                         "transferconfig.scp_passphrase=override-secret\n")
    result = gateway.run("stop")
    assert ('msg="Overriding Key (vexaconfig.destination_root_dir) before: (/uploads) '
            'and after (/srv/e2e/up) "') in result.stderr
    assert ('msg="Overriding Key (transferconfig.scp_passphrase) before: (********) '
            'and after (********) "') in result.stderr
    assert "override-secret" not in result.stderr
    assert "Overriding Gateway property file not found" not in result.stderr
    syslog_after_exit(gateway, re.escape(INITIALIZED))


def test_missing_override_file_is_only_a_warning(gateway):
    result = gateway.run("stop")
    path = gateway.config_dir / "gatewayconfig.properties"
    assert ('level=warning msg="Overriding Gateway property file not found (%s). The location file must '
            'be present at (open %s: No such file or directory) Program Conitinue without overriding '
            'configurations."' % (path, path)) in result.stderr
    syslog_after_exit(gateway, re.escape(INITIALIZED))


# (key, value, level, message start, where the entry goes)
STOPS = [
    ("serverconfig.cert", "${HOME", "fatal", "Invalid Gateway default property file (", "stderr"),
    ("serverconfig.port", "80 ", "fatal",
     "Invalid value present in gateway configuration. Expected Integer and found string. Value (80 ).", "stderr"),
    ("vexaconfig.debug_enabled", "yes", "fatal",
     "Invalid value present in gateway configuration. Expected Boolean and found string. Value (yes).", "stderr"),
    ("serverconfig.scheme", "HTTPS", "fatal",
     "Invalid ServerConfig.Scheme in gateway configuration. Expected scheme: https|http. Found HTTPS", "stderr"),
    ("serverconfig.host", "localhost", "fatal",
     "Invalid ServerConfig.Host in gateway configuration. Found localhost", "stderr"),
    ("serverconfig.port", "65536", "fatal", "Invalid ServerConfig.Port in gateway configuration. Found 65536",
     "stderr"),
    ("serverconfig.inbound_data_timeout", "-1", "warning",
     "Invalid ServerConfig.InboundDataTimeout in gateway configuration. Found -1", "stderr"),
    ("vexaconfig.log_dir", "", "fatal",
     "Error in creating directory provided in gateway configuration. Directory . Error Message", "stderr"),
    ("transferconfig.zip_compression", "9", "fatal",
     "Invalid zip compression ratio provided (9). zip compression ratio can be between 0 to 8.", "syslog"),
    ("transferconfig.zip_threads", "-1", "fatal",
     "Invalid TransferConfig.ZipThreads in gateway configuration. Threads provided (-1).", "syslog"),
    ("transferconfig.cap_transfer_policy", "Fast", "fatal",
     "Invalid cap transfer policy provided (Fast). Policy can be one of the following: "
     "fixed \u23aa high \u23aa fair \u23aa low.", "syslog"),
    ("transferconfig.management_server_port", "-1", "fatal",
     "Invalid TransferConfig.ManagementServerPort in gateway configuration.", "syslog"),
    ("serverconfig.admin_address", "localhost:9100", "fatal",
     "Invalid ServerConfig.AdminAddress in gateway configuration. Found localhost:9100.", "stderr"),
    ("transferconfig.spec_store", "redis://127.0.0.1", "fatal",
     "Invalid TransferConfig.SpecStore in gateway configuration. Found redis://127.0.0.1. Expected empty",
     "syslog"),
    ("transferconfig.spec_expiry", "0", "fatal",
     "Invalid TransferConfig.SpecExpiry in gateway configuration. Spec expiry provided (0).", "syslog"),
    ("transferconfig.spec_store_max_entries", "-5", "fatal",
     "Invalid TransferConfig.SpecStoreMaxEntries in gateway configuration. Maximum entries provided (-5).",
     "syslog"),
    ("transferconfig.spec_store_max_bytes", "0", "fatal",
     "Invalid TransferConfig.SpecStoreMaxBytes in gateway configuration. Maximum bytes provided (0).",
     "syslog"),
    ("transferconfig.source_file_list_max_bytes", "0", "fatal",
     "Invalid TransferConfig.SourceFileListMaxBytes in gateway configuration. Maximum bytes provided (0).",
     "syslog"),
    ("transferconfig.allowed_hosts", "node.example, 10.0.0.1/8", "fatal",
     "Invalid transferconfig.allowed_hosts in gateway configuration: entry (10.0.0.1/8) is not a CIDR range: the "
     "address has bits set beyond the prefix length.", "syslog"),
    ("transferconfig.allowed_ports", "22,70000", "fatal",
     "Invalid transferconfig.allowed_ports in gateway configuration: entry (70000) is neither a port 1..65535 "
     "nor a range LOW-HIGH of such ports.", "syslog"),
    ("serverconfig.trusted_proxies", "10.0.0.0/8, proxy.example", "fatal",
     "Invalid serverconfig.trusted_proxies in gateway configuration: (10.0.0.0/8, proxy.example) holds a host "
     "name, which is never compared with a peer's address.", "syslog"),
    ("serverconfig.trusted_proxies", "10.0.0.1/8", "fatal",
     "Invalid serverconfig.trusted_proxies in gateway configuration: entry (10.0.0.1/8) is not a CIDR range",
     "syslog"),
    ("serverconfig.forwarded_header", "X-Real-IP", "fatal",
     "Invalid serverconfig.forwarded_header in gateway configuration. Found (X-Real-IP). Expected "
     "X-Forwarded-For or Forwarded.", "syslog"),
    ("serverconfig.client_request_rate", "1e3", "fatal",
     "Invalid value present in gateway configuration. Expected Decimal and found string. Value (1e3).", "stderr"),
    ("transferconfig.max_specs_per_client", "-1", "fatal",
     "Invalid transferconfig.max_specs_per_client in gateway configuration. Found (-1). The value should be 0 "
     "(no bound) or greater.", "syslog"),
]


@pytest.mark.parametrize("key,value,level,message,where", STOPS, ids=[f"{s[0]}={s[1]}" for s in STOPS])
def test_bad_value_stops_the_start_up(gateway, key, value, level, message, where):
    gateway.props[key] = value
    result = gateway.run("stop")
    assert result.returncode == 1, result.stderr
    entry = 'level=%s msg="%s' % (level, message.replace('"', '\\"'))
    if where == "stderr":
        assert entry in result.stderr
        assert gateway.syslog.text() == ""
    else:
        line = syslog_after_exit(gateway, re.escape(entry))
        assert line.startswith("<146>"), line
        assert message not in result.stderr
    assert INITIALIZED not in result.stderr + gateway.syslog.text()


def test_references_that_double_stop_the_start_up_at_once(gateway):
    # Each key refers twice to the next: substituted in full, 2^40 bytes.
    for i in range(40):
        gateway.props["doubling.k%d" % i] = "${doubling.k%d}${doubling.k%d}" % (i + 1, i + 1)
    gateway.props["doubling.k40"] = "x"
    result = gateway.run("stop", timeout=20)
    assert result.returncode == 1, result.stderr
    assert ('level=fatal msg="Invalid Gateway default property file (%s). Error Message '
            '(expansion too large) Program Exit."' % (gateway.config_dir / "default.properties")
            ) in result.stderr
    assert INITIALIZED not in result.stderr + gateway.syslog.text()


def test_warnings_do_not_stop_the_start_up(gateway):
    gateway.props.update({"transferconfig.cap_max_transfer_rate": "0",
                          "transferconfig.cap_transfer_policy": "",
                          "transferconfig.scp_passphrase": "",
                          "serverconfig.cors": "null"})
    result = gateway.run("stop")
    assert ('level=warning msg="No ServerConfig CORS (Cross Origin Request Policies provided. '
            'Default to * (allow all)"') in result.stderr
    for pattern in (r"<148>.*Cap Maximum Transfer Rate provided \(0\)",
                    r"<148>.*Cap Transfer Policy provided \(\)",
                    r"<148>.*ScpPassphrase provided is empty",
                    re.escape(INITIALIZED)):
        syslog_after_exit(gateway, pattern)


def test_without_a_log_socket_the_gateway_does_not_start(gateway, tmp_path):
    gateway.env["ORVANE_SYSLOG_SOCKET"] = str(tmp_path / "no-such.sock")
    result = gateway.run("start")
    assert result.returncode == 1
    assert ('level=warning msg="Invalid server config for logger. Error message initiating sys logger '
            '(cannot connect to the local log socket %s: No such file or directory). Exiting"'
            % (tmp_path / "no-such.sock")) in result.stderr
