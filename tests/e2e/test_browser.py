"""The browser side in headless Chromium (Debian's chromium, driven by
playwright-core): the client library web/gateway-client.js in a page served
from its own origin against the real executable and the stand-in node, and
the docs page read with no internet and no scripts.

Without a startable Chromium these tests are skipped, except under CI (the
CI variable set), where that is a failure.
"""
import base64
import hashlib
import io
import json
import os
import zipfile

import pytest

from browser_harness import BrowserDriver, QuietHandler, StaticServer, Unavailable
from conftest import BASE, Gateway, SyslogReceiver, await_condition
from test_upload import children


@pytest.fixture(scope="module")
def browser():
    try:
        driver = BrowserDriver()
    except Unavailable as e:
        if os.environ.get("CI"):
            pytest.fail(f"headless Chromium is required under CI: {e}", pytrace=False)
        pytest.skip(f"headless Chromium is not available: {e}")
    yield driver
    driver.close()


@pytest.fixture(scope="module")
def origins():
    """The page's origin (allowed by the gateway) and one outside the list."""
    page, other = StaticServer(), StaticServer()
    yield page.origin, other.origin
    page.close()
    other.close()


@pytest.fixture(scope="module")
def web_gateway(tmp_path_factory, origins):
    """One gateway for the module: CORS allows only the page's origin, and
    the stand-in takes its faults from the paths (fault-<what>-...)."""
    root = tmp_path_factory.mktemp("web")
    syslog = SyslogReceiver(root / "log.sock")
    gw = Gateway(root, syslog)
    gw.props["serverconfig.cors"] = json.dumps([origins[0]])
    gw.standin_conf["fault_by_name"] = "true"
    gw.start()
    yield gw
    gw.stop()
    syslog.close()
    reports = gw.sanitizer_reports()
    if reports:
        pytest.fail("sanitizer report from the gateway:\n" + "\n".join(reports), pytrace=False)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


# Runs fn(client, sockets) in the page with the WebSocket constructor
# counted: `sockets()` tells how many upload connections were opened.
COUNTING_SOCKETS = """async (gw, a) => {
  const Real = window.WebSocket;
  let opened = 0;
  window.WebSocket = class extends Real {
    constructor(...args) { super(...args); opened++; }
  };
  try {
    const fn = (0, eval)(`(${a.body})`);
    return await fn(new gw.GatewayClient(a.gateway), () => opened, a);
  } finally {
    window.WebSocket = Real;
  }
}"""

# Uploads the chosen files (with COUNTING_SOCKETS), returns the progress seen.
UPLOAD = """async (client, sockets, a) => {
  const input = document.getElementById('files');
  const files = Array.from(input.files, (file, i) => ({file, source: a.sources[i]}));
  const progress = [];
  const completed = [];
  const answer = await client.upload(files, a.spec, {
    transport: a.transport, sliceSize: a.sliceSize, inFlight: a.inFlight, encoder: a.encoder,
    onProgress: (p) => progress.push(p), onFileComplete: (c) => completed.push(c)});
  return {answer, progress, completed, sockets: sockets()};
}"""

# Fetches a URL through the library and returns its bytes in Base64.
FETCH = """async (gw, a) => {
  const client = new gw.GatewayClient(a.gateway);
  const url = a.spec ? (await client.submitDownload(a.spec)).url : client.rawFileUrl(a.raw);
  const blob = await client.fetchBlob(url);
  return {type: blob.type, data: gw.toBase64(new Uint8Array(await blob.arrayBuffer()))};
}"""


def upload_spec(destination_root, **extra):
    return {"remote_host": "127.0.0.1", "remote_user": "u", "authentication": "token",
            "token": "secret-token", "destination_root": destination_root, **extra}


def download_spec(sources):
    return {"direction": "recv", "remote_host": "127.0.0.1", "remote_user": "u",
            "authentication": "token", "token": "secret-token",
            "paths": [{"source": s} for s in sources]}


