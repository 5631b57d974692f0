"""The operators' listener: Prometheus metrics read by a real Prometheus text
parser and checked by promtool, the metrics that explain a refusal (by
reason, the spec store's state and errors, the transfer bound), the process's
own metrics, and the health and readiness probes."""
import concurrent.futures
import http.client
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import time

import pytest
from prometheus_client.parser import text_string_to_metric_families

from conftest import BASE, await_condition
from test_download import fetch, file_download_path, put_node_file, read_incomplete, start, submit
from test_spec_store import post_spec, redis  # noqa: F401  (fixture)
from test_transfer_children import hold_download
from test_upload import connect, error_record, finish, spec_message


def admin_port(gateway):
    return int(gateway.syslog.wait_for(r"Admin listener serving .* at http://127\.0\.0\.1:(\d+)").group(1))


def admin_get(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        return resp.status, resp.getheader("Content-Type"), resp.read().decode()
    finally:
        conn.close()


def scrape_text(port):
    status, content_type, text = admin_get(port, "/metrics")
    assert status == 200 and content_type.startswith("text/plain; version=0.0.4")
    return text


def samples_of(text):
    """{(name, sorted label items): value} of every sample."""
    return {(s.name, tuple(sorted(s.labels.items()))): s.value
            for family in text_string_to_metric_families(text) for s in family.samples}


def scrape(port):
    return samples_of(scrape_text(port))


def value(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))), 0)


def test_metrics_move_as_transfers_run(gateway):
    gateway.props["serverconfig.admin_address"] = "127.0.0.1:0"
    put_node_file(gateway, "/data/a.txt", b"abc" * 1000)
    start(gateway)
    port = admin_port(gateway)
    assert admin_get(port, "/healthz")[::2] == (200, "ok\n")
    assert admin_get(port, "/readyz")[::2] == (200, "ready\n")
    assert admin_get(port, "/nothing")[0] == 404

    before = scrape(port)
    spec_id = submit(gateway, ["/data/a.txt"])
    assert value(scrape(port), "httpgateway_spec_store_entries") == 1
    status, _, body = fetch(gateway, spec_id)
    assert status == 200
    assert fetch(gateway, spec_id)[0] == 400
    missing = submit(gateway, ["/data/missing.txt"])
    assert fetch(gateway, missing)[0] != 200
    # Refused while its parameters are bound: counted like any other answer.
    unbound = gateway.request("GET", f"{BASE}/v1/file/download?node=h")[0]
    assert unbound == 422

    # A request is counted once its handler has returned, which may be a
    # moment after its client has read the answer: wait for all six.
    def requests(samples):
        return sum(v for (name, _), v in samples.items() if name == "httpgateway_requests_total")

    after = await_scrape(port, lambda samples: requests(samples) - requests(before) >= 6)

    def moved(name, **labels):
        return value(after, name, **labels) - value(before, name, **labels)

    download = {"direction": "download"}
    assert moved("httpgateway_requests_total", operation="postTransferSpecForDownload", status="200") == 2
    assert moved("httpgateway_requests_total", operation="getFileDownloadUsingTransferSpecID", status="200") == 1
    assert moved("httpgateway_requests_total", operation="getFileDownloadUsingTransferSpecID", status="400") == 2
    assert moved("httpgateway_requests_total", operation="getFileDownload", status="422") == 1
    assert moved("httpgateway_transfers_completed_total", **download) == 1
    assert moved("httpgateway_transfers_failed_total", **download) == 1
    assert value(after, "httpgateway_transfers_active", **download) == 0
    assert moved("httpgateway_transfer_bytes_total", **download) >= len(body)
    assert moved("httpgateway_transfer_duration_seconds_count", **download) == 2
    assert moved("httpgateway_transfer_duration_seconds_bucket", le="+Inf", **download) == 2
    assert moved("httpgateway_child_exits_total", status="0") == 1
    assert sum(v for (name, labels), v in after.items()
               if name == "httpgateway_child_exits_total" and labels != (("status", "0"),)) >= 1
    assert value(after, "httpgateway_spec_store_entries") == 0


def test_readiness_follows_the_shared_store(gateway, redis):  # noqa: F811
    gateway.props["serverconfig.admin_address"] = "127.0.0.1:0"
    gateway.props["transferconfig.spec_store"] = redis.url
    start(gateway)
    port = admin_port(gateway)
    # The serving line is logged as the listener opens, a moment before the
    # server counts as serving.
    assert await_condition(lambda: admin_get(port, "/readyz")[::2] == (200, "ready\n"))
    redis.stop()
    assert admin_get(port, "/readyz")[::2] == (503, "not ready\n")
    assert admin_get(port, "/healthz")[::2] == (200, "ok\n")
    down = scrape(port)
    # Left out rather than given a value nobody read; the up gauge says why.
    assert ("httpgateway_spec_store_entries", ()) not in down
    assert down[("httpgateway_spec_store_up", ())] == 0
    redis.start()
    # Once the back-off after the failed attempts lets the gateway try again.
    assert await_condition(lambda: admin_get(port, "/readyz")[::2] == (200, "ready\n"), timeout=10)


