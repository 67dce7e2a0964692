'use strict';
// The new version's side on disk: the trial variable, "healthy", and what cleanup may
// and may not remove.
const assert = require('assert/strict');
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const test = require('node:test');
const { Updater } = require('..');
const trial = require('../lib/trial');
const h = require('./harness');

const A = 'a'.repeat(32);
const B = 'b'.repeat(32);
const C = 'c'.repeat(32);

test('trial tells a trial, a rollback and an ordinary launch apart', (t) => {
  const updatesDir = path.join(h.tempDir(t), 'Updates');
  const mixed = '0123456789ABCDEF0123456789abcdef';
  for (const id of [A, mixed, B]) fs.mkdirSync(path.join(updatesDir, `vorn-${id}`), { recursive: true });
  // VORN_TRIAL left in the environment of a process started after the installer ended
  // (app.relaunch(), a child) names a finished update, or one cleaned up since.
  fs.writeFileSync(path.join(updatesDir, `vorn-${B}`, 'install.log'), 'finished\n');
  const cases = [
    [A, A],
    [mixed, mixed],
    ['rollback', 'rollback'],
    [B, null],
    [C, null],
    [undefined, null],
    ['', null],
    ['a'.repeat(31), null],
    ['../../etc/passwd', null],
  ];
  for (const [value, want] of cases) {
    const env = value === undefined ? {} : { VORN_TRIAL: value };
    assert.equal(new Updater({ version: '1.0.0', updatesDir, env }).trial(), want, String(value));
  }
});

test('confirmHealthy writes "healthy" only on a trial launch, in its own update directory', async (t) => {
  const updatesDir = path.join(h.tempDir(t), 'Updates');
  fs.mkdirSync(path.join(updatesDir, `vorn-${A}`), { recursive: true });
  const confirm = (VORN_TRIAL) => new Updater({ version: '2.0.0', updatesDir, env: VORN_TRIAL ? { VORN_TRIAL } : {} }).confirmHealthy();
  assert.equal(await confirm(undefined), false);
  assert.equal(await confirm('rollback'), false);
  assert.deepEqual(fs.readdirSync(path.join(updatesDir, `vorn-${A}`)), []);
  assert.equal(await confirm(A), true);
  assert.ok(fs.existsSync(path.join(updatesDir, `vorn-${A}`, 'healthy')));
  // A trial whose update directory is gone is none.
  assert.equal(await confirm(B), false);
});

test('the state files the library writes are this user\'s alone, whatever the umask', async (t) => {
  const updatesDir = path.join(h.tempDir(t), 'Updates');
  fs.mkdirSync(path.join(updatesDir, `vorn-${A}`), { recursive: true });
  fs.writeFileSync(path.join(updatesDir, 'confirmed.json'), '{}', { mode: 0o666 });
  fs.chmodSync(path.join(updatesDir, 'confirmed.json'), 0o666); // one left by an older version
  const dir = path.join(updatesDir, `vorn-${B}`);
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, 'handover.json'), JSON.stringify({ Id: B, Pid: spawnSync(process.execPath, ['-e', '0']).pid, From: '1.0.0', To: '2.0.0', Started: Date.now() - 120000 }));
  fs.writeFileSync(path.join(dir, 'install.log'), 'finished\n');
  const mask = process.umask(0);
  try {
    await new Updater({ version: '2.0.0', updatesDir, env: { VORN_TRIAL: A } }).confirmHealthy();
    await new Updater({ version: '2.0.0', updatesDir }).cleanup();
  } finally {
    process.umask(mask);
  }
  for (const name of ['confirmed.json', 'last-update.json']) {
    assert.equal(fs.statSync(path.join(updatesDir, name)).mode & 0o777, 0o600, name);
  }
});

// machine lays out an updates directory and an Applications folder: update A with its
// installer still running, B finished, C downloaded but never handed over; backups of
// A and B, two stage directories and a stranger.
function machine(t, { confirmed }) {
  const work = h.tempDir(t);
  const updatesDir = path.join(work, 'Updates');
  const apps = path.join(work, 'Applications');
  const appPath = path.join(apps, 'Fenly.app');
  const dead = spawnSync(process.execPath, ['-e', '0']).pid;
  const update = (id, pid, log, started) => {
    const dir = path.join(updatesDir, `vorn-${id}`);
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'manifest.json'), '{}');
    if (pid !== null) fs.writeFileSync(path.join(dir, 'handover.json'), JSON.stringify({ Id: id, Pid: pid, From: '1.0.0', To: '2.0.0', Started: started }));
    if (log !== null) fs.writeFileSync(path.join(dir, 'install.log'), log);
  };
  update(A, process.pid, '', Date.now() - 1000); // this test process stands in for a running installer
  update(B, dead, 'finished\n', Date.now() - 120000);
  update(C, null, null, 0);
  for (const name of ['Fenly.app/Contents/MacOS', `Fenly.app.previous-${A}`, `Fenly.app.previous-${B}`, '.vorn-stage-123', '.vorn-stage-9', 'Other.app', `.vorn-stage-x`]) {
    fs.mkdirSync(path.join(apps, name), { recursive: true });
  }
  if (confirmed) fs.writeFileSync(path.join(updatesDir, 'confirmed.json'), JSON.stringify({ Version: confirmed === true ? '2.0.0' : confirmed, Id: B }));
  return { updatesDir, apps, appPath, dead };
}