# The default upload is one multipart POST (no WebSocket opens; its node
# is slowed so that the browser's progress events come while it sends).
# Over the WebSocket, the encoders: the browser's own Base64 (with the
# default slices and window), the library's table encoder on the main
# thread, and the same in worker threads. Sizes that are not multiples of 3
# end slices and files in each kind of padding; the empty file is one slice.
@pytest.mark.parametrize("transport,encoder,slice_size,in_flight", [
    (None, None, None, None), ("websocket", "auto", None, None), ("websocket", "main", 100_001, 3),
    ("websocket", "workers", 65_536, 8)])
def test_uploaded_files_arrive_and_download_back(browser, web_gateway, origins, tmp_path,
                                                 transport, encoder, slice_size, in_flight):
    contents = {"photo one.bin": os.urandom(3 * 1024 * 1024 + 2),
                "ünï cödé.txt": b"written in a browser\n" * 5001,
                "empty.txt": b""}
    local = tmp_path / "chosen"
    local.mkdir()
    paths = []
    for i, data in enumerate(contents.values()):
        paths.append(local / f"f{i}")
        paths[-1].write_bytes(data)
    root = f"/up/{encoder}" if transport else "/up/fault-slow1-multipart"
    answer = browser.run(origins[0], COUNTING_SOCKETS, body=UPLOAD, files=paths,
                         gateway=web_gateway.url, sources=list(contents), spec=upload_spec(root),
                         transport=transport, sliceSize=slice_size, inFlight=in_flight,
                         encoder=encoder)
    assert "error" not in answer, answer
    total = sum(len(d) for d in contents.values())
    assert answer["result"]["answer"] == {"files": 3, "bytes": total}
    assert answer["result"]["sockets"] == (1 if transport else 0)
    for name, data in contents.items():
        assert sha256((web_gateway.node_root / root.lstrip("/") / name).read_bytes()) == sha256(data)

    # Progress counts sent (multipart) or acknowledged bytes: rising, per file up to its size,
    # ending at the total.
    progress = answer["result"]["progress"]
    sizes = [len(d) for d in contents.values()]
    assert [p["bytes"] for p in progress] == sorted(p["bytes"] for p in progress)
    assert progress[-1]["bytes"] == total and all(p["total"] == total for p in progress)
    for f, size in enumerate(sizes):
        seen = [p for p in progress if p["file"] == f]
        assert seen and seen[-1]["fileBytes"] == size and all(p["fileSize"] == size for p in seen)
    # With a rate and the time left (none at the end); each file completes once, in order.
    assert all(p["rate"] >= 0 for p in progress) and progress[-1]["remaining"] == 0
    assert any(p["rate"] > 0 and p["remaining"] > 0 for p in progress[:-1])
    assert answer["result"]["completed"] == [
        {"file": f, "source": name, "size": len(data)} for f, (name, data) in enumerate(contents.items())]

    # Back as one ZIP archive, and each file raw.
    sources = [f"{root}/{name}" for name in contents]
    got = browser.run(origins[0], FETCH, gateway=web_gateway.url, spec=download_spec(sources))
    assert "error" not in got, got
    archive = zipfile.ZipFile(io.BytesIO(base64.b64decode(got["result"]["data"])))
    assert sorted(archive.namelist()) == sorted(s.lstrip("/") for s in sources)
    for source, data in zip(sources, contents.values()):
        assert sha256(archive.read(source.lstrip("/"))) == sha256(data), source
    for name, data in contents.items():
        got = browser.run(origins[0], FETCH, gateway=web_gateway.url,
                          raw={"node": "127.0.0.1", "user": "u", "path": f"{root}/{name}"})
        assert "error" not in got, got
        assert sha256(base64.b64decode(got["result"]["data"])) == sha256(data), name


