#!/usr/bin/env node
'use strict';
// download.js: the host library's download (hashing, writing, verifying) against
// curl -o, alternated run by run, both from one static server on 127.0.0.1 in a
// process of its own. Prints each run, then the medians, and last the line
// "host/curl throughput ratio R, host peak RSS M MiB".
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

// HOSTILE parses a 16 MiB block map of nested arrays, then one of empty arrays, as a
// hostile feed would serve them, and a true map of 160000 blocks, the most allowed.
const HOSTILE = `
const { monitorEventLoopDelay } = require('perf_hooks');
const blockmap = require(${JSON.stringify(path.join(__dirname, '../host/lib/blockmap'))});
const hex = 'ab'.repeat(32);
const maps = {
  nested: Buffer.from('{"Blockmap":1,"Size":1,"SHA256":"' + hex + '","Blocks":' + '['.repeat((16 << 20) - 100)),
  empty: Buffer.from('{"Blockmap":1,"Size":1,"SHA256":"' + hex + '","Blocks":[' + '[],'.repeat(((16 << 20) - 100) / 3) + '[]]}'),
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
    console.log(`run ${i + 1}: curl ${curl.at(-1).toFixed(0)} MB/s, host ${host.at(-1).toFixed(0)} MB/s, host peak RSS ${rss.at(-1).toFixed(1)} MiB, event-loop delay p99 ${r.loop.p99.toFixed(1)} ms, max ${r.loop.max.toFixed(1)} ms`);
  }
  server.kill();
  console.log(`median: curl ${median(curl).toFixed(0)} MB/s, host ${median(host).toFixed(0)} MB/s (download, hash, write, verify)`);
  console.log(`host/curl throughput ratio ${(median(host) / median(curl)).toFixed(2)}, host peak RSS ${Math.max(...rss).toFixed(1)} MiB`);
  console.log(`event-loop delay during the download (worst run): p99 ${Math.max(...loops.map((l) => l.p99)).toFixed(1)} ms, max ${Math.max(...loops.map((l) => l.max)).toFixed(1)} ms`);
  const hostile = spawnSync(process.execPath, ['-e', HOSTILE], { encoding: 'utf8' });
  if (hostile.status !== 0) throw new Error(`block map parse failed: ${hostile.stderr}`);
  for (const [name, r] of Object.entries(JSON.parse(hostile.stdout))) {
    console.log(`block map ${name}: ${r.accepted ? 'read' : 'refused'} in ${r.ms.toFixed(1)} ms, event-loop delay p99 ${r.p99.toFixed(1)} ms, max ${r.max.toFixed(1)} ms, heap +${r.heap.toFixed(1)} MiB`);
  }
}

main().catch((err) => {
  console.error(`bench: ${err.message}`);
  process.exit(1);
});
