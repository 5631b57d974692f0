#!/usr/bin/env bash
# Installs what is missing, builds, and runs the gateway in the foreground on
# http://127.0.0.1:8080 with the shipped config/default.properties and the
# stand-in transfer client playing a remote node whose storage is
# /tmp/orvane-httpgateway/node. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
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

export ORVANE_SYSLOG_SOCKET="$ROOT/log.sock"
/usr/bin/python3 scripts/syslog_receiver.py "$ORVANE_SYSLOG_SOCKET" &
receiver=$!
trap 'kill $receiver 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -S "$ORVANE_SYSLOG_SOCKET" ] && break; sleep 0.1; done

cat <<TXT
The gateway starts on http://127.0.0.1:8080 (its log follows). Try:
  curl http://127.0.0.1:8080/orvane/http-gwy/v1/info
  curl -OJ 'http://127.0.0.1:8080/orvane/http-gwy/v1/file/download?node=demo-node&user=demo&path=/demo/hello.txt'
  curl -s -X POST -H 'Content-Type: application/json' http://127.0.0.1:8080/orvane/http-gwy/v1/download \\
    -d '{"transfer_spec":{"direction":"recv","remote_host":"demo-node","remote_user":"demo","authentication":"token","token":"t","paths":[{"source":"/demo"}]}}'
  (then fetch the "url" it answers with curl -o demo.zip)
TXT
"$ROOT/gw/orvane-httpgateway-server" start