def dbsize_calls(redis):  # noqa: F811
    stats = re.search(r"^cmdstat_dbsize:calls=(\d+)", redis.cli("INFO", "commandstats"), re.M)
    return int(stats.group(1)) if stats else 0


def test_probes_answer_within_their_bound_while_redis_hangs(gateway, redis):  # noqa: F811
    """A Redis that stops answering holds neither probe: /readyz says not
    ready and /metrics leaves the entry count out, each well within a second,
    and the probes that arrive meanwhile share one command to Redis."""
    gateway.props["serverconfig.admin_address"] = "127.0.0.1:0"
    gateway.props["transferconfig.spec_store"] = redis.url
    start(gateway)
    port = admin_port(gateway)
    assert await_condition(lambda: admin_get(port, "/readyz")[::2] == (200, "ready\n"))
    redis.cli("CONFIG", "RESETSTAT")

    def timed(path):
        began = time.monotonic()
        status, _, body = admin_get(port, path)
        return path, status, body, time.monotonic() - began
    redis.proc.send_signal(signal.SIGSTOP)
    try:
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            answers = list(pool.map(timed, ["/readyz", "/metrics"] * 4))
        answers += [timed("/readyz"), timed("/metrics")]
    finally:
        redis.proc.send_signal(signal.SIGCONT)
    for path, status, body, took in answers:
        assert took < 1.5, (path, took)
        if path == "/readyz":
            assert (status, body) == (503, "not ready\n")
        else:
            samples = samples_of(body)
            assert status == 200 and samples[("httpgateway_spec_store_up", ())] == 0
            assert ("httpgateway_spec_store_entries", ()) not in samples
    # Answered once Redis runs again: ten probes, one command.
    assert await_condition(lambda: dbsize_calls(redis) >= 1)
    assert dbsize_calls(redis) == 1
    assert admin_get(port, "/readyz")[::2] == (200, "ready\n")
    assert scrape(port)[("httpgateway_spec_store_up", ())] == 1


def test_an_admin_address_in_use_stops_the_start_up(gateway):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        gateway.props["serverconfig.admin_address"] = f"127.0.0.1:{port}"
        gateway.start(wait=False)
        status, _, _ = gateway.wait()
    assert status == 1
    gateway.syslog.wait_for(rf"Admin listener cannot listen on 127\.0\.0\.1:{port}\. Error Message \(.+\)")


# --- metrics that explain a refusal --------------------------------------------

REASONS = ("store_unavailable", "store_full", "transfer_bound", "file_list_full", "client_transfer_bound",
           "client_spec_bound", "client_rate")
CAUSES = ("connect", "lost", "timeout", "auth", "reply")


def promtool_check(text):
    """promtool's verdict on a scrape: (exit status, what it printed)."""
    promtool = shutil.which("promtool")
    if not promtool:
        if os.environ.get("CI"):
            pytest.fail("promtool is required under CI (Debian package prometheus)", pytrace=False)
        pytest.skip("promtool is not installed (Debian package prometheus; scripts/install-deps.sh)")
    result = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True, text=True,
                            timeout=60)
    return result.returncode, result.stdout + result.stderr


def await_scrape(port, check, timeout=15):
    """The first scrape for which check(samples) holds, or the last one."""
    samples = {}

    def scraped():
        nonlocal samples
        samples = scrape(port)
        return check(samples)

    await_condition(scraped, timeout=timeout)
    return samples


