#!/usr/bin/env bash
# Installs every Debian 12 package needed to build, test and run quarrywind-server.
# Idempotent: when everything is present it only asks dpkg and returns.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git
  libboost1.81-dev libzstd-dev libtomlplusplus-dev libcli11-dev libicu-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libnats-dev nats-server zlib1g-dev liburing-dev
  curl zstd openssl prometheus python3 python3-websockets python3-zstandard python3-matplotlib
  clang libclang-rt-14-dev libfuzzer-14-dev
  # bench/instructions.py counts instructions under callgrind.
  valgrind
  scdoc man-db dpkg-dev file lintian
  # Run by the tests, and absent from a minimal Debian root: the package's maintainer scripts
  # (systemd-sysusers, systemd-tmpfiles, deb-systemd-helper, systemctl), objdump, prlimit,
  # setpriv and taskset, and the certificates npm needs to reach its registry.
  systemd init-system-helpers binutils util-linux ca-certificates
  # The browser whose own EventSource the event stream's test drives (headless).
  chromium
)

# Node.js runs the JavaScript client example; any installed version 18 or later will do.
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} > 0)); then
  echo "setup: installing ${missing[*]}" >&2
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The JavaScript client example's packages, pinned by its lock file, with the test's driver of
# the browser (playwright-core, which downloads no browser of its own).
examples="$(dirname "$0")/../docs/examples/node"
if [[ ! -d "$examples/node_modules/playwright-core" ]]; then
  (cd "$examples" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
