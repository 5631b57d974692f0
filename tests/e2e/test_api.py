"""The REST surface end to end over real HTTP: routing and validation answers,
the download submission, the information record, the published API document
and documentation page, and the cross-origin layer.

Each test starts its own gateway (conftest `gateway` fixture).
"""
import http.client
import json
import re

import pytest

from conftest import BASE, REPO
from test_download import fetch, put_node_file, records, start, submit
from test_http2 import H2Client

SPEC = {"direction": "recv", "paths": [{"source": "/a"}], "remote_host": "node", "token": "t"}
JSON = {"Content-Type": "application/json"}
INFO = (b'{"download_endpoint":"/orvane/http-gwy/v1/download","endpoints":["/orvane/http-gwy/v1/info",'
        b'"/orvane/http-gwy/v1/upload","/orvane/http-gwy/v1/download"],"name":"Vadric Orvane HTTP Gateway",'
        b'"upload_endpoint":"/orvane/http-gwy/v1/upload","version":"2.0"}\n')
UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")


def body_with(**members):
    return json.dumps({"transfer_spec": {**SPEC, **members}})


def embedded_document():
    """The document as compiled into the executable."""
    src = (REPO / "src" / "api" / "api_document.cpp").read_text(encoding="utf-8")
    return src.split('R"json(', 1)[1].split(')json"', 1)[0].encode()


def error(code, message):
    return json.dumps({"code": code, "message": message}, separators=(",", ":")).encode()


# (name, method, path, body, headers, status, exact body or None, extra header checks)
CASES = [
    ("info", "GET", f"{BASE}/v1/info", None, {}, 200, INFO, {"Content-Type": "application/json"}),
    ("info trailing slash", "GET", f"{BASE}/v1/info/", None, {}, 200, INFO, {}),
    ("info doubled slash", "GET", f"{BASE}//v1/info", None, {}, 200, INFO, {}),
    ("plain OPTIONS answers like GET", "OPTIONS", f"{BASE}/v1/info", None, {}, 200, INFO, {}),
    ("unknown version", "GET", f"{BASE}/v2/info", None, {}, 404,
     error(404, f"path {BASE}/v2/info was not found"), {}),
    ("no base path", "GET", "/v1/info", None, {}, 404, error(404, "path /v1/info was not found"), {}),
    ("document under base path", "GET", f"{BASE}/swagger.json", None, {}, 404,
     error(404, f"path {BASE}/swagger.json was not found"), {}),
    ("docs trailing slash", "GET", f"{BASE}/docs/", None, {}, 404,
     error(404, f"path {BASE}/docs/ was not found"), {}),
    ("PUT not allowed", "PUT", f"{BASE}/v1/info", None, {}, 405,
     error(405, "method PUT is not allowed, but [GET,OPTIONS] are"), {"Allow": "GET,OPTIONS"}),
    ("HEAD not allowed", "HEAD", f"{BASE}/v1/info", None, {}, 405, b"", {"Allow": "GET,OPTIONS"}),
    # Methods are case-sensitive: another case is an unknown method.
    ("lower-case get", "get", f"{BASE}/v1/info", None, {}, 405,
     error(405, "method get is not allowed, but [GET,OPTIONS] are"), {"Allow": "GET,OPTIONS"}),
    ("lower-case post", "post", f"{BASE}/v1/download", body_with(), JSON, 405,
     error(405, "method post is not allowed, but [POST] are"), {"Allow": "POST"}),
    ("lower-case get, unknown path", "get", f"{BASE}/v2/info", None, {}, 404,
     error(404, f"path {BASE}/v2/info was not found"), {}),
    ("empty body", "POST", f"{BASE}/v1/download", "", JSON, 422,
     error(602, "transferSpec in body is required"), {}),
    ("blank body", "POST", f"{BASE}/v1/download", "  \n ", JSON, 422,
     error(602, "transferSpec in body is required"), {}),
    ("no transfer_spec", "POST", f"{BASE}/v1/download", "{}", JSON, 422,
     error(602, "transfer_spec.transfer_spec in body is required"), {}),
    ("empty transfer_spec", "POST", f"{BASE}/v1/download", '{"transfer_spec":{}}', JSON, 422,
     error(602, "direction in body is required"), {}),
    ("item without source", "POST", f"{BASE}/v1/download", body_with(paths=[None, {"destination": "d"}]),
     JSON, 422, error(602, "source in body is required"), {}),
    ("text/plain", "POST", f"{BASE}/v1/download", body_with(), {"Content-Type": "text/plain"}, 415,
     error(415, 'unsupported media type "text/plain", only [application/json] are allowed'), {}),
    ("only html accepted", "POST", f"{BASE}/v1/download", body_with(), {**JSON, "Accept": "text/html"}, 406,
     error(406, "unsupported media type requested, only [application/json] are available"), {}),
    ("bad content type", "POST", f"{BASE}/v1/download", body_with(), {"Content-Type": "application/"}, 400,
     error(400, 'parsing Content-Type header from "application/" failed, because mime: expected token after slash'),
     {}),
    ("ssh_port as a string", "POST", f"{BASE}/v1/download", body_with(ssh_port="33001"), JSON, 400,
     b'{"_messageCode_":"400","_statusCode_":400,"message":"Error occured in service request. '
     b'Operation : Unmarshalling Download Transfer Spec, Error Code : 4"}\n', {}),
    ("document", "GET", "/swagger.json", None, {}, 200, embedded_document(), {"Content-Type": "application/json"}),
    ("document for any method", "DELETE", "/swagger.json", None, {}, 200, embedded_document(), {}),
    ("docs page", "GET", f"{BASE}/docs", None, {}, 200, None, {"Content-Type": "text/html; charset=utf-8"}),
]


