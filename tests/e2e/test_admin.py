"""The operators' listener: Prometheus metrics read by a real Prometheus text
parser, and the health and readiness probes."""
import http.client
import socket

from prometheus_client.parser import text_string_to_metric_families

from conftest import BASE
from test_download import fetch, put_node_file, start, submit
from test_spec_store import redis  # noqa: F401  (fixture)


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


def scrape(port):
    """{(name, sorted label items): value} of every sample."""
    status, content_type, text = admin_get(port, "/metrics")
    assert status == 200 and content_type.startswith("text/plain; version=0.0.4")
    return {(s.name, tuple(sorted(s.labels.items()))): s.value
            for family in text_string_to_metric_families(text) for s in family.samples}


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
    after = scrape(port)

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
    assert admin_get(port, "/readyz")[::2] == (200, "ready\n")
    redis.stop()
    assert admin_get(port, "/readyz")[::2] == (503, "not ready\n")
    assert admin_get(port, "/healthz")[::2] == (200, "ok\n")
    assert ("httpgateway_spec_store_entries", ()) not in scrape(port)
    redis.start()
    assert admin_get(port, "/readyz")[::2] == (200, "ready\n")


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
