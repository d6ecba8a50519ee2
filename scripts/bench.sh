#!/usr/bin/env bash
# Builds, then runs the microbenchmarks and the fan-out scenarios (about eight minutes).
# Prints the tables; raw figures go to bench/results.json and bench/micro.json.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh >/dev/null
echo "== microbenchmarks (one core)" >&2
taskset -c 0 ./build/bench/quarrywind-micro --benchmark_min_time=1 --benchmark_out=bench/micro.json \
  --benchmark_out_format=json 2>/dev/null | grep -E '^(BM_|-|Benchmark)'
echo "== fan-out scenarios (service on core 0, feed and load client on core 1)" >&2
python3 bench/run.py "$@"
