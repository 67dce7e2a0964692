'use strict';
// The host through a real app's life, with the real installer: quits that are vetoed,
// an app that does not quit at all, versions that rolled back, downloads made again.
const assert = require('assert/strict');
const { execFileSync, spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const test = require('node:test');
const { Updater } = require('..');
const h = require('./harness');

// HOST is the running version; plan says how its quit() behaves:
//   veto-then-retry: the first quit is cancelled (an "unsaved changes?" dialog) and the
//                    user asks to restart again at once;
//   veto-and-wait:   the quit is cancelled and nobody asks again until the library says
//                    the installer gave up; then the user asks again.
const HOST = `
const { Updater } = require(${JSON.stringify(h.library)});
const say = (o) => process.stdout.write(JSON.stringify(o) + '\\n');
const o = JSON.parse(process.argv[1]);
const plan = o.plan;
const go = o.go;
delete o.plan;
delete o.go;
let quits = 0;
const u = new Updater({ ...o, quit: () => {
  quits++;
  // hold: the app takes its time to quit, until the test says go.
  if (plan === 'hold') { say({ event: 'quitting' }); return setInterval(() => require('fs').existsSync(go) && process.exit(0), 20); }
  if (quits === 1) { say({ event: 'quit-vetoed' }); if (plan === 'veto-then-retry') setTimeout(() => u.quitAndInstall().catch((e) => say({ event: 'failed', code: e.code })), 200); return; }
  say({ event: 'quit' });
  process.exit(0);
} });
u.on('error', (err) => {
  say({ event: 'error', code: err.code, message: err.message });
  if (plan === 'veto-and-wait') u.quitAndInstall().catch((e) => say({ event: 'failed', code: e.code, message: e.message }));
});
(async () => {
  await u.checkForUpdates();
  await u.downloadUpdate();
  await u.quitAndInstall();
})().catch((e) => say({ event: 'failed', code: e.code, message: e.message }));
setTimeout(() => process.exit(3), 60000);
`;

function run(s, plan, extra) {
  const o = { ...h.options(s), plan, ...extra };
  delete o.quit;
  let out = '';
  const p = new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['-e', HOST, JSON.stringify(o)], { stdio: ['ignore', 'pipe', 'pipe'] });
    let err = '';
    child.stdout.on('data', (c) => (out += c));
    child.stderr.on('data', (c) => (err += c));
    child.on('error', reject);
    child.on('exit', (code) => resolve({ code, stderr: err, events: out.split('\n').filter(Boolean).map((l) => JSON.parse(l)) }));
  });
  // heard waits until the app has told an event for which want holds, while it still runs.
  p.heard = async (want) => {
    for (let i = 0; i < 3000; i++) {
      if (out.split('\n').filter(Boolean).map((l) => JSON.parse(l)).some(want)) return;
      await new Promise((r) => setTimeout(r, 20));
    }
    throw new Error(`the app never told it: ${out}`);
  };
  return p;
}

// runs gives, per update directory handed to an installer, what its log says.
function runs(s) {
  return fs
    .readdirSync(s.updatesDir)
    .filter((n) => /^vorn-[0-9a-f]{32}$/.test(n) && fs.existsSync(path.join(s.updatesDir, n, 'handover.json')))
    .map((n) => fs.readFileSync(path.join(s.updatesDir, n, 'install.log'), 'utf8'))
    .map((log) => (log.includes('finished') ? 'finished' : (/^panic: (.*)$/m.exec(log) || [])[1] || 'running'))
    .sort();
}

