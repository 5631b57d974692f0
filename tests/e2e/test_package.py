"""The Debian package as an operator gets it.

cpack packages the build under test (the suite's own build, whose default
flags are the hardened ones), once per run of this file. The package is
checked with the tools Debian checks packages with (lintian,
hardening-check, systemd-analyze) and started as shipped: unpacked with
dpkg-deb into a scratch root that a mount namespace turns into what the
unit gives the service (its directories created, /usr and /etc read-only,
an empty private /tmp, /dev/log), with only what the README tells an
operator to add (the transfer client in /opt/vexa, its key in
/etc/orvane-httpgateway), then started with the unit's ExecStart, user and
environment. Without systemd as PID 1: the namespace plays the unit's part.

The tools and the namespace are skipped with the reason when missing,
except under CI (the CI variable set), where that fails.
"""
import configparser
import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import textwrap
import urllib.parse

import pytest

from conftest import BASE, BUILD, STANDIN_BIN, SyslogReceiver

PKG = "orvane-httpgateway"
LIBDIR = f"/usr/lib/{PKG}"
ETCDIR = f"/etc/{PKG}"
UNIT = f"/lib/systemd/system/{PKG}.service"
EXE = f"{LIBDIR}/orvane-httpgateway-server"
# The service's user in the sandbox when the test runs as root (a system
# user of the host, as the package's own user would be); otherwise the
# sandbox runs as the caller mapped to root of a user namespace.
SERVICE_UID = SERVICE_GID = 65534


def need(condition, reason):
    """Skips without the tool, except under CI, which must have it."""
    if condition:
        return
    if os.environ.get("CI"):
        pytest.fail(f"{reason} (required under CI)", pytrace=False)
    pytest.skip(reason)


