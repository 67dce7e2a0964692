'use strict';
// Whole updates: a host process using the library, the real test installer, and new
// versions whose executable confirms health (or crashes) through the library.
const assert = require('assert/strict');
const fs = require('fs');
const path = require('path');
const test = require('node:test');
const { Updater } = require('..');
const { handover } = require('../lib/handover');
const h = require('./harness');

const names = (events) => events.map((e) => e.event).filter((e) => e !== 'download-progress');

test('a whole update ends with the new version running and lastUpdate saying so', async (t) => {
  const s = await h.scene(t);
  const run = await h.host(s);
  assert.equal(run.code, 0, run.stderr);
  assert.deepEqual(names(run.events), ['checking-for-update', 'update-available', 'update-downloaded', 'quit']);
  const progress = run.events.filter((e) => e.event === 'download-progress').map((e) => e.info);
  assert.ok(progress.length > 0);
  const size = fs.statSync(s.published.zip).size;
  // No cache on a first update: the block map and then the whole archive are fetched.
  const map = fs.statSync(path.join(s.feedDir, "2.0.0/bundle.zip.blockmap"), { throwIfNoEntry: false });
  const fetched = progress.at(-1).fetched;
  assert.ok(fetched === size || (map && fetched === size + map.size), `fetched ${fetched}`);
  assert.deepEqual({ ...progress.at(-1), bytesPerSecond: 0, fetched: 0 }, { percent: 100, transferred: size, total: size, fetched: 0, differential: false, bytesPerSecond: 0 });

  const [launch] = await h.launches(s, 1);
  const { id, dir } = run.events.find((e) => e.event === 'update-downloaded').info;
  assert.equal(launch.version, '2.0.0');
  assert.equal(launch.trial, id);
  assert.equal(launch.last.outcome, 'installed');
  assert.deepEqual([launch.last.from, launch.last.to, launch.last.id], ['1.0.0', '2.0.0', id]);
  assert.equal(h.versionAt(s.installed), '2.0.0');
  const backup = `${s.installed}.previous-${id}`;
  assert.equal(h.versionAt(backup), '1.0.0');
  assert.equal(fs.readFileSync(path.join(dir, 'manifest.json'), 'utf8'), fs.readFileSync(s.published.manifest, 'utf8'));
  assert.equal(fs.statSync(path.join(dir, 'vorn-install')).mode & 0o777, 0o700);
  assert.match(fs.readFileSync(path.join(dir, 'install.log'), 'utf8'), /^finished$/m);

  // The new version, confirmed, clears the update and the backup; the outcome stays.
  const u = new Updater({ version: '2.0.0', updatesDir: s.updatesDir, appPath: s.installed });
  await waitFor(() => !fs.readdirSync(path.dirname(s.installed)).some((n) => n.startsWith('.vorn-stage-')));
  assert.deepEqual((await u.cleanup()).sort(), [dir, backup].sort());
  assert.ok(!fs.existsSync(dir) && !fs.existsSync(backup) && fs.existsSync(s.installed));
  assert.equal((await u.lastUpdate()).outcome, 'installed');
});

test('a new version that crashes is rolled back, and the previous version sees it', async (t) => {
  const s = await h.scene(t, { trial: 'crash' });
  const run = await h.host(s);
  assert.equal(run.code, 0, run.stderr);
  assert.equal(names(run.events).at(-1), 'quit');
  const [launch] = await h.launches(s, 1);
  assert.equal(launch.version, '1.0.0');
  assert.equal(launch.trial, 'rollback');
  assert.equal(launch.last.outcome, 'rolled-back');
  assert.equal(launch.last.to, '2.0.0');
  assert.equal(h.versionAt(s.installed), '1.0.0');
  const { id } = run.events.find((e) => e.event === 'update-downloaded').info;
  assert.ok(!fs.existsSync(`${s.installed}.previous-${id}`));
});