test('a vetoed quit: each update directory is handed over once, and the update installs when the app quits', async (t) => {
  const cases = [
    // Asked again at once: the same installer is approved again; no second one starts.
    { plan: 'veto-then-retry', events: ['quit-vetoed', 'quit'], runs: ['finished'] },
    // Nobody asks again: the installer gives up waiting, the app hears it, and the next
    // request starts a new installer on the same download, moved to a fresh directory.
    { plan: 'veto-and-wait', events: ['quit-vetoed', 'error', 'quit'], runs: ['finished', 'invalid package'] },
  ];
  for (const c of cases) {
    await t.test(c.plan, async (t) => {
      const s = await h.scene(t);
      const r = await run(s, c.plan);
      assert.equal(r.code, 0, r.stderr);
      assert.deepEqual(r.events.map((e) => e.event), c.events, JSON.stringify(r.events));
      const error = r.events.find((e) => e.event === 'error');
      if (error) {
        assert.equal(error.code, 'ERR_INSTALLER');
        assert.match(error.message, /did not quit in time .*call quitAndInstall\(\) again/);
      }
      const [launch] = await h.launches(s, 1);
      assert.equal(launch.version, '2.0.0');
      assert.equal(launch.last.outcome, 'installed');
      assert.equal(h.versionAt(s.installed), '2.0.0');
      assert.deepEqual(runs(s), c.runs);
    });
  }
});

test('a version that rolled back is not offered again on that installation, unless asked or a newer one comes', async (t) => {
  const s = await h.scene(t, { trial: 'crash' });
  const r = await h.host(s);
  assert.equal(r.code, 0, r.stderr);
  const [launch] = await h.launches(s, 1);
  assert.equal(launch.last.outcome, 'rolled-back');
  const reasons = [];
  const check = async (extra) => {
    const u = new Updater(h.options(s, extra));
    u.on('update-not-available', (info) => reasons.push(info.reason));
    return u.checkForUpdates();
  };
  // The record outlives the update directories that cleanup() removes.
  await new Updater(h.options(s)).cleanup();
  assert.equal(await check(), null);
  assert.deepEqual(reasons, ['rolled-back']);
  assert.equal(await check(), null);
  assert.equal((await check({ retryRolledBack: true })).version, '2.0.0');
  const next = h.app(path.join(s.work, 'build/2.0.1/Fenly.app'), '2.0.1', { record: s.record, updatesDir: s.updatesDir });
  h.release(s.work, s.feedDir, next, '2.0.1');
  assert.equal((await check()).version, '2.0.1');
  assert.deepEqual(reasons, ['rolled-back', 'rolled-back']);
});

test('one download per version: found again by any updater, checked again, superseded by a newer one', async (t) => {
  const s = await h.scene(t);
  const archiveGets = () => s.server.requests.filter((r) => /\/bundle\.zip$/.test(r.path)).length;
  const download = async () => {
    const u = new Updater(h.options(s));
    await u.checkForUpdates();
    return { u, d: await u.downloadUpdate() };
  };
  const downloads = () => fs.readdirSync(s.updatesDir).filter((n) => /^vorn-[0-9a-f]{32}$/.test(n)).sort();

  const first = await download();
  assert.equal(archiveGets(), 1);
  // Another check (another updater, another process, hours later) finds it again.
  fs.writeFileSync(path.join(first.d.dir, 'vorn-install'), '#!/bin/sh\necho planted\n');
  const again = await download();
  assert.equal(again.d.dir, first.d.dir);
  assert.equal(archiveGets(), 1);
  // Its installer is a fresh copy of the app's own, never what was left in the folder.
  assert.ok(fs.readFileSync(path.join(again.d.dir, 'vorn-install')).equals(fs.readFileSync(h.installer)));
  assert.deepEqual(downloads(), [path.basename(first.d.dir)]);

  // A copy that no longer matches its signed digest is not used: it is downloaded again.
  const archive = path.join(first.d.dir, 'bundle.zip');
  const bytes = fs.readFileSync(archive);
  bytes[bytes.length >> 1] ^= 1;
  fs.writeFileSync(archive, bytes);
  const fresh = await download();
  assert.notEqual(fresh.d.dir, first.d.dir);
  assert.equal(archiveGets(), 2);
  assert.equal(h.sha256(path.join(fresh.d.dir, 'bundle.zip')), h.sha256(s.published.zip));
  assert.deepEqual(downloads(), [path.basename(fresh.d.dir)]);

  // A newer release's download removes the older one; cleanup keeps the newest for later.
  const next = h.app(path.join(s.work, 'build/2.0.1/Fenly.app'), '2.0.1', { record: s.record, updatesDir: s.updatesDir });
  h.release(s.work, s.feedDir, next, '2.0.1');
  const newer = await download();
  assert.equal(newer.d.version, '2.0.1');
  assert.deepEqual(downloads(), [path.basename(newer.d.dir)]);
  assert.deepEqual(await fresh.u.cleanup(), []);
  assert.deepEqual(downloads(), [path.basename(newer.d.dir)]);
  // The version the app runs now makes it useless: cleanup removes it.
  assert.deepEqual(await new Updater(h.options(s, { version: '2.0.1' })).cleanup(), [newer.d.dir]);
});

