#!/usr/bin/env python3
"""User-space instructions per delivered message, the service against the raw reference.

Usage: bench/instructions.py [--connections N] [--events N] [--kinds KIND ...] [--top N]
       (after ./scripts/build.sh; needs valgrind)

Each server runs under callgrind, which counts the instructions it executes in user space
(none of the kernel's): the same binary and load give the same count whatever else the machine
does, so a change of a few percent shows where timed rounds cannot tell it from noise. The
counters are zeroed once every subscriber is up and read once the load client has every
message, so the figure is the fan-out alone: one synthetic feed (held until then), every event
to every subscriber, one worker. Time per instruction is not measured here: a turn that
waits on memory is as slow with fewer instructions (compare rounds of bench/run.py for that).
"""
import argparse
import collections
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import FEED, LOAD, RAW, SERVER, free_port, stop_all, wait_port  # noqa: E402


def exclusive_costs(path):
    """Instructions per function, each counted where it was executed (not in its callers)."""
    names, costs = {}, collections.Counter()
    fn, positions, after_call = None, 1, False
    with open(path) as f:
        for line in f:
            if line.startswith("positions:"):
                positions = len(line.split()) - 1
                continue
            m = re.match(r"^(c?fn)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
            if m:
                kind, key, name = m.groups()
                if name:
                    names[key] = name
                if kind == "fn":
                    fn = names.get(key, key)
                continue
            if line.startswith("calls="):
                after_call = True  # the next cost line is the call's, charged to the callee
                continue
            if line[:1].isdigit() or line[:1] in "+-*":
                parts = line.split()
                if after_call:
                    after_call = False
                elif len(parts) > positions:
                    costs[fn] += int(parts[positions])
    return costs


def measure(kind, connections, events, work):
    sock = os.path.join(work, f"{kind}.sock")
    out = os.path.join(work, f"{kind}.callgrind")
    port, metrics_port = free_port(), free_port()
    procs = []
    try:
        feed = subprocess.Popen([FEED, "--socket", sock, "--progress", "0", "--rate", "10", "--seed", "42",
                                 "--count", str(events), "--hold"], stderr=subprocess.DEVNULL)
        procs.append(feed)
        grind = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"]
        if kind == "raw":
            server = subprocess.Popen(grind + [RAW, "--socket", sock, "--port", str(port)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        else:
            config = os.path.join(work, f"{kind}.toml")
            with open(config, "w") as f:
                f.write(f'[server]\nipc_socket_path = "{sock}"\nws_bind = "127.0.0.1:{port}"\n'
                        f'[server.metrics]\nbind = "127.0.0.1:{metrics_port}"\n'
                        f'[server.send]\nbackend = "{kind}"\n')
            env = dict(os.environ, QUARRYWIND_WORKER_THREADS="1", QUARRYWIND_LOG="warn")
            server = subprocess.Popen(grind + [SERVER, "--config", config], env=env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        procs.append(server)
        if not wait_port(port, timeout=60):
            raise RuntimeError(f"{kind} did not listen under valgrind")
        load = subprocess.Popen([LOAD, "--port", str(port), "--connections", str(connections), "--seconds",
                                 str(events / 10 + 30), "--idle-exit", "3", "--expect-seed", "42",
                                 "--expect-events", str(events)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        procs.append(load)
        load.stderr.readline()  # "... connections up ...; measuring"
        time.sleep(1)  # the last upgrades' own work done
        subprocess.run(["callgrind_control", "--zero", str(server.pid)], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        feed.send_signal(signal.SIGUSR1)
        result = json.loads(load.communicate()[0])
        subprocess.run(["callgrind_control", "--dump", str(server.pid)], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        if result["messages"] != result.get("expected", result["messages"]):
            raise RuntimeError(f"{kind}: {result['messages']} of {result['expected']} messages delivered")
        dumps = sorted(p for p in os.listdir(work) if p.startswith(f"{kind}.callgrind."))
        return result["messages"], exclusive_costs(os.path.join(work, dumps[-1]))
    finally:
        stop_all(procs)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--connections", type=int, default=1000)
    parser.add_argument("--events", type=int, default=50)
    parser.add_argument("--kinds", nargs="*", default=["sendmsg", "raw"], help="sendmsg, io_uring, raw")
    parser.add_argument("--top", type=int, default=15, help="functions listed per kind")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        for kind in args.kinds:
            messages, costs = measure(kind, args.connections, args.events, work)
            total = sum(costs.values())
            print(f"{kind}: {total / messages:,.1f} instructions per message ({messages:,} messages)")
            for name, cost in costs.most_common(args.top):
                print(f"  {cost / messages:8.1f}  {name[:110]}")


if __name__ == "__main__":
    main()
