#!/usr/bin/env bash
# Sets up the machine, builds, and runs every check: the test suite, on each subscriber send
# back-end; the suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer; the concurrency tests (ring, metrics,
# subscriber sessions, faults) under ThreadSanitizer; the Debian package (built, checked by
# lintian, inspected and installed into a scratch root); each fuzz target for a short time;
# and a short soak. QUARRYWIND_TEST_QUICK=1 stops after the plain suite.
set -euo pipefail
cd "$(dirname "$0")/.."
# Everything is built and tested in build/: no folder or target list of the demo's.
unset QW_BUILD_DIR QW_BUILD_TARGETS
./scripts/build.sh

passed=0
failed=0
suite() {  # suite NAME BUILD_DIR [ctest arguments...]
  local name=$1 dir=$2
  shift 2
  echo "test: $name" >&2
  local log
  log=$(mktemp)
  if (cd "$dir" && ctest --output-on-failure -j2 --timeout 600 "$@") | tee "$log"; then :; else
    failed=$((failed + 1))
  fi
  local total
  total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  passed=$((passed + ${total:-0}))
  rm -f "$log"
  ((failed == 0)) || { echo "test: $name failed" >&2; exit 1; }
}

# The package's tests run in their own stage below, after lintian has passed the package.
# Subscribers send through io_uring where the kernel allows it; the second run holds the
# whole suite to the sendmsg back-end.
suite "test suite" build -E '^Package\.'
QUARRYWIND_TEST_SEND_BACKEND=sendmsg suite "test suite on the sendmsg send back-end" build -E '^Package\.'
if [[ "${QUARRYWIND_TEST_QUICK:-}" == 1 ]]; then
  echo "test: ${passed} passed, ${failed} failed"
  exit 0
fi

sanitized_build() {  # sanitized_build DIR KIND
  echo "test: building with -fsanitize=$2 in $1" >&2
  # -O1 with line tables: readable reports, and a build that fits CI's time.
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
    -DQW_SANITIZE="$2" -DQW_BUILD_BENCH=OFF >/dev/null
  ninja -C "$1" >/dev/null
}

sanitized_build build-asan address
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  suite "test suite under AddressSanitizer and UndefinedBehaviorSanitizer" build-asan

sanitized_build build-tsan thread
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  suite "concurrency tests under ThreadSanitizer" build-tsan -R 'Ring|Metrics|Subscribe|Faults|TranslatorLink|SendBackend|Outbox'

echo "test: Debian package" >&2
./scripts/package.sh >/dev/null
suite "Debian package: contents, metadata, installation into a scratch root" build -R '^Package\.'

echo "test: fuzzing" >&2
./scripts/fuzz.sh "${QUARRYWIND_FUZZ_SECONDS:-20}"

echo "test: soak" >&2
python3 bench/soak.py --seconds "${QUARRYWIND_SOAK_SECONDS:-20}" --rate 500

echo "test: ${passed} passed, ${failed} failed"