def run(cmd, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    kw.setdefault("timeout", 300)
    return subprocess.run([str(c) for c in cmd], **kw)


def instrumented_build():
    """The sanitizer the build under test was made with ("" for none)."""
    cache = BUILD / "CMakeCache.txt"
    m = re.search(r"^GW_SANITIZE:STRING=(.*)$", cache.read_text(), re.M) if cache.exists() else None
    return m.group(1).strip() if m else ""


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    if instrumented_build():
        # The plain build's run checks the package; an instrumented build is
        # neither hardened nor what anyone installs.
        pytest.skip(f"the package is made from the plain build, not a {instrumented_build()} sanitizer build")
    for tool in ("cpack", "dpkg-deb"):
        if not shutil.which(tool):
            pytest.fail(f"{tool} is not installed")
    out = tmp_path_factory.mktemp("deb")
    result = run(["cpack", "--config", BUILD / "CPackConfig.cmake", "-B", out], timeout=900)
    assert result.returncode == 0, result.stdout + result.stderr
    debs = list(out.glob(f"{PKG}_*.deb"))
    assert len(debs) == 1, list(out.iterdir())
    return debs[0]


@pytest.fixture(scope="module")
def unpacked(deb, tmp_path_factory):
    root = tmp_path_factory.mktemp("pkgroot")
    run(["dpkg-deb", "-x", deb, root], check=True)
    return root


def unit_service(root):
    """The [Service] section of the packaged unit (repeated keys: last wins)."""
    parser = configparser.ConfigParser(strict=False, interpolation=None, delimiters=("=",))
    parser.optionxform = str
    parser.read_string((root / UNIT.lstrip("/")).read_text())
    return parser["Service"]


def control_file(deb, name):
    return run(["dpkg-deb", "--info", deb, name], check=True).stdout


# --- what the package holds ----------------------------------------------------


def test_the_deb_follows_debian_layout(deb):
    listing = run(["dpkg-deb", "-c", deb], check=True).stdout
    entries = {}
    for line in listing.splitlines():
        mode, owner, *_rest = line.split(maxsplit=5)
        name = line.split(" ./", 1)[1]
        entries["/" + name.split(" -> ")[0].rstrip("/")] = (mode, owner, name.partition(" -> ")[2])
    assert not [n for n in entries if n.startswith("/opt")], listing
    assert entries[EXE][0] == "-rwxr-xr-x"
    for name in ("default.properties", "gatewayconfig.properties"):
        assert entries[f"{ETCDIR}/{name}"][0] == "-rw-r--r--"
    # config/ beside the executable: the site configuration and the
    # process-id file, each through a link.
    assert {n: e[2] for n, e in entries.items() if n.startswith(f"{LIBDIR}/config/")} == {
        f"{LIBDIR}/config/default.properties": f"{ETCDIR}/default.properties",
        f"{LIBDIR}/config/gatewayconfig.properties": f"{ETCDIR}/gatewayconfig.properties",
        f"{LIBDIR}/config/http-gateway.pid": f"/run/{PKG}/http-gateway.pid",
    }
    for doc in ("copyright", "changelog.Debian.gz", "README.md.gz"):
        assert f"/usr/share/doc/{PKG}/{doc}" in entries, listing
    assert UNIT in entries
    assert {e[1] for e in entries.values()} == {"root/root"}, listing

    assert control_file(deb, "conffiles").split() == [f"{ETCDIR}/default.properties",
                                                       f"{ETCDIR}/gatewayconfig.properties"]
    control = run(["dpkg-deb", "-f", deb], check=True).stdout
    assert re.search(r"^Depends:.*\badduser\b", control, re.M), control
    assert re.search(r"^Depends:.*libhiredis", control, re.M), control
    assert re.search(r"^Depends:.*libprometheus-cpp-core", control, re.M), control
    assert re.search(r"^Maintainer: .+ <[^@\s]+@[^@\s]+\.[a-z]+>$", control, re.M), control
    assert "localhost" not in control
    # The extended description: at least one line after the synopsis.
    assert re.search(r"^Description: .+\n .+", control, re.M), control


# --- Debian's tools ------------------------------------------------------------


def test_lintian_reports_no_error_and_no_warning_without_override(deb, unpacked):
    need(shutil.which("lintian"), "lintian is not installed (Debian package lintian)")
    result = run(["lintian", "--fail-on", "error,warning", "--tag-display-limit", "0", deb])
    assert result.returncode == 0, result.stdout + result.stderr
    # Every override says why, on a comment line right above it.
    overrides = unpacked / f"usr/share/lintian/overrides/{PKG}"
    if overrides.exists():
        previous = ""
        for line in overrides.read_text().splitlines():
            if line.strip() and not line.startswith("#"):
                assert previous.startswith("#") and len(previous) > 10, f"override without a reason: {line}"
            previous = line


def test_hardening_check_passes_on_the_packaged_executable(unpacked):
    need(shutil.which("hardening-check"), "hardening-check is not installed (Debian package devscripts)")
    # Control flow integrity (x86 IBT/SHSTK) is out of reach on Debian 12:
    # GCC's own start files (crtbeginS.o) carry no such property, so no
    # executable linked there has it (the distribution's own fail this check).
    result = run(["hardening-check", "--nocfprotection", unpacked / EXE.lstrip("/")])
    assert result.returncode == 0, result.stdout + result.stderr
    for protection in ("Position Independent Executable", "Stack protected", "Fortify Source functions",
                       "Read-only relocations", "Immediate binding"):
        assert re.search(rf"{protection}: yes", result.stdout), result.stdout


def test_systemd_analyze_verifies_the_unit(unpacked):
    need(shutil.which("systemd-analyze"), "systemd-analyze is not installed (Debian package systemd)")
    problem = sandbox_works()
    need(problem is None, problem)
    # Against the host's units, with the package's /usr over the host's so
    # that the unit's ExecStart is there (verify checks that it is executable).
    script = 'mount -t overlay pkgusr -o "lowerdir=$1/usr:/usr" /usr && exec systemd-analyze verify "$2"'
    result = run(namespace_prefix(net=False) + ["sh", "-c", script, "sh", unpacked, unpacked / UNIT.lstrip("/")])
    assert result.returncode == 0 and not result.stderr.strip(), result.stdout + result.stderr


# --- started as shipped --------------------------------------------------------

SANDBOX = textwrap.dedent(r"""
    set -eu
    # Runs in fresh mount and network namespaces: builds the service's view of
    # the system below $NEWROOT and starts ExecStart there.
    R=$NEWROOT
    mount -t tmpfs -o mode=0755 root "$R"
    for d in bin sbin lib lib32 lib64 libx32; do
      if [ -L "/$d" ]; then ln -s "$(readlink "/$d")" "$R/$d"
      elif [ -d "/$d" ]; then mkdir "$R/$d"; mount --rbind "/$d" "$R/$d"; fi
    done
    mkdir -p "$R/usr" "$R/etc" "$R/opt" "$R/dev" "$R/proc" "$R/tmp" "$R/run" "$R/var/lib" "$R/var/log"
    # /usr and /etc: the package over the host's, read-only
    # (ProtectSystem=strict); the operator's additions over the package's.
    mount -t overlay pkgusr -o "lowerdir=$PKGROOT/usr:/usr" "$R/usr"
    mount -t overlay pkgetc -o "lowerdir=$OPERATOR/etc:$PKGROOT/etc:/etc" "$R/etc"
    mount --bind "$OPERATOR/opt" "$R/opt"
    mount -o remount,bind,ro "$R/opt"
    # The unit's own directories, writable; an empty private /tmp.
    for d in $UNIT_DIRS; do
      mkdir -p "$R$d"
      mount --bind "$SCRATCH$d" "$R$d"
    done
    mount --bind "$SCRATCH/tmp" "$R/tmp"
    mount -t tmpfs -o mode=0755 dev "$R/dev"
    for n in null zero full random urandom; do
      touch "$R/dev/$n"; mount --bind "/dev/$n" "$R/dev/$n"
    done
    touch "$R/dev/log"; mount --bind "$SYSLOG" "$R/dev/log"
    mount --rbind /proc "$R/proc"
    mount -o remount,ro "$R"
    ip link set lo up
    umask "$UMASK"
    if [ -n "${AS_USER:-}" ]; then
      exec chroot "$R" setpriv --reuid="$AS_USER" --regid="$AS_GROUP" --clear-groups --no-new-privs \
        --inh-caps=-all --bounding-set=-all env -i $UNIT_ENV $EXEC_START
    fi
    exec chroot "$R" env -i $UNIT_ENV $EXEC_START
""")


class Sandbox:
    """One start of the unpacked package under the unit's constraints."""

    def __init__(self, unpacked, scratch):
        self.pkgroot = unpacked
        self.scratch = scratch
        self.operator = scratch / "operator"  # what the operator adds: /etc, /opt
        self.node = self.operator / "opt/vexa-node"
        self.service = unit_service(unpacked)
        self.syslog = None
        self.proc = None
        self.as_root = os.geteuid() == 0
        for path in (self.operator / ETCDIR.lstrip("/"), self.operator / "opt", scratch / "tmp",
                     scratch / "newroot"):
            path.mkdir(parents=True)
        (scratch / "tmp").chmod(0o1777)  # as PrivateTmp's

    # The unit's directories, as systemd makes them before ExecStart.
    UNIT_DIRS = (("StateDirectory", "/var/lib", "STATE_DIRECTORY"),
                 ("LogsDirectory", "/var/log", "LOGS_DIRECTORY"),
                 ("RuntimeDirectory", "/run", "RUNTIME_DIRECTORY"))

    def unit_dirs(self):
        """{path: mode} of the directories systemd makes before ExecStart."""
        return {f"{base}/{name}": int(self.service.get(f"{key}Mode", "0755"), 8)
                for key, base, _ in self.UNIT_DIRS for name in self.service.get(key, "").split()}

    def unit_environment(self):
        """What systemd gives a system service with User= (no TMPDIR)."""
        user = self.service["User"]
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
               "USER": user, "LOGNAME": user, "HOME": f"/var/lib/{PKG}", "SHELL": "/usr/sbin/nologin",
               "INVOCATION_ID": secrets.token_hex(16)}
        for key, base, var in self.UNIT_DIRS:
            names = self.service.get(key, "").split()
            if names:
                env[var] = ":".join(f"{base}/{n}" for n in names)
        return env

    def install_client(self, key=True, client=True):
        """As the README tells the operator: the transfer client in /opt/vexa,
        its key in /etc/orvane-httpgateway, readable by the service's group."""
        if client:
            vexa = self.operator / "opt/vexa"
            vexa.mkdir()
            shutil.copy2(STANDIN_BIN, vexa / "vexa")
            (vexa / "orvane.conf").write_text("node_root=/opt/vexa-node\n")
        if key:
            path = self.operator / ETCDIR.lstrip("/") / "orvaneweb_id.openssh"
            path.write_text("not a real key\n")
            path.chmod(0o640)
            if self.as_root:
                os.chown(path, 0, SERVICE_GID)

    def start(self):
        dirs = self.unit_dirs()
        for d, mode in dirs.items():
            path = self.scratch / d.lstrip("/")
            path.mkdir(parents=True)
            path.chmod(mode)
            if self.as_root:
                os.chown(path, SERVICE_UID, SERVICE_GID)
        if self.as_root:
            # What postinst's dpkg-statoverride gives the site file.
            site = self.pkgroot / ETCDIR.lstrip("/") / "gatewayconfig.properties"
            os.chown(site, 0, SERVICE_GID)
            site.chmod(0o640)
        self.node.mkdir(parents=True, exist_ok=True)
        self.syslog = SyslogReceiver(self.scratch / "log.sock")
        os.chmod(self.syslog.path, 0o666)
        env = {
            "NEWROOT": str(self.scratch / "newroot"), "PKGROOT": str(self.pkgroot),
            "OPERATOR": str(self.operator), "SCRATCH": str(self.scratch), "SYSLOG": self.syslog.path,
            "UNIT_DIRS": " ".join(dirs), "UMASK": self.service.get("UMask", "0022"),
            "UNIT_ENV": " ".join(f"{k}={v}" for k, v in self.unit_environment().items()),
            "EXEC_START": self.service["ExecStart"],
            "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
        }
        if self.as_root:
            env.update(AS_USER=str(SERVICE_UID), AS_GROUP=str(SERVICE_GID))
        cmd = namespace_prefix() + ["--fork", "sh", "-c", SANDBOX]
        self.proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        return self

    def in_netns(self, cmd):
        ns = f"/proc/{self.proc.pid}/ns"
        prefix = ["nsenter", f"--net={ns}/net"]
        if not self.as_root:
            prefix = ["nsenter", f"--user={ns}/user", f"--net={ns}/net", "--preserve-credentials"]
        return run(prefix + ["--"] + cmd, timeout=60)

    def curl(self, path, output):
        result = self.in_netns(["curl", "-sS", "-o", output, "-w", "%{http_code}",
                                f"http://127.0.0.1:8080{path}"])
        assert result.returncode == 0, result.stderr
        return int(result.stdout)

    def finish(self, timeout=60):
        """Waits for the sandbox to end; returns (status, stdout, stderr)."""
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
        return self.proc.returncode, out, err

    def gateway_pid(self):
        """The process unshare forked: the shell that became the gateway."""
        children = f"/proc/{self.proc.pid}/task/{self.proc.pid}/children"
        try:
            with open(children) as f:
                pids = f.read().split()
        except OSError:
            return None
        return int(pids[0]) if pids else None

    def close(self):
        if self.proc and self.proc.poll() is None:
            # The gateway first: it changed its user, so unshare's end would
            # not take it along.
            pid = self.gateway_pid()
            if pid:
                os.kill(pid, signal.SIGKILL)
            self.proc.kill()
            self.proc.communicate()
        if self.syslog:
            self.syslog.close()


