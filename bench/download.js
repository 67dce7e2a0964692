#!/usr/bin/env node
'use strict';
// download.js: the host library's download (hashing, writing, verifying) against
// curl -o, alternated run by run, both from one static server on 127.0.0.1 in a
// process of its own. Prints each run, then the medians, and last the line
// "host/curl throughput ratio R, host peak RSS M MiB", the host's peak RSS beside that of
// Node's bare fetch of the same body, and the event loop held by hostile documents.
//   node bench/download.js --feed DIR --work DIR --public-key KEY [--runs N]
const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const runs = Number(args.runs || 5);
const library = path.resolve(__dirname, '../host/index.js');


// HOST runs in a process of its own, as an app would: check, download, report.
// The event-loop delay is how long the main thread was held at a time: what the app's
// window would feel during the download.
const HOST = `
const { monitorEventLoopDelay } = require('perf_hooks');
const { Updater } = require(${JSON.stringify(library)});
const o = JSON.parse(process.argv[1]);
const u = new Updater({ version: '1.0.0', ...o });
(async () => {
  await u.checkForUpdates();
  const delay = monitorEventLoopDelay({ resolution: 1 });
  delay.enable();
  const t = process.hrtime.bigint();
  const d = await u.downloadUpdate();
  const seconds = Number(process.hrtime.bigint() - t) / 1e9;
  delay.disable();
  const size = require('fs').statSync(d.dir + '/bundle.zip').size;
  const loop = { p99: delay.percentile(99) / 1e6, max: delay.max / 1e6 };
  process.stdout.write(JSON.stringify({ seconds, size, rss: process.resourceUsage().maxRSS * 1024, loop }) + '\\n');
})().catch((err) => { console.error(err.message); process.exit(1); });
`;

// BARE is the baseline: Node's own fetch of the same body, streamed through SHA-256 and
// thrown away, in a process of its own. What the host's peak RSS has above it is the
// library's share.
const BARE = `
const crypto = require('crypto');
(async () => {
  const t = process.hrtime.bigint();
  const res = await fetch(process.argv[1], { headers: { 'accept-encoding': 'identity' } });
  const hash = crypto.createHash('sha256');
  let size = 0;
  for await (const chunk of res.body) {
    hash.update(chunk);
    size += chunk.length;
  }
  hash.digest('hex');
  const seconds = Number(process.hrtime.bigint() - t) / 1e9;
  process.stdout.write(JSON.stringify({ seconds, size, rss: process.resourceUsage().maxRSS * 1024 }) + '\\n');
})().catch((err) => { console.error(err.message); process.exit(1); });
`;

// DOCUMENTS decodes documents a hostile feed could serve in place of a manifest, of the
// most the library reads (256 KiB) and of 1 MiB, each at once (json.parse) and in slices
// (json.decode, as the library reads them), with the longest the event loop was held.
const DOCUMENTS = `
const json = require(${JSON.stringify(path.join(__dirname, '../host/lib/json'))});
const shapes = {
  string: (n) => '{"Payload":"' + 'x'.repeat(n) + '"}',
  escapes: (n) => '{"Payload":"' + '\\\\n'.repeat(n / 2) + '"}',
  array: (n) => '[' + '0,'.repeat(n / 2) + '0]',
  members: (n) => '{' + Array.from({ length: n / 8 }, (_, i) => '"' + i.toString(36) + '":1').join(',') + '}',
  nesting: (n) => '['.repeat(10000) + ' '.repeat(n - 20000) + ']'.repeat(10000),
};
// held runs work and gives the longest time between two turns of the event loop meanwhile.
async function held(work) {
  let last = process.hrtime.bigint();
  let max = 0n;
  let on = true;
  const tick = () => {
    const now = process.hrtime.bigint();
    if (now - last > max) max = now - last;
    last = now;
    if (on) setImmediate(tick);
  };
  setImmediate(tick);
  await new Promise((r) => setImmediate(r));
  last = process.hrtime.bigint();
  const t = process.hrtime.bigint();
  await work();
  const ms = Number(process.hrtime.bigint() - t) / 1e6;
  await new Promise((r) => setImmediate(r));
  on = false;
  return { ms, max: Number(max) / 1e6 };
}
(async () => {
  const out = {};
  for (const size of [256 * 1024, 1 << 20]) {
    for (const [name, make] of Object.entries(shapes)) {
      const text = Buffer.from(make(size));
      const once = await held(async () => json.parse(text));
      const sliced = await held(() => json.decode(text));
      out[name + ' ' + (size >> 10) + ' KiB'] = { once, sliced };
    }
  }
  process.stdout.write(JSON.stringify(out) + '\\n');
})();
`;

