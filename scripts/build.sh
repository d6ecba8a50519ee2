#!/usr/bin/env bash
# Configures and builds into build/ (Release), or into QW_BUILD_DIR; QW_BUILD_TARGETS (names
# separated by spaces) limits the build to those targets. Extra arguments go to CMake.
set -euo pipefail
cd "$(dirname "$0")/.."
"$(dirname "$0")/setup.sh"
dir="${QW_BUILD_DIR:-build}"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
# shellcheck disable=SC2086 # one word per target
ninja -C "$dir" ${QW_BUILD_TARGETS:-}