test("the library's files: its own folders only, never through a link, in an updatesDir that is this user's alone", async (t) => {
  const s = await h.scene(t);
  // An updatesDir others may write to, or another user's, is refused before any download.
  const shared = path.join(s.work, 'Shared');
  fs.mkdirSync(shared, { mode: 0o777 });
  fs.chmodSync(shared, 0o777);
  const cases = [['writable by anyone', shared, /may be written by anyone/]];
  if (process.getuid() === 0) {
    const theirs = path.join(s.work, 'Theirs');
    fs.mkdirSync(theirs, { mode: 0o700 });
    fs.chownSync(theirs, 65534, 65534);
    cases.push(['owned by another user', theirs, /belongs to another user/]);
  }
  for (const [name, dir, message] of cases) {
    const before = s.server.requests.length;
    await assert.rejects(new Updater(h.options(s, { updatesDir: dir })).checkForUpdates(), { code: 'ERR_FILE', message }, name);
    assert.deepEqual(s.server.requests.slice(before).map((r) => r.path), ['/latest.json'], name);
  }

  // A link where the cache would be, to a folder of the user's: nothing in it is touched.
  const precious = path.join(s.work, 'Documents');
  fs.mkdirSync(precious);
  fs.writeFileSync(path.join(precious, 'thesis.txt'), 'years of work');
  fs.mkdirSync(s.updatesDir, { recursive: true, mode: 0o700 });
  fs.symlinkSync(precious, path.join(s.updatesDir, 'vorn-cache'));
  // An app folder named like Electron's own cache is not the library's either.
  fs.mkdirSync(path.join(s.updatesDir, 'Cache'));
  fs.writeFileSync(path.join(s.updatesDir, 'Cache', 'data_0'), 'electron');
  // The host the installer waits for stands in a process of its own, which quit() ends.
  const host = spawn('sleep', ['60']);
  t.after(() => host.kill());
  const u = new Updater(h.options(s, { pid: host.pid, quit: () => host.kill() }));
  await u.checkForUpdates();
  const d = await u.downloadUpdate();
  assert.equal(d.differential, false);
  await u.cleanup();
  assert.deepEqual(fs.readdirSync(precious), ['thesis.txt']);
  assert.deepEqual(fs.readdirSync(path.join(s.updatesDir, 'Cache')), ['data_0']);

  // An installer put in the update directory after the download is not the one run.
  const planted = path.join(s.work, 'planted-ran');
  fs.writeFileSync(path.join(d.dir, 'vorn-install'), `#!/bin/sh\ntouch ${planted}\n`, { mode: 0o755 });
  await u.quitAndInstall();
  const [launch] = await h.launches(s, 1);
  assert.equal(launch.version, '2.0.0');
  assert.ok(!fs.existsSync(planted));
});

