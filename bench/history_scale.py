#!/usr/bin/env python3
"""The history at production scale: the writer under a fast feed, start-up over a large history,
and replays beside live subscribers. The server runs on core 0, the feed and clients on core 1.

    python3 bench/history_scale.py write --rate 100000 --seconds 30 [--subscribers 1000]
    python3 bench/history_scale.py startup --gb 1 20        # fills each size once, restarts on it
    python3 bench/history_scale.py replay --gb 5 --replayers 1 20 --live 1000 --rate 500
    python3 bench/history_scale.py all                      # all of it in one run, and the plots

`write` reports what the history stored and lost; `startup` the time from the start of the
process to the first live event and to the first replayed event (`cursor=0`); `replay` the
events per second each replaying subscriber receives and the live subscribers' p50/p99
delivery latency, with and without the replayers, in the same run. `all` runs the three over
a range of sizes and numbers of replayers, writes the rows to bench/history_scale.json and
draws start-up time against history size and replay rate against the number of replaying
subscribers (bench/history-startup.svg, bench/history-replay.svg; needs python3-matplotlib).
Histories are kept in --dir (default /var/tmp/quarrywind-history-scale) between runs of the
same size.
"""
import argparse
import base64
import concurrent.futures
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from run import CORPUS, FEED, LOAD, SERVER, free_port, metric, stop_all, stop_feed, wait_port  # noqa: E402


WORKERS = 1  # --workers: 1 runs the server on core 0 and everything else on core 1


def pinned(core, args):
    return (["taskset", "-c", str(core)] if WORKERS == 1 else []) + args


