#!/usr/bin/env python3
"""Fan-out benchmarks: the service and the raw reference measured side by side, one server core.

Usage: bench/run.py [--quick] [--seconds N] [--only NAME ...] [--kinds KIND ...]   (after ./scripts/build.sh)
Prints a table and writes bench/results.json. The server runs on core 0, the feed and the
load client on core 1, so every figure reads "per server core". The service runs once per
send back-end ("io_uring" and "sendmsg"), beside the raw reference ("raw"), in the same run.
"""
import argparse
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
SERVER = os.path.join(BUILD, "server", "quarrywind-server")
FEED = os.path.join(BUILD, "tools", "quarrywind-feed")
LOAD = os.path.join(BUILD, "bench", "quarrywind-loadclient")
RAW = os.path.join(BUILD, "bench", "quarrywind-rawfanout")
CORPUS = os.path.join(ROOT, "examples", "sample-events.jsonl")
NATS_SERVER = shutil.which("nats-server") or "/usr/sbin/nats-server"
TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_split(pid):
    """(user, system) CPU seconds of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) / TICKS, int(fields[12]) / TICKS


def cpu_seconds(pid):
    return sum(cpu_split(pid))


def voluntary_switches(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("voluntary_ctxt_switches:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def wait_port(port, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def metric(port, sample):
    try:
        body = urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=2).read().decode()
    except OSError:
        return 0
    m = re.search("^" + re.escape(sample) + r" (\d+)$", body, re.M)
    return int(m.group(1)) if m else 0


def stop_all(procs):
    for p in procs:
        if p.poll() is None:
            p.terminate()
    for p in procs:
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()


def stop_feed(feed):
    """Ends the feed; returns the events per second it reports having sent."""
    feed.terminate()
    _, feed_err = feed.communicate(timeout=10)
    m = re.search(r"done, (\d+) events sent in ([\d.]+) s", feed_err or "")
    return int(m.group(1)) / float(m.group(2)) if m and float(m.group(2)) > 0 else 0


SERVICE_KINDS = ["io_uring", "sendmsg"]  # the service on each send back-end
# QW_BENCH_BEFORE: another build of the service (an earlier commit's), measured in the same
# rounds as kinds "before-io_uring" and "before-sendmsg" (figures in results.json).
BEFORE = os.environ.get("QW_BENCH_BEFORE")
BEFORE_KINDS = [f"before-{k}" for k in SERVICE_KINDS] if BEFORE else []


def is_service(kind):
    return kind in SERVICE_KINDS or kind in BEFORE_KINDS


def run(kind, scenario, work, perf_dir=None):
    """One scenario against one server kind (a send back-end of the service, or "raw");
    returns a dict of figures. With `perf_dir`, the server is sampled by `perf record` while
    the load is measured."""
    sock = os.path.join(work, f"{kind}-{scenario['name']}.sock")
    ws_port, metrics_port = free_port(), free_port()
    feed_args = ["taskset", "-c", "1", FEED, "--socket", sock, "--progress", "0", "--rate", str(scenario["rate"])]
    if scenario.get("synthetic"):
        # A fixed number of events, held back until every subscriber is up: all of them count.
        feed_args += ["--seed", "42", "--count", str(scenario["rate"] * scenario["seconds"]), "--hold"]
    else:
        feed_args += ["--corpus", CORPUS, "--restamp"]
    procs = []
    try:
        feed = subprocess.Popen(feed_args, stderr=subprocess.PIPE, text=True)
        procs.append(feed)
        if is_service(kind):
            config = os.path.join(work, f"{scenario['name']}-{kind}.toml")
            with open(config, "w") as f:
                f.write(f'[server]\nipc_socket_path = "{sock}"\nws_bind = "127.0.0.1:{ws_port}"\n')
                if scenario.get("dict"):
                    f.write(f'zstd_dict_path = "{scenario["dict"]}"\n')
                f.write(f'[server.metrics]\nbind = "127.0.0.1:{metrics_port}"\n')
                f.write(f'[server.send]\nbackend = "{kind.removeprefix("before-")}"\n')
                f.write(scenario.get("toml", ""))
            env = dict(os.environ, QUARRYWIND_WORKER_THREADS="1", QUARRYWIND_LOG="warn")
            server_log = open(os.path.join(work, f"{kind}-{scenario['name']}.log"), "w+")
            binary = BEFORE if kind in BEFORE_KINDS else SERVER
            server = subprocess.Popen(["taskset", "-c", "0", binary, "--config", config], env=env,
                                      stdout=subprocess.DEVNULL, stderr=server_log)
        else:
            server = subprocess.Popen(["taskset", "-c", "0", RAW, "--socket", sock, "--port", str(ws_port)],
                                      stderr=subprocess.DEVNULL)
        procs.append(server)
        if not wait_port(ws_port):
            said = ""
            if is_service(kind):
                server_log.seek(0)
                said = ": " + server_log.read()[-2000:]
            raise RuntimeError(f"{kind} did not listen (exit status {server.poll()}){said}")
        time.sleep(0.5)
        rss_idle = rss_kb(server.pid)

        load_args = ["taskset", "-c", "1", LOAD, "--port", str(ws_port), "--connections",
                     str(scenario["connections"]), "--seconds",
                     str(scenario["seconds"] + (3 if scenario.get("synthetic") else 0))]
        for q in scenario.get("queries", [""]):
            load_args += ["--query", q]
        if scenario.get("dict"):
            load_args += ["--dict", scenario["dict"]]
        if scenario.get("event_stream_every"):
            load_args += ["--event-stream-every", str(scenario["event_stream_every"])]
        if scenario.get("synthetic"):
            load_args += ["--expect-seed", "42", "--expect-events", str(scenario["rate"] * scenario["seconds"])]
        else:
            # The live feed ran while the connections were opened: latency counts once the
            # server has worked off what piled up meanwhile.
            load_args += ["--warmup", "1"]
        # The client holds its connections once the window is over until told: what the server
        # spends closing thousands of them afterwards is not counted as delivering.
        load_args.append("--hold-close")
        load = subprocess.Popen(load_args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        procs.append(load)
        line = load.stderr.readline()  # "... connections up ...; measuring"
        at_window_end, said = {}, []

        def release_client():
            try:
                load.stdin.write("\n")
                load.stdin.flush()
            except (OSError, ValueError):
                pass

        def watch_window_end():
            try:
                for said_line in load.stderr:
                    if "window over" in said_line and not at_window_end:
                        try:
                            at_window_end["split"] = cpu_split(server.pid)
                            at_window_end["sleeps"] = voluntary_switches(load.pid)
                            at_window_end["t"] = time.time()
                        finally:
                            release_client()
                    else:
                        said.append(said_line)
            finally:
                release_client()  # whatever happened here, the client is not left waiting

        watcher = threading.Thread(target=watch_window_end, daemon=True)
        watcher.start()
        if scenario.get("synthetic"):
            feed.send_signal(signal.SIGUSR1)
        split0 = cpu_split(server.pid)
        sleeps0 = voluntary_switches(load.pid)  # those of opening the connections do not count
        cpu0, t0 = sum(split0), time.time()
        cpu1, t1 = None, None
        if perf_dir:
            procs.append(subprocess.Popen(
                ["perf", "record", "-q", "-e", "cpu-clock", "-g", "-p", str(server.pid), "-o",
                 os.path.join(perf_dir, f"{scenario['name']}-{kind}.data"), "--", "sleep",
                 str(max(1, scenario["seconds"] - 1))], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        rss_peak = rss_kb(server.pid)
        client_sleeps = 0
        give_up = time.time() + scenario["seconds"] + 120
        while load.poll() is None:
            if time.time() > give_up:
                release_client()
            client_sleeps = voluntary_switches(load.pid) or client_sleeps
            rss_peak = max(rss_peak, rss_kb(server.pid))
            time.sleep(0.25)
            if scenario.get("synthetic") and cpu1 is None and feed.poll() is not None:
                cpu1, t1 = cpu_seconds(server.pid), time.time()  # server CPU while events flowed
        watcher.join(timeout=10)
        split_exit = cpu_split(server.pid)
        # Everything delivered (the client waits past the feed), and before its connections close.
        split_end = at_window_end.get("split", split_exit)
        client_sleeps = at_window_end.get("sleeps", client_sleeps)
        cpu_end = sum(split_end)
        if cpu1 is None:
            cpu1, t1 = cpu_end, at_window_end.get("t", time.time())
        out, _ = load.communicate()
        err = "".join(said)
        if not out.strip():
            raise RuntimeError(f"load client failed: {line}{err}")
        result = json.loads(out)
        lagged = metric(metrics_port, 'quarrywind_server_subscriber_dropouts_total{reason="lagged"}') if is_service(kind) else None
        ingested = stop_feed(feed)
        result.update({
            "kind": kind,
            "server_cpu": (cpu1 - cpu0) / (t1 - t0) if t1 > t0 else 0,
            # Fixed-work scenarios: all the CPU their delivery took, including any backlog
            # worked off after the feed ended.
            "server_cpu_seconds": (cpu_end if scenario.get("synthetic") else cpu1) - cpu0,
            # The same from the first event to the last delivery, in user space and in the
            # kernel: the kernel's share is mostly the sends themselves, alike for every server.
            "server_user_seconds": split_end[0] - split0[0],
            "server_system_seconds": split_end[1] - split0[1],
            # What the server spent once the client closed its connections (not counted above).
            "server_teardown_seconds": sum(split_exit) - cpu_end,
            "rss_idle_kb": rss_idle,
            "rss_peak_kb": rss_peak,
            "per_subscriber_bytes": (rss_peak - rss_idle) * 1024 / max(1, result["connections"]),
            "delivered_per_s": result["messages_in_window"] / result["seconds"] if result["seconds"] else 0,
            "ingested_per_s": ingested,
            "lagged": lagged,
            # How often the load client slept waiting for data (its voluntary context switches
            # from the start of measuring, last seen about a quarter second before it ended).
            # Each sleep is a wake-up the server's send pays for (an interprocessor interrupt,
            # dear on a virtual machine), so a fixed-work round's CPU per message follows it:
            # compare rounds with it in view.
            "client_sleeps": max(0, client_sleeps - sleeps0),
        })
        return result
    finally:
        stop_all(procs)


def run_over_nats(scenario, work, edges=2):
    """The same load through NATS: the feed's node publishes, `edges` edge nodes serve the
    subscribers (split evenly). Every server process (the nodes and nats-server) shares core 0,
    the feed and the load clients core 1, so the figures compare with the direct run per core."""
    name = scenario["name"]
    sock = os.path.join(work, f"nats-{name}.sock")
    nats_port = free_port()
    procs = []
    env = dict(os.environ, QUARRYWIND_WORKER_THREADS="1", QUARRYWIND_LOG="warn")

    def node(label, mode):
        ws_port, metrics_port = free_port(), free_port()
        config = os.path.join(work, f"nats-{name}-{label}.toml")
        with open(config, "w") as f:
            f.write(f'[server]\nipc_socket_path = "{sock}"\nws_bind = "127.0.0.1:{ws_port}"\n'
                    f'[server.metrics]\nbind = "127.0.0.1:{metrics_port}"\n'
                    f'[nats]\nmode = "{mode}"\nservers = ["nats://127.0.0.1:{nats_port}"]\n')
        p = subprocess.Popen(["taskset", "-c", "0", SERVER, "--config", config], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(p)
        return p, ws_port, metrics_port

    try:
        nats = subprocess.Popen(["taskset", "-c", "0", NATS_SERVER, "-a", "127.0.0.1", "-p", str(nats_port)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(nats)
        if not wait_port(nats_port):
            raise RuntimeError("nats-server did not listen")
        feed = subprocess.Popen(["taskset", "-c", "1", FEED, "--socket", sock, "--progress", "0", "--rate",
                                 str(scenario["rate"]), "--corpus", CORPUS, "--restamp"],
                                stderr=subprocess.PIPE, text=True)
        procs.append(feed)
        publisher, _, publisher_metrics = node("publisher", "publish")
        edge_nodes = [node(f"edge{i}", "edge") for i in range(edges)]
        for _, ws_port, _ in edge_nodes:
            if not wait_port(ws_port):
                raise RuntimeError("an edge did not listen")
        time.sleep(1.0)
        servers = [publisher, nats] + [p for p, _, _ in edge_nodes]
        loads = []
        for _, ws_port, _ in edge_nodes:
            load = subprocess.Popen(["taskset", "-c", "1", LOAD, "--port", str(ws_port), "--connections",
                                     str(scenario["connections"] // edges), "--seconds", str(scenario["seconds"])],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            procs.append(load)
            loads.append(load)
        for load in loads:
            load.stderr.readline()  # "... connections up ...; measuring"
        received0 = [metric(m, "quarrywind_server_nats_messages_received_total") for _, _, m in edge_nodes]
        cpu0, t0 = sum(cpu_seconds(p.pid) for p in servers), time.time()
        results = []
        for load in loads:
            out, err = load.communicate()
            if not out.strip():
                raise RuntimeError(f"load client failed: {err}")
            results.append(json.loads(out))
        cpu1, t1 = sum(cpu_seconds(p.pid) for p in servers), time.time()
        received = [metric(m, "quarrywind_server_nats_messages_received_total") - r0
                    for (_, _, m), r0 in zip(edge_nodes, received0)]
        forwarded = metric(publisher_metrics, "quarrywind_server_nats_messages_forwarded_total")
        lagged = sum(metric(m, 'quarrywind_server_subscriber_dropouts_total{reason="lagged"}') for _, _, m in edge_nodes)
        nats_lagged = metric(publisher_metrics, 'quarrywind_server_nats_messages_dropped_total{reason="lagged"}')
        ingested = stop_feed(feed)
        return {
            "kind": "nats", "edges": edges, "connections": sum(r["connections"] for r in results),
            "delivered_per_s": sum(r["messages_in_window"] / r["seconds"] for r in results if r["seconds"]),
            "ingested_per_s": ingested,
            "edge_received_per_s": sum(received) / (t1 - t0) / edges if t1 > t0 else 0,
            "forwarded": forwarded, "forward_lagged": nats_lagged, "lagged": lagged,
            "server_cpu": (cpu1 - cpu0) / (t1 - t0) if t1 > t0 else 0,
        }
    finally:
        stop_all(procs)


def per_message(figure, key):
    """A round's figure divided by the messages it delivered."""
    return figure.get(key, 0) / max(1, figure.get("messages", 0))


