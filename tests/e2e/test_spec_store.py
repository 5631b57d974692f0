"""Where submitted transfer specs wait: the bounded in-memory store, and a
Redis server that several gateways share, with a real redis-server started on
a free port and two gateways behind nginx (round robin).
"""
import base64
import concurrent.futures
import io
import json
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
import zipfile

import pytest

from conftest import BASE, Gateway, await_condition
from test_download import CONTENT_ERROR, INVALIDATED, fetch, put_node_file, records, start, submit

STORE_FULL = ("{\"_messageCode_\":\"503\",\"_statusCode_\":503,\"message\":\"Too many transfer specs are "
              "waiting to be downloaded. Try again later.\"}").encode()
STORE_UNAVAILABLE = ("{\"_messageCode_\":\"503\",\"_statusCode_\":503,\"message\":\"The transfer spec store "
                     "is unavailable. Try again later.\"}").encode()
KEY_PREFIX = "httpgateway:spec:"


def post_spec(gateway, sources):
    spec = {"direction": "recv", "paths": [{"source": s} for s in sources],
            "remote_host": "node.example", "token": "secret-token", "authentication": "token"}
    return gateway.request("POST", f"{BASE}/v1/download", body=json.dumps({"transfer_spec": spec}),
                           headers={"Content-Type": "application/json"})


def zip_names(body):
    return zipfile.ZipFile(io.BytesIO(body)).namelist()


# --- the in-memory store ------------------------------------------------------

def test_a_full_memory_store_answers_503_until_a_spec_is_fetched(gateway):
    gateway.props["transferconfig.spec_store_max_entries"] = "2"
    put_node_file(gateway, "/data/a.txt", b"abc")
    start(gateway)
    first = submit(gateway, ["/data/a.txt"])
    submit(gateway, ["/data/a.txt"])

    status, headers, body = post_spec(gateway, ["/data/a.txt"])
    # The submission's JSON answers end with a line feed, as its others do.
    assert (status, headers["Content-Type"], headers["Retry-After"], body) == (
        503, "application/json", "5", STORE_FULL + b"\n")
    gateway.syslog.wait_for(r"Transfer spec not stored: the in-memory transfer spec store holds its bound")

    status, _, body = fetch(gateway, first)
    assert status == 200 and zip_names(body) == ["data/a.txt"]
    status, _, _ = post_spec(gateway, ["/data/a.txt"])
    assert status == 200


def tags_on_command_line(run):
    argv = run["argv"]
    if "--tags64" not in argv:
        return None
    return json.loads(base64.b64decode(argv[argv.index("--tags64") + 1]))


# Unusable on the command line: far over its 3000 bytes of JSON.
BIG_TAGS = {"orvane": {"xfer_id": "tagged-1"}, "big": "x" * (2 << 20)}


def test_the_memory_store_is_bounded_by_bytes_and_keeps_no_unusable_tags(gateway):
    """transferconfig.spec_store_max_bytes bounds what the specs hold together:
    beyond it a submission is answered as a full store is, until a fetch makes
    room. Tags that could never reach the client do not count: a spec keeps
    only what its download uses of them."""
    gateway.props["transferconfig.spec_store_max_bytes"] = "1000000"
    put_node_file(gateway, "/data/a.txt", b"abc")
    start(gateway)
    # About 322 kB each (300 paths of 1000 bytes): three fit, a fourth does not.
    many = [f"/data/missing-{i:03d}-" + "x" * 984 for i in range(300)]
    first, _, _ = [submit(gateway, many) for _ in range(3)]
    status, headers, body = post_spec(gateway, many)
    assert (status, headers["Content-Type"], body) == (503, "application/json", STORE_FULL + b"\n")
    gateway.syslog.wait_for(r"Transfer spec not stored: the in-memory transfer spec store holds its bound "
                            r"of bytes")

    # Two megabytes of tags, yet the spec still fits beside the three.
    tagged = submit(gateway, ["/data/a.txt"], tags=BIG_TAGS)
    assert fetch(gateway, tagged)[0] == 200
    (run,) = records(gateway)
    # What the download makes of such tags: the submitted id, only it on the command line.
    assert tags_on_command_line(run) == {"orvane": {"xfer_id": "tagged-1"}}
    gateway.syslog.wait_for(r"transferID=tagged-1")

    # A fetch (whatever its outcome) makes room for one more.
    assert fetch(gateway, first)[::2] == (400, CONTENT_ERROR)
    assert post_spec(gateway, many)[0] == 200
    assert post_spec(gateway, many)[0] == 503


