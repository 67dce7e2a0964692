'use strict';
// Installations that meet: two apps in one Applications folder, two accounts sharing one
// copy of the app, two processes of one installation, two calls at once in one process.
const assert = require('assert/strict');
const { execFileSync, spawn, spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const test = require('node:test');
const { Updater, VornError } = require('..');
const h = require('./harness');

const root = process.getuid && process.getuid() === 0;

async function until(what, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const got = what();
    if (got) return got;
    if (Date.now() > end) throw new Error('timed out');
    await new Promise((r) => setTimeout(r, 20));
  }
}

// trialUnderWay hands 2.0.0 over to the installer and waits until its trial launch
// runs (a new version that fails once told to go); it gives the update directory.
async function trialUnderWay(s) {
  const host = await h.host(s);
  assert.equal(host.events.at(-1).event, 'quit', JSON.stringify(host.events));
  const dirs = () => fs.readdirSync(s.updatesDir).filter((n) => /^vorn-[0-9a-f]{32}$/.test(n)).map((n) => path.join(s.updatesDir, n));
  return until(() => dirs().find((d) => fs.existsSync(path.join(d, 'trial-started'))));
}

// theRollback lets the trial fail and checks that the previous version came back whole.
async function theRollback(s, dir, go) {
  fs.writeFileSync(go, '');
  const log = path.join(dir, 'install.log');
  await until(() => fs.existsSync(log) && /finished|panic/.test(fs.readFileSync(log, 'utf8')));
  assert.equal(fs.readFileSync(log, 'utf8').trim().split('\n').at(-1), 'finished', fs.readFileSync(log, 'utf8'));
  assert.equal(h.versionAt(s.installed), '1.0.0');
  const [back] = await h.launches(s, 1); // the trial launch records nothing
  assert.equal(back.trial, 'rollback');
  assert.equal(back.last.outcome, 'rolled-back');
}

test("another app's cleanup() in the same folder leaves a failing trial what its rollback needs", async (t) => {
  const go = path.join(h.tempDir(t), 'go');
  const s = await h.scene(t, { trial: 'crash-on-go', go });
  const dir = await trialUnderWay(s);
  const apps = path.dirname(s.installed);
  const before = fs.readdirSync(apps).sort();
  assert.ok(before.some((n) => n.startsWith('.vorn-stage-')) && before.some((n) => n.startsWith('Fenly.app.previous-')), String(before));
  // Another app that uses vorn, beside it, confirmed its own update and cleans up.
  const otherUpdates = path.join(s.work, 'OtherUpdates');
  fs.mkdirSync(otherUpdates, { mode: 0o700 });
  fs.writeFileSync(path.join(otherUpdates, 'confirmed.json'), JSON.stringify({ Version: '5.0.0', Id: 'f'.repeat(32) }));
  const other = h.app(path.join(apps, 'Other.app'), '5.0.0', { record: path.join(s.work, 'other.jsonl'), updatesDir: otherUpdates });
  assert.deepEqual(await new Updater({ version: '5.0.0', updatesDir: otherUpdates, appPath: other }).cleanup(), []);
  assert.deepEqual(fs.readdirSync(apps).sort(), [...before, 'Other.app'].sort());
  await theRollback(s, dir, go);
});

test("another account's cleanup() of the same app leaves this account's trial alone", { skip: !root && 'needs root to run a second user' }, async (t) => {
  const go = path.join(h.tempDir(t), 'go');
  const s = await h.scene(t, { trial: 'crash-on-go', go });
  const dir = await trialUnderWay(s);
  // The Applications folder both accounts may write to, as admins' is: group-writable,
  // its bundles too.
  const apps = path.dirname(s.installed);
  fs.chmodSync(s.work, 0o755);
  execFileSync('chgrp', ['-R', 'nogroup', apps]);
  execFileSync('chmod', ['-R', 'g+w', apps]);
  const before = fs.readdirSync(apps).sort();
  // The user nobody runs this same app, confirmed on its own updates directory.
  const theirs = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-account-'));
  t.after(() => fs.rmSync(theirs, { recursive: true, force: true }));
  fs.writeFileSync(path.join(theirs, 'confirmed.json'), JSON.stringify({ Version: '1.0.0', Id: 'e'.repeat(32) }));
  execFileSync('chown', ['-R', 'nobody', theirs]);
  fs.chmodSync(theirs, 0o700);
  const library = h.readableLibrary(t);
  const script = `
    const { Updater } = require(${JSON.stringify(library)});
    new Updater(JSON.parse(process.argv[1])).cleanup().then(
      (removed) => console.log(JSON.stringify({ removed })),
      (e) => console.log(JSON.stringify({ code: e.code, message: e.message })));`;
  const o = { version: '1.0.0', updatesDir: theirs, appPath: s.installed };
  const out = execFileSync('setpriv', ['--reuid=nobody', '--regid=nogroup', '--clear-groups', process.execPath, '-e', script, JSON.stringify(o)], { encoding: 'utf8', cwd: path.dirname(library) });
  assert.deepEqual(JSON.parse(out), { removed: [] });
  assert.deepEqual(fs.readdirSync(apps).sort(), before);
  await theRollback(s, dir, go);
});