def test_browser_saves_a_raw_download_itself(browser, web_gateway, origins, tmp_path):
    data = os.urandom(1 << 20)
    (web_gateway.node_root / "saved").mkdir(exist_ok=True)
    (web_gateway.node_root / "saved" / "report.bin").write_bytes(data)
    target = tmp_path / "saved.bin"
    answer = browser.command(
        "download", url=origins[0] + "/tests/browser/harness.html", save=str(target),
        fn="""async (gw, a) => {
          const client = new gw.GatewayClient(a.gateway);
          window.frameErrors = [];
          await client.startDownload(client.rawFileUrl({node: 'n', user: 'u', path: '/saved/report.bin'}),
                                     {onError: (e) => window.frameErrors.push(e.message)});
        }""", args={"gateway": web_gateway.url})
    # The gateway names the file by its path without the leading slash; the
    # browser turns the slash into "_".
    assert answer["failure"] is None and answer["filename"] == "saved_report.bin"
    assert target.read_bytes() == data
    # The hidden frame that took the download reported no error page.
    assert browser.run(origins[0], "async () => window.frameErrors")["result"] == []


DOWNLOAD_TASKS = """async (gw, a) => {
  const client = new gw.GatewayClient(a.gateway);
  const page = location.href;
  const outcome = async (task) => {
    const real = task instanceof Promise && Promise.resolve(task) === task;
    try {
      await task;
      return {real, resolved: true};
    } catch (e) {
      return {real, name: e.name, kind: e.kind, userMessage: e.userMessage, message: e.message,
              isReason: e === a.reasonObject};
    }
  };
  const missing = client.rawFileUrl({node: 'n', user: 'u', path: '/saved/missing.bin'});
  const out = {};
  out.fetchMissing = await outcome(client.fetchBlob(missing));
  out.startMissing = await outcome(client.startDownload(missing));
  // A ZIP's URL serves once: it goes to the hidden frame unchecked, and its
  // error page is reported, never shown in place of this page.
  const {url} = await client.submitDownload(a.zipOfMissing);
  const frameError = new Promise((resolve) => {
    out.startZip = outcome(client.startDownload(url, {onError: (e) => resolve([e.name, e.kind])}));
  });
  out.startZip = await out.startZip;
  out.zipError = await frameError;
  const reason = new DOMException('enough', 'AbortError');
  const controller = new AbortController();
  a.reasonObject = reason;
  out.fetchCancelled = await outcome(client.fetchBlob(
      client.rawFileUrl({node: 'n', user: 'u', path: '/saved/fault-slow20-x/big.bin'}),
      {signal: controller.signal, onProgress: (p) => {
        out.progress = Object.keys(p).sort();
        controller.abort(reason);
      }}));
  out.samePage = location.href === page && window.gw === gw;
  return out;
}"""


def test_download_tasks_report_errors_in_plain_words_and_cancel(browser, web_gateway, origins):
    slow = web_gateway.node_root / "saved" / "fault-slow20-x"
    slow.mkdir(parents=True, exist_ok=True)
    (slow / "big.bin").write_bytes(os.urandom(4 << 20))
    before = set(children(web_gateway))
    answer = browser.run(origins[0], DOWNLOAD_TASKS, gateway=web_gateway.url,
                         zipOfMissing=download_spec(["/saved/missing.bin"]))
    out = answer["result"]
    not_found = "The file was not found on the node, or it cannot be read there."
    for key in ("fetchMissing", "startMissing"):
        assert out[key]["real"] and (out[key]["name"], out[key]["kind"], out[key]["userMessage"]) == (
            "GatewayError", "not-found", not_found), out[key]
    assert out["startZip"] == {"real": True, "resolved": True}
    assert out["zipError"] == ["GatewayError", "unknown"]
    assert out["fetchCancelled"]["name"] == "AbortError" and out["fetchCancelled"]["isReason"]
    assert out["progress"] == ["bytes", "rate", "remaining", "total"]
    assert out["samePage"]
    assert await_condition(lambda: set(children(web_gateway)) <= before)


WISP_FAILED = ("Error occured in service request. Operation : Internal Error - Execute WISP file "
               "transfer, Error Code : 4")
CLIENT_FAILED = "The transfer client failed: the node did not complete the transfer."


