#!/usr/bin/env python3
"""Soak: feed -> service -> many subscribers (plain, compressed, filtered, slow, churning).

Usage: bench/soak.py [--seconds 180] [--rate 500]   (after ./scripts/build.sh)
Reports events in, messages out, losses by reason, memory and descriptors, and fails when a
healthy subscriber lost an event, memory grew after warm-up, or descriptors leaked.
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import BUILD, CORPUS, FEED, LOAD, ROOT, SERVER, free_port, metric, rss_kb, train_dictionary, wait_port  # noqa: E402


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def churn(port, stop, counter):
    """Opens a subscription, reads a little, leaves; again and again."""
    request = (f"GET /subscribe?wantedLanguages=en HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
               f"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
    while not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                s.sendall(request.encode())
                s.recv(4096)
                time.sleep(0.05)
                if counter[0] % 2:
                    s.sendall(b"\x88\x80\0\0\0\0")  # a close frame; otherwise just vanish
            counter[0] += 1
        except OSError:
            pass
        time.sleep(0.02)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=int, default=180)
    parser.add_argument("--rate", type=int, default=500, help="events per second from the feed")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="quarrywind-soak-")
    dictionary = train_dictionary(work)
    sock = os.path.join(work, "translator.sock")
    ws_port, metrics_port = free_port(), free_port()
    config = os.path.join(work, "soak.toml")
    with open(config, "w") as f:
        f.write(f'[server]\nipc_socket_path = "{sock}"\nws_bind = "127.0.0.1:{ws_port}"\n'
                f'zstd_dict_path = "{dictionary}"\n[server.metrics]\nbind = "127.0.0.1:{metrics_port}"\n')
    events = args.rate * args.seconds
    server = subprocess.Popen([SERVER, "--config", config], env=dict(os.environ, QUARRYWIND_LOG="warn"),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs = [server]
    stop = threading.Event()
    try:
        wait_port(ws_port)
        time.sleep(0.5)
        rss_start, fds_start = rss_kb(server.pid), fd_count(server.pid)
        common = ["--port", str(ws_port), "--seconds", str(args.seconds + 10), "--idle-exit", "5",
                  "--expect-seed", "42", "--expect-events", str(events), "--sample-every", "0"]
        groups = {
            "plain": ["--connections", "200"],
            "compressed": ["--connections", "200", "--query", "?compress=1", "--dict", dictionary],
            "filtered": ["--connections", "200", "--query", "?wantedLanguages=de,ja", "--query",
                         "?wantedKinds=edit&wantedVisibilities=unlisted", "--query", "?excludeInstances=mastodon.example"],
            "slow": ["--connections", "50", "--max-read-rate", "20000"],
        }
        loads = {}
        for name, extra in groups.items():
            loads[name] = subprocess.Popen([LOAD] + common + extra, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           text=True)
            procs.append(loads[name])
            loads[name].stderr.readline()  # every connection up
        counter = [0]
        churner = threading.Thread(target=churn, args=(ws_port, stop, counter), daemon=True)
        churner.start()
        feed = subprocess.Popen([FEED, "--socket", sock, "--seed", "42", "--rate", str(args.rate), "--count",
                                 str(events), "--progress", "0"], stderr=subprocess.DEVNULL)
        procs.append(feed)
        started = time.time()
        rss_warm, rss_peak, samples = None, 0, []
        while feed.poll() is None:
            rss = rss_kb(server.pid)
            rss_peak = max(rss_peak, rss)
            if rss_warm is None and time.time() - started > args.seconds / 4:
                rss_warm = rss
            samples.append(rss)
            time.sleep(1)
        stop.set()
        churner.join(timeout=5)
        results = {name: json.loads(p.communicate()[0]) for name, p in loads.items()}
        # Everyone has left: the gauge returns to 0 and the descriptors to where they started.
        deadline = time.time() + 15
        while time.time() < deadline and metric(metrics_port, "quarrywind_server_subscribers_connected") != 0:
            time.sleep(0.2)
        time.sleep(0.5)
        rss_end, fds_end = rss_kb(server.pid), fd_count(server.pid)
        sent = {c: metric(metrics_port, f'quarrywind_server_events_sent_total{{compressed="{c}"}}') for c in ("false", "true")}
        losses = {r: metric(metrics_port, f'quarrywind_server_subscriber_dropouts_total{{reason="{r}"}}')
                  for r in ("lagged", "send_failed", "uds_disconnected")}
    finally:
        stop.set()
        for p in procs:
            if p.poll() is None:
                p.terminate()
        for p in procs:
            p.wait(timeout=10)

    print(f"soak: {args.seconds} s at {args.rate} events/s: {events:,} events in")
    print(f"  messages out: {sent['false']:,} text + {sent['true']:,} compressed; churned connections: {counter[0]:,}")
    print(f"  losses: lagged {losses['lagged']:,}, send_failed {losses['send_failed']:,}, "
          f"uds_disconnected {losses['uds_disconnected']:,}")
    failures = []
    for name in ("plain", "compressed", "filtered"):
        r = results[name]
        ok = r["messages"] == r["expected"]
        print(f"  {name:<10} {r['connections']} subscribers: {r['messages']:,} of {r['expected']:,} expected"
              f"{'' if ok else '  LOST EVENTS'}")
        if not ok:
            failures.append(f"{name} subscribers lost events")
    print(f"  slow       {results['slow']['connections']} subscribers: {results['slow']['messages']:,} received "
          f"(behind; their skipped events are counted as lagged when they catch up)")
    warm = rss_warm or rss_start
    print(f"  memory: RSS start {rss_start / 1024:.1f} MiB, warm {warm / 1024:.1f} MiB, peak {rss_peak / 1024:.1f} MiB, "
          f"end {rss_end / 1024:.1f} MiB")
    print(f"  descriptors: start {fds_start}, end {fds_end}")
    if rss_end > warm * 1.25 + 8 * 1024:
        failures.append("memory grew after warm-up")
    if fds_end != fds_start:
        failures.append("descriptors leaked")
    if failures:
        print("soak: FAILED: " + "; ".join(failures))
        sys.exit(1)
    print("soak: passed")


if __name__ == "__main__":
    main()