def test_request_table(gateway):
    gateway.start()
    for name, method, path, body, headers, status, expected, checks in CASES:
        got_status, got_headers, got_body = gateway.request(method, path, body=body, headers=headers)
        assert got_status == status, (name, got_body)
        if expected is not None:
            assert got_body == expected, name
        for key, value in checks.items():
            assert got_headers.get(key) == value, (name, key, got_headers.get(key))
        if got_status >= 400 and got_body:
            assert got_headers.get("Content-Type") == "application/json", name
    # Malformed JSON: a parse error with the decoder's reason.
    status, _, data = gateway.request("POST", f"{BASE}/v1/download", body='{"transfer_spec":', headers=JSON)
    answer = json.loads(data)
    assert status == 400 and answer["code"] == 400
    assert answer["message"].startswith('parsing transferSpec body from "" failed, because ')
    # The published document is the embedded one and parses.
    _, _, doc = gateway.request("GET", "/swagger.json")
    assert list(json.loads(doc)) == ["swagger", "info", "basePath", "paths", "definitions", "tags", "x-tagGroups"]
    _, _, page = gateway.request("GET", f"{BASE}/docs")
    assert b"<title>Vadric Orvane HTTP Gateway</title>" in page and b'href="/swagger.json"' in page


def post_with_host(gateway, host):
    """POST v1/download with Host exactly `host`, or without Host when None
    (as HTTP/1.0: an HTTP/1.1 request without Host is refused by the server)."""
    conn = gateway.connection()
    if host is None:
        conn._http_vsn, conn._http_vsn_str = 10, "HTTP/1.0"
    try:
        conn.putrequest("POST", f"{BASE}/v1/download", skip_host=True, skip_accept_encoding=True)
        data = body_with(ssh_port=33001).encode()
        if host is not None:
            conn.putheader("Host", host)
        conn.putheader("Content-Type", "application/json")
        conn.putheader("Content-Length", str(len(data)))
        conn.endheaders(data)
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


@pytest.mark.parametrize("host", ["gw.example:9443", "gw.example", "[::1]:8443", None])
def test_download_url_uses_configured_scheme_and_host_as_sent(https_gateway, host):
    https_gateway.start()
    ids = set()
    for _ in range(2):
        status, data = post_with_host(https_gateway, host)
        assert status == 200, data
        assert data.endswith(b"}\n")
        answer = json.loads(data)
        assert list(answer) == ["transfer_spec_id", "url"]
        spec_id = answer["transfer_spec_id"]
        assert UUID.fullmatch(spec_id)
        assert answer["url"] == f"https://{host or ''}{BASE}/v1/download/{spec_id}"
        ids.add(spec_id)
    assert len(ids) == 2