# The first case is the one a page gets wrong without the library: the node
# fails after the last file, so every message is acknowledged (progress
# reaches the total) and only the error message and close 1011 tell.
@pytest.mark.parametrize("root,extra,status,message,kind,user_message", [
    ("/up/fault-exit3-x", {}, 500, WISP_FAILED, "client-failed", CLIENT_FAILED),
    ("/up/bad", {"direction": ""}, 400,
     "Error occured in service request. Operation : Build VEXA command - 'direction' missing in "
     "payload, Error Code : 4", "invalid",
     "The gateway refused the request: part of it is missing or malformed."),
], ids=["node fails at the end", "spec refused"])
@pytest.mark.parametrize("transport", ["multipart", "websocket"])
def test_failing_upload_rejects_with_the_gateways_message(browser, web_gateway, origins, tmp_path,
                                                          root, extra, status, message, kind,
                                                          user_message, transport):
    chosen = tmp_path / "a.bin"
    chosen.write_bytes(os.urandom(300_000))
    answer = browser.run(origins[0], """async (gw, a) => {
      const client = new gw.GatewayClient(a.gateway);
      const [file] = document.getElementById('files').files;
      let acknowledged = 0;
      try {
        await client.upload([{file, source: 'a.bin'}], a.spec, {transport: a.transport,
                            sliceSize: 65536, onProgress: (p) => { acknowledged = p.bytes; }});
      } catch (e) {
        return {name: e.name, message: e.message, status: e.status, closeCode: e.closeCode,
                kind: e.kind, userMessage: e.userMessage, acknowledged};
      }
      return 'resolved';
    }""", files=[chosen], gateway=web_gateway.url, spec=upload_spec(root + "-" + transport, **extra),
       transport=transport)
    result = answer["result"]
    assert result != "resolved"
    assert result["name"] == "GatewayError"
    # A POST has no close code.
    assert (result["message"], result["status"], result.get("closeCode")) == (
        message, status, 1011 if transport == "websocket" else None)
    assert (result["kind"], result["userMessage"]) == (kind, user_message)
    if status == 500:
        assert result["acknowledged"] == 300_000


CANCEL_AT = """async (client, sockets, a) => {
  const [file] = document.getElementById('files').files;
  const controller = new AbortController();
  const reason = new DOMException('stopped by the user', 'AbortError');
  let task;
  const cancel = () => a.how === 'signal' ? controller.abort(reason) : task.cancel('stopped by the user');
  if (a.when === 'already aborted') cancel();
  task = client.upload([{file, source: 'big.bin'}], a.spec, {
    transport: a.transport, sliceSize: 65536, inFlight: 2, signal: controller.signal,
    onProgress: () => { if (a.when === 'mid-slice') cancel(); },
    onFileComplete: () => { if (a.when === 'after the last byte') cancel(); }});
  const real = task instanceof Promise && Promise.resolve(task) === task;
  if (a.when === 'before open') cancel();
  let outcome;
  try {
    outcome = {resolved: await task};
  } catch (e) {
    outcome = {name: e.name, message: e.message, isReason: e === reason,
               domException: e instanceof DOMException};
  }
  task.cancel();  // after the end: changes nothing
  return {...outcome, real, sockets: sockets()};
}"""


