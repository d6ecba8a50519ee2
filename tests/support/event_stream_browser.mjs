// Opens an event stream in headless Chromium with the browser's own EventSource and prints,
// one line each, what the page sees: "open", "event ID HEX" per event (its data's UTF-8 bytes
// in hex) and "error STATE" when the connection drops (EventSource then reconnects by
// itself). Ends after COUNT events, or after 60 s.
//
//   node event_stream_browser.mjs NODE_MODULES_DIR URL COUNT
import path from 'node:path';
import process from 'node:process';

const [modules, url, count] = process.argv.slice(2);
const { chromium } = await import(path.join(modules, 'playwright-core', 'index.mjs'));

const browser = await chromium.launch({
  executablePath: process.env.QUARRYWIND_TEST_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
});
const deadline = setTimeout(async () => {
  process.stderr.write('gave up waiting for the events\n');
  await browser.close();
  process.exit(2);
}, 60000);

let events = 0;
let finish;
const done = new Promise((resolve) => { finish = resolve; });
const page = await browser.newPage();
await page.exposeFunction('report', (...fields) => {
  if (fields[0] === 'event') fields[2] = Buffer.from(fields[2], 'utf8').toString('hex');
  process.stdout.write(fields.join(' ') + '\n');
  if (fields[0] === 'event' && ++events === Number(count)) finish();
});
await page.evaluate((target) => {
  const source = new EventSource(target);
  source.onopen = () => window.report('open');
  source.onmessage = (e) => window.report('event', e.lastEventId, e.data);
  source.onerror = () => window.report('error', source.readyState);
}, url);
await done;
clearTimeout(deadline);
await browser.close();