test('cleanup removes only what finished updates left', async (t) => {
  const cases = [
    { name: 'not confirmed', confirmed: false, installer: true, gone: [`vorn-${B}`, `vorn-${C}`] },
    { name: 'confirmed', confirmed: true, installer: true, gone: [`vorn-${B}`, `vorn-${C}`, `Fenly.app.previous-${B}`] },
    // A's installer was interrupted: its backup may be the only whole copy of the app, and
    // stays until a version newer than A's confirms.
    {
      name: 'confirmed, no installer running',
      confirmed: true,
      installer: false,
      gone: [`vorn-${A}`, `vorn-${B}`, `vorn-${C}`, `Fenly.app.previous-${B}`],
    },
    {
      name: 'confirmed, the installer handed over before the system started',
      confirmed: true,
      installer: false,
      rebooted: true,
      gone: [`vorn-${A}`, `vorn-${B}`, `vorn-${C}`, `Fenly.app.previous-${B}`],
    },
    {
      name: 'a later version confirmed, no installer running',
      confirmed: '2.1.0',
      installer: false,
      gone: [`vorn-${A}`, `vorn-${B}`, `vorn-${C}`, `Fenly.app.previous-${A}`, `Fenly.app.previous-${B}`],
    },
    // The backups may be that installer's.
    { name: 'confirmed, an installer started by this updater while cleaning', confirmed: true, installer: false, meanwhile: true, gone: [`vorn-${A}`, `vorn-${B}`, `vorn-${C}`] },
  ];
  for (const c of cases) {
    const m = machine(t, c);
    if (!c.installer) {
      // A's installer was killed midway: no result in its log, its process gone; or the
      // system was restarted since, and its Pid is some other process's.
      const file = path.join(m.updatesDir, `vorn-${A}`, 'handover.json');
      const h = JSON.parse(fs.readFileSync(file, 'utf8'));
      if (c.rebooted) h.Uptime = os.uptime() + 3600;
      else h.Pid = m.dead;
      fs.writeFileSync(file, JSON.stringify(h));
    }
    const u = new Updater({ version: c.confirmed === true || !c.confirmed ? '2.0.0' : c.confirmed, updatesDir: m.updatesDir, appPath: m.appPath });
    const before = await u.lastUpdate();
    assert.deepEqual(
      [before.id, before.outcome, before.message],
      c.installer ? [A, 'pending', undefined] : [A, 'interrupted', 'the installer was ended before it finished'],
      c.name,
    );
    // An installer this updater starts while cleanup runs is told to it as installed().
    const cleaning = c.meanwhile ? trial.cleanup({ updatesDir: m.updatesDir, appPath: m.appPath, runningVersion: '2.0.0', keep: new Set(), installed: () => true }) : u.cleanup();
    const removed = (await cleaning).map((p) => path.basename(p)).sort();
    assert.deepEqual(removed, [...c.gone].sort(), c.name);
    for (const name of removed) assert.ok(!fs.existsSync(path.join(m.apps, name)) && !fs.existsSync(path.join(m.updatesDir, name)), name);
    // Stages are the installer's to remove.
    for (const name of ['Fenly.app/Contents/MacOS', 'Other.app', '.vorn-stage-x', '.vorn-stage-123', '.vorn-stage-9']) assert.ok(fs.existsSync(path.join(m.apps, name)), `${c.name}: ${name}`);
    // What the removed update directories said stays readable.
    assert.deepEqual((await u.lastUpdate()).outcome, c.installer ? 'pending' : 'interrupted', c.name);
  }
});

test('a hand-over older than an installer can live is over, whatever process has its pid now', async (t) => {
  const updatesDir = path.join(h.tempDir(t), 'Updates');
  const dir = path.join(updatesDir, `vorn-${A}`);
  fs.mkdirSync(dir, { recursive: true });
  // This test process has the pid now, and the system has not restarted since.
  const handover = (ago) => ({ Id: A, Pid: process.pid, From: '1.0.0', To: '2.0.0', Started: Date.now() - ago * 1000, Uptime: os.uptime() - ago, ReadyTimeout: 600000 });
  fs.writeFileSync(path.join(dir, 'commit'), '');
  fs.writeFileSync(path.join(dir, 'handover.json'), JSON.stringify(handover(60)));
  const u = new Updater({ version: '1.0.0', updatesDir });
  assert.equal((await u.lastUpdate()).outcome, 'pending');
  fs.writeFileSync(path.join(dir, 'handover.json'), JSON.stringify(handover(3600)));
  assert.equal((await u.lastUpdate()).outcome, 'interrupted');
  assert.deepEqual((await u.cleanup()).map((p) => path.basename(p)), [`vorn-${A}`]);
});

test("a process started after the trial with the installer's VORN_TRIAL still set is no trial", async (t) => {
  const s = await h.scene(t);
  const host = await h.host(s);
  assert.equal(host.events.at(-1).event, 'quit');
  const [launch] = await h.launches(s, 1);
  assert.equal(launch.last.outcome, 'installed');
  const log = path.join(s.updatesDir, `vorn-${launch.trial}`, 'install.log');
  while (!fs.readFileSync(log, 'utf8').includes('finished')) await new Promise((r) => setTimeout(r, 20));
  // app.relaunch() starts the app again with the environment the installer gave it.
  const relaunched = spawnSync(path.join(s.installed, 'Contents/MacOS/Electron'), [], { env: { ...process.env, VORN_TRIAL: launch.trial }, encoding: 'utf8' });
  assert.equal(relaunched.status, 0, relaunched.stderr);
  const [, again] = await h.launches(s, 2);
  assert.deepEqual([again.version, again.trial, again.last.outcome, again.last.id], ['2.0.0', null, 'installed', launch.trial]);
  const u = new Updater({ version: '2.0.0', updatesDir: s.updatesDir, env: { VORN_TRIAL: launch.trial } });
  assert.equal(u.trial(), null);
  assert.equal(await u.confirmHealthy(), false);
  await h.leave(s.updatesDir);
});