# A cancel (the task's or its signal's) at each moment of an upload. Before
# the last byte is out it rejects with an AbortError (the signal's own
# reason) and the gateway discards the file; an aborted signal connects to
# nothing. After the last byte the gateway finishes on its own: its
# success resolves the task, and the file is there whole. The default
# upload (a multipart POST: a cancel aborts the request mid-body, "before
# open" is while the library asks the gateway whether it takes the POST;
# its files complete with the gateway's success) and the WebSocket alike.
@pytest.mark.parametrize("when,how,size,sockets,stored", [
    ("already aborted", "signal", 100_000, 0, False),
    ("before open", "cancel", 100_000, 1, False),
    ("mid-slice", "cancel", 8 << 20, 1, False),
    ("mid-slice", "signal", 8 << 20, 1, False),
    ("after the last byte", "cancel", 400_000, 1, True),
])
@pytest.mark.parametrize("transport", [None, "websocket"])
def test_cancel_at_each_moment(browser, web_gateway, origins, tmp_path, when, how, size, sockets,
                               stored, transport):
    # A POST cancelled mid-body leaves the gateway the bytes already in the
    # sockets' buffers (megabytes on loopback), which it feeds to the node
    # before it reads the connection's end: that node is faster, and the
    # file larger than the buffers hold.
    slow = 10
    if when == "mid-slice" and not transport:
        slow, size = 1, 32 << 20
    chosen = tmp_path / "big.bin"
    chosen.write_bytes(os.urandom(size))
    root = f"/up/fault-slow{slow}-{when.replace(' ', '_')}-{how}-{transport or 'default'}"
    before = set(children(web_gateway))
    answer = browser.run(origins[0], COUNTING_SOCKETS, files=[chosen], body=CANCEL_AT,
                         gateway=web_gateway.url, spec=upload_spec(root), when=when, how=how,
                         transport=transport)
    result = answer["result"]
    assert result["real"] and result["sockets"] == (sockets if transport else 0), result
    if stored:
        assert result["resolved"] == {"files": 1, "bytes": size}
    else:
        assert (result["name"], result["message"]) == ("AbortError", "stopped by the user")
        assert result["domException"] and result["isReason"] == (how == "signal")
    # The gateway sees the connection end and stops its transfer client.
    assert await_condition(lambda: set(children(web_gateway)) <= before)
    target = web_gateway.node_root / root.lstrip("/") / "big.bin"
    if stored:
        assert target.read_bytes() == chosen.read_bytes()
    else:
        assert not target.exists()


class WithoutFormUpload(QuietHandler):
    """A gateway without the upload by POST, as far as the library can
    tell: the POST answered as such a gateway's router answers it, with the
    CORS header; every request recorded, nothing served."""
    seen = []

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        WithoutFormUpload.seen.append(("POST", self.path, self.rfile.read(length)))
        body = json.dumps({"code": self.server.status, "message": "method POST is not allowed, but [GET] are"})
        self.send_response(self.server.status)
        self.send_header("Access-Control-Allow-Origin", self.headers.get("Origin", "*"))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body.encode())

    def do_GET(self):
        WithoutFormUpload.seen.append(("GET", self.path, self.headers.get("Upgrade")))
        self.send_error(404)


# Against a gateway that answers the bodiless POST 404 or 405 (the latter
# is what one without the upload by POST answers), the default upload goes
# over the WebSocket instead: that POST is the only one, no file byte is
# posted, and the upload connection is opened (here it fails: nothing
# serves it).
@pytest.mark.parametrize("status", [404, 405])
def test_default_upload_falls_back_to_the_websocket(browser, origins, tmp_path, status):
    chosen = tmp_path / "a.bin"
    chosen.write_bytes(os.urandom(100_000))
    server = StaticServer(handler=WithoutFormUpload)
    server.httpd.status = status
    WithoutFormUpload.seen = []
    try:
        answer = browser.run(origins[0], COUNTING_SOCKETS, files=[chosen], gateway=server.origin,
                             spec=upload_spec("/up/fallback"), body="""async (client, sockets, a) => {
          const [file] = document.getElementById('files').files;
          try {
            await client.upload([{file, source: 'a.bin'}], a.spec);
            return {resolved: true, sockets: sockets()};
          } catch (e) {
            return {kind: e.kind, message: e.message, sockets: sockets()};
          }
        }""")
    finally:
        server.close()
    upload = BASE + "/v1/upload"
    port = server.origin.rsplit(":", 1)[1]
    assert answer["result"] == {"kind": "unreachable", "sockets": 1,
                                "message": f"the upload connection to ws://127.0.0.1:{port}{upload} failed"}
    assert WithoutFormUpload.seen == [("POST", upload, b""), ("GET", upload, "websocket")]


