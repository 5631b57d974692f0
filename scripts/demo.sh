#!/usr/bin/env bash
# Installs what is missing, builds, and runs the gateway in the foreground on
# http://127.0.0.1:8080 with the shipped config/default.properties, its paths
# moved below /tmp/orvane-httpgateway by an override file, and the stand-in
# transfer client playing a remote node whose storage is
# /tmp/orvane-httpgateway/node. The demo web page (web/demo/) is served from
# an origin of its own, http://127.0.0.1:${WEB_PORT:-8081}, which is the only
# origin the gateway's CORS list allows. Stop both with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --demo
# Only what the demo runs: the unit tests are left to scripts/test.sh.
scripts/build.sh orvane-httpgateway-server vexa-standin
BUILD_DIR=${BUILD_DIR:-build}
ROOT=/tmp/orvane-httpgateway
mkdir -p "$ROOT/vexa" "$ROOT/node/demo" "$ROOT/logs" "$ROOT/filelists"
cmake --install "$BUILD_DIR" --prefix "$ROOT/gw" >/dev/null
install -m 0755 "$BUILD_DIR/vexa-standin" "$ROOT/vexa/vexa"
[ -f "$ROOT/vexa/orvane.conf" ] || printf 'node_root=%s\n' "$ROOT/node" > "$ROOT/vexa/orvane.conf"
[ -f "$ROOT/vexa/orvaneweb_id.openssh" ] || echo "demo key" > "$ROOT/vexa/orvaneweb_id.openssh"
[ -f "$ROOT/node/demo/hello.txt" ] || echo "Hello from the demo node." > "$ROOT/node/demo/hello.txt"
[ -f "$ROOT/node/demo/data.bin" ] || head -c 1048576 /dev/urandom > "$ROOT/node/demo/data.bin"

# The page's own origin, as a real web application has: a static server
# beside the gateway, and the gateway allows that origin only.
WEB_PORT=${WEB_PORT:-8081}
WEB_ORIGIN="http://127.0.0.1:$WEB_PORT"
# The shipped defaults are the package's paths (/etc, /opt/vexa, /var): the
# demo's folder replaces them, as an operator's gatewayconfig.properties would.
cat > "$ROOT/gw/config/gatewayconfig.properties" <<PROPS
serverconfig.cors=["$WEB_ORIGIN"]
vexaconfig.dir=$ROOT/vexa
vexaconfig.private_key_path=$ROOT/vexa/orvaneweb_id.openssh
vexaconfig.log_dir=$ROOT/logs
transferconfig.source_file_list_tmpdir=$ROOT/filelists
transferconfig.scp_passphrase=demo-passphrase
PROPS
rm -rf "$ROOT/site"
mkdir -p "$ROOT/site"
cp -r web/gateway-client.js web/demo "$ROOT/site/"
/usr/bin/python3 - "$ROOT" > "$ROOT/site/demo/files.json" <<'PY'
import json, os, sys
node = os.path.join(sys.argv[1], "node")
files = []
for top, _, names in os.walk(os.path.join(node, "demo")):
    for name in sorted(names):
        full = os.path.join(top, name)
        files.append({"path": "/" + os.path.relpath(full, node), "size": os.path.getsize(full)})
print(json.dumps({"gateway": "http://127.0.0.1:8080", "node": "demo-node", "user": "demo",
                  "token": "t", "destination_root": "/demo/uploads",
                  "files": sorted(files, key=lambda f: f["path"])}))
PY

export ORVANE_SYSLOG_SOCKET="$ROOT/log.sock"
/usr/bin/python3 scripts/syslog_receiver.py "$ORVANE_SYSLOG_SOCKET" &
receiver=$!
/usr/bin/python3 -m http.server --bind 127.0.0.1 --directory "$ROOT/site" "$WEB_PORT" \
  >"$ROOT/site.log" 2>&1 &
site=$!
trap 'kill $receiver $site 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -S "$ORVANE_SYSLOG_SOCKET" ] && break; sleep 0.1; done

cat <<TXT
The demo web page: $WEB_ORIGIN/demo/
The API reference: http://127.0.0.1:8080/orvane/http-gwy/docs
The gateway starts on http://127.0.0.1:8080 (its log follows). Or try:
  curl http://127.0.0.1:8080/orvane/http-gwy/v1/info
  curl -OJ 'http://127.0.0.1:8080/orvane/http-gwy/v1/file/download?node=demo-node&user=demo&path=/demo/hello.txt'
  curl -s -X POST -H 'Content-Type: application/json' http://127.0.0.1:8080/orvane/http-gwy/v1/download \\
    -d '{"transfer_spec":{"direction":"recv","remote_host":"demo-node","remote_user":"demo","authentication":"token","token":"t","paths":[{"source":"/demo"}]}}'
  (then fetch the "url" it answers with curl -o demo.zip)
TXT
"$ROOT/gw/orvane-httpgateway-server" start
