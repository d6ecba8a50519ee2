#!/usr/bin/env python3
"""Subscribe to quarrywind-server and print each event as one JSON line.

Needs the Debian packages python3-websockets and python3-zstandard.
Usage: subscribe.py URL [DICTIONARY] [COUNT]
  URL         e.g. "ws://127.0.0.1:8080/subscribe?wantedLanguages=en&compress=1"
  DICTIONARY  the zstd dictionary file the service uses (for compressed messages), or "auto"
              to fetch it from the service (GET /dictionary on the URL's host and port)
  COUNT       stop after this many events
A message that cannot be decompressed is reported on standard error and skipped; the exit
status is then 1.
"""
import asyncio
import sys
import urllib.parse
import urllib.request

import websockets
import zstandard

MAX_EVENT_BYTES = 1048576  # the service relays events of at most 1 MiB
ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"


def fetch_dictionary(url):
    """The service's dictionary, from the host and port of the subscription URL."""
    parts = urllib.parse.urlsplit(url)
    address = f"{'https' if parts.scheme == 'wss' else 'http'}://{parts.netloc}/dictionary"
    with urllib.request.urlopen(address, timeout=10) as answer:
        dictionary = zstandard.ZstdCompressionDict(answer.read())
        announced = int(answer.headers["zstd-dictionary-id"])
    if dictionary.dict_id() != announced:
        raise ValueError(f"{address} holds dictionary {dictionary.dict_id()}, announced {announced}")
    return dictionary


class Decoder:
    def __init__(self, url, source):
        self.url, self.auto, self.refetched = url, source == "auto", False
        if self.auto:
            self.use(fetch_dictionary(url))
        elif source:
            with open(source, "rb") as f:
                self.use(zstandard.ZstdCompressionDict(f.read()))
        else:
            self.use(None)

    def use(self, dictionary):
        self.dict_id = dictionary.dict_id() if dictionary else 0
        self.with_dictionary = zstandard.ZstdDecompressor(dict_data=dictionary)
        self.without = zstandard.ZstdDecompressor()

    def decode(self, message):
        """The event text of a binary message; raises ValueError when it cannot be decoded."""
        if not message.startswith(ZSTD_MAGIC):
            return message.decode("utf-8")  # the service could not compress this one
        frame = zstandard.get_frame_parameters(message)
        if frame.dict_id not in (0, self.dict_id) and self.auto and not self.refetched:
            # The service was restarted with a retrained dictionary: fetch it again, once.
            self.refetched = True
            try:
                self.use(fetch_dictionary(self.url))
            except (OSError, ValueError) as error:
                raise LookupError(f"fetching the dictionary again failed: {error}") from error
        if frame.dict_id not in (0, self.dict_id):
            raise LookupError(f"messages name dictionary {frame.dict_id}, this client holds {self.dict_id or 'none'}")
        # The header declares the size; never trust it beyond the largest event.
        if frame.content_size > MAX_EVENT_BYTES:
            raise ValueError(f"the frame declares {frame.content_size} bytes")
        # A frame without a dictionary ID was made without a trained dictionary.
        decompressor = self.with_dictionary if frame.dict_id == self.dict_id else self.without
        return decompressor.decompress(message).decode("utf-8")


async def main(url, dictionary_source=None, count=None):
    try:
        decoder = Decoder(url, dictionary_source)
    except (OSError, ValueError, zstandard.ZstdError) as error:
        sys.exit(f"cannot load the dictionary: {error}")
    received = failed = 0
    async with websockets.connect(url, max_size=64 * 1024 * 1024, compression=None) as ws:
        async for message in ws:
            if isinstance(message, bytes):
                try:
                    message = decoder.decode(message)
                except LookupError as error:
                    sys.exit(f"cannot decode: {error}")
                except (ValueError, zstandard.ZstdError) as error:
                    print(f"cannot decompress a message: {error}", file=sys.stderr)
                    failed += 1
                    continue
            print(message.rstrip("\n"), flush=True)
            received += 1
            if count is not None and received >= count:
                break
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    sys.exit(asyncio.run(main(sys.argv[1],
                              sys.argv[2] if len(sys.argv) > 2 and sys.argv[2] else None,
                              int(sys.argv[3]) if len(sys.argv) > 3 else None)))