REFUSED = """async (client, sockets, a) => {
  const file = (name) => new File(['some bytes'], name);
  const cases = {
    'two files of one name': [[file('a.txt'), file('a.txt')], a.spec],
    'two sources, one destination': [[{file: file('a'), source: 'a', destination: 'x'},
                                      {file: file('b'), source: 'b', destination: 'x'}], a.spec],
    'an empty name': [[{file: file('a'), source: ' '}], a.spec],
    'no files': [[], a.spec],
    'no node': [[file('a.txt')], {...a.spec, remote_host: ''}],
  };
  const out = {};
  for (const [name, [files, spec]] of Object.entries(cases)) {
    try {
      await client.upload(files, spec);
      out[name] = 'resolved';
    } catch (e) {
      out[name] = [e.name, e.kind, e.userMessage];
    }
  }
  return {out, sockets: sockets()};
}"""


def test_uploads_the_gateway_would_mangle_are_refused_before_anything_is_sent(
        browser, web_gateway, origins):
    root = "/up/refused-early"
    answer = browser.run(origins[0], COUNTING_SOCKETS, body=REFUSED, gateway=web_gateway.url,
                         spec=upload_spec(root))
    result = answer["result"]
    assert result["sockets"] == 0
    assert result["out"] == {
        "two files of one name": [
            "GatewayError", "invalid",
            'Two of the chosen files are named "a.txt": rename one, or upload them separately.'],
        "two sources, one destination": [
            "GatewayError", "invalid", 'Two of the chosen files would be stored as "x".'],
        "an empty name": ["GatewayError", "invalid", "Every file needs a name."],
        "no files": ["GatewayError", "invalid", "Choose at least one file to upload."],
        "no node": ["GatewayError", "invalid", "Say which node to transfer with."],
    }
    assert not (web_gateway.node_root / root.lstrip("/")).exists()


def test_page_from_another_origin_can_neither_fetch_nor_upload(browser, web_gateway, origins,
                                                              tmp_path):
    chosen = tmp_path / "x.txt"
    chosen.write_bytes(b"not for this gateway\n")
    attempt = """async (gw, a) => {
      const client = new gw.GatewayClient(a.gateway);
      const outcome = async (promise) => {
        try { await promise; return 'ok'; } catch (e) { return `${e.name} (${e.kind}): ${e.message}`; }
      };
      const [file] = document.getElementById('files').files;
      return {
        info: await outcome(client.info()),
        submit: await outcome(client.submitDownload(a.download)),
        upload: await outcome(client.upload([{file, source: 'x.txt'}], a.spec)),
      };
    }"""
    args = {"gateway": web_gateway.url, "download": download_spec(["/up/auto/empty.txt"])}
    allowed = browser.run(origins[0], attempt, files=[chosen], spec=upload_spec("/up/allowed"), **args)
    assert allowed["result"] == {"info": "ok", "submit": "ok", "upload": "ok"}
    refused = browser.run(origins[1], attempt, files=[chosen], spec=upload_spec("/up/refused"), **args)
    result = refused["result"]
    assert result["info"].startswith("GatewayError (unreachable): the gateway cannot be reached")
    assert result["submit"].startswith("GatewayError (unreachable): the gateway cannot be reached")
    # The default upload first asks with a POST without a body; its answer
    # cannot be read either.
    assert result["upload"].startswith("GatewayError (unreachable): the gateway cannot be reached")
    assert (web_gateway.node_root / "up" / "allowed" / "x.txt").read_bytes() == chosen.read_bytes()
    assert not (web_gateway.node_root / "up" / "refused").exists()


def test_docs_page_reads_offline_without_scripts(browser, web_gateway, tmp_path):
    shot = tmp_path / "docs.png"
    page = browser.command("static", url=web_gateway.url + BASE + "/docs", screenshot=str(shot),
                           allow=[web_gateway.url], styles=[["main", "max-width"], ["body", "margin-top"]])
    assert page["status"] == 200
    assert page["refused"] == []
    # Its Content-Security-Policy admits the page's own style (60rem wide, no
    # margin) and refuses nothing the page needs.
    assert page["styles"] == ["960px", "0px"]
    assert page["console"] == []
    _, _, document = web_gateway.request("GET", "/swagger.json")
    for item in json.loads(document)["paths"].values():
        for operation in item.values():
            assert operation["operationId"] in page["text"]
            assert operation["summary"] in page["text"]
    assert web_gateway.url + "/swagger.json" in page["links"]
    assert "Vadric Orvane HTTP Gateway" in page["text"]
    assert shot.stat().st_size > 10_000  # kept in the test's folder as an artifact


