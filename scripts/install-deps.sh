#!/usr/bin/env bash
# Installs the Debian packages the gateway needs to build, test, benchmark and
# run its demo. Idempotent: does nothing when everything is present.
set -euo pipefail
# --demo: only what building the gateway and running its demo needs (a fresh
# machine gets the demo running sooner); the test, fuzz, browser and bench
# tools come with the plain call, which scripts/test.sh makes.
demo_only=0
[ "${1:-}" = "--demo" ] && demo_only=1
packages=(
  build-essential cmake ninja-build ccache pkg-config
  libboost1.81-dev libboost-json1.81-dev libnghttp2-dev libssl-dev zlib1g-dev libisal-dev
  libcli11-dev media-types libgtest-dev libgmock-dev libhiredis-dev
  prometheus-cpp-dev
  python3 curl openssl procps
)
if ((!demo_only)); then
  packages+=(
    libbenchmark-dev clang libclang-rt-14-dev
    python3-pytest python3-websocket python3-h2 nghttp2-client
    wrk strace unzip pigz isal p7zip-full iproute2
    redis-server redis-sentinel nginx-light python3-prometheus-client
    prometheus
    chromium fonts-dejavu-core
    # The package's checks (tests/e2e/test_package.py): lintian, hardening-check
    # (devscripts), systemd-analyze, and the namespaces that play the unit.
    lintian devscripts systemd util-linux
  )
  # Node.js runs the browser tests' driver; any installed node (Debian's or
  # another build of it) will do, so the packages are asked for only without one.
  command -v node >/dev/null || packages+=(nodejs)
  command -v npm >/dev/null || packages+=(npm)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # The tests need only its promtool; the server it brings is left stopped
  # where systemd would have started it.
  if [[ " ${missing[*]} " == *" prometheus "* ]] && [ -d /run/systemd/system ]; then
    $SUDO systemctl disable --now prometheus.service || true
  fi
fi

((demo_only)) && exit 0
# playwright-core (pinned in tests/browser/package-lock.json) drives the
# Debian chromium above; it downloads no browser of its own. axe-core, pinned
# beside it, checks the demo page's accessibility.
browser_dir="$(dirname "$0")/../tests/browser"
stale=0
for package in playwright-core axe-core; do
  pinned=$(sed -n "s/.*\"$package\": \"\([0-9.]*\)\".*/\1/p" "$browser_dir/package.json")
  installed=$(sed -n 's/^  "version": "\(.*\)",$/\1/p' \
    "$browser_dir/node_modules/$package/package.json" 2>/dev/null || true)
  [ "$installed" = "$pinned" ] || stale=1
done
if ((stale)); then
  echo "installing the browser tests' npm packages"
  (cd "$browser_dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent)
fi