// HOSTILE parses a 16 MiB block map of nested arrays, then one of empty arrays, as a
// hostile feed would serve them, and a true map of 160000 blocks, the most allowed.
const HOSTILE = `
const { monitorEventLoopDelay } = require('perf_hooks');
const blockmap = require(${JSON.stringify(path.join(__dirname, '../host/lib/blockmap'))});
const hex = 'ab'.repeat(32);
const maps = {
  nested: Buffer.from('{"Blockmap":1,"Size":1,"SHA256":"' + hex + '","Blocks":' + '['.repeat((16 << 20) - 100)),
  empty: Buffer.from('{"Blockmap":1,"Size":1,"SHA256":"' + hex + '","Blocks":[' + '[],'.repeat(((16 << 20) - 100) / 3) + '[]]}'),
  whitespace: Buffer.from('{"Blockmap":1,"Size":1,"SHA256":"' + hex + '","Blocks":' + ' '.repeat((16 << 20) - 100)),
  digits: Buffer.from('{"Blockmap":1,"Size":' + '1'.repeat((16 << 20) - 100)),
  largest: Buffer.from('{"Blockmap":1,"Size":160000,"SHA256":"' + hex + '","Blocks":[' + Array.from({ length: 160000 }, (_, i) => '[' + i + ',1,"' + hex + '"]').join(',') + ']}'),
};
(async () => {
  const out = {};
  for (const [name, text] of Object.entries(maps)) {
    const delay = monitorEventLoopDelay({ resolution: 1 });
    const heap = process.memoryUsage().heapUsed;
    delay.enable();
    const t = process.hrtime.bigint();
    const map = await blockmap.parse(text);
    const ms = Number(process.hrtime.bigint() - t) / 1e6;
    await new Promise((r) => setTimeout(r, 20)); // one more sample after the parse
    delay.disable();
    out[name] = { ms, accepted: Boolean(map), p99: delay.percentile(99) / 1e6, max: delay.max / 1e6, heap: (process.memoryUsage().heapUsed - heap) / 1048576 };
  }
  process.stdout.write(JSON.stringify(out) + '\\n');
})();
`;

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[s.length >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}

