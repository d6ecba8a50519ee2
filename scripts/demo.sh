#!/usr/bin/env bash
# Sets up the machine, builds, and shows the service working: a translator stand-in feeds the
# sample events, the service relays them, and a subscriber prints them as they arrive. Runs
# until Ctrl-C, which stops everything it started.
set -euo pipefail
cd "$(dirname "$0")/.."
ws_port="${QUARRYWIND_DEMO_WS_PORT:-8080}"
# Not 9090: that is Prometheus's, and setup.sh installs Prometheus (for promtool), which
# listens there on a machine where systemd starts it.
metrics_port="${QUARRYWIND_DEMO_METRICS_PORT:-9190}"

# Only the programs the demo starts; ./scripts/test.sh builds everything.
build="${QW_BUILD_DIR:-build}"
QW_BUILD_DIR="$build" QW_BUILD_TARGETS="quarrywind-server quarrywind-feed quarrywind-tail" ./scripts/build.sh

work=$(mktemp -d /tmp/quarrywind-demo.XXXXXX)
pids=()
cleanup() {
  trap - EXIT INT TERM
  ((${#pids[@]})) && kill "${pids[@]}" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo; echo "demo: stopped" >&2; exit 0' INT TERM

# The service and its subscribers must hold the same dictionary.
./scripts/train-dictionary.sh examples/sample-events.jsonl "$work/events.dict"
cat > "$work/quarrywind.toml" <<CONFIG
[server]
ipc_socket_path = "$work/translator.sock"
ws_bind = "127.0.0.1:$ws_port"
zstd_dict_path = "$work/events.dict"

[server.metrics]
bind = "127.0.0.1:$metrics_port"
CONFIG

"$build/tools/quarrywind-feed" --socket "$work/translator.sock" --corpus examples/sample-events.jsonl \
  --restamp --rate 20 --progress 0 2>"$work/feed.log" &
pids+=($!)
"$build/server/quarrywind-server" --config "$work/quarrywind.toml" >"$work/server.log" 2>&1 &
pids+=($!)

for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$metrics_port/health" >/dev/null 2>&1 && break
  if ! kill -0 "${pids[1]}" 2>/dev/null; then
    echo "demo: the service did not start:" >&2
    cat "$work/server.log" >&2
    exit 1
  fi
  sleep 0.1
done

echo "demo: events arriving through a compressed subscription (quarrywind-tail --summary):" >&2
timeout --foreground 6 "$build/tools/quarrywind-tail" --url "ws://127.0.0.1:$ws_port/subscribe" \
  --compress --dict "$work/events.dict" --summary --stats 0 || true

cat >&2 <<EOF

demo: quarrywind-server is running with 20 events/s from the sample corpus.
  subscribe  ws://127.0.0.1:$ws_port/subscribe   (try: $build/tools/quarrywind-tail --url ws://127.0.0.1:$ws_port/subscribe?wantedLanguages=de)
  metrics    http://127.0.0.1:$metrics_port/metrics
  health     http://127.0.0.1:$metrics_port/health
  dictionary $work/events.dict
  logs       $work/server.log
Press Ctrl-C to stop the feed and the service.
EOF
wait
