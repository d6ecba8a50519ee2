#!/usr/bin/env bash
# Sets up the machine, builds, and runs the service on the example configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
echo "quarrywind-server: subscribers on ws://127.0.0.1:8080/subscribe," \
     "metrics on http://127.0.0.1:9090/metrics, health on http://127.0.0.1:9090/health (Ctrl-C stops it)" >&2
exec ./build/server/quarrywind-server --config config/example.toml
