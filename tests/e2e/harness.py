"""The end-to-end harness, without pytest: the benches in bench/ use it too.

Every test lays out its own install folder (the real executable with its
config/ beside it), its own transfer-client directory (the stand-in installed
as `vexa`), its own node root, and a syslog receiver bound to a private
socket (the gateway is pointed at it through ORVANE_SYSLOG_SOCKET). Ports are
chosen by the system: the configured port is 0 and the real one is read from
the "Serving orvane httpgateway at ..." log line.

GATEWAY_BIN and STANDIN_BIN may be set on this module to run other builds.
"""
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import threading
import time
from pathlib import Path


REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("GW_BUILD_DIR", REPO / "build"))
GATEWAY_BIN = BUILD / "orvane-httpgateway-server"
STANDIN_BIN = BUILD / "vexa-standin"
BASE = "/orvane/http-gwy"

# What a sanitizer build writes to standard error when it finds a fault; the
# sanitizer runs (scripts/test.sh --sanitize=...) fail a test whose gateway
# process wrote any of them.
SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "runtime error:", "WARNING: ThreadSanitizer",
                     "ERROR: LeakSanitizer")



def await_condition(check, timeout=15.0):
    """Polls state that no event announces (a child process gone, a file
    removed in a request's exit steps) until check() holds; returns whether
    it does at the end."""
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            return check()
        time.sleep(0.02)
    return True

class SyslogReceiver:
    """Collects what the gateway sends to the local log socket."""

    def __init__(self, path):
        self.path = str(path)
        self.lines = []
        self._cond = threading.Condition()
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self._closed = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._closed:
            try:
                data = self.sock.recv(1 << 20)
            except OSError:
                return
            with self._cond:
                self.lines.append(data.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()

    def wait_for(self, pattern, timeout=10.0, start=0):
        """Waits for a line matching the regex; returns the match."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines[start:]:
                    m = rx.search(line)
                    if m:
                        return m
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"no syslog line matching {pattern!r}; got:\n" + "\n".join(self.lines[-40:]))
                self._cond.wait(left)

    def text(self):
        with self._cond:
            return "\n".join(self.lines)

    def close(self):
        self._closed = True
        try:
            self.sock.close()
        except OSError:
            pass


def default_properties(root):
    """The twenty keys with values that start a working http gateway."""
    return {
        "serverconfig.host": "127.0.0.1",
        "serverconfig.port": "0",
        "serverconfig.scheme": "http",
        "serverconfig.cert": str(root / "certs" / "server.crt"),
        "serverconfig.key": str(root / "certs" / "server.key"),
        "serverconfig.cors": '["*"]',
        "serverconfig.inbound_data_timeout": "30",
        "transferconfig.zip_compression": "1",
        "transferconfig.source_file_list_tmpdir": str(root / "filelists"),
        "transferconfig.cap_transfer_policy": "fair",
        "transferconfig.cap_max_transfer_rate": "1000000",
        "transferconfig.cap_min_transfer_rate": "0",
        "transferconfig.scp_passphrase": "demo-passphrase",
        "transferconfig.management_server_port": "0",
        "vexaconfig.dir": str(root / "vexa"),
        "vexaconfig.private_key_path": str(root / "vexa" / "id_test.openssh"),
        "vexaconfig.debug_enabled": "false",
        "vexaconfig.log_dir": str(root / "vexalogs"),
        "vexaconfig.destination_root_dir": "/uploads",
        "vexaconfig.send_stdio_tar_total_bytes_and_files": "false",
    }


def write_properties(path, values):
    """Writes a properties file; values are written as given (no escaping)."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("".join(f"{k}={v}\n" for k, v in values.items()), encoding="utf-8")


def make_certs(directory, name="server", cn="127.0.0.1", ca=None):
    """An EC P-256 certificate and key (self-signed, or signed by `ca`=(crt, key))."""
    directory.mkdir(parents=True, exist_ok=True)
    crt, key = directory / f"{name}.crt", directory / f"{name}.key"
    subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", str(key)],
                   check=True, capture_output=True)
    if ca is None:
        subprocess.run(["openssl", "req", "-x509", "-new", "-key", str(key), "-out", str(crt), "-days", "2",
                        "-subj", f"/CN={cn}", "-addext", f"subjectAltName=IP:{cn},DNS:localhost"],
                       check=True, capture_output=True)
    else:
        csr = directory / f"{name}.csr"
        subprocess.run(["openssl", "req", "-new", "-key", str(key), "-out", str(csr), "-subj", f"/CN={cn}"],
                       check=True, capture_output=True)
        subprocess.run(["openssl", "x509", "-req", "-in", str(csr), "-CA", str(ca[0]), "-CAkey", str(ca[1]),
                        "-CAcreateserial", "-out", str(crt), "-days", "2"], check=True, capture_output=True)
    return crt, key