def namespace_prefix(net=True):
    """unshare with fresh mount (and network) namespaces: as root directly,
    otherwise inside a user namespace where the caller is root."""
    prefix = ["unshare"] if os.geteuid() == 0 else ["unshare", "--user", "--map-root-user"]
    return prefix + ["--mount"] + (["--net"] if net else [])


def sandbox_works():
    if not all(shutil.which(t) for t in ("unshare", "nsenter", "ip", "setpriv", "curl")):
        return "unshare, nsenter, ip, setpriv or curl missing (util-linux, iproute2, curl)"
    result = run(namespace_prefix() + ["true"], timeout=30)
    return None if result.returncode == 0 else f"cannot make namespaces here: {result.stderr.strip()}"


@pytest.fixture
def sandbox(unpacked, tmp_path):
    problem = sandbox_works()
    need(problem is None, problem)
    box = Sandbox(unpacked, tmp_path)
    yield box
    box.close()


def test_the_unpacked_package_serves_under_the_units_constraints(sandbox, tmp_path):
    sandbox.install_client()
    (sandbox.node / "docs").mkdir(parents=True)
    payload = os.urandom(300_000)
    (sandbox.node / "docs/report.bin").write_bytes(payload)
    sandbox.start()
    try:
        sandbox.syslog.wait_for(r"Serving orvane httpgateway at http://127\.0\.0\.1:8080", timeout=30)
    except AssertionError:
        status, out, err = sandbox.finish(timeout=5)
        raise AssertionError(f"did not serve (exit {status})\nstdout:\n{out}\nstderr:\n{err}\nsyslog:\n"
                             + sandbox.syslog.text())

    assert sandbox.curl(f"{BASE}/v1/info", tmp_path / "info.json") == 200
    info = json.loads((tmp_path / "info.json").read_text())
    assert info["upload_endpoint"] == f"{BASE}/v1/upload", info
    query = urllib.parse.urlencode({"node": "node.example", "user": "alice", "path": "/docs/report.bin"})
    assert sandbox.curl(f"{BASE}/v1/file/download?{query}", tmp_path / "report.bin") == 200
    assert (tmp_path / "report.bin").read_bytes() == payload

    # The process-id file reached the runtime directory through the link, and
    # names the gateway; the private /tmp stayed empty.
    pid_file = tmp_path / f"run/{PKG}/http-gateway.pid"
    pid = int(pid_file.read_text())
    assert pid == sandbox.gateway_pid()
    assert os.readlink(f"/proc/{pid}/exe").endswith(EXE)
    assert list((tmp_path / "tmp").iterdir()) == []
    # What the gateway writes landed in the unit's directories.
    assert (tmp_path / f"var/lib/{PKG}/filelists").is_dir()
    if sandbox.as_root:
        assert os.stat(pid_file).st_uid == SERVICE_UID

    os.kill(pid, getattr(signal, sandbox.service.get("KillSignal", "SIGTERM")))
    status, out, err = sandbox.finish()
    assert status == 0, f"stdout:\n{out}\nstderr:\n{err}"
    assert "Shutdown Successful. Http Gateway Program Exit." in out
    # Both files were read through config/: the site file too, which only
    # the service's group may read.
    assert "Overriding Gateway property file not found" not in err, err
    assert f'Loading Overriding Gateway Configuration - If present ({LIBDIR}/config/gatewayconfig.properties)' in err


