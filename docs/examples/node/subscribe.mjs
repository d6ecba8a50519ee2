// Subscribe to quarrywind-server and print each event as one JSON line.
// Needs the npm packages "ws" and "zstd-codec" (npm ci in this folder).
// Usage: node subscribe.mjs URL [DICTIONARY] [COUNT]
import { readFileSync } from "node:fs";
import WebSocket from "ws";
import zstdCodec from "zstd-codec";

const [url, dictionaryPath, countText] = process.argv.slice(2);
if (!url) {
  console.error("usage: node subscribe.mjs URL [DICTIONARY] [COUNT]");
  process.exit(2);
}
const count = countText ? Number(countText) : Infinity;

zstdCodec.ZstdCodec.run((zstd) => {
  const simple = new zstd.Simple();
  const dictionary = dictionaryPath ? new zstd.Dict.Decompression(readFileSync(dictionaryPath)) : null;
  const decoder = new TextDecoder("utf-8", { fatal: true });
  let received = 0;
  const ws = new WebSocket(url, { perMessageDeflate: false, maxPayload: 64 * 1024 * 1024 });
  ws.on("message", (data, isBinary) => {
    if (received >= count) return; // closing: messages already in flight are not printed
    let text;
    if (isBinary) {
      // One zstd frame per message; its header holds the decompressed size.
      const bytes = new Uint8Array(data);
      text = decoder.decode(dictionary ? simple.decompressUsingDict(bytes, dictionary) : simple.decompress(bytes));
    } else {
      text = data.toString("utf8");
    }
    process.stdout.write(text.replace(/\n$/, "") + "\n");
    if (++received >= count) ws.close();
  });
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