# ---- the demo page ---------------------------------------------------------------

# Waits until the demo's upload has settled; answers what a person sees.
DEMO_SETTLED = """async (gw, a) => {
  for (;;) {
    const total = document.querySelector('#uploads li.total');
    if (total && /\\b(done|failed)\\b/.test(total.className)) break;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  const details = document.getElementById('upload-details');
  return {
    status: document.querySelector('[role=status]#upload-status').textContent,
    said: details.hidden ? '' : document.getElementById('upload-error').textContent,
    rows: Array.from(document.querySelectorAll('#uploads li'), (li) => {
      const bar = li.querySelector('progress');
      return {state: li.className.replace('total', '').trim(), label: bar.getAttribute('aria-label'),
              text: li.querySelector('.figure').textContent, accent: getComputedStyle(bar).accentColor};
    }),
    files: Array.from(document.querySelectorAll('#files input'), (box) => box.value),
    focused: document.activeElement?.id ?? null,
  };
}"""

DEMO_SETTINGS = """async (gw, a) => {
  const form = document.getElementById('settings');
  form.destination_root.value = a.root;
  const status = document.getElementById('gateway-status');
  while (status.textContent === 'Connecting…') await new Promise((r) => setTimeout(r, 20));
  return status.textContent;
}"""

RED, GREEN = "rgb(180, 35, 24)", "rgb(26, 127, 55)"


def assert_accessible(browser, url, state, folder):
    # The page's picture in each state is kept in the test's folder.
    answer = browser.command("axe", url=url, screenshot=str(folder / f"demo-{state}.png"))
    if "unavailable" in answer:
        if os.environ.get("CI"):
            pytest.fail(f"axe-core is required under CI: {answer['unavailable']}", pytrace=False)
        pytest.skip(answer["unavailable"])
    serious = [v for v in answer["violations"] if v["impact"] in ("serious", "critical")]
    assert serious == [], f"{state}: {serious}"


# Files are chosen from the keyboard (Enter, Space on the drop zone); the
# page ends done (green bars, a summary naming node and folder) or failed
# (red bars, the failure in plain words and the gateway's own), accessible
# in either state. A second run starts from fresh bars.
@pytest.mark.parametrize("root,key,said", [("/demo/uploads", "Enter", ""),
                                           ("/demo/fault-exit3-x", " ", WISP_FAILED)],
                         ids=["stored", "node fails"])