# --- the shared store on Redis --------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Redis:
    """A redis-server of the test's own, without persistence; `args` are
    added to its command line, `cli_args` to redis-cli's (credentials)."""

    def __init__(self, directory, args=(), cli_args=()):
        self.dir = directory
        self.dir.mkdir(exist_ok=True)
        self.port = free_port()
        self.args = list(args)
        self.cli_args = list(cli_args)
        self.proc = None

    def command(self):
        return ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
                "--appendonly", "no", "--dir", str(self.dir), "--enable-debug-command", "local",
                *self.args]

    def start(self, ready="Ready to accept connections"):
        self.proc = subprocess.Popen(self.command(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        for line in self.proc.stdout:
            if ready in line:
                # Drained, so that a chatty server never blocks on its output.
                threading.Thread(target=self.proc.stdout.read, daemon=True).start()
                return self
        raise AssertionError(f"{self.command()[0]} did not start (status {self.proc.wait()})")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=30)

    def cli(self, *args):
        return subprocess.run(["redis-cli", "-p", str(self.port), *self.cli_args, *args], capture_output=True,
                              text=True, check=True, timeout=30).stdout.strip()

    @property
    def url(self):
        return f"redis://127.0.0.1:{self.port}"


@pytest.fixture
def redis(tmp_path):
    if not shutil.which("redis-server"):
        pytest.fail("redis-server is not installed (scripts/install-deps.sh)")
    server = Redis(tmp_path / "redis").start()
    yield server
    server.stop()


def shared_gateway(gateway, redis, **props):
    gateway.props["transferconfig.spec_store"] = redis.url
    gateway.props.update(props)
    put_node_file(gateway, "/data/a.txt", b"abc")
    return start(gateway)


@pytest.fixture
def second_gateway(tmp_path, syslog):
    gw = Gateway(tmp_path / "second", syslog)
    yield gw
    gw.stop()
    reports = gw.sanitizer_reports()
    if reports:
        pytest.fail("sanitizer report from the second gateway:\n" + "\n".join(reports), pytrace=False)


class Nginx:
    """nginx spreading requests over the gateways in turn."""

    def __init__(self, directory, gateways):
        self.dir = directory
        self.dir.mkdir()
        self.port = free_port()
        servers = "".join(f"server 127.0.0.1:{g.port};" for g in gateways)
        temps = "".join(f"{kind}_temp_path {directory}/{kind};"
                        for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        (directory / "nginx.conf").write_text(
            f"worker_processes 1; pid {directory}/nginx.pid; error_log {directory}/error.log;\n"
            "events { worker_connections 256; }\n"
            f"http {{ access_log off; {temps}\n"
            f"  upstream gateways {{ {servers} }}\n"
            f"  server {{ listen 127.0.0.1:{self.port};\n"
            "    location / { proxy_pass http://gateways; proxy_http_version 1.1; proxy_buffering off;\n"
            "      proxy_next_upstream off; proxy_set_header Host $http_host; } } }\n")
        self.proc = subprocess.Popen(["nginx", "-p", str(directory), "-c", str(directory / "nginx.conf"),
                                      "-g", "daemon off;"], stderr=subprocess.PIPE, text=True)

        def listening():
            assert self.proc.poll() is None, self.proc.stderr.read()
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=5).close()
                return True
            except OSError:
                return False
        assert await_condition(listening), "nginx does not listen"
        self.host, self.scheme = "127.0.0.1", "http"

    def request(self, method, path, body=None, headers=None, timeout=60):
        return Gateway.request(self, method, path, body, headers, timeout)

    def connection(self, timeout=30):
        import http.client
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            self.proc.wait(timeout=30)


@pytest.fixture
def balancer(tmp_path):
    if not shutil.which("nginx"):
        pytest.fail("nginx is not installed (scripts/install-deps.sh)")
    made = []

    def make(gateways):
        made.append(Nginx(tmp_path / "nginx", gateways))
        return made[-1]
    yield make
    for n in made:
        n.stop()


def test_two_gateways_behind_a_balancer_serve_each_spec_once(gateway, second_gateway, redis, balancer):
    for gw in (gateway, second_gateway):
        shared_gateway(gw, redis)
    lb = balancer([gateway, second_gateway])

    # Round robin: three requests per download move the submission from one
    # gateway to the other on every turn, so each serves both steps.
    ids = []
    for _ in range(100):
        status, _, body = post_spec(lb, ["/data/a.txt"])
        assert status == 200, body
        spec_id = json.loads(body)["transfer_spec_id"]
        status, _, body = fetch(lb, spec_id)
        assert status == 200 and zip_names(body) == ["data/a.txt"], body[:300]
        assert fetch(lb, spec_id)[::2] == (400, INVALIDATED)
        ids.append(spec_id)
    served = [len(records(gw)) for gw in (gateway, second_gateway)]
    assert served == [50, 50]
    assert redis.cli("DBSIZE") == "0"

    # Taken is taken on either gateway, also when asked directly.
    for spec_id in ids[:3]:
        for gw in (gateway, second_gateway):
            assert fetch(gw, spec_id)[::2] == (400, INVALIDATED)


def test_shared_specs_expire_and_then_answer_like_unknown_ones(gateway, redis):
    shared_gateway(gateway, redis, **{"transferconfig.spec_expiry": "1"})
    spec_id = submit(gateway, ["/data/a.txt"])
    # Redis removes the key when its time is up.
    assert await_condition(lambda: redis.cli("EXISTS", KEY_PREFIX + spec_id) == "0", timeout=10)
    assert fetch(gateway, spec_id)[::2] == (400, INVALIDATED)
    assert fetch(gateway, "00000000-0000-4000-8000-000000000000")[::2] == (400, INVALIDATED)


def test_redis_out_of_reach_answers_503_and_the_gateway_recovers(gateway, redis):
    shared_gateway(gateway, redis, **{"transferconfig.spec_expiry": "600"})
    kept = submit(gateway, ["/data/a.txt"])
    assert redis.cli("TTL", KEY_PREFIX + kept) in ("600", "599")
    stored = json.loads(redis.cli("GET", KEY_PREFIX + kept))
    assert (stored["id"], stored["paths"][0]["source"], stored["zip_required"]) == (kept, "/data/a.txt", True)

    mark = len(gateway.syslog.lines)
    redis.stop()
    for ask, answer in ((lambda: post_spec(gateway, ["/data/a.txt"]), STORE_UNAVAILABLE + b"\n"),
                        (lambda: fetch(gateway, kept), STORE_UNAVAILABLE)):
        status, headers, body = ask()
        assert (status, headers["Content-Type"], headers["Retry-After"], body) == (
            503, "application/json", "5", answer)
    gateway.syslog.wait_for(rf"Transfer spec not stored: redis 127\.0\.0\.1:{redis.port}: \S", start=mark)
    gateway.syslog.wait_for(rf"Transfer spec store unavailable: redis 127\.0\.0\.1:{redis.port}: \S",
                            start=mark)
    # While the gateway backs off between attempts, requests fail at once
    # rather than each trying Redis.
    began = time.monotonic()
    for _ in range(30):
        assert post_spec(gateway, ["/data/a.txt"])[0] == 503
    assert time.monotonic() - began < 3
    assert len(records(gateway)) == 0, "a transfer ran without its spec"

    # Back (empty: it keeps nothing on disk): the same gateway serves again
    # once its back-off (at most 5 s) lets it try.
    redis.start()
    assert await_condition(lambda: post_spec(gateway, ["/data/a.txt"])[0] == 200, timeout=10)
    spec_id = submit(gateway, ["/data/a.txt"])
    status, _, body = fetch(gateway, spec_id)
    assert status == 200 and zip_names(body) == ["data/a.txt"]
    assert fetch(gateway, kept)[::2] == (400, INVALIDATED)
    # The outage is told once when it begins and once when it ends.
    gateway.syslog.wait_for(rf"Transfer spec store back \(redis 127\.0\.0\.1:{redis.port}\) after \d+ ms",
                            start=mark)
    lines = gateway.syslog.lines[mark:]
    down = [line for line in lines if re.search(r"Transfer spec store (connection lost|unavailable) \(", line)]
    assert len(down) == 1 and "level=warning" in down[0], down
    assert len([line for line in lines if "Transfer spec store back" in line]) == 1


def test_a_redis_that_stops_answering_gives_503_and_the_gateway_recovers(gateway, redis):
    shared_gateway(gateway, redis)
    kept = submit(gateway, ["/data/a.txt"])
    # Stopped, not gone: the connection stays open and nothing answers, so
    # only the gateway's command timeout ends the wait.
    redis.proc.send_signal(signal.SIGSTOP)
    try:
        status, _, body = post_spec(gateway, ["/data/a.txt"])
        assert (status, body) == (503, STORE_UNAVAILABLE + b"\n")
        gateway.syslog.wait_for(r"Transfer spec not stored: redis 127\.0\.0\.1:\d+: no answer within 5 s")
    finally:
        redis.proc.send_signal(signal.SIGCONT)
    status, _, body = fetch(gateway, kept)
    assert status == 200 and zip_names(body) == ["data/a.txt"]


def test_redis_gets_no_tags_the_download_cannot_use(gateway, redis):
    shared_gateway(gateway, redis)
    spec_id = submit(gateway, ["/data/a.txt"], tags=BIG_TAGS)
    # Not the two megabytes: the submitted id and a stand-in of about 3 kB.
    assert int(redis.cli("STRLEN", KEY_PREFIX + spec_id)) < 4000
    stored = json.loads(redis.cli("GET", KEY_PREFIX + spec_id))
    assert stored["tags"]["orvane"] == {"xfer_id": "tagged-1"}
    status, _, body = fetch(gateway, spec_id)
    assert status == 200 and zip_names(body) == ["data/a.txt"]
    (run,) = records(gateway)
    assert tags_on_command_line(run) == {"orvane": {"xfer_id": "tagged-1"}}


@pytest.mark.parametrize("db", ["3", "99"])
def test_specs_stay_in_the_configured_database(gateway, redis, db):
    """Database 3 holds the specs; one that Redis refuses to select (it has
    16) answers 503 and never lets a spec land in database 0 instead."""
    gateway.props["transferconfig.spec_store"] = f"{redis.url}/{db}"
    put_node_file(gateway, "/data/a.txt", b"abc")
    start(gateway)
    # At once: the commands that meet the first connection still being made
    # wait for its database to be selected.
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        answers = list(pool.map(lambda _: post_spec(gateway, ["/data/a.txt"]), range(8)))
    for status, _, body in answers:
        if db == "99":
            assert (status, body) == (503, STORE_UNAVAILABLE + b"\n")
        else:
            assert status == 200, body
            spec_id = json.loads(body)["transfer_spec_id"]
            assert redis.cli("-n", db, "EXISTS", KEY_PREFIX + spec_id) == "1"
    assert redis.cli("-n", "0", "DBSIZE") == "0"
    if db == "99":
        gateway.syslog.wait_for(r"Transfer spec not stored: redis 127\.0\.0\.1:\d+: SELECT 99: ")



def await_takes_held(redis, count):
    """Until `count` connections wait in Redis with a take held back by
    CLIENT PAUSE WRITE (a fetch past its find, at its take)."""
    def held():
        clients = redis.cli("CLIENT", "LIST").splitlines()
        return sum(1 for c in clients if " flags=b " in c) == count
    assert await_condition(held, timeout=10), redis.cli("CLIENT", "LIST")


# (writes held back for ms, then Redis asleep for s, the cause logged)
LATE_TAKES = [
    # Asleep beyond the gateway's wait: the take runs only once Redis wakes.
    (3000, 9, r"no answer within [\d.]+ s"),
    # Held past the take's deadline, yet within the wait: Redis answers LATE.
    (5000, 0, r"the take reached Redis after its deadline and left the spec"),
]


@pytest.mark.parametrize("pause_ms, sleep_s, cause", LATE_TAKES, ids=["asleep", "answered-late"])
def test_a_take_that_runs_too_late_leaves_the_spec_for_the_retry(gateway, redis, pause_ms, sleep_s, cause):
    """A take that Redis runs only after the gateway's wait has ended (or
    nearly) must not remove the spec of a client told to try again."""
    shared_gateway(gateway, redis)
    spec_id = submit(gateway, ["/data/a.txt"])
    # Writes held back: the fetch finds its spec and then waits at its take.
    redis.cli("CLIENT", "PAUSE", str(pause_ms), "WRITE")
    answers = []
    first = threading.Thread(target=lambda: answers.append(fetch(gateway, spec_id)))
    first.start()
    await_takes_held(redis, 1)
    sleeper = None
    if sleep_s:
        sleeper = subprocess.Popen(["redis-cli", "-p", str(redis.port), "DEBUG", "SLEEP", str(sleep_s)],
                                   stdout=subprocess.DEVNULL)
    first.join(timeout=60)
    [(status, headers, body)] = answers
    assert (status, headers["Content-Type"], body) == (503, "application/json", STORE_UNAVAILABLE)
    gateway.syslog.wait_for(r"Transfer spec store unavailable: .*" + cause)
    if sleeper:
        assert sleeper.poll() is None, "Redis woke before the gateway answered: the case is not shown"
        assert sleeper.wait(timeout=30) == 0

    status, _, body = fetch(gateway, spec_id)
    assert status == 200 and zip_names(body) == ["data/a.txt"], body[:300]
    assert len(records(gateway)) == 1
    assert redis.cli("EXISTS", KEY_PREFIX + spec_id) == "0"


@pytest.mark.parametrize("removed, answer", [(False, 503), (True, 400)], ids=["left", "gone"])
def test_a_take_without_an_answer_is_settled_by_whether_the_spec_is_there(gateway, redis, removed, answer):
    """The connection breaks with the take sent: once the take can no longer
    run, a spec still there answers 503 (the retry gets it), a spec gone
    answers 400 at once rather than sending the client to a retry that
    cannot succeed."""
    shared_gateway(gateway, redis)
    spec_id = submit(gateway, ["/data/a.txt"])
    redis.cli("CLIENT", "PAUSE", "3000", "WRITE")
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        first = pool.submit(fetch, gateway, spec_id)
        await_takes_held(redis, 1)
        redis.cli("CLIENT", "KILL", "TYPE", "normal")
        if removed:
            redis.cli("CLIENT", "UNPAUSE")
            redis.cli("DEL", KEY_PREFIX + spec_id)
        status, _, body = first.result()
    if removed:
        assert (status, body) == (400, INVALIDATED)
        gateway.syslog.wait_for(r"Transfer spec gone after a take without an answer")
    else:
        assert (status, body) == (503, STORE_UNAVAILABLE)
        status, _, body = fetch(gateway, spec_id)
        assert status == 200 and zip_names(body) == ["data/a.txt"], body[:300]
    assert len(records(gateway)) == (0 if removed else 1)


def test_two_gateways_taking_one_spec_at_once_run_one_download(gateway, second_gateway, redis):
    for gw in (gateway, second_gateway):
        shared_gateway(gw, redis)
    spec_id = submit(gateway, ["/data/a.txt"])
    # Both fetches find the spec and reach their takes before either runs.
    redis.cli("CLIENT", "PAUSE", "20000", "WRITE")
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        answers = [pool.submit(fetch, gw, spec_id) for gw in (gateway, second_gateway)]
        await_takes_held(redis, 2)
        redis.cli("CLIENT", "UNPAUSE")
        answers = sorted(a.result()[::2] for a in answers)
    assert answers[0][0] == 200 and zip_names(answers[0][1]) == ["data/a.txt"]
    assert answers[1] == (400, INVALIDATED)
    assert len(records(gateway)) + len(records(second_gateway)) == 1