test('a backup is removed by the installation whose update made it, once it confirmed', async (t) => {
  const s = await h.scene(t);
  const host = await h.host(s);
  assert.equal(host.events.at(-1).event, 'quit');
  const [launch] = await h.launches(s, 1);
  assert.equal(launch.last.outcome, 'installed');
  const apps = path.dirname(s.installed);
  const backup = `Fenly.app.previous-${launch.trial}`;
  await until(() => fs.existsSync(path.join(apps, backup)));
  // One of another installation's updates of this bundle, with no installer running.
  const stranger = `Fenly.app.previous-${'d'.repeat(32)}`;
  fs.mkdirSync(path.join(apps, stranger));
  const u = new Updater(h.options(s, { version: '2.0.0' }));
  const removed = (await u.cleanup()).map((p) => path.basename(p));
  assert.ok(removed.includes(backup), String(removed));
  assert.deepEqual(fs.readdirSync(apps).sort(), ['Fenly.app', stranger]);
  // Known once, removed once: the next cleanup has nothing of it left to do.
  assert.deepEqual(await u.cleanup(), []);
});

// IDLE is another process of the installation: it reads the last update (before
// updatesDir exists), checks for updates and stays.
const IDLE = `
const { Updater } = require(${JSON.stringify(h.library)});
const u = new Updater(JSON.parse(process.argv[1]));
u.lastUpdate().then(() => u.checkForUpdates()).then(() => { process.stdout.write('ready\\n'); setInterval(() => {}, 1000); });
`;

test('quitAndInstall() waits for the other processes of the installation, and only live ones count', async (t) => {
  const s = await h.scene(t);
  assert.ok(!fs.existsSync(s.updatesDir));
  const o = h.options(s);
  delete o.quit;
  const other = spawn(process.execPath, ['-e', IDLE, JSON.stringify(o)], { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => other.kill('SIGKILL'));
  await new Promise((r) => other.stdout.once('data', r));

  let quits = 0;
  const u = new Updater(h.options(s, { quit: () => quits++ }));
  await u.checkForUpdates();
  await u.downloadUpdate();
  await assert.rejects(u.quitAndInstall(), (e) => e instanceof VornError && e.code === 'ERR_BUSY' && e.pids.includes(other.pid) && new RegExp(`pid ${other.pid}`).test(e.message));
  assert.equal(quits, 0);
  assert.deepEqual(fs.readdirSync(s.updatesDir).filter((n) => fs.existsSync(path.join(s.updatesDir, n, 'handover.json'))), []);

  // Killed, it leaves its registration; a process that has its pid now is no process of
  // the installation either (its start time differs).
  other.kill('SIGKILL');
  await new Promise((r) => other.once('exit', r));
  const registrations = path.join(s.updatesDir, 'vorn-processes');
  const left = path.join(registrations, `${other.pid}.json`);
  assert.ok(fs.existsSync(left));
  const impostor = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)']);
  t.after(() => impostor.kill('SIGKILL'));
  const stale = JSON.parse(fs.readFileSync(left, 'utf8'));
  fs.writeFileSync(path.join(registrations, `${impostor.pid}.json`), JSON.stringify({ ...stale, Pid: impostor.pid }));
  await u.quitAndInstall();
  assert.equal(quits, 1);
  assert.deepEqual(fs.readdirSync(registrations), [`${process.pid}.json`]);
  await h.leave(s.updatesDir);
});