def median_round(figures, scenario):
    """The round with the median figure of what the scenario is about: server CPU per
    delivered message when it delivers a fixed amount, the p99 latency at a moderate rate,
    delivered messages per second otherwise."""
    if len(figures) == 1:
        return figures[0]
    if all(f.get("expected") for f in figures):
        key = lambda f: per_message(f, "server_cpu_seconds")
    elif scenario["rate"] > 0 and all("p99_us" in f for f in figures):
        key = lambda f: f["p99_us"]
    else:
        key = lambda f: f["delivered_per_s"]
    chosen = dict(sorted(figures, key=key)[len(figures) // 2])
    chosen["rounds"] = [key(f) for f in figures]
    if all("server_user_seconds" in f for f in figures):
        chosen["user_rounds"] = [per_message(f, "server_user_seconds") for f in figures]
        chosen["client_sleeps_rounds"] = [per_message(f, "client_sleeps") for f in figures]
    return chosen


def train_dictionary(work):
    path = os.path.join(work, "events.dict")
    subprocess.run([os.path.join(ROOT, "scripts", "train-dictionary.sh"), CORPUS, path], check=True,
                   stderr=subprocess.DEVNULL)
    return path


def descriptor_room():
    """Subscribers one process can hold: the load client and the server each need one
    descriptor per subscriber (both raise their soft limit to the hard one)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    return (hard if hard != resource.RLIM_INFINITY else 1 << 20) - 256


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="shorter runs and fewer subscribers")
    parser.add_argument("--only", nargs="*", help="scenario names to run")
    parser.add_argument("--kinds", nargs="*", help="server kinds to run (io_uring, sendmsg, raw; default all)")
    parser.add_argument("--seconds", type=int, help="measuring time of each run (default 10, 5 with --quick)")
    parser.add_argument("--scale", type=int, help="divide every subscriber count by this (default 1, 10 with --quick)")
    parser.add_argument("--repeat", type=int, default=1, help="rounds of each scenario; each kind keeps its median")
    parser.add_argument("--perf", metavar="DIR", help="sample each server with `perf record` into DIR while measuring")
    args = parser.parse_args()
    secs = args.seconds or (5 if args.quick else 10)
    scale = args.scale or (10 if args.quick else 1)
    work = tempfile.mkdtemp(prefix="quarrywind-bench-")
    dictionary = train_dictionary(work)
    selective = ["?wantedLanguages=de", "?wantedKinds=edit,delete", "?wantedInstances=toot.example",
                 "?excludeInstances=mastodon.example,social.example.org&wantedVisibilities=public",
                 "?wantedLanguages=ja,es&wantedKinds=create"]
    everything = SERVICE_KINDS + BEFORE_KINDS + ["raw"]
    scenarios = [
        {"name": "throughput", "connections": 1000 // scale, "rate": 0, "seconds": secs},
        {"name": "latency", "connections": 1000 // scale, "rate": 50, "seconds": secs},
        # The same at a rate that keeps the server's core busy.
        {"name": "latency-500", "connections": 1000 // scale, "rate": 500, "seconds": secs},
        {"name": "scale", "connections": 10000 // scale, "rate": 10, "seconds": secs, "synthetic": True},
        # Many subscribers at a moderate rate, everything delivered.
        {"name": "many", "connections": 10000 // scale, "rate": 50, "seconds": secs, "synthetic": True},
        {"name": "compressed", "connections": 1000 // scale, "rate": 0, "seconds": secs,
         "queries": ["?compress=1"], "dict": dictionary},
        {"name": "filtered", "connections": 1000 // scale, "rate": 1000, "seconds": secs,
         "queries": selective, "synthetic": True, "kinds": SERVICE_KINDS + BEFORE_KINDS},
        # The throughput load with the kernel's auto-tuned send buffers instead of the capped
        # default: what the cap costs at full rate.
        {"name": "throughput-autotuned", "connections": 1000 // scale, "rate": 0, "seconds": secs,
         "kinds": SERVICE_KINDS, "toml": "[server.subscriber_socket]\nsend_buffer = 0\n"},
        # One subscriber reading as fast as it can: the capped send buffer (the default) against
        # the kernel's auto-tuning.
        {"name": "single", "connections": 1, "rate": 0, "seconds": secs, "kinds": ["io_uring"]},
        {"name": "single-autotuned", "connections": 1, "rate": 0, "seconds": secs, "kinds": ["io_uring"],
         "toml": "[server.subscriber_socket]\nsend_buffer = 0\n"},
        # Event streams: the throughput load with every subscriber reading an event stream, and
        # the latency load with every other subscriber on an event stream, both kinds measured
        # side by side. Flat out, the load client's core is what runs out first, so the cost per
        # delivered message is compared on a steady load that every subscriber takes whole: the
        # same held events to WebSocket subscribers, then to event streams.
        {"name": "throughput-sse", "connections": 1000 // scale, "rate": 0, "seconds": secs,
         "event_stream_every": 1, "toml": "[server.event_stream]\n", "kinds": SERVICE_KINDS},
        {"name": "steady", "connections": 1000 // scale, "rate": 300, "seconds": secs, "synthetic": True,
         "kinds": SERVICE_KINDS},
        {"name": "steady-sse", "connections": 1000 // scale, "rate": 300, "seconds": secs, "synthetic": True,
         "event_stream_every": 1, "toml": "[server.event_stream]\n", "kinds": SERVICE_KINDS},
        {"name": "latency-sse", "connections": 1000 // scale, "rate": 50, "seconds": secs,
         "event_stream_every": 2, "toml": "[server.event_stream]\n", "kinds": SERVICE_KINDS},
        # The throughput load straight from the socket, then through one publisher and two edges.
        {"name": "nats", "connections": 1000 // scale, "rate": 0, "seconds": secs, "kinds": ["io_uring", "nats"]},
    ]
    # Growth curves: server CPU per delivered message as subscribers grow at a fixed rate (as
    # far as the descriptor limit allows), and as the rate grows at fixed subscribers.
    for n in sorted({min(n // scale, descriptor_room()) for n in (1000, 5000, 10000, 20000)}):
        scenarios.append({"name": f"growth-subs-{n}", "group": "growth", "connections": n,
                          "rate": 20, "seconds": secs, "synthetic": True})
    for rate in (10, 50, 200, 1000, 5000):
        scenarios.append({"name": f"growth-rate-{rate}", "group": "growth", "connections": 1000 // scale,
                          "rate": rate, "seconds": secs, "synthetic": True})
    if args.only:
        scenarios = [s for s in scenarios if s["name"] in args.only or s.get("group") in args.only]
    results = {}
    for s in scenarios:
        kinds = [k for k in s.get("kinds", everything) if not args.kinds or k in args.kinds or k == "nats"]
        # Rounds alternate the kinds, so a slow spell of the shared machine hits all of them;
        # each kind keeps its median round.
        rounds = {kind: [] for kind in kinds}
        for round_no in range(args.repeat):
            for kind in kinds:
                sys.stderr.write(f"bench: {s['name']} on {kind} ({s['connections']} subscribers, "
                                 f"{'max' if s['rate'] == 0 else s['rate']} events/s)"
                                 f"{f', round {round_no + 1} of {args.repeat}' if args.repeat > 1 else ''}\n")
                rounds[kind].append(run_over_nats(s, work) if kind == "nats" else run(kind, s, work, args.perf))
                time.sleep(2)  # let the previous run's sockets drain before the next one
        for kind, figures in rounds.items():
            results[f"{s['name']}/{kind}"] = median_round(figures, s)
        # The machine's speed drifts between rounds more than servers differ, and the kinds of
        # one round run back to back: each round's ratio to the reference, and their median.
        if "raw" in rounds and args.repeat > 1 and all(f.get("expected") for f in rounds["raw"]):
            def cost(f):
                return per_message(f, "server_cpu_seconds")
            for kind, figures in rounds.items():
                if kind == "raw":
                    continue
                paired = [cost(f) / cost(r) for f, r in zip(figures, rounds["raw"]) if cost(r)]
                results[f"{s['name']}/{kind}"]["round_ratios"] = paired
                results[f"{s['name']}/{kind}"]["median_round_ratio"] = statistics.median(paired) if paired else 0

    def get(name, kind, key):
        return results.get(f"{name}/{kind}", {}).get(key, 0)

    def cpu_per_message(name, kind):
        """Server CPU per delivered message (us) over the whole delivery: unlike the share of
        a core, it still compares when a server falls behind and works off a backlog."""
        messages = get(name, kind, "messages")
        return get(name, kind, "server_cpu_seconds") / messages * 1e6 if messages else 0

    def user_and_paired(name, kind):
        """User-space CPU per message of both, and the median of the rounds' own ratios."""
        def of(k, key):
            return per_message(results.get(f"{name}/{k}", {}), key)
        said = (f"; user {of(kind, 'server_user_seconds') * 1e6:.2f} against "
                f"{of('raw', 'server_user_seconds') * 1e6:.2f} us/msg; client sleeps per message "
                f"{of(kind, 'client_sleeps'):.3f} against {of('raw', 'client_sleeps'):.3f}")
        paired = results.get(f"{name}/{kind}", {}).get("median_round_ratio")
        return said + (f"; median of round ratios {paired:.3f}x" if paired else "")

    def ratio(a, b, unit):
        return f"{a / b:.2f}x {unit}".strip() if b else "-"

    rows = []
    for kind in SERVICE_KINDS:
        if f"throughput/{kind}" in results:
            svc, raw = get("throughput", kind, "delivered_per_s"), get("throughput", "raw", "delivered_per_s")
            rows.append((f"throughput ({kind})", f"{svc:,.0f} msg/s", f"{raw:,.0f} msg/s", ratio(svc, raw, ""),
                         ">= 0.85x", f"ingest {get('throughput', kind, 'ingested_per_s'):,.0f} ev/s, lagged "
                         f"{get('throughput', kind, 'lagged'):,}, client cpu {get('throughput', kind, 'client_cpu'):.2f}"))
        if f"throughput-autotuned/{kind}" in results:
            tuned, raw = get("throughput-autotuned", kind, "delivered_per_s"), get("throughput", "raw", "delivered_per_s")
            rows.append((f"autotuned ({kind})", f"{tuned:,.0f} msg/s", f"{raw:,.0f} msg/s", ratio(tuned, raw, ""),
                         "(figures)", f"send_buffer = 0; capped {get('throughput', kind, 'delivered_per_s'):,.0f} msg/s"))
        if f"compressed/{kind}" in results:
            c = get("compressed", kind, "delivered_per_s")
            u = get("throughput", kind, "delivered_per_s")
            rows.append((f"compressed ({kind})", f"{c:,.0f} msg/s",
                         f"{get('compressed', 'raw', 'delivered_per_s'):,.0f} msg/s (plain)", ratio(c, u, "of plain"),
                         ">= 0.90x", ""))
        for name, target in (("latency", "<= 1.20x"), ("latency-500", "<= 1.10x")):
            if f"{name}/{kind}" in results:
                s99, r99 = get(name, kind, "p99_us"), get(name, "raw", "p99_us")
                rows.append((f"{name} ({kind})", f"p50 {get(name, kind, 'p50_us'):.0f} p99 {s99:.0f} max "
                             f"{get(name, kind, 'max_us'):.0f} us",
                             f"p50 {get(name, 'raw', 'p50_us'):.0f} p99 {r99:.0f} us", ratio(s99, r99, "p99"),
                             target, f"server cpu {get(name, kind, 'server_cpu') * 100:.0f}%"))
        if f"throughput-sse/{kind}" in results:
            def cost(name):  # server CPU per message delivered in the window (us)
                rate = get(name, kind, "delivered_per_s")
                return get(name, kind, "server_cpu") / rate * 1e6 if rate else 0
            sse, ws = cost("throughput-sse"), cost("throughput")
            rows.append((f"event stream ({kind})", f"{get('throughput-sse', kind, 'delivered_per_s'):,.0f} msg/s, "
                         f"{sse:.2f} us/msg", f"websocket {ws:.2f} us/msg", ratio(sse, ws, "cpu/msg"),
                         "(flat out, figures)", f"lagged {get('throughput-sse', kind, 'lagged'):,}, client cpu "
                         f"{get('throughput-sse', kind, 'client_cpu'):.2f}"))
        if f"steady-sse/{kind}" in results:
            sse, ws = cpu_per_message("steady-sse", kind), cpu_per_message("steady", kind)
            rows.append((f"steady sse ({kind})", f"{sse:.3f} us/msg, cpu {get('steady-sse', kind, 'server_cpu') * 100:.0f}%",
                         f"websocket {ws:.3f} us/msg, cpu {get('steady', kind, 'server_cpu') * 100:.0f}%",
                         ratio(sse, ws, "cpu/msg"), "<= 1.10x websocket",
                         f"delivered {get('steady-sse', kind, 'messages'):,} and {get('steady', kind, 'messages'):,} "
                         f"of {get('steady', kind, 'expected'):,}"))
        if f"latency-sse/{kind}" in results:
            e99, w99 = get("latency-sse", kind, "event_stream_p99_us"), get("latency-sse", kind, "p99_us")
            rows.append((f"latency sse ({kind})", f"p50 {get('latency-sse', kind, 'event_stream_p50_us'):.0f} "
                         f"p99 {e99:.0f} us (streams)", f"p50 {get('latency-sse', kind, 'p50_us'):.0f} p99 {w99:.0f} us "
                         "(websockets)", ratio(e99, w99, "p99"), "(same run)",
                         f"{get('latency-sse', kind, 'event_stream_messages'):,} of "
                         f"{get('latency-sse', kind, 'messages'):,} messages on streams"))
        for name, target in (("scale", "<= 1.20x cpu, < 4096 B/sub"), ("many", "<= 0.70x cpu, < 4096 B/sub")):
            if f"{name}/{kind}" in results:
                rows.append((f"{name} ({kind})", f"cpu {get(name, kind, 'server_cpu') * 100:.1f}%, "
                             f"{cpu_per_message(name, kind):.2f} us/msg, "
                             f"{get(name, kind, 'per_subscriber_bytes'):,.0f} B/sub",
                             f"cpu {get(name, 'raw', 'server_cpu') * 100:.1f}%, {cpu_per_message(name, 'raw'):.2f} us/msg",
                             ratio(cpu_per_message(name, kind), cpu_per_message(name, "raw"), "cpu"), target,
                             f"delivered {get(name, kind, 'messages'):,} of {get(name, kind, 'expected'):,} "
                             f"(raw {get(name, 'raw', 'messages'):,}), p99 {get(name, kind, 'p99_us') / 1000:.0f} ms"
                             + user_and_paired(name, kind)))
        if f"filtered/{kind}" in results:
            rows.append((f"filtered ({kind})", f"{get('filtered', kind, 'messages'):,} of "
                         f"{get('filtered', kind, 'expected'):,} expected", "-",
                         f"cpu {get('filtered', kind, 'server_cpu') * 100:.1f}%, "
                         f"{cpu_per_message('filtered', kind):.2f} us/msg",
                         "exact; io_uring <= 0.70x sendmsg cpu",
                         ratio(get('filtered', 'io_uring', 'server_cpu_seconds'),
                               get('filtered', 'sendmsg', 'server_cpu_seconds'), "of sendmsg cpu")
                         if kind == "io_uring" else ""))
    if "single/io_uring" in results and "single-autotuned/io_uring" in results:
        capped, tuned = get("single", "io_uring", "delivered_per_s"), get("single-autotuned", "io_uring", "delivered_per_s")
        rows.append(("one fast subscriber", f"{capped:,.0f} msg/s (send buffer 256 KiB)",
                     f"{tuned:,.0f} msg/s (auto-tuned)", ratio(capped, tuned, "of auto"), "(figures)", ""))
    if "nats/nats" in results:
        direct, bus = results.get("nats/io_uring", {}), results["nats/nats"]
        rows.append(("nats", f"{bus['delivered_per_s']:,.0f} msg/s, {bus['ingested_per_s']:,.0f} ev/s in",
                     f"direct {direct.get('delivered_per_s', 0):,.0f} msg/s, {direct.get('ingested_per_s', 0):,.0f} ev/s",
                     ratio(bus['delivered_per_s'], direct.get("delivered_per_s", 0), "msg/s"),
                     "(figures)", f"{bus['edges']} edges, {bus['edge_received_per_s']:,.0f} ev/s each, "
                     f"forward lagged {bus['forward_lagged']:,}, cpu {bus['server_cpu'] * 100:.0f}%"))
    print(f"{'scenario':<22} {'service':<36} {'raw reference':<30} {'ratio':<16} {'target':<26} notes")
    for r in rows:
        print(f"{r[0]:<22} {r[1]:<36} {r[2]:<30} {r[3]:<16} {r[4]:<26} {r[5]}")

    growth = [s for s in scenarios if s.get("group") == "growth"]
    if growth:
        print("\ngrowth: server CPU per delivered message (us)")
        print(f"{'subscribers':>11} {'events/s':>9} " + " ".join(f"{k:>10}" for k in everything))
        for s in growth:
            cells = []
            for kind in everything:
                messages = get(s["name"], kind, "messages")
                cpu = get(s["name"], kind, "server_cpu_seconds")
                cells.append(f"{cpu / messages * 1e6:>10.2f}" if messages else f"{'-':>10}")
            print(f"{s['connections']:>11} {s['rate']:>9} " + " ".join(cells))
    out = os.path.join(ROOT, "bench", "results.json")
    with open(out, "w") as f:
        json.dump({"date": time.strftime("%Y-%m-%d"), "machine": os.uname().machine, "cpus": os.cpu_count(),
                   "results": results}, f, indent=1, sort_keys=True)
    sys.stderr.write(f"bench: raw figures in {out}\n")


if __name__ == "__main__":
    main()