// finished waits for the installer of the scene's update to end, and gives its log.
async function installerLog(s, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    for (const n of fs.readdirSync(s.updatesDir).filter((n) => /^vorn-[0-9a-f]{32}$/.test(n))) {
      const log = path.join(s.updatesDir, n, 'install.log');
      if (fs.existsSync(log) && /^(finished|panic: .*)$/m.test(fs.readFileSync(log, 'utf8'))) return fs.readFileSync(log, 'utf8');
    }
    if (Date.now() > end) throw new Error('the installer did not end');
    await new Promise((r) => setTimeout(r, 25));
  }
}

test('trials: confirmed and gone at once stays installed; a rollback says why; each outcome is new once', async (t) => {
  const cases = [
    // confirmHealthy() resolves once the installer has seen "healthy": quitting then is safe.
    { trial: 'quick', version: '2.0.0', outcome: 'installed' },
    { trial: 'crash', version: '1.0.0', outcome: 'rolled-back', reason: 'exited-early' },
    // Its own start-up failed: not a version that could not be started.
    { trial: 'crash-at-start', version: '1.0.0', outcome: 'rolled-back', reason: 'exited-early' },
    { trial: 'not-startable', version: '1.0.0', outcome: 'rolled-back', reason: 'not-launched' },
    { trial: 'hang', version: '1.0.0', outcome: 'rolled-back', reason: 'no-health-in-time' },
  ];
  for (const c of cases) {
    const skip = c.trial === 'not-startable' && h.emulated && 'under qemu-user the installer cannot tell that its launch failed';
    await t.test(c.trial, { skip }, async (t) => {
      const s = await h.scene(t, { trial: c.trial });
      const r = await h.host(s);
      assert.equal(r.code, 0, r.stderr);
      assert.match(await installerLog(s), /^finished$/m);
      const launches = await h.launches(s, 1);
      assert.equal(h.versionAt(s.installed), c.version);
      const ask = () => new Updater(h.options(s, { version: c.version })).lastUpdate();
      // The quick version asked nothing; the rolled-back one asked on its launch.
      const last = c.trial === 'quick' ? await ask() : launches.at(-1).last;
      assert.deepEqual([last.outcome, last.reason, last.seen], [c.outcome, c.reason, false], JSON.stringify(last));
      // Asked again by the same version: the same outcome, no longer new.
      const again = await ask();
      assert.deepEqual([again.outcome, again.seen], [c.outcome, true]);
    });
  }
});

test('two app processes of one installation: the one that hands over first installs, and the other is refused while it runs', async (t) => {
  const s = await h.scene(t);
  const go = path.join(s.work, 'go');
  // A approves its installer and takes its time to quit.
  const a = run(s, 'hold', { go });
  const aDir = await waitForFile(s, 'commit');
  // B, another process, downloads and hands over meanwhile: A still runs, so B hands
  // nothing over and says why.
  const b = await h.host(s);
  const refused = b.events.find((e) => e.event === 'error');
  assert.equal(refused && refused.code, 'ERR_BUSY', JSON.stringify(b.events));
  assert.match(refused.message, /another process of this app runs/);
  assert.equal(b.events.at(-1).event, 'still-running');
  assert.equal(fs.readdirSync(s.updatesDir).filter((n) => /^vorn-[0-9a-f]{32}$/.test(n) && fs.existsSync(path.join(s.updatesDir, n, 'handover.json'))).length, 1);
  fs.writeFileSync(go, '');
  assert.equal((await a).code, 0);
  const [launch] = await h.launches(s, 1);
  assert.equal(launch.version, '2.0.0');
  assert.equal(launch.trial, path.basename(aDir).slice('vorn-'.length));
  assert.deepEqual([launch.last.outcome, launch.last.id], ['installed', launch.trial]);
  // Read afterwards by the new version, the refused hand-over is no outcome either.
  assert.equal((await new Updater(h.options(s, { version: '2.0.0' })).lastUpdate()).id, launch.trial);
});