def test_metrics_tell_why_requests_were_refused_and_pass_promtool(gateway):
    gateway.props.update({
        "serverconfig.admin_address": "127.0.0.1:0",
        "transferconfig.max_concurrent_transfers": "1",
        "transferconfig.spec_store_max_entries": "1",
    })
    # fault_by_name: each path brings its own behaviour of the stand-in.
    put_node_file(gateway, "/data/fault-slow50-1/held.bin", os.urandom(4 << 20))
    put_node_file(gateway, "/data/fault-kill150000-2/broken.bin", os.urandom(400_000))
    put_node_file(gateway, "/data/small.txt", b"small\n")
    start(gateway, fault_by_name="true")
    port = admin_port(gateway)

    before = scrape(port)
    # Every reason is there before the first refusal, and the bounds with it.
    assert {r: value(before, "httpgateway_refusals_total", reason=r) for r in REASONS} == dict.fromkeys(REASONS, 0)
    assert (before[("httpgateway_transfer_slots_max", ())], before[("httpgateway_transfer_slots_in_use", ())],
            before[("httpgateway_spec_store_entries_max", ())], before[("httpgateway_spec_store_up", ())]) == (1, 0, 1, 1)

    # The in-memory store's bound.
    spec_id = submit(gateway, ["/data/small.txt"])
    assert post_spec(gateway, ["/data/small.txt"])[0] == 503

    # The transfer bound, for each kind of transfer while one runs.
    held = hold_download(gateway, "/data/fault-slow50-1/held.bin")
    try:
        during = scrape(port)
        assert during[("httpgateway_transfer_slots_in_use", ())] == 1
        assert value(during, "httpgateway_transfers_active", direction="download") == 1
        assert gateway.request("GET", file_download_path("/data/small.txt"))[0] == 503
        assert fetch(gateway, spec_id)[0] == 503
        ws = connect(gateway)
        ws.send(spec_message([{"source": "u.txt", "file_size": 2}]))
        texts, _ = finish(ws)
        assert [error_record(t)["_statusCode_"] for t in texts] == [503]
    finally:
        held.close()  # a client that leaves: its transfer fails
    await_scrape(port, lambda s: s[("httpgateway_transfer_slots_in_use", ())] == 0)

    # A download that breaks after its head.
    conn = gateway.connection(timeout=60)
    try:
        conn.request("GET", file_download_path("/data/fault-kill150000-2/broken.bin"))
        resp = conn.getresponse()
        assert resp.status == 200 and read_incomplete(resp)[1]
    finally:
        conn.close()
    # The client sees the break before the gateway has reaped the child and
    # given its place back.
    await_scrape(port, lambda s: s[("httpgateway_transfer_slots_in_use", ())] == 0)
    assert fetch(gateway, spec_id)[0] == 200
    # Each transfer is counted as its handler ends, which may follow its
    # client's read of the answer.
    after = await_scrape(port, lambda s: (
        value(s, "httpgateway_transfers_failed_total", direction="download") == 2 and
        value(s, "httpgateway_transfers_completed_total", direction="download") -
        value(before, "httpgateway_transfers_completed_total", direction="download") == 1))

    def moved(name, **labels):
        return value(after, name, **labels) - value(before, name, **labels)

    assert {r: moved("httpgateway_refusals_total", reason=r) for r in REASONS} == {
        "store_unavailable": 0, "store_full": 1, "transfer_bound": 3, "file_list_full": 0,
        "client_transfer_bound": 0, "client_spec_bound": 0, "client_rate": 0}
    # The status the client got in the head; the break is a failed transfer.
    assert moved("httpgateway_requests_total", operation="getFileDownload", status="200") == 2
    assert moved("httpgateway_requests_total", operation="getFileDownload", status="503") == 1
    assert moved("httpgateway_requests_total", operation="getFileDownloadUsingTransferSpecID", status="503") == 1
    assert moved("httpgateway_requests_total", operation="postTransferSpecForDownload", status="503") == 1
    assert moved("httpgateway_transfers_failed_total", direction="download") == 2
    assert moved("httpgateway_transfers_completed_total", direction="download") == 1
    assert moved("httpgateway_transfers_failed_total", direction="upload") == 0

    # No label carries an id, a path or an address.
    text = scrape_text(port)
    labels = set(re.findall(r'="([^"]*)"', text))
    assert not {label for label in labels if re.search(r"[0-9a-f]{8}-|/data|127\.0\.0\.1", label)}, labels
    status, report = promtool_check(text)
    assert status == 0 and report.strip() == "", report


def test_process_metrics_are_the_gateways_own(gateway):
    gateway.props["serverconfig.admin_address"] = "127.0.0.1:0"
    started = time.time()
    start(gateway)
    port = admin_port(gateway)
    pid = gateway.proc.pid
    hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)[1]
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (900, hard))
    ticks = os.sysconf("SC_CLK_TCK")

    def cpu_seconds():
        fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / ticks  # utime and stime, fields 14 and 15

    cpu_before = cpu_seconds()
    samples = scrape(port)
    cpu_after = cpu_seconds()
    rss = int(re.search(r"VmRSS:\s+(\d+) kB", open(f"/proc/{pid}/status").read()).group(1)) * 1024
    fds = len(os.listdir(f"/proc/{pid}/fd"))

    assert samples[("process_max_fds", ())] == 900
    assert cpu_before <= samples[("process_cpu_seconds_total", ())] <= cpu_after
    # The kernel's boot time is whole seconds.
    assert started - 2 <= samples[("process_start_time_seconds", ())] <= time.time()
    assert abs(samples[("process_resident_memory_bytes", ())] - rss) < rss / 4
    assert samples[("process_virtual_memory_bytes", ())] > samples[("process_resident_memory_bytes", ())]
    # The scrape's own connection may be open or closed by now.
    assert abs(samples[("process_open_fds", ())] - fds) <= 1
    assert value(samples, "httpgateway_build_info", **build_labels(samples)) == 1