test('a process that exits takes its registration with it', async (t) => {
  const s = await h.scene(t);
  const o = h.options(s);
  delete o.quit;
  const script = `const { Updater } = require(${JSON.stringify(h.library)}); new Updater(JSON.parse(process.argv[1])).checkForUpdates().then(() => require('fs').readdirSync(${JSON.stringify(path.join(s.updatesDir, 'vorn-processes'))}).length === 1 || process.exit(4));`;
  const child = spawn(process.execPath, ['-e', script, JSON.stringify(o)], { stdio: 'inherit' });
  assert.equal(await new Promise((r) => child.once('exit', r)), 0);
  assert.deepEqual(fs.readdirSync(path.join(s.updatesDir, 'vorn-processes')), []);
});

test("another process's cleanup() spares a download from the moment its directory is made, and removes one whose process died", async (t) => {
  let release;
  const held = new Promise((r) => (release = r));
  // The block map is held back: the differential download has made its directory and
  // waits for it, with no part of the archive written yet.
  const s = await h.scene(t, {
    bend: (req, res, file, rel) => {
      if (!rel.endsWith('.blockmap')) return false;
      held.then(() => res.writeHead(404).end());
      return true;
    },
  });
  const o = h.options(s);
  delete o.quit;
  const script = `const { Updater } = require(${JSON.stringify(h.library)});
    const u = new Updater(JSON.parse(process.argv[1]));
    u.checkForUpdates().then(() => u.downloadUpdate()).then((d) => console.log(JSON.stringify(d)), (e) => console.log(JSON.stringify({ code: e.code, message: e.message })));`;
  const child = spawn(process.execPath, ['-e', script, JSON.stringify(o)], { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => child.kill('SIGKILL'));
  let out = '';
  child.stdout.on('data', (c) => (out += c));
  const dirs = () => (fs.existsSync(s.updatesDir) ? fs.readdirSync(s.updatesDir) : []).filter((n) => /^vorn-[0-9a-f]{32}$/.test(n));
  await until(() => dirs().length === 1 && s.server.requests.some((r) => r.path.endsWith('.blockmap')));
  const [making] = dirs();
  assert.ok(!fs.existsSync(path.join(s.updatesDir, making, 'bundle.zip.part')));
  const cleaner = new Updater(h.options(s));
  assert.deepEqual(await cleaner.cleanup(), []);
  release();
  await new Promise((r) => child.once('exit', r));
  const done = JSON.parse(out);
  assert.equal(done.version, '2.0.0', out);
  assert.equal(path.basename(done.dir), making);

  // A download cut short by a killed app: nobody owns it, and it goes at once.
  const cut = path.join(s.updatesDir, `vorn-${'c'.repeat(32)}`);
  fs.mkdirSync(cut, { mode: 0o700 });
  fs.copyFileSync(path.join(s.updatesDir, making, 'manifest.json'), path.join(cut, 'manifest.json'));
  fs.writeFileSync(path.join(cut, 'bundle.zip.part'), Buffer.alloc(1 << 20));
  assert.deepEqual(await cleaner.cleanup(), [cut]);
  await h.leave(s.updatesDir);
});

test('two calls at once in one process: each one succeeds, or fails with a code of the library', async (t) => {
  const s = await h.scene(t);
  const u = new Updater(h.options(s));
  await u.checkForUpdates();
  await u.downloadUpdate();
  fs.mkdirSync(path.join(s.updatesDir, `vorn-${'a'.repeat(32)}`));
  fs.writeFileSync(
    path.join(s.updatesDir, `vorn-${'a'.repeat(32)}`, 'handover.json'),
    JSON.stringify({ Id: 'a'.repeat(32), Pid: spawnSync(process.execPath, ['-e', '0']).pid, From: '1.0.0', To: '2.0.0', Started: Date.now() - 60000 }),
  );
  fs.writeFileSync(path.join(s.updatesDir, `vorn-${'a'.repeat(32)}`, 'install.log'), 'finished\n');
  const calls = {
    lastUpdate: () => u.lastUpdate(),
    checkForUpdates: () => u.checkForUpdates(),
    cleanup: () => new Updater(h.options(s)).cleanup(),
  };
  for (const [name, call] of Object.entries(calls)) {
    for (let round = 0; round < 5; round++) {
      const results = await Promise.allSettled([call(), call(), call()]);
      for (const r of results) assert.equal(r.status, 'fulfilled', `${name}: ${r.reason && r.reason.stack}`);
    }
  }
  assert.deepEqual(fs.readdirSync(s.updatesDir).filter((n) => n.endsWith('.tmp')), []);
  await h.leave(s.updatesDir);
});