def preflight(gateway, origin, method, req_headers=None):
    headers = {"Access-Control-Request-Method": method}
    if origin is not None:
        headers["Origin"] = origin
    if req_headers is not None:
        headers["Access-Control-Request-Headers"] = req_headers
    return gateway.request("OPTIONS", f"{BASE}/v1/info", headers=headers)


def test_cors_with_one_configured_origin(gateway):
    gateway.props["serverconfig.cors"] = '["https://app.example"]'
    gateway.start()
    allowed = "https://app.example"
    vary = "Origin, Access-Control-Request-Method, Access-Control-Request-Headers"

    status, headers, data = preflight(gateway, allowed, "POST", "content-type, x-csrf-token")
    assert (status, data) == (200, b"")
    assert headers.get("Access-Control-Allow-Origin") == allowed
    assert headers.get("Access-Control-Allow-Methods") == "POST"
    assert headers.get("Access-Control-Allow-Headers") == "Content-Type, X-Csrf-Token"
    assert ", ".join(headers.get_all("Vary")) == vary
    assert headers.get("Access-Control-Allow-Credentials") is None
    assert headers.get("Access-Control-Max-Age") is None

    for origin, method, req in [(allowed, "PUT", None), (allowed, "GET", "X-Custom"),
                                ("https://other.example", "GET", None), (None, "GET", None)]:
        status, headers, data = preflight(gateway, origin, method, req)
        assert (status, data) == (200, b""), (origin, method, req)
        assert not [k for k in headers if k.lower().startswith("access-control-")], (origin, method, req)
        assert ", ".join(headers.get_all("Vary")) == vary

    # Actual requests: echoed for the listed origin, served without it otherwise.
    for origin, method, expected in [(allowed, "GET", allowed), ("HTTPS://APP.EXAMPLE", "GET", "HTTPS://APP.EXAMPLE"),
                                     ("https://other.example", "GET", None), (allowed, "HEAD", None)]:
        status, headers, _ = gateway.request(method, f"{BASE}/v1/info", headers={"Origin": origin})
        assert status == (200 if method == "GET" else 405)
        assert headers.get("Access-Control-Allow-Origin") == expected, (origin, method)
        assert headers.get_all("Vary") == ["Origin"]


def test_cors_default_allows_every_origin(gateway):
    gateway.start()
    status, headers, _ = gateway.request("GET", f"{BASE}/v1/info", headers={"Origin": "https://any.example"})
    assert status == 200 and headers.get("Access-Control-Allow-Origin") == "*"
    status, headers, _ = preflight(gateway, "https://any.example", "GET")
    assert status == 200 and headers.get("Access-Control-Allow-Origin") == "*"
    assert headers.get("Access-Control-Allow-Methods") == "GET"


@pytest.mark.parametrize("transport", ["http/1.1", "h2"])
def test_a_method_in_another_case_starts_no_download(https_gateway, transport):
    """Only GET fetches a download: "get" and "Get" are unknown methods,
    answered 405 like any other, and leave the spec to the real GET."""
    put_node_file(https_gateway, "/data/a.txt", b"abc")
    start(https_gateway)
    spec_id = submit(https_gateway, ["/data/a.txt"])
    target = f"{BASE}/v1/download/{spec_id}"
    for method in ("get", "Get"):
        if transport == "h2":
            client = H2Client(https_gateway).start()
            try:
                answer = client.response(client.request(method, target))
            finally:
                client.close()
            status, allow, body = answer["status"], answer["headers"].get("allow"), bytes(answer["body"])
        else:
            status, headers, body = https_gateway.request(method, target)
            allow = [headers.get("Allow")]
        assert (status, allow, body) == (405, ["GET"], error(405, f"method {method} is not allowed, but [GET] are"))
    assert records(https_gateway) == []
    status, headers, _ = fetch(https_gateway, spec_id)
    assert (status, headers["Content-Type"]) == (200, "application/zip")
