'use strict';
// main.js: the demo's Fenly main process, run by Node where the real app runs under
// Electron; it uses vorn-host exactly as the Electron wiring of docs/adopting.md does, with
// app.getVersion(), app.getPath('userData') and app.quit() replaced by their values.
// Its settings (the feed, the key, where the story is told) are in demo.json beside it.
const fs = require('fs');
const path = require('path');
const { Updater } = require('vorn-host');

const here = __dirname; // Fenly.app/Contents/Resources/app
const demo = JSON.parse(fs.readFileSync(path.join(here, 'demo.json'), 'utf8'));
const version = JSON.parse(fs.readFileSync(path.join(here, 'package.json'), 'utf8')).version;
const say = (line) => fs.appendFileSync(demo.log, `${process.pid} ${version} ${line}\n`);

const updater = new Updater({
  version,
  systemVersion: '14.2.1', // process.getSystemVersion() in Electron; this demo runs on Linux
  feedURL: demo.feedURL,
  publicKey: demo.publicKey,
  appPath: path.resolve(here, '../../..'),
  installerPath: path.resolve(here, '../vorn-install'),
  updatesDir: demo.updatesDir,
  quit: () => {
    say('quit');
    process.exit(0);
  },
});

async function settled() {
  for (let i = 0; i < 600; i++) {
    const last = await updater.lastUpdate();
    if (!last || last.outcome !== 'pending') return last;
    await new Promise((r) => setTimeout(r, 50));
  }
  return updater.lastUpdate();
}

async function main() {
  updater.on('error', (err) => say(`error ${err.code}: ${err.message}`));
  const trial = updater.trial();
  say(`started, trial ${trial}`);
  if (trial !== null && trial !== 'rollback') {
    if (demo.crashOnTrial) {
      say('crashes on its trial launch');
      process.exit(1);
    }
    // A real app confirms once its window is up and its data migrated, and keeps running
    // until vorn has seen it.
    await updater.confirmHealthy();
    say('confirmed healthy, and seen by vorn');
  }
  const last = trial === 'rollback' ? await settled() : await updater.lastUpdate();
  if (last && !last.seen) say(`lastUpdate ${last.outcome} ${last.from} -> ${last.to}${last.reason ? ` (${last.reason})` : ''}`);
  // The rollback launch leaves what happened on disk for the demo to show.
  if (trial === 'rollback') return;
  if (trial !== null) {
    say(`cleanup removed ${(await updater.cleanup()).length} paths`);
    return;
  }
  updater.on('checking-for-update', () => say('checking-for-update'));
  updater.on('update-available', (i) => say(`update-available ${i.version} (${i.size} bytes), for macOS ${i.minimumSystemVersion} or later; notes: ${JSON.stringify(i.notes)}`));
  updater.on('update-not-available', (i) => say(`update-not-available (${i.reason})`));
  updater.on('download-progress', (p) => p.percent === 100 && say(`download-progress 100% of ${p.total} bytes`));
  updater.on('update-downloaded', (d) =>
    say(`update-downloaded into ${path.basename(d.dir)}` + (d.differential ? `, differentially: fetched ${d.fetched} bytes` : ', whole')),
  );
  const where = await updater.canUpdate();
  if (!where.ok) return say(`cannot be updated here (${where.reason}): ${where.message}`);
  if (await updater.checkForUpdates()) {
    await updater.downloadUpdate();
    await updater.quitAndInstall(); // the user agreed to restart
  }
}

main().catch(() => process.exit(1));