def link_or_copy(source, target):
    """A hard link keeps "config/ beside the executable" true without
    copying the (large, debug-info) executable into every test's folder."""
    try:
        os.link(source, target)
    except OSError:
        shutil.copy2(source, target)


class Gateway:
    """One install folder of the gateway and, once started, its process."""

    def __init__(self, root, syslog):
        self.root = root
        self.syslog = syslog
        self.dir = root / "gw"
        self.config_dir = self.dir / "config"
        self.exe = self.dir / "orvane-httpgateway-server"
        self.vexa_dir = root / "vexa"
        self.node_root = root / "node"
        self.props = default_properties(root)
        self.overrides = None
        self.standin_conf = {"node_root": str(self.node_root)}
        self.proc = None
        self.url = None
        self.host = None
        self.port = None
        self.scheme = None
        self.env = {}
        self.cpus = None  # the cores the gateway may run on (None: the caller's)
        self.stderr_seen = []
        self.dir.mkdir(parents=True)
        self.node_root.mkdir()
        link_or_copy(GATEWAY_BIN, self.exe)

    # --- layout -------------------------------------------------------
    def write_layout(self):
        write_properties(self.config_dir / "default.properties", self.props)
        if self.overrides is not None:
            ov = self.config_dir / "gatewayconfig.properties"
            if isinstance(self.overrides, str):
                ov.write_text(self.overrides, encoding="utf-8")
            else:
                write_properties(ov, self.overrides)
        self.vexa_dir.mkdir(exist_ok=True)
        vexa = self.vexa_dir / "vexa"
        if STANDIN_BIN.exists() and not vexa.exists():
            link_or_copy(STANDIN_BIN, vexa)
        (self.vexa_dir / "orvane.conf").write_text(
            "".join(f"{k}={v}\n" for k, v in self.standin_conf.items()), encoding="utf-8")
        key = Path(self.props["vexaconfig.private_key_path"])
        if key.parent == self.vexa_dir and not key.exists():
            key.write_text("not a real key\n")

    def environment(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("HOST", "PORT", "TLS_"))}
        env["ORVANE_SYSLOG_SOCKET"] = self.syslog.path
        env.update(self.env)
        return env

    # --- processes ----------------------------------------------------
    def run(self, *args, timeout=30, **kw):
        """Runs the executable to completion (e.g. stop, --help, bad options)."""
        self.write_layout()
        result = subprocess.run([str(self.exe), *args], capture_output=True, text=True, timeout=timeout,
                                env=self.environment(), **kw)
        self.stderr_seen.append(result.stderr)
        return result

    def start(self, *args, wait=True):
        """Starts `start` in the background; waits until it serves."""
        self.write_layout()
        mark = len(self.syslog.lines)
        cpus = self.cpus
        self.proc = subprocess.Popen([str(self.exe), "start", *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=self.environment(),
                                     preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
        if wait:
            try:
                m = self.syslog.wait_for(r"Serving orvane httpgateway at (https?)://(\S+?)\"?(?:\s|$)",
                                         timeout=20, start=mark)
            except AssertionError:
                if self.proc.poll() is not None:
                    out, err = self.proc.communicate()
                    self.stderr_seen.append(err)
                    raise AssertionError(f"gateway exited {self.proc.returncode}\nstdout:{out}\nstderr:{err}")
                raise
            self.scheme = m.group(1)
            hostport = m.group(2)
            self.host, _, port = hostport.rpartition(":")
            self.port = int(port)
            self.url = f"{self.scheme}://{hostport}"
        return self

    def signal(self, sig=signal.SIGINT):
        self.proc.send_signal(sig)

    def wait(self, timeout=30):
        """Waits for the started process; returns (status, stdout, stderr)."""
        out, err = self.proc.communicate(timeout=timeout)
        self.stderr_seen.append(err)
        return self.proc.returncode, out, err

    def stop(self, timeout=30):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                _, err = self.proc.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                _, err = self.proc.communicate()
            self.stderr_seen.append(err)
        elif self.proc and self.proc.stderr and not self.proc.stderr.closed:
            # Exited on its own (or killed by the test) and nobody read it.
            self.stderr_seen.append(self.proc.stderr.read())

    def sanitizer_reports(self):
        """The standard error of every run of this gateway that holds a sanitizer report."""
        return [err for err in self.stderr_seen if err and any(m in err for m in SANITIZER_MARKERS)]

    # --- clients ------------------------------------------------------
    def ssl_context(self, **kw):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        for k, v in kw.items():
            setattr(ctx, k, v)
        return ctx

    def connection(self, timeout=30):
        import http.client
        if self.scheme == "https":
            return http.client.HTTPSConnection(self.host.strip("[]"), self.port, timeout=timeout,
                                               context=self.ssl_context())
        return http.client.HTTPConnection(self.host.strip("[]"), self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, timeout=30):
        """One request on a fresh connection; returns (status, headers, body bytes)."""
        conn = self.connection(timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, resp.headers, data
        finally:
            conn.close()
