#!/usr/bin/env python3
"""A minimal translator for quarrywind-server: listens on a Unix socket and writes event
records to the service as frames (a 4-byte little-endian length, then the JSON text).

Usage: translator.py SOCKET [COUNT]
  SOCKET  the Unix socket to create, the service's server.ipc_socket_path; "@name" creates
          the abstract socket that the configuration writes as "\\u0000name"
  COUNT   write this many events as fast as the service reads them, then exit; without it,
          one event a second until interrupted
Each payload written is also printed on standard output, one per line.
"""
import json
import os
import socket
import struct
import sys
import time

MAX_FRAME_BYTES = 1048576
KINDS = ["create", "boost", "edit", "delete"]


def make_event(n):
    """Event number n, with every field of the record."""
    kind = KINDS[n % len(KINDS)]
    return {
        "time_us": time.time_ns() // 1000,
        "kind": kind,
        "source_instance": "relay.example",
        "author_instance": "social.example",
        "account": "alice",
        "source_software": "mastodon",
        "url": f"https://social.example/@alice/{n}",
        "id": str(n),
        "in_reply_to_url": None,
        "boost_of_url": "https://other.example/@bob/7" if kind == "boost" else None,
        "text": None if kind in ("boost", "delete") else f"<p>Grüße, post {n}</p>",
        "languages": ["de"],
        "sensitive": False,
        "spoiler_text": None,
        "visibility": "public",
        "tags": ["example"],
        "mention_handles": [],
        "media_count": 0,
        "raw": {"note": "anything the translator wants to pass on"},
    }


def frame(record):
    """The record's payload (compact UTF-8 JSON) and the frame that carries it."""
    payload = json.dumps(record, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
    if len(payload) > MAX_FRAME_BYTES:
        raise ValueError(f"a record of {len(payload)} bytes does not fit in a frame")
    return payload, struct.pack("<I", len(payload)) + payload


def listen(path):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    if path.startswith("@"):
        listener.bind("\0" + path[1:])
    else:
        if os.path.exists(path):
            os.unlink(path)  # a socket left behind by an earlier run
        # Group members may connect: the service runs in the socket directory's group.
        old_umask = os.umask(0o007)
        try:
            listener.bind(path)
        finally:
            os.umask(old_umask)
    listener.listen(1)
    return listener


def serve(listener, count):
    sent = 0
    while count is None or sent < count:
        connection, _ = listener.accept()  # the service is the client and never writes
        with connection:
            try:
                while count is None or sent < count:
                    payload, data = frame(make_event(sent))
                    connection.sendall(data)
                    print(payload.decode("utf-8"), flush=True)
                    sent += 1
                    if count is None:
                        time.sleep(1)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the service went away; it connects again


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    socket_path = sys.argv[1]
    listener = listen(socket_path)
    try:
        serve(listener, int(sys.argv[2]) if len(sys.argv) > 2 else None)
    except KeyboardInterrupt:
        pass
    finally:
        listener.close()
        if not socket_path.startswith("@"):
            os.unlink(socket_path)
