#!/usr/bin/env python3
"""Live latency with and without replaying subscribers.

Fills a node's history with `--history-events` events (an hour's worth at the chosen rate),
then measures the p50/p99 delivery latency of `--live` live subscribers at `--rate` events/s,
first alone, then while `--replayers` subscribers replay the whole history at once with
`cursor=0`. The server runs on core 0, the feed and the load clients on core 1, as in run.py.

    python3 bench/replay_live.py                                    # the full run (a few minutes)
    python3 bench/replay_live.py --history-events 2000 --seconds 2  # a quick check that it works
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from run import FEED, LOAD, SERVER, free_port, metric, stop_all, stop_feed, wait_port  # noqa: E402


def start_server(work, sock, ws_port, metrics_port, history, replay_rate):
    config = os.path.join(work, "replay.toml")
    with open(config, "w") as f:
        f.write(f'[server]\nipc_socket_path = "{sock}"\nws_bind = "127.0.0.1:{ws_port}"\n'
                # Room for the fill at full speed, so the history keeps all of it.
                "per_subscriber_buffer = 1048576\n"
                f'[server.metrics]\nbind = "127.0.0.1:{metrics_port}"\n'
                f'[history]\npath = "{history}"\nmax_bytes = {1 << 40}\nreplay_bytes_per_sec = {replay_rate}\n')
    env = dict(os.environ, QUARRYWIND_WORKER_THREADS="1", QUARRYWIND_LOG="warn")
    server = subprocess.Popen(["taskset", "-c", "0", SERVER, "--config", config], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_port(ws_port):
        raise RuntimeError("the service did not listen")
    return server


def fill(work, history, events):
    sock = os.path.join(work, "fill.sock")
    ws_port, metrics_port = free_port(), free_port()
    procs = []
    try:
        feed = subprocess.Popen([FEED, "--socket", sock, "--progress", "0", "--rate", "0", "--seed", "7",
                                 "--count", str(events)], stderr=subprocess.PIPE, text=True)
        procs.append(feed)
        procs.append(start_server(work, sock, ws_port, metrics_port, history, 1 << 30))
        deadline = time.time() + 600
        while metric(metrics_port, "quarrywind_server_history_payloads") < events and time.time() < deadline:
            time.sleep(0.2)
        return metric(metrics_port, "quarrywind_server_history_payloads")
    finally:
        stop_all(procs)


def measure(work, history, args, replayers):
    sock = os.path.join(work, "live.sock")
    ws_port, metrics_port = free_port(), free_port()
    procs = []
    try:
        feed = subprocess.Popen(["taskset", "-c", "1", FEED, "--socket", sock, "--progress", "0", "--rate",
                                 str(args.rate), "--seed", "8"], stderr=subprocess.PIPE, text=True)
        procs.append(feed)
        procs.append(start_server(work, sock, ws_port, metrics_port, history, args.replay_rate))
        time.sleep(0.5)
        live = subprocess.Popen(["taskset", "-c", "1", LOAD, "--port", str(ws_port), "--connections", str(args.live),
                                 "--seconds", str(args.seconds), "--sample-every", "1"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        procs.append(live)
        live.stderr.readline()  # all connected; measuring
        replay = None
        if replayers:
            replay = subprocess.Popen(["taskset", "-c", "1", LOAD, "--port", str(ws_port), "--connections",
                                       str(replayers), "--seconds", str(args.seconds), "--query", "?cursor=0",
                                       "--sample-every", "1000000"],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            procs.append(replay)
        out, err = live.communicate()
        if not out.strip():
            raise RuntimeError(f"load client failed: {err}")
        result = json.loads(out)
        result["replayed"] = metric(metrics_port, "quarrywind_server_replayed_payloads_total")
        result["lagged"] = metric(metrics_port, 'quarrywind_server_subscriber_dropouts_total{reason="lagged"}')
        if replay:
            replay.communicate()
        stop_feed(feed)
        return result
    finally:
        stop_all(procs)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--rate", type=int, default=100, help="live events per second")
    p.add_argument("--history-events", type=int, default=100 * 3600, help="events in the history (an hour at --rate)")
    p.add_argument("--live", type=int, default=200, help="live subscribers, every one measured")
    p.add_argument("--replayers", type=int, default=100)
    p.add_argument("--replay-rate", type=int, default=32 << 20, help="history.replay_bytes_per_sec")
    p.add_argument("--seconds", type=float, default=30)
    args = p.parse_args()
    with tempfile.TemporaryDirectory(prefix="qw-replay-bench-") as work:
        history = os.path.join(work, "history")
        held = fill(work, history, args.history_events)
        alone = measure(work, history, args, 0)
        with_replays = measure(work, history, args, args.replayers)
    print(f"history: {held} events; live: {args.live} subscribers at {args.rate} events/s")
    for name, r in (("live only", alone), (f"with {args.replayers} replaying", with_replays)):
        print(f"{name:>22}: p50 {r.get('p50_us', 0):.0f} us, p99 {r.get('p99_us', 0):.0f} us, "
              f"max {r.get('max_us', 0):.0f} us; replayed {r['replayed']}; lagged {r['lagged']}")
    if alone.get("p99_us"):
        print(f"p99 ratio: {with_replays.get('p99_us', 0) / alone['p99_us']:.2f}x")


if __name__ == "__main__":
    main()
