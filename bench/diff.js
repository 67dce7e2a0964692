'use strict';
// diff.js: the parts of the differential download benchmark that run under Node.
//
//   node diff.js serve FEED_DIR PORT_FILE   a static server with range requests; it
//                                            counts the body bytes it sends, read back
//                                            and reset at /__sent
//   node diff.js host OPTIONS_JSON          the host: check and download, then print
//                                            {"seconds":..,"differential":..,"fetched":..}
//   node diff.js keep UPDATES_DIR ZIP      put ZIP and ZIP.blockmap in the cache, as a
//                                            confirmed update of that version leaves them
//   node diff.js changed OLD.blockmap NEW.blockmap NEW.zip
//                                            the bytes of NEW's blocks that OLD does not
//                                            hold: of local records, and of the directory
//                                            and end records
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');

const host = path.join(__dirname, '../host');
const [, , mode, ...args] = process.argv;

async function serve(dir, portFile) {
  const { feed } = require('../demo/serve');
  let sent = 0;
  let requests = 0;
  const answer = feed(dir, (n) => {
    sent += n;
    requests++;
  });
  // The counters are read and reset through a name no feed holds.
  const server = http.createServer((req, res) => {
    if (req.url !== '/__sent') return answer(req, res);
    res.end(JSON.stringify({ sent, requests }));
    sent = 0;
    requests = 0;
  });
  server.listen(0, '127.0.0.1', () => fs.writeFileSync(portFile, String(server.address().port)));
}

async function run(options) {
  const { Updater } = require(host);
  const { monitorEventLoopDelay } = require('perf_hooks');
  const u = new Updater(JSON.parse(options));
  // How long the main thread is held at a time: what an app's window would feel.
  const delay = monitorEventLoopDelay({ resolution: 1 });
  delay.enable();
  const start = process.hrtime.bigint();
  await u.checkForUpdates();
  const d = await u.downloadUpdate();
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  delay.disable();
  const loop = { p99: delay.percentile(99) / 1e6, max: delay.max / 1e6 };
  process.stdout.write(`${JSON.stringify({ seconds, differential: d.differential, fetched: d.fetched, dir: d.dir, loop })}\n`);
}

async function keep(updatesDir, zip) {
  const cache = require(path.join(host, 'lib/cache'));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-bench-keep-'));
  fs.copyFileSync(zip, path.join(dir, 'bundle.zip'));
  fs.copyFileSync(`${zip}.blockmap`, path.join(dir, 'bundle.zip.blockmap'));
  const kept = await cache.keep(updatesDir, dir);
  fs.rmSync(dir, { recursive: true, force: true });
  if (!kept) throw new Error(`${zip}: not kept`);
}

// directoryAt is where the central directory of the archive at zip starts, as its end
// record says (the bench's archives are smaller than 4 GiB: no ZIP64).
function directoryAt(zip) {
  const size = fs.statSync(zip).size;
  const fd = fs.openSync(zip, 'r');
  const end = Buffer.alloc(22);
  fs.readSync(fd, end, 0, 22, size - 22);
  fs.closeSync(fd);
  if (end.readUInt32LE(0) !== 0x06054b50) throw new Error(`${zip}: no end record at its very end`);
  return end.readUInt32LE(16);
}

async function changed(oldMap, newMap, newZip) {
  const read = (f) => JSON.parse(fs.readFileSync(f, 'utf8'));
  const a = read(oldMap);
  const b = read(newMap);
  const dir = directoryAt(newZip);
  const have = new Set(a.Blocks.map((x) => `${x[2]}:${x[1]}`));
  let records = 0;
  let directory = 0;
  let count = 0;
  for (const x of b.Blocks) {
    if (have.has(`${x[2]}:${x[1]}`)) continue;
    if (x[0] >= dir) directory += x[1];
    else records += x[1];
    count++;
  }
  const map = fs.statSync(newMap).size;
  process.stdout.write(`${JSON.stringify({ records, count, directory, map, size: b.Size, blocks: b.Blocks.length })}\n`);
}

const modes = { serve, host: run, keep, changed };
if (!modes[mode]) {
  process.stderr.write('usage: node diff.js serve|host|keep|changed ARGS\n');
  process.exit(2);
}
modes[mode](...args).catch((err) => {
  process.stderr.write(`diff.js ${mode}: ${err.stack || err}\n`);
  process.exit(1);
});