def build_labels(samples):
    [labels] = [dict(labels) for name, labels in samples if name == "httpgateway_build_info"]
    assert labels["version"] == "1.0.0" and labels["build_type"] and labels["compiler"], labels
    return labels


def ready_shared(gateway, redis, db=""):  # noqa: F811
    gateway.props["serverconfig.admin_address"] = "127.0.0.1:0"
    gateway.props["transferconfig.spec_store"] = redis.url + db
    put_node_file(gateway, "/data/a.txt", b"abc")
    start(gateway)
    return admin_port(gateway)


def redis_stopped(gateway, redis):
    kept = submit(gateway, ["/data/a.txt"])
    redis.stop()
    assert post_spec(gateway, ["/data/a.txt"])[0] == 503
    assert fetch(gateway, kept)[0] == 503


def connection_killed(gateway, redis):
    submit(gateway, ["/data/a.txt"])
    mark = len(gateway.syslog.lines)
    redis.cli("CLIENT", "KILL", "TYPE", "normal")
    gateway.syslog.wait_for(r"Transfer spec store connection lost", start=mark)
    # The next command connects again.
    submit(gateway, ["/data/a.txt"])


def redis_stops_answering(gateway, redis):
    submit(gateway, ["/data/a.txt"])
    redis.proc.send_signal(signal.SIGSTOP)
    try:
        assert post_spec(gateway, ["/data/a.txt"])[0] == 503
    finally:
        redis.proc.send_signal(signal.SIGCONT)


def password_required(gateway, redis):
    redis.cli("CONFIG", "SET", "requirepass", "not-the-gateways")
    assert post_spec(gateway, ["/data/a.txt"])[0] == 503


def database_refused(gateway, redis):
    assert post_spec(gateway, ["/data/a.txt"])[0] == 503


# (what happens, database, causes that must move: count or "some", refusals, store up at the end)
STORE_FAULTS = [
    # The open connection breaks as Redis goes; each command then fails to connect.
    (redis_stopped, "", {"lost": 1, "connect": "some"}, 2, 0),
    (connection_killed, "", {"lost": 1}, 0, 1),
    (redis_stops_answering, "", {"timeout": 1}, 1, 1),
    (password_required, "", {"auth": "some"}, 1, 0),
    # Database 99 of 16: SELECT is refused.
    (database_refused, "/99", {"reply": "some"}, 1, 0),
]


@pytest.mark.parametrize("fault, db, causes, refused, up", STORE_FAULTS, ids=[f[0].__name__ for f in STORE_FAULTS])
def test_spec_store_errors_are_counted_by_cause(gateway, redis, fault, db, causes, refused, up):  # noqa: F811
    port = ready_shared(gateway, redis, db)
    fault(gateway, redis)
    samples = scrape(port)
    counted = {c: value(samples, "httpgateway_spec_store_errors_total", cause=c) for c in CAUSES}
    for cause in CAUSES:
        expected = causes.get(cause, 0)
        if expected == "some":
            assert counted[cause] >= 1, counted
        else:
            assert counted[cause] == expected, counted
    assert value(samples, "httpgateway_refusals_total", reason="store_unavailable") == refused
    assert value(samples, "httpgateway_refusals_total", reason="store_full") == 0
    assert samples[("httpgateway_spec_store_up", ())] == up
    assert (("httpgateway_spec_store_entries", ()) in samples) == bool(up)
    assert ("httpgateway_spec_store_entries_max", ()) not in samples


@pytest.mark.parametrize("host, warned", [
    ("0.0.0.0", True),
    ("[::]", True),
    ("127.0.0.2", False),
    ("[::1]", False),
    ("[::ffff:127.0.0.1]", False),
])
def test_an_admin_listener_off_loopback_is_warned_about(gateway, host, warned):
    gateway.props["serverconfig.admin_address"] = f"{host}:0"
    start(gateway)
    serving = gateway.syslog.wait_for(r"Admin listener serving .* at http://(\S+)")
    # Logged before the listener's serving line.
    warning = re.search(r"level=warning.*Admin listener at \S+ is not on a loopback address",
                        gateway.syslog.text())
    assert bool(warning) == warned, serving.group(0)
