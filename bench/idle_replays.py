#!/usr/bin/env python3
"""What replaying subscribers that stop reading cost the service: fills a history, opens N
`?cursor=0` connections that read nothing after the upgrade, and reports the service's RSS
before them, while they are connected, and after they all closed.

    python3 bench/idle_replays.py --clients 300 [--events 20000] [--server PATH] [--feed PATH]
"""
import argparse
import base64
import os
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
import history_scale  # noqa: E402
from run import metric, rss_kb, stop_all, wait_port  # noqa: E402


def upgrade(port, query):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # before connecting: a small window
    s.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /subscribe{query} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(1)  # the answer only: what follows stays unread
        if not chunk:
            raise RuntimeError("closed during the upgrade")
        got += chunk
    return s


def settle(pid, seconds):
    """The RSS in KiB once it stopped moving for a second (or after `seconds`)."""
    deadline = time.monotonic() + seconds
    last = rss_kb(pid)
    while time.monotonic() < deadline:
        time.sleep(1)
        now = rss_kb(pid)
        if abs(now - last) < 256:
            return now
        last = now
    return last


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--clients", type=int, default=300)
    parser.add_argument("--events", type=int, default=20000)
    parser.add_argument("--server", default=history_scale.SERVER)
    parser.add_argument("--feed", default=history_scale.FEED)
    args = parser.parse_args()
    history_scale.SERVER, history_scale.FEED = args.server, args.feed

    with tempfile.TemporaryDirectory(prefix="qw-idle-replays-") as work:
        sock = os.path.join(work, "feed.sock")
        feed = history_scale.feed(sock, 0, args.events)
        time.sleep(0.3)
        server, ws_port, metrics_port, _ = history_scale.start_server(work, sock, os.path.join(work, "history"))
        procs = [server, feed]
        try:
            if not wait_port(ws_port) or not wait_port(metrics_port):
                sys.exit("the service did not start")
            deadline = time.monotonic() + 60
            while metric(metrics_port, "quarrywind_server_history_payloads") < args.events:
                if time.monotonic() > deadline:
                    sys.exit("the history was not filled")
                time.sleep(0.2)
            before = settle(server.pid, 10)
            clients = [upgrade(ws_port, "?cursor=0") for _ in range(args.clients)]
            time.sleep(2)  # every replay reads until its socket is full
            during = settle(server.pid, 10)
            replaying = metric(metrics_port, "quarrywind_server_replay_sessions")
            for c in clients:
                c.close()
            deadline = time.monotonic() + 20
            while (metric(metrics_port, "quarrywind_server_subscribers_connected") > 0
                   and time.monotonic() < deadline):
                time.sleep(0.2)
            after = settle(server.pid, 10)
        finally:
            stop_all(procs)
    print(f"{args.clients} idle cursor=0 clients ({replaying} still replaying): RSS {before} KiB before, "
          f"{during} KiB with them ({(during - before) / max(1, args.clients):.1f} KiB each), {after} KiB after")


if __name__ == "__main__":
    main()
