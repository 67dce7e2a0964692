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
const HOST = `
const { Updater } = require(${JSON.stringify(library)});
const o = JSON.parse(process.argv[1]);
const u = new Updater({ version: '1.0.0', ...o });
(async () => {
  await u.checkForUpdates();
  const t = process.hrtime.bigint();
  const d = await u.downloadUpdate();
  const seconds = Number(process.hrtime.bigint() - t) / 1e9;
  const size = require('fs').statSync(d.dir + '/bundle.zip').size;
  process.stdout.write(JSON.stringify({ seconds, size, rss: process.resourceUsage().maxRSS * 1024 }) + '\\n');
})().catch((err) => { console.error(err.message); process.exit(1); });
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
    console.log(`run ${i + 1}: curl ${curl.at(-1).toFixed(0)} MB/s, host ${host.at(-1).toFixed(0)} MB/s, host peak RSS ${rss.at(-1).toFixed(1)} MiB`);
  }
  server.kill();
  console.log(`median: curl ${median(curl).toFixed(0)} MB/s, host ${median(host).toFixed(0)} MB/s (download, hash, write, verify)`);
  console.log(`host/curl throughput ratio ${(median(host) / median(curl)).toFixed(2)}, host peak RSS ${Math.max(...rss).toFixed(1)} MiB`);
}

main().catch((err) => {
  console.error(`bench: ${err.message}`);
  process.exit(1);
});