// waitForFile waits for an update directory holding name, and gives it.
async function waitForFile(s, name, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const dirs = fs.existsSync(s.updatesDir) ? fs.readdirSync(s.updatesDir).filter((n) => /^vorn-[0-9a-f]{32}$/.test(n)) : [];
    const hit = dirs.find((n) => fs.existsSync(path.join(s.updatesDir, n, name)));
    if (hit) return path.join(s.updatesDir, hit);
    if (Date.now() > end) throw new Error(`no update directory with ${name}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

test('two downloads at once are one download', async (t) => {
  const s = await h.scene(t);
  const u = new Updater(h.options(s));
  await u.checkForUpdates();
  const [first, second] = await Promise.allSettled([u.downloadUpdate(), u.downloadUpdate()]);
  assert.equal(first.status, 'fulfilled');
  assert.equal(second.reason.code, 'ERR_STATE');
  assert.equal(s.server.requests.filter((r) => r.path.endsWith('/bundle.zip')).length, 1);
});

test('an installer ended by a signal (a logout) is told as interrupted, not pending forever', async (t) => {
  const s = await h.scene(t);
  const a = run(s, 'hold', { go: path.join(s.work, 'never') });
  const dir = await waitForFile(s, 'commit');
  const { Pid } = JSON.parse(fs.readFileSync(path.join(dir, 'handover.json'), 'utf8'));
  process.kill(Pid, 'SIGTERM');
  const last = await (async () => {
    for (;;) {
      const l = await new Updater(h.options(s)).lastUpdate();
      if (l.outcome !== 'pending') return l;
      await new Promise((r) => setTimeout(r, 20));
    }
  })();
  assert.deepEqual([last.id, last.outcome, last.installed], [path.basename(dir).slice(5), 'interrupted', '1.0.0']);
  assert.match(last.step, /waiting for the app to quit/);
  const reports = [];
  await new Updater(h.options(s, { report: (r) => reports.push(r) })).lastUpdate();
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(reports.map((r) => [r.outcome, r.step]), [['interrupted', last.step]]);
  // The app that approved it hears that nothing was installed, in its own time: a loaded
  // machine may run the test ahead of it.
  await a.heard((e) => e.event === 'error' && e.code === 'ERR_INSTALLER');
  fs.writeFileSync(path.join(s.work, 'never'), '');
  const r = await a;
  assert.equal(r.code, 0, r.stderr);
});

test('each outcome is reported once per installation, in a record with no path or name in it', async (t) => {
  const cases = [
    { trial: 'healthy', version: '2.0.0', want: { outcome: 'installed' } },
    { trial: 'crash', version: '1.0.0', want: { outcome: 'rolled-back', reason: 'exited-early' } },
  ];
  for (const c of cases) {
    await t.test(c.trial, async (t) => {
      const s = await h.scene(t, { trial: c.trial });
      const r = await h.host(s);
      assert.equal(r.code, 0, r.stderr);
      await h.launches(s, 1);
      const reports = [];
      const app = () => new Updater(h.options(s, { version: c.version, report: (rec) => reports.push(rec) }));
      await app().lastUpdate();
      await app().lastUpdate();
      await app().cleanup();
      await new Promise((r) => setImmediate(r));
      assert.equal(reports.length, 1, JSON.stringify(reports));
      const [rec] = reports;
      const { id } = r.events.find((e) => e.event === 'update-downloaded').info;
      assert.deepEqual({ ...rec, startedAt: 0, endedAt: 0, seconds: 0 }, { schema: 'vorn-outcome/1', id, from: '1.0.0', to: '2.0.0', platform: 'darwin-x64', ...c.want, startedAt: 0, endedAt: 0, seconds: 0 });
      assert.ok(rec.seconds >= 0 && Date.parse(rec.endedAt) >= Date.parse(rec.startedAt));
      assert.ok(!JSON.stringify(rec).includes(s.work) && !JSON.stringify(rec).includes(os.userInfo().username === 'root' ? '/root' : os.userInfo().username));
    });
  }
});

test('an installer that fails after approval is a failed outcome, reported with its own message', async (t) => {
  const s = await h.scene(t);
  // The host the installer waits for stands in a process of its own, which quit() ends.
  const host = spawn('sleep', ['60']);
  t.after(() => host.kill());
  const u = new Updater(h.options(s, { pid: host.pid, quit: () => host.kill() }));
  await u.checkForUpdates();
  const d = await u.downloadUpdate();
  // A backup of this very update already there: the installer refuses to swap.
  fs.mkdirSync(`${s.installed}.previous-${d.id}`);
  await u.quitAndInstall();
  assert.match(await installerLog(s), /^panic: backup exists$/m);
  const reports = [];
  const last = await new Updater(h.options(s, { report: (r) => reports.push(r) })).lastUpdate();
  await new Promise((r) => setImmediate(r));
  assert.deepEqual([last.outcome, last.message], ['failed', 'backup exists']);
  assert.deepEqual(reports.map((r) => [r.outcome, r.message, r.step]), [['failed', 'backup exists', last.step]]);
});

test('cleanup while a download is under way in the same process leaves it be', async (t) => {
  const s = await h.scene(t);
  let release;
  const held = new Promise((r) => (release = r));
  // The block map comes late: the update directory exists, nothing is in it but the manifest.
  const w = await h.serve(t, s.feedDir, (req, res, file, rel) => {
    if (!rel.endsWith('.blockmap')) return false;
    held.then(() => res.writeHead(404).end());
    return true;
  });
  const u = new Updater(h.options(s, { feedURL: w.url }));
  await u.checkForUpdates();
  const downloading = u.downloadUpdate();
  while (!fs.existsSync(s.updatesDir) || !fs.readdirSync(s.updatesDir).some((n) => /^vorn-[0-9a-f]{32}$/.test(n))) await new Promise((r) => setTimeout(r, 10));
  assert.deepEqual(await u.cleanup(), []);
  release();
  const d = await downloading;
  assert.equal(h.sha256(path.join(d.dir, 'bundle.zip')), h.sha256(s.published.zip));
});

test('after a pull, the download of the release the feed offers now is kept, and the pulled one removed', async (t) => {
  const s = await h.scene(t);
  const archiveGets = (v) => s.server.requests.filter((r) => r.path === `/${v}/bundle.zip`).length;
  const downloads = () => fs.readdirSync(s.updatesDir).filter((n) => /^vorn-[0-9a-f]{32}$/.test(n));
  const next = h.app(path.join(s.work, 'build/2.1.0/Fenly.app'), '2.1.0', { record: s.record, updatesDir: s.updatesDir });
  h.release(s.work, s.feedDir, next, '2.1.0');
  const early = new Updater(h.options(s));
  await early.checkForUpdates();
  const pulled = await early.downloadUpdate();
  // 2.1.0 turns out bad: the feed goes back to 2.0.0.
  const { zip, manifest } = s.published;
  execFileSync(h.tool, ['publish', '--public-key', h.publicKey, '--feed', s.feedDir, '--pull', manifest, '--platform', `darwin-x64=${zip}`, '--platform', `darwin-arm64=${zip}`], { stdio: 'pipe' });
  // Launch after launch, as the docs' wiring does: cleanup, check, download.
  let good = null;
  for (let launch = 0; launch < 3; launch++) {
    const u = new Updater(h.options(s));
    await u.cleanup();
    assert.equal((await u.checkForUpdates()).version, '2.0.0');
    const d = await u.downloadUpdate();
    if (good) assert.equal(d.dir, good.dir, `launch ${launch}`);
    good = d;
  }
  assert.equal(archiveGets('2.0.0'), 1);
  assert.ok(!fs.existsSync(pulled.dir));
  assert.deepEqual(downloads(), [path.basename(good.dir)]);
  await h.leave(s.updatesDir);
});
