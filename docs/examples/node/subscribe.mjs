// Subscribe to quarrywind-server and print each event as one JSON line.
// Needs Node 18 or later and the npm packages "ws" and "zstd-codec" (npm ci --omit=dev in this
// folder; its development package, playwright-core, only drives a browser in the tests).
// Usage: node subscribe.mjs URL [DICTIONARY] [COUNT]
//   DICTIONARY: the zstd dictionary file the service uses (for compressed messages), or "auto"
//   to fetch it from the service (GET /dictionary on the URL's host and port).
// A message that cannot be decompressed is reported on standard error and skipped; the exit
// status is then 1.
import { readFileSync } from "node:fs";
import WebSocket from "ws";
import zstdCodec from "zstd-codec";

const MAX_EVENT_BYTES = 1048576; // the service relays events of at most 1 MiB
const ZSTD_MAGIC = [0x28, 0xb5, 0x2f, 0xfd];

const [url, dictionarySource, countText] = process.argv.slice(2);
if (!url) {
  console.error("usage: node subscribe.mjs URL [DICTIONARY] [COUNT]");
  process.exit(2);
}
const count = countText ? Number(countText) : Infinity;

// The ID in a dictionary's header (0 for raw content, which has none).
function dictionaryId(bytes) {
  const magic = bytes.length >= 8 && bytes[0] === 0x37 && bytes[1] === 0xa4 && bytes[2] === 0x30 && bytes[3] === 0xec;
  return magic ? Buffer.from(bytes).readUInt32LE(4) : 0;
}

// A zstd frame header's dictionary ID and declared size (RFC 8878); null when cut short.
function frameHeader(bytes) {
  const descriptor = bytes[4];
  const singleSegment = (descriptor >> 5) & 1;
  const idLength = [0, 1, 2, 4][descriptor & 3];
  const sizeLength = [singleSegment, 2, 4, 8][descriptor >> 6];
  const idAt = 5 + (singleSegment ? 0 : 1);
  if (bytes.length < idAt + idLength + sizeLength) return null;
  const little = (at, length) => {
    let value = 0;
    for (let i = 0; i < length; i++) value += bytes[at + i] * 2 ** (8 * i);
    return value;
  };
  const size = little(idAt + idLength, sizeLength) + (sizeLength === 2 ? 256 : 0);
  return { dictId: little(idAt, idLength), size: sizeLength ? size : undefined };
}

async function fetchDictionary() {
  const address = new URL(url);
  const source = `${address.protocol === "wss:" ? "https" : "http"}://${address.host}/dictionary`;
  const answer = await fetch(source);
  if (!answer.ok) throw new Error(`${source}: HTTP ${answer.status}`);
  const bytes = new Uint8Array(await answer.arrayBuffer());
  const announced = Number(answer.headers.get("zstd-dictionary-id"));
  if (dictionaryId(bytes) !== announced) throw new Error(`${source} holds dictionary ${dictionaryId(bytes)}, announced ${announced}`);
  return bytes;
}

zstdCodec.ZstdCodec.run(async (zstd) => {
  const simple = new zstd.Simple();
  const text = new TextDecoder("utf-8", { fatal: true });
  let dictionary = { id: 0, decoder: null };
  const use = (bytes) => (dictionary = { id: dictionaryId(bytes), decoder: new zstd.Dict.Decompression(bytes) });
  try {
    if (dictionarySource === "auto") use(await fetchDictionary());
    else if (dictionarySource) use(readFileSync(dictionarySource));
  } catch (error) {
    console.error(`cannot load the dictionary: ${error.message}`);
    process.exit(1);
  }
  let refetched = false;

  // The event text of a binary message; throws when it cannot be decoded (with `fatal` set
  // when no later message can be either).
  async function decode(bytes) {
    if (!ZSTD_MAGIC.every((b, i) => bytes[i] === b)) return text.decode(bytes); // sent uncompressed
    const frame = frameHeader(bytes);
    if (!frame) throw new Error("the zstd frame header is cut short");
    const foreign = () => frame.dictId !== 0 && frame.dictId !== dictionary.id;
    if (foreign() && dictionarySource === "auto" && !refetched) {
      // The service was restarted with a retrained dictionary: fetch it again, once.
      refetched = true;
      try {
        use(await fetchDictionary());
      } catch (error) {
        console.error(`fetching the dictionary again failed: ${error.message}`);
      }
    }
    if (foreign()) {
      throw Object.assign(new Error(`messages name dictionary ${frame.dictId}, this client holds ${dictionary.id || "none"}`), { fatal: true });
    }
    // The header declares the size; never trust it beyond the largest event.
    if (!(frame.size <= MAX_EVENT_BYTES)) throw new Error(`the frame declares ${frame.size ?? "no"} size in bytes`);
    // A frame without a dictionary ID was made without a trained dictionary.
    const decoded = frame.dictId === dictionary.id && dictionary.decoder
      ? simple.decompressUsingDict(bytes, dictionary.decoder)
      : simple.decompress(bytes);
    if (!decoded) throw new Error("zstd could not decompress it");
    return text.decode(decoded);
  }

  let received = 0;
  let failed = 0;
  let pending = Promise.resolve(); // messages are handled one after the other, in order
  const ws = new WebSocket(url, { perMessageDeflate: false, maxPayload: 64 * 1024 * 1024 });
  ws.on("message", (data, isBinary) => {
    pending = pending.then(async () => {
      if (received >= count) return; // closing: messages already in flight are not printed
      let event;
      try {
        event = isBinary ? await decode(new Uint8Array(data)) : data.toString("utf8");
      } catch (error) {
        if (error.fatal) {
          console.error(`cannot decode: ${error.message}`);
          process.exit(1);
        }
        console.error(`cannot decompress a message: ${error.message}`);
        failed++;
        return;
      }
      process.stdout.write(event.replace(/\n$/, "") + "\n");
      if (++received >= count) ws.close();
    });
  });
  ws.on("close", () => pending.then(() => (process.exitCode = failed ? 1 : 0)));
  ws.on("unexpected-response", (request, response) => {
    let body = "";
    response.on("data", (chunk) => (body += chunk));
    response.on("end", () => {
      console.error(`refused: ${response.statusCode}: ${body}`);
      process.exit(1);
    });
  });
  ws.on("error", (error) => {
    console.error(`error: ${error.message}`);
    process.exit(1);
  });
});