def start_server(work, sock, history, extra=""):
    ws_port, metrics_port = free_port(), free_port()
    config = os.path.join(work, "history-scale.toml")
    with open(config, "w") as f:
        f.write(f'[server]\nipc_socket_path = "{sock}"\nws_bind = "127.0.0.1:{ws_port}"\n'
                f'[server.metrics]\nbind = "127.0.0.1:{metrics_port}"\n'
                f'[history]\npath = "{history}"\nmax_bytes = {1 << 40}\n{extra}')
    env = dict(os.environ, QUARRYWIND_WORKER_THREADS=str(WORKERS), QUARRYWIND_LOG="warn")
    started = time.monotonic()
    server = subprocess.Popen(pinned(0, [SERVER, "--config", config]), env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return server, ws_port, metrics_port, started


def feed(sock, rate, count=0):
    args = pinned(1, [FEED, "--socket", sock, "--progress", "0", "--rate", str(rate),
            "--corpus", CORPUS, "--restamp"])
    if count:
        args += ["--count", str(count)]
    return subprocess.Popen(args, stderr=subprocess.PIPE, text=True)


def first_message_at(port, query, deadline):
    """Connects (retrying until the port opens) and returns the monotonic time of the first
    message's first byte, or None."""
    while time.monotonic() < deadline:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=1)
        except OSError:
            time.sleep(0.005)
            continue
        with s:
            key = base64.b64encode(os.urandom(16)).decode()
            s.sendall((f"GET /subscribe{query} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
            s.settimeout(max(0.1, deadline - time.monotonic()))
            got = b""
            try:
                while b"\r\n\r\n" not in got:
                    chunk = s.recv(65536)
                    if not chunk:
                        return None
                    got += chunk
                rest = got.split(b"\r\n\r\n", 1)[1]
                if not rest:
                    rest = s.recv(65536)
                return time.monotonic() if rest else None
            except OSError:
                return None
    return None


def fill(work, history, gb):
    """Fills `history` with about `gb` GB of corpus events as fast as the writer keeps them."""
    marker = os.path.join(history, ".filled")
    if os.path.exists(marker) and open(marker).read() == f"{gb:g}":
        return
    shutil.rmtree(history, ignore_errors=True)
    events = int(gb * 1e9 / 1220)  # a stored corpus event takes about 1,226 bytes
    sock = os.path.join(work, "fill.sock")
    f = feed(sock, 0, events)
    server, _, metrics_port, _ = start_server(work, sock, history, "write_backlog_bytes = 1073741824\n")
    try:
        t0 = time.time()
        while f.poll() is None and time.time() - t0 < 3600:
            time.sleep(0.5)
        while time.time() - t0 < 3600:
            stored = metric(metrics_port, "quarrywind_server_history_payloads")
            lost = metric(metrics_port, "quarrywind_server_history_lost_total")
            if stored + lost >= events:
                break
            time.sleep(0.5)
        print(f"fill: {stored:,} stored, {lost:,} lost, {metric(metrics_port, 'quarrywind_server_history_bytes') / 1e9:.2f} GB"
              f" in {time.time() - t0:.0f} s", file=sys.stderr)
    finally:
        stop_all([f, server])
    with open(marker, "w") as m:
        m.write(f"{gb:g}")


def cmd_write(args, work):
    history = os.path.join(work, "write-history")
    sock = os.path.join(work, "write.sock")
    f = feed(sock, args.rate, args.rate * args.seconds)
    server, ws_port, metrics_port, _ = start_server(work, sock, history)
    procs = [f, server]
    try:
        if not wait_port(ws_port):
            raise RuntimeError("the service did not listen")
        if args.subscribers:
            procs.append(subprocess.Popen(pinned(1, [LOAD, "--port", str(ws_port), "--connections",
                                                     str(args.subscribers), "--seconds", str(args.seconds + 10)]),
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        sent = args.rate * args.seconds
        deadline = time.time() + args.seconds + 120
        while f.poll() is None and time.time() < deadline:
            time.sleep(0.5)
        _, err = f.communicate()
        while time.time() < deadline:
            stored = metric(metrics_port, "quarrywind_server_history_payloads")
            lost = metric(metrics_port, "quarrywind_server_history_lost_total")
            if stored + lost >= sent:
                break
            time.sleep(0.5)
        row = {"rate": args.rate, "seconds": args.seconds, "subscribers": args.subscribers, "sent": sent,
               "stored": stored, "lost": lost, "feed": err.strip().splitlines()[-1:]}
        print(json.dumps(row), flush=True)
        return [row]
    finally:
        stop_all(procs)
        shutil.rmtree(history, ignore_errors=True)


def cmd_startup(args, work):
    rows = []
    for gb in args.gb:
        history = os.path.join(args.dir, f"{gb:g}gb")
        fill(work, history, gb)
        size = sum(os.path.getsize(os.path.join(history, n)) for n in os.listdir(history))
        for attempt in range(args.repeat):
            sock = os.path.join(work, f"startup-{gb}-{attempt}.sock")
            f = feed(sock, 2000)
            server, ws_port, _, started = start_server(work, sock, history)
            try:
                deadline = time.monotonic() + 120
                with concurrent.futures.ThreadPoolExecutor(2) as pool:
                    live, replayed = pool.map(lambda q: first_message_at(ws_port, q, deadline), ["", "?cursor=0"])
                rows.append({"history_gb": round(size / 1e9, 2),
                             "first_live_s": round(live - started, 3) if live else None,
                             "first_replayed_s": round(replayed - started, 3) if replayed else None})
                print(json.dumps(rows[-1]), flush=True)
            finally:
                stop_all([f, server])
    return rows


def cmd_replay(args, work):
    history = os.path.join(args.dir, f"{args.gb:g}gb")
    fill(work, history, args.gb)
    rows = []
    for replayers in ([0] if args.live else []) + args.replayers:
        sock = os.path.join(work, f"replay-{replayers}.sock")
        f = feed(sock, args.rate)
        server, ws_port, metrics_port, _ = start_server(work, sock, history, args.toml)
        procs = [f, server]
        try:
            if not wait_port(ws_port):
                raise RuntimeError("the service did not listen")
            time.sleep(0.5)
            live = None
            if args.live:
                live = subprocess.Popen(pinned(1, [LOAD, "--port", str(ws_port), "--connections", str(args.live),
                                                   "--seconds", str(args.seconds), "--sample-every", "1",
                                                   "--warmup", "1"]),
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                procs.append(live)
                live.stderr.readline()  # all connected; measuring
            replay = None
            if replayers:
                replay = subprocess.Popen(pinned(1, [LOAD, "--port", str(ws_port), "--connections", str(replayers),
                                                     "--seconds", str(args.seconds), "--query", "?cursor=0",
                                                     "--sample-every", "1000000"]),
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                procs.append(replay)
            row = {"replayers": replayers, "live": args.live, "rate": args.rate, "workers": WORKERS}
            if live:
                out, _ = live.communicate()
                result = json.loads(out)
                row.update({"live_p50_ms": result["p50_us"] / 1000, "live_p99_ms": result["p99_us"] / 1000,
                            "live_lagged": metric(metrics_port,
                                                  'quarrywind_server_subscriber_dropouts_total{reason="lagged"}')})
            if replay:
                rout, _ = replay.communicate()
                r = json.loads(rout)
                row["replayed_events_per_s_each"] = round(r["messages"] / max(r["seconds"], 1e-9) / replayers)
                row["replayed_mb_per_s_all"] = round(r["bytes"] / max(r["seconds"], 1e-9) / 1e6, 1)
            rows.append(row)
            print(json.dumps(row), flush=True)
            stop_feed(f)
        finally:
            stop_all(procs)
    return rows


def plot(results, out_dir):
    import matplotlib
    matplotlib.use("svg")
    import matplotlib.pyplot as plt
    matplotlib.rcParams["svg.hashsalt"] = "quarrywind"  # the same figures give the same file

    fig, ax = plt.subplots(figsize=(6, 3.6))
    startup = sorted(results["startup"], key=lambda r: r["history_gb"])
    for key, label in (("first_live_s", "first live event"), ("first_replayed_s", "first replayed event")):
        ax.plot([r["history_gb"] for r in startup], [r[key] for r in startup], "o", label=label, alpha=0.7)
    ax.set_xlabel("history size (GB)")
    ax.set_ylabel("seconds from the start of the process")
    ax.set_ylim(bottom=0)
    ax.set_title("Start-up against history size")
    ax.legend()
    ax.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(os.path.join(out_dir, "history-startup.svg"), metadata={"Date": None})
    plt.close(fig)

    fig, ax = plt.subplots(figsize=(6, 3.6))
    for rows, label in ((results["replay_alone"], "replaying alone"),
                        (results["replay_beside_live"], "beside the live subscribers")):
        rows = [r for r in rows if r["replayers"] > 0]
        ax.plot([r["replayers"] for r in rows], [r["replayed_events_per_s_each"] for r in rows], "o-", label=label)
    ax.set_xlabel("replaying subscribers")
    ax.set_ylabel("events/s each")
    ax.set_yscale("log")
    ax.set_title("Replay rate per subscriber")
    ax.legend()
    ax.grid(alpha=0.3, which="both")
    fig.tight_layout()
    fig.savefig(os.path.join(out_dir, "history-replay.svg"), metadata={"Date": None})
    plt.close(fig)


def cmd_all(args, work):
    results = {"workers": WORKERS}
    results["startup"] = cmd_startup(argparse.Namespace(dir=args.dir, gb=args.gb, repeat=args.repeat), work)
    results["write"] = [row for subscribers in (0, args.live)
                        for row in cmd_write(argparse.Namespace(rate=args.write_rate, seconds=30,
                                                                subscribers=subscribers), work)]
    replay = dict(dir=args.dir, gb=args.replay_gb, rate=args.rate, seconds=args.seconds, toml="")
    results["replay_alone"] = cmd_replay(argparse.Namespace(replayers=args.replayers, live=0, **replay), work)
    results["replay_beside_live"] = cmd_replay(argparse.Namespace(replayers=args.replayers, live=args.live, **replay),
                                               work)
    out_dir = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(out_dir, "history_scale.json"), "w") as f:
        json.dump(results, f, indent=1)
    cmd_plot(args, work)


def cmd_plot(args, work):
    """Draws the plots from bench/history_scale.json, with Debian's matplotlib (which belongs to
    the system's Python, not necessarily to the one running this)."""
    out_dir = os.path.dirname(os.path.abspath(__file__))
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        subprocess.run(["/usr/bin/python3", os.path.abspath(__file__), "plot"], check=True)
        return
    with open(os.path.join(out_dir, "history_scale.json")) as f:
        plot(json.load(f), out_dir)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--dir", default="/var/tmp/quarrywind-history-scale", help="where filled histories are kept")
    sub = p.add_subparsers(dest="cmd", required=True)
    w = sub.add_parser("write")
    w.add_argument("--rate", type=int, default=100000)
    w.add_argument("--seconds", type=int, default=30)
    w.add_argument("--subscribers", type=int, default=0)
    s = sub.add_parser("startup")
    s.add_argument("--gb", type=float, nargs="+", default=[1, 20])
    s.add_argument("--repeat", type=int, default=3)
    r = sub.add_parser("replay")
    r.add_argument("--gb", type=float, default=5)
    r.add_argument("--replayers", type=int, nargs="+", default=[1, 20])
    r.add_argument("--live", type=int, default=1000)
    r.add_argument("--rate", type=int, default=500)
    r.add_argument("--seconds", type=int, default=20)
    r.add_argument("--toml", default="", help="extra [history] lines, e.g. a replay cap")
    a = sub.add_parser("all")
    a.add_argument("--gb", type=float, nargs="+", default=[1, 5, 20])
    a.add_argument("--repeat", type=int, default=3)
    a.add_argument("--write-rate", type=int, default=100000)
    a.add_argument("--replay-gb", type=float, default=5)
    a.add_argument("--replayers", type=int, nargs="+", default=[1, 5, 10, 20])
    a.add_argument("--live", type=int, default=1000)
    a.add_argument("--rate", type=int, default=500, help="the live stream's events/s")
    a.add_argument("--seconds", type=int, default=15)
    sub.add_parser("plot", help="draws the plots again from bench/history_scale.json")
    p.add_argument("--workers", type=int, default=1, help="the server's worker threads (above 1: nothing pinned)")
    args = p.parse_args()
    global WORKERS
    WORKERS = args.workers
    os.makedirs(args.dir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="quarrywind-history-scale-")
    try:
        {"write": cmd_write, "startup": cmd_startup, "replay": cmd_replay, "all": cmd_all,
         "plot": cmd_plot}[args.cmd](args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
