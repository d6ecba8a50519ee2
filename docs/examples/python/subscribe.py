#!/usr/bin/env python3
"""Subscribe to quarrywind-server and print each event as one JSON line.

Needs the Debian packages python3-websockets and python3-zstandard.
Usage: subscribe.py URL [DICTIONARY] [COUNT]
  URL         e.g. "ws://127.0.0.1:8080/subscribe?wantedLanguages=en&compress=1"
  DICTIONARY  the zstd dictionary file the service uses (for compressed messages)
  COUNT       stop after this many events
"""
import asyncio
import sys

import websockets
import zstandard


async def main(url, dictionary_path=None, count=None):
    dictionary = None
    if dictionary_path:
        with open(dictionary_path, "rb") as f:
            dictionary = zstandard.ZstdCompressionDict(f.read())
    decompressor = zstandard.ZstdDecompressor(dict_data=dictionary)
    received = 0
    async with websockets.connect(url, max_size=64 * 1024 * 1024, compression=None) as ws:
        async for message in ws:
            if isinstance(message, bytes):
                # Binary messages are one zstd frame each; its header holds the size.
                message = decompressor.decompress(message).decode("utf-8")
            print(message.rstrip("\n"), flush=True)
            received += 1
            if count is not None and received >= count:
                break


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    asyncio.run(main(sys.argv[1],
                     sys.argv[2] if len(sys.argv) > 2 and sys.argv[2] else None,
                     int(sys.argv[3]) if len(sys.argv) > 3 else None))
