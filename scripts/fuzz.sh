#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time (seconds, default
# 60) on a copy of its seed corpus. A finding leaves its input in build-fuzz/ and fails.
# (No debug information: clang 14 cannot emit it for some coroutine code.)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
./scripts/setup.sh
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release \
  -DQW_FUZZ=ON -DQW_BUILD_TESTS=OFF -DQW_BUILD_BENCH=OFF >/dev/null
ninja -C build-fuzz fuzz_decode_event fuzz_from_query fuzz_ws_reader fuzz_read_frame fuzz_http_request fuzz_config \
  fuzz_summary_paths fuzz_outbox fuzz_filter_update
for target in decode_event from_query ws_reader read_frame http_request config summary_paths outbox filter_update; do
  work="build-fuzz/corpus-$target"
  mkdir -p "$work"
  echo "fuzz: $target for ${seconds}s" >&2
  log="build-fuzz/fuzz-$target.log"
  if ! (cd build-fuzz && "./fuzz/fuzz_$target" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=65536 \
          -print_final_stats=1 "corpus-$target" "../fuzz/corpus/$target" >"fuzz-$target.log" 2>&1); then
    tail -n 40 "$log" >&2
    echo "fuzz: $target found a failing input (see build-fuzz/)" >&2
    exit 1
  fi
  grep -a -E "DONE" "$log" | tail -n 1 >&2 || true
done
echo "fuzz: all targets ran ${seconds}s without a finding" >&2