test('an installer that fails before "ready" is reported, and the host keeps running', async (t) => {
  const cases = [
    { name: 'bundle whose package.json is not the signed version', packageVersion: '1.5.0', step: 'staging the new version' },
    { name: 'app path where no app is installed', appPath: 'elsewhere', step: 'checking the invocation' },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const s = await h.scene(t, { packageVersion: c.packageVersion });
      const run = await h.host(s, c.appPath ? { appPath: path.join(s.work, c.appPath, 'Fenly.app') } : {});
      assert.equal(run.code, 0, run.stderr);
      const error = run.events.find((e) => e.event === 'error');
      assert.equal(error.code, 'ERR_INSTALLER');
      assert.equal(error.message, `vorn-install failed while ${c.step}: invalid package`);
      assert.deepEqual(names(run.events).slice(-2), ['error', 'still-running']);
      assert.equal(h.versionAt(s.installed), '1.0.0');
      // Refused before it was approved, it changed nothing but is an outcome all the same.
      const last = await new Updater({ version: '1.0.0', updatesDir: s.updatesDir }).lastUpdate();
      assert.deepEqual([last.outcome, last.message, last.step], ['failed', 'invalid package', c.step]);
      assert.deepEqual(await h.launches(s, 0), []);
    });
  }
});

test('an update directory where handover.json cannot be written fails with ERR_INSTALLER', async (t) => {
  const dir = h.tempDir(t);
  fs.writeFileSync(path.join(dir, 'vorn-install'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  fs.mkdirSync(path.join(dir, 'handover.json'));
  const run = handover({ dir, id: 'x', appPath: dir, pid: process.pid, from: '1.0.0', to: '2.0.0' });
  await assert.rejects(run, { code: 'ERR_INSTALLER', message: /cannot record the hand-over/ });
});

async function waitFor(cond, ms = 10000) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error('timed out');
    await new Promise((r) => setTimeout(r, 20));
  }
}

test('a release the installer refuses is reported once, and not offered again until asked or a newer one comes', async (t) => {
  // Signed as 2.0.0, its package.json says 2.0.1: the installer refuses it while staging.
  const s = await h.scene(t, { packageVersion: '2.0.1' });
  const reports = [];
  const updater = (extra) => new Updater(h.options(s, { report: (r) => reports.push(r), ...extra }));
  const archiveGets = () => s.server.requests.filter((r) => r.path.endsWith('/bundle.zip')).length;
  const u = updater();
  await u.checkForUpdates();
  const d = await u.downloadUpdate();
  await assert.rejects(u.quitAndInstall(), { code: 'ERR_INSTALLER', installerMessage: 'invalid package' });
  await new Promise((r) => setImmediate(r));
  assert.equal(reports.length, 1);
  const { startedAt, endedAt, seconds, platform, ...report } = reports[0];
  assert.deepEqual(report, { schema: 'vorn-outcome/1', outcome: 'failed', id: d.id, from: '1.0.0', to: '2.0.0', step: 'staging the new version', message: 'invalid package' });
  assert.ok(!JSON.stringify(reports[0]).includes(s.work), 'no paths');

  // Every later launch: the outcome is there once, and the release is not downloaded again.
  for (let launch = 0; launch < 2; launch++) {
    const later = updater();
    const last = await later.lastUpdate();
    assert.deepEqual([last.outcome, last.id, last.message], ['failed', d.id, 'invalid package']);
    await later.cleanup();
    const skipped = new Promise((r) => later.once('update-not-available', r));
    assert.equal(await later.checkForUpdates(), null);
    assert.equal((await skipped).reason, 'refused');
  }
  await new Promise((r) => setImmediate(r));
  assert.equal(reports.length, 1);
  assert.equal(archiveGets(), 1);
  // Asked for, it is offered again; so is a newer release.
  assert.equal((await updater({ retryRefused: true }).checkForUpdates()).version, '2.0.0');
  const next = h.app(path.join(s.work, 'build/2.0.2/Fenly.app'), '2.0.2', { record: s.record, updatesDir: s.updatesDir });
  h.release(s.work, s.feedDir, next, '2.0.2');
  assert.equal((await updater().checkForUpdates()).version, '2.0.2');
  await h.leave(s.updatesDir);
});