@pytest.mark.parametrize("missing, named_key", [
    ("client", "vexaconfig.dir"),
    ("key", "vexaconfig.private_key_path"),
])
def test_a_start_before_the_operator_installed_the_client_names_the_key_to_set(sandbox, missing, named_key):
    sandbox.install_client(client=missing != "client", key=missing != "key")
    status, out, err = sandbox.start().finish()
    assert status == 1, f"stdout:\n{out}\nstderr:\n{err}"
    fatal = [line for line in err.splitlines() if "level=fatal" in line]
    assert len(fatal) == 1, err
    assert named_key in fatal[0], fatal[0]
    assert ("Vexa directory provided (/opt/vexa)" if missing == "client" else
            f"File provided ({ETCDIR}/orvaneweb_id.openssh) is not found") in fatal[0]


# --- maintainer scripts ----------------------------------------------------------

SCRIPTS = textwrap.dedent(r"""
    set -eu
    # In a fresh mount namespace: an empty /var/lib, /var/log and /run (where
    # systemd runs, as far as the scripts can tell), and a writable /etc over
    # the host's, with the package's configuration and what an operator and
    # the service added. The commands the scripts call are stand-ins that log.
    mount -t tmpfs varlib /var/lib
    mount -t tmpfs varlog /var/log
    mount -t tmpfs run /run
    mkdir -p /run/systemd/system
    mount -t tmpfs etcrw "$SCRATCH/etcrw"
    mkdir "$SCRATCH/etcrw/upper" "$SCRATCH/etcrw/work"
    mount -t overlay etc -o "lowerdir=/etc,upperdir=$SCRATCH/etcrw/upper,workdir=$SCRATCH/etcrw/work" /etc
    cp -a "$PKGROOT/etc/orvane-httpgateway" /etc/
    echo key > /etc/orvane-httpgateway/orvaneweb_id.openssh
    mkdir -p /var/lib/orvane-httpgateway/filelists /var/log/orvane-httpgateway /run/orvane-httpgateway
    export PATH="$STUBS:$PATH"
    for step in "$@"; do
      echo "== $step" >> "$LOG"
      set -- $step
      script=$1; shift
      "$CONTROL/$script" "$@" >> "$LOG" 2>&1 || echo "exit $?" >> "$LOG"
      for d in /etc/orvane-httpgateway /var/lib/orvane-httpgateway /var/log/orvane-httpgateway \
               /run/orvane-httpgateway; do
        if [ -e "$d" ]; then echo "present $d" >> "$LOG"; fi
      done
    done
""")