async function main() {
  fs.rmSync(args.work, { recursive: true, force: true });
  fs.mkdirSync(args.work, { recursive: true });
  // A stand-in for vorn-install, which the download copies into the update directory.
  const installer = path.join(args.work, 'vorn-install');
  fs.writeFileSync(installer, '#!/bin/sh\n', { mode: 0o755 });
  const server = spawn(process.execPath, [path.join(__dirname, '../demo/serve.js'), args.feed], { stdio: ['ignore', 'pipe', 'inherit'] });
  const feedURL = await new Promise((resolve) => server.stdout.once('data', (d) => resolve(String(d).trim())));
  const bundleURL = `${feedURL}2.0.0/bundle.zip`;
  const size = fs.statSync(path.join(args.feed, '2.0.0/bundle.zip')).size;
  const mb = size / 1e6;
  console.error(`bench: ${mb.toFixed(1)} MB bundle, ${runs} runs each, alternating`);
  // One unmeasured read puts the file in the page cache for every run alike.
  spawnSync('curl', ['-s', '-o', '/dev/null', bundleURL]);
  const curl = [];
  const host = [];
  const rss = [];
  const bare = [];
  const loops = [];
  for (let i = 0; i < runs; i++) {
    const out = path.join(args.work, 'curl.zip');
    // curl's own clock, like the host's, leaves out its start-up.
    const c = spawnSync('curl', ['-s', '-f', '-o', out, '-w', '%{time_total}', bundleURL], { encoding: 'utf8' });
    const seconds = Number(c.stdout);
    if (c.status !== 0 || fs.statSync(out).size !== size || !(seconds > 0)) throw new Error(`curl failed: ${c.stderr}`);
    fs.rmSync(out);
    curl.push(mb / seconds);

    const updatesDir = path.join(args.work, 'updates');
    const o = { feedURL, publicKey: args['public-key'], updatesDir, installerPath: installer };
    const hst = spawnSync(process.execPath, ['-e', HOST, JSON.stringify(o)], { encoding: 'utf8' });
    if (hst.status !== 0) throw new Error(`host failed: ${hst.stderr}`);
    const r = JSON.parse(hst.stdout);
    if (r.size !== size) throw new Error('host downloaded a different size');
    fs.rmSync(updatesDir, { recursive: true, force: true });
    host.push(mb / r.seconds);
    rss.push(r.rss / 1048576);
    loops.push(r.loop);
    const b = spawnSync(process.execPath, ['-e', BARE, bundleURL], { encoding: 'utf8' });
    if (b.status !== 0) throw new Error(`bare fetch failed: ${b.stderr}`);
    const br = JSON.parse(b.stdout);
    if (br.size !== size) throw new Error('the bare fetch read a different size');
    bare.push(br.rss / 1048576);
    console.log(
      `run ${i + 1}: curl ${curl.at(-1).toFixed(0)} MB/s, host ${host.at(-1).toFixed(0)} MB/s, host peak RSS ${rss.at(-1).toFixed(1)} MiB ` +
        `beside Node's bare fetch ${bare.at(-1).toFixed(1)} MiB (${(mb / br.seconds).toFixed(0)} MB/s), event-loop delay p99 ${r.loop.p99.toFixed(1)} ms, max ${r.loop.max.toFixed(1)} ms`,
    );
  }
  server.kill();
  console.log(`median: curl ${median(curl).toFixed(0)} MB/s, host ${median(host).toFixed(0)} MB/s (download, hash, write, verify)`);
  console.log(`host/curl throughput ratio ${(median(host) / median(curl)).toFixed(2)}, host peak RSS ${Math.max(...rss).toFixed(1)} MiB`);
  // Side by side, run by run: the host's peak above the bare fetch's of the same body.
  const above = rss.map((r, i) => r - bare[i]);
  console.log(`peak RSS: host ${median(rss).toFixed(1)} MiB, Node's bare fetch of the same body ${median(bare).toFixed(1)} MiB (medians); the library's share ${median(above).toFixed(1)} MiB, at most ${Math.max(...above).toFixed(1)} MiB`);
  console.log(`event-loop delay during the download (worst run): p99 ${Math.max(...loops.map((l) => l.p99)).toFixed(1)} ms, max ${Math.max(...loops.map((l) => l.max)).toFixed(1)} ms`);
  const hostile = spawnSync(process.execPath, ['-e', HOSTILE], { encoding: 'utf8' });
  if (hostile.status !== 0) throw new Error(`block map parse failed: ${hostile.stderr}`);
  for (const [name, r] of Object.entries(JSON.parse(hostile.stdout))) {
    console.log(`block map ${name}: ${r.accepted ? 'read' : 'refused'} in ${r.ms.toFixed(1)} ms, event-loop delay p99 ${r.p99.toFixed(1)} ms, max ${r.max.toFixed(1)} ms, heap +${r.heap.toFixed(1)} MiB`);
  }
  const docs = spawnSync(process.execPath, ['-e', DOCUMENTS], { encoding: 'utf8' });
  if (docs.status !== 0) throw new Error(`document decode failed: ${docs.stderr}`);
  for (const [name, r] of Object.entries(JSON.parse(docs.stdout))) {
    console.log(`document ${name}: at once ${r.once.ms.toFixed(1)} ms (event loop held ${r.once.max.toFixed(1)} ms), in slices ${r.sliced.ms.toFixed(1)} ms (held at most ${r.sliced.max.toFixed(1)} ms)`);
  }
}

main().catch((err) => {
  console.error(`bench: ${err.message}`);
  process.exit(1);
});