def test_demo_page_uploads_with_progress_and_downloads(browser, web_gateway, origins, tmp_path,
                                                       root, key, said):
    demo = "/web/demo/?gateway=" + web_gateway.url
    settings = browser.run(origins[0], DEMO_SETTINGS, page=demo, root=root)
    assert settings["result"] == f"Vadric Orvane HTTP Gateway 2.0 at {web_gateway.url}"
    chosen = {"one.bin": os.urandom(700_001), "two.txt": b"second file\n"}
    for name, data in chosen.items():
        (tmp_path / name).write_bytes(data)
    browser.command("press", url=origins[0] + demo, selector="#drop", key=key,
                    files=[str(tmp_path / name) for name in chosen])
    done = browser.run(origins[0], DEMO_SETTLED, page=demo)["result"]
    assert [r["label"] for r in done["rows"]] == ["Upload of one.bin", "Upload of two.txt", "All files"]
    assert_accessible(browser, origins[0] + demo, "failed" if said else "done", tmp_path)
    if said:
        assert done["status"] == "Upload failed: " + CLIENT_FAILED and done["said"] == said
        assert [(r["state"], r["text"], r["accent"]) for r in done["rows"]] == [
            ("failed", "not stored", RED), ("failed", "not stored", RED), ("failed", "failed", RED)]
        return
    assert done["status"] == "Uploaded 2 files (683.6 KiB) to node demo-node, folder /demo/uploads."
    assert [(r["state"], r["text"], r["accent"]) for r in done["rows"]] == [
        ("done", "stored", GREEN), ("done", "stored", GREEN), ("done", "done", GREEN)]
    for name, data in chosen.items():
        assert (web_gateway.node_root / "demo" / "uploads" / name).read_bytes() == data
        assert f"{root}/{name}" in done["files"]
    target = tmp_path / "back.bin"
    answer = browser.command("download", url=origins[0] + demo, save=str(target), fn="""
      async (gw, a) => {
        for (const box of document.querySelectorAll('#files input')) box.checked = box.value === a.path;
        document.getElementById('raw').click();
      }""", args={"path": f"{root}/one.bin"})
    assert answer["filename"] == "one.bin"
    assert target.read_bytes() == chosen["one.bin"]

    # The ZIP has no declared length: its bar moves against the files' sizes.
    archive = tmp_path / "back.zip"
    answer = browser.command("download", url=origins[0] + demo, save=str(archive), fn="""
      async (gw, a) => {
        const bar = document.getElementById('download-bar');
        window.zipBar = [];
        new MutationObserver(() => window.zipBar.push(bar.value))
            .observe(bar, {attributes: true, attributeFilter: ['value']});
        for (const box of document.querySelectorAll('#files input')) box.checked = a.paths.includes(box.value);
        document.getElementById('zip').click();
      }""", args={"paths": [f"{root}/{name}" for name in chosen]})
    assert answer["filename"] == "download.zip"
    assert sorted(zipfile.ZipFile(archive).namelist()) == [f"demo/uploads/{n}" for n in sorted(chosen)]
    seen = browser.run(origins[0], """async () => ({bar: window.zipBar,
        status: document.getElementById('download-status').textContent})""", page=demo)["result"]
    assert seen["bar"][0] == 0 and seen["bar"][-1] == 1 and any(0 < v < 1 for v in seen["bar"]), seen
    assert seen["status"].startswith("Downloaded download.zip (")


def test_demo_page_cancel_keeps_the_focus_and_every_state_is_accessible(browser, web_gateway,
                                                                       origins, tmp_path):
    demo = "/web/demo/?run=cancel&gateway=" + web_gateway.url
    url = origins[0] + demo
    browser.run(origins[0], DEMO_SETTINGS, page=demo, root="/demo/fault-slow2-cancel")
    assert_accessible(browser, url, "idle", tmp_path)
    # Idle shows no download bar (the page's own styles must not unhide it).
    assert browser.run(origins[0], """async () => getComputedStyle(
        document.getElementById('download-progress')).display""", page=demo)["result"] == "none"
    # Larger than the sockets' buffers hold: the POST's body is still being
    # sent when Cancel is pressed (once it is all out, the gateway's verdict
    # stands).
    chosen = tmp_path / "big.bin"
    chosen.write_bytes(os.urandom(64 << 20))
    before = set(children(web_gateway))
    browser.command("press", url=url, selector="#drop", key="Enter", files=[str(chosen)])
    browser.run(origins[0], """async () => {
      while (!(document.querySelector('#uploads progress')?.value > 0)) {
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
    }""", page=demo)
    assert_accessible(browser, url, "uploading", tmp_path)
    browser.command("press", url=url, selector="#cancel", key="Enter")
    done = browser.run(origins[0], DEMO_SETTLED, page=demo)["result"]
    # The Cancel button is disabled now: the focus went back to the drop zone.
    assert done["focused"] == "drop"
    assert done["status"] == "Upload cancelled: the files were not stored."
    assert [(r["state"], r["text"]) for r in done["rows"]] == [("failed", "cancelled")] * 2
    assert await_condition(lambda: set(children(web_gateway)) <= before)
    assert not (web_gateway.node_root / "demo" / "fault-slow2-cancel" / "big.bin").exists()