def maintainer_steps(deb, tmp_path, *steps):
    """Runs the package's maintainer scripts one after the other; returns
    {step: (commands called, directories present afterwards)}."""
    control = tmp_path / "control"
    run(["dpkg-deb", "-e", deb, control], check=True)
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    log = tmp_path / "log"
    overrides = tmp_path / "statoverrides"
    behaviour = {
        # The unit was never installed or enabled through deb-systemd-helper.
        "deb-systemd-helper": 'case "$*" in debian-installed*|*was-enabled*) exit 1;; esac',
        # Keeps the overrides as dpkg does: listed once added, until removed.
        "dpkg-statoverride": textwrap.dedent(f"""\
            case "$1" in
              --list) grep -qx -- "$2" "{overrides}" 2>/dev/null ;;
              --update) echo "$6" >> "{overrides}" ;;
              --remove) grep -vx -- "$2" "{overrides}" > "{overrides}.new"; mv "{overrides}.new" "{overrides}" ;;
            esac"""),
    }
    for name in ("adduser", "dpkg-statoverride", "deb-systemd-helper", "deb-systemd-invoke", "systemctl"):
        (stubs / name).write_text(f'#!/bin/sh\necho "call {name} $*" >> "{log}"\n{behaviour.get(name, "")}\n')
        (stubs / name).chmod(0o755)
    (tmp_path / "etcrw").mkdir()
    prefix = namespace_prefix(net=False)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "SCRATCH": str(tmp_path), "STUBS": str(stubs),
           "CONTROL": str(control), "LOG": str(log), "PKGROOT": str(tmp_path / "pkgroot")}
    run(["dpkg-deb", "-x", deb, tmp_path / "pkgroot"], check=True)
    result = run(prefix + ["sh", "-c", SCRIPTS, "sh", *steps], env=env, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    outcome = {}
    for block in log.read_text().split("== ")[1:]:
        step, *lines = block.splitlines()
        outcome[step] = ([line[len("call "):] for line in lines if line.startswith("call ")],
                         {line[len("present "):] for line in lines if line.startswith("present ")},
                         [line for line in lines if not line.startswith(("call ", "present "))])
    return outcome


def test_maintainer_scripts_reload_systemd_stop_on_removal_and_purge_configuration_and_state(deb, tmp_path):
    problem = sandbox_works()
    need(problem is None, problem)
    unit = f"{PKG}.service"
    everything = {f"/etc/{PKG}", f"/var/lib/{PKG}", f"/var/log/{PKG}", f"/run/{PKG}"}
    outcome = maintainer_steps(deb, tmp_path, "postinst configure", "postinst configure 1.0.0-0",
                               "prerm upgrade 1.0.0-2", "prerm remove", "postrm remove", "postrm purge")
    site = f"/etc/{PKG}/gatewayconfig.properties"
    cases = [
        # step, commands that must be called, commands that must not, directories left
        ("postinst configure",
         [f"adduser --system --group --quiet --home /var/lib/{PKG} --no-create-home {PKG}",
          f"dpkg-statoverride --update --add root {PKG} 0640 {site}", "systemctl --system daemon-reload"],
         ["deb-systemd-invoke", "deb-systemd-helper enable"], everything),
        ("postinst configure 1.0.0-0",
         ["systemctl --system daemon-reload", f"deb-systemd-invoke try-restart {unit}"],
         ["deb-systemd-invoke start", "deb-systemd-invoke stop"], everything),
        ("prerm upgrade 1.0.0-2", [], ["deb-systemd-invoke", "systemctl"], everything),
        ("prerm remove", [f"deb-systemd-invoke stop {unit}"], ["systemctl"], everything),
        ("postrm remove", ["systemctl --system daemon-reload"], ["dpkg-statoverride --remove"], everything),
        ("postrm purge", [f"dpkg-statoverride --remove {site}",
                          f"deb-systemd-helper purge {unit}"], [], set()),
    ]
    for step, called, not_called, left in cases:
        commands, present, other = outcome[step]
        for command in called:
            assert command in commands, (step, commands, other)
        for command in not_called:
            assert not [c for c in commands if c.startswith(command)], (step, commands)
        assert present == left, (step, present, other)
        assert not [line for line in other if line.startswith("exit")], (step, other)
