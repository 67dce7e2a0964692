'use strict';
// Install on quit, with the real installer: the quiet trial that follows a quit, the quit
// during a shutdown that keeps the update for the next start, and installOnQuit() called
// with nothing to install, during a download, twice, or with an installer too slow.
const assert = require('assert/strict');
const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const test = require('node:test');
const { Updater } = require('..');
const h = require('./harness');

// QUITTER is the running version as the user quits it: it checks and downloads, then
// its will-quit handler calls installOnQuit() (calls times at once, then once more when
// calls > 1, each time with the options of its step), or the user asks to restart
// (quitAndInstall(), whose quit() is vetoed when plan.veto), and the app exits. With
// atLaunch it is the next start instead: installAtLaunch() before anything else.
const QUITTER = `
const { Updater } = require(${JSON.stringify(h.library)});
const say = (o) => process.stdout.write(JSON.stringify(o) + '\\n');
const o = JSON.parse(process.argv[1]);
const plan = o.plan;
delete o.plan;
const u = new Updater({ ...o, quit: () => { say({ event: 'quit' }); if (!plan.veto) process.exit(0); } });
u.on('error', (err) => say({ event: 'error', code: err.code }));
const shown = (r) => ({ ...r, error: r.error && r.error.code });
(async () => {
  if (plan.atLaunch) {
    say({ event: 'at-launch', value: await u.installAtLaunch() });
    process.exit(0);
  }
  await u.checkForUpdates();
  await u.downloadUpdate();
  for (const step of plan.steps) {
    if (step === 'restart') {
      await u.quitAndInstall();
      continue;
    }
    const calls = step.calls || 1;
    const results = await Promise.all(Array.from({ length: calls }, () => u.installOnQuit(step.options)));
    if (calls > 1) results.push(await u.installOnQuit(step.options));
    say({ event: 'results', results: results.map(shown) });
  }
  process.exit(0);
})().catch((e) => {
  say({ event: 'failed', code: e.code, message: e.message });
  process.exit(1);
});
`;

function quitter(s, plan, extra) {
  const o = { ...h.options(s), plan, ...extra };
  delete o.quit;
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['-e', QUITTER, JSON.stringify(o)], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (c) => (out += c));
    child.stderr.on('data', (c) => (err += c));
    child.on('error', reject);
    child.on('exit', (code) => resolve({ code, stderr: err, events: out.split('\n').filter(Boolean).map((l) => JSON.parse(l)) }));
  });
}

const results = (r) => r.events.filter((e) => e.event === 'results').map((e) => e.results);

// handed gives the update directories handed to an installer.
const handed = (s) => fs.readdirSync(s.updatesDir).filter((n) => n.startsWith('vorn-') && fs.existsSync(path.join(s.updatesDir, n, 'handover.json')));
// downloads gives the update directories never handed over.
const downloads = (s) => fs.readdirSync(s.updatesDir).filter((n) => /^vorn-[0-9a-f]{32}$/.test(n) && !fs.existsSync(path.join(s.updatesDir, n, 'handover.json')));

// installed waits for the installer handed the update in dir (the one there is) to end
// and gives its log; then it gives whatever it launched the time to show up.
async function installed(s, dir = handed(s)[0]) {
  assert.ok(dir, 'no update handed over');
  const log = path.join(s.updatesDir, dir, 'install.log');
  for (let i = 0; i < 1200; i++) {
    const text = fs.readFileSync(log, 'utf8');
    if (/^(finished|panic: .*)$/m.test(text)) {
      await new Promise((r) => setTimeout(r, 500));
      return text;
    }
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`the installer did not end: ${fs.readFileSync(log, 'utf8')}`);
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

// gone waits a while for every process that was launched to be gone.
async function gone(s) {
  for (let i = 0; i < 200 && h.starts(s).some((l) => alive(l.pid)); i++) await new Promise((r) => setTimeout(r, 25));
  return h.starts(s).filter((l) => alive(l.pid));
}

// launch starts the installed app as the user does and gives what it recorded.
function launch(s) {
  const exe = path.join(s.installed, 'Contents/MacOS/Electron');
  const env = { ...process.env };
  delete env.VORN_TRIAL;
  delete env.VORN_TRIAL_QUIET;
  return new Promise((resolve, reject) => {
    const before = fs.existsSync(s.record) ? fs.readFileSync(s.record, 'utf8').split('\n').filter(Boolean).length : 0;
    const child = spawn(exe, [], { env, stdio: 'ignore' });
    child.on('error', reject);
    child.on('exit', async () => {
      const lines = await h.launches(s, before + 1, 5000);
      resolve(lines[before]);
    });
  });
}

test('a quiet trial that confirms: the new version installed, nothing left running, nothing launched after it', async (t) => {
  const s = await h.scene(t);
  // The quit handler runs twice at once and once more: one installer, the same answer.
  const r = await quitter(s, { steps: [{ calls: 2 }] });
  assert.equal(r.code, 0, r.stderr);
  assert.deepEqual(results(r), [[0, 1, 2].map(() => ({ installing: true, version: '2.0.0' }))]);
  assert.equal(handed(s).length, 1);
  assert.match(await installed(s), /^finished$/m);
  assert.equal(h.versionAt(s.installed), '2.0.0');
  const id = handed(s)[0].slice('vorn-'.length);
  assert.deepEqual(h.starts(s).map(({ version, trial, quiet }) => ({ version, trial, quiet })), [{ version: '2.0.0', trial: id, quiet: true }]);
  assert.deepEqual(await gone(s), []);
  // The user opens the app later: it is told of the update once.
  const next = await launch(s);
  assert.deepEqual([next.version, next.trial, next.last.outcome, next.last.seen], ['2.0.0', null, 'installed', false]);
});

test('a quiet trial that crashes or never confirms is rolled back, launches nothing, and the next launch is told once', async (t) => {
  const cases = [
    { trial: 'crash', reason: 'exited-early' },
    { trial: 'hang', reason: 'no-health-in-time' },
  ];
  for (const c of cases) {
    await t.test(c.trial, async (t) => {
      const s = await h.scene(t, { trial: c.trial });
      const r = await quitter(s, { steps: [{}] });
      assert.equal(r.code, 0, r.stderr);
      assert.deepEqual(results(r), [[{ installing: true, version: '2.0.0' }]]);
      assert.match(await installed(s), /^finished$/m);
      assert.equal(h.versionAt(s.installed), '1.0.0');
      const id = handed(s)[0].slice('vorn-'.length);
      assert.ok(!fs.existsSync(`${s.installed}.previous-${id}`));
      // The trial alone, and no rollback launch after it.
      assert.deepEqual(h.starts(s).map(({ version, quiet }) => ({ version, quiet })), [{ version: '2.0.0', quiet: true }]);
      assert.deepEqual(await gone(s), []);
      const first = await launch(s);
      assert.deepEqual([first.version, first.trial, first.last.outcome, first.last.reason, first.last.seen], ['1.0.0', null, 'rolled-back', c.reason, false]);
      assert.equal((await launch(s)).last.seen, true);
      // A rollback like any other: the version is not offered again.
      const u = new Updater(h.options(s));
      const reasons = [];
      u.on('update-not-available', (info) => reasons.push(info.reason));
      assert.equal(await u.checkForUpdates(), null);
      assert.deepEqual(reasons, ['rolled-back']);
    });
  }
});

test('a quit during a shutdown installs nothing; installAtLaunch() at the next start installs it with a visible trial', async (t) => {
  const s = await h.scene(t);
  const start = (version) => quitter(s, { atLaunch: true }, { version });
  // Nothing waits yet: false at once, nothing started.
  const before = await start('1.0.0');
  assert.deepEqual(before.events, [{ event: 'at-launch', value: false }]);

  const r = await quitter(s, { steps: [{ options: { shuttingDown: true } }] });
  assert.equal(r.code, 0, r.stderr);
  assert.deepEqual(results(r), [[{ installing: false, reason: 'shutting-down' }]]);
  assert.deepEqual(handed(s), []);
  assert.equal(downloads(s).length, 1);
  assert.equal(h.versionAt(s.installed), '1.0.0');

  const next = await start('1.0.0');
  assert.equal(next.code, 0, next.stderr);
  assert.deepEqual(next.events, [{ event: 'quit' }]);
  assert.match(await installed(s), /^finished$/m);
  assert.equal(h.versionAt(s.installed), '2.0.0');
  const [launched] = await h.launches(s, 1);
  assert.equal(launched.last.outcome, 'installed');
  assert.deepEqual(h.starts(s).map(({ version, quiet }) => ({ version, quiet })), [{ version: '2.0.0', quiet: false }]);
  // The new version's next start: nothing waits.
  assert.deepEqual((await start('2.0.0')).events, [{ event: 'at-launch', value: false }]);
});

test('installOnQuit() with nothing downloaded, and during a download, resolves without an installer', async (t) => {
  const s = await h.scene(t, {
    // The archive's first bytes, then nothing more: a download under way.
    bend: (req, res, file, rel) => {
      if (!rel.endsWith('/bundle.zip')) return false;
      res.writeHead(200, { 'content-length': fs.statSync(file).size });
      res.write(fs.readFileSync(file).subarray(0, 1000));
      return true;
    },
  });
  const u = new Updater(h.options(s, { differential: false }));
  assert.deepEqual(await u.installOnQuit(), { installing: false, reason: 'none' });
  await u.checkForUpdates();
  const cancelled = [];
  u.on('update-cancelled', (info) => cancelled.push(info.version));
  const downloading = u.downloadUpdate();
  const failed = assert.rejects(downloading, { code: 'ERR_CANCELLED' });
  for (let i = 0; i < 400 && !s.server.requests.some((q) => q.path.endsWith('/bundle.zip')); i++) await new Promise((r) => setTimeout(r, 10));
  assert.deepEqual(await u.installOnQuit(), { installing: false, reason: 'downloading' });
  await failed;
  assert.deepEqual(fs.readdirSync(s.updatesDir).filter((n) => /^vorn-[0-9a-f]{32}$/.test(n)), []);
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(cancelled, ['2.0.0']);
  await assert.rejects(u.installOnQuit({ shuttingDown: 'yes' }), { code: 'ERR_ARGUMENT' });
  await assert.rejects(u.installOnQuit({ timeout: 0 }), { code: 'ERR_ARGUMENT' });
});

test('an installer not ready within the timeout is stopped; the update is kept and installs at the next quit', async (t) => {
  const s = await h.scene(t);
  // An installer that takes a second to start: the real one, run from its update directory.
  const slow = path.join(s.work, 'slow-install');
  fs.writeFileSync(slow, `#!/bin/sh\nsleep 1\ncp ${h.installer} "$(dirname "$0")/vorn-install-real"\nexec "$(dirname "$0")/vorn-install-real" "$@"\n`, { mode: 0o755 });
  const r = await quitter(s, { steps: [{ options: { timeout: 300 } }, {}] }, { installerPath: slow });
  assert.equal(r.code, 0, r.stderr);
  const [first, second] = results(r);
  assert.deepEqual(first, [{ installing: false, reason: 'not-ready', error: 'ERR_INSTALLER' }]);
  assert.deepEqual(second, [{ installing: true, version: '2.0.0' }]);
  // The stopped installer's directory is gone: it tells of no outcome.
  assert.equal(handed(s).length, 1);
  assert.match(await installed(s), /^finished$/m);
  assert.equal(h.versionAt(s.installed), '2.0.0');
  assert.deepEqual(h.starts(s).map(({ quiet }) => quiet), [true]);
});

test('"Restart now" and the quit handler: a restart is the visible trial whichever comes first; a shutdown withdraws a restart', async (t) => {
  await t.test('a restart after the quit handler: the visible trial', async (t) => {
    const s = await h.scene(t);
    const r = await quitter(s, { steps: [{}, 'restart'] });
    assert.equal(r.code, 0, r.stderr);
    assert.deepEqual(results(r), [[{ installing: true, version: '2.0.0' }]]);
    assert.deepEqual(r.events.at(-1), { event: 'quit' });
    assert.equal(handed(s).length, 1);
    assert.match(await installed(s), /^finished$/m);
    assert.deepEqual(h.starts(s).map(({ version, quiet }) => ({ version, quiet })), [{ version: '2.0.0', quiet: false }]);
  });
  await t.test("the quit handler that the restart's own quit runs: still the visible trial", async (t) => {
    const s = await h.scene(t);
    // quit() does not end the app at once: its will-quit handler runs first, as in Electron.
    const r = await quitter(s, { veto: true, steps: ['restart', {}] });
    assert.equal(r.code, 0, r.stderr);
    assert.deepEqual(results(r), [[{ installing: true, version: '2.0.0' }]]);
    assert.equal(handed(s).length, 1);
    assert.match(await installed(s), /^finished$/m);
    assert.deepEqual(h.starts(s).map(({ version, quiet }) => ({ version, quiet })), [{ version: '2.0.0', quiet: false }]);
  });
  await t.test('a shutdown after a vetoed restart: nothing installed, the update kept for the next start', async (t) => {
    const s = await h.scene(t);
    const r = await quitter(s, { veto: true, steps: ['restart', { options: { shuttingDown: true } }] });
    assert.equal(r.code, 0, r.stderr);
    assert.deepEqual(results(r), [[{ installing: false, reason: 'shutting-down' }]]);
    const [first] = handed(s);
    assert.match(await installed(s, first), /^panic: invalid package$/m);
    assert.equal(h.versionAt(s.installed), '1.0.0');
    assert.equal(downloads(s).length, 1);
    const next = await quitter(s, { atLaunch: true });
    assert.deepEqual(next.events, [{ event: 'quit' }]);
    const [second] = handed(s).filter((n) => n !== first);
    assert.match(await installed(s, second), /^finished$/m);
    assert.equal(h.versionAt(s.installed), '2.0.0');
    assert.deepEqual(h.starts(s).map(({ version, quiet }) => ({ version, quiet })), [{ version: '2.0.0', quiet: false }]);
  });
});

// IDLE is another process of the installation: it checks for updates and stays.
const IDLE = `
const { Updater } = require(${JSON.stringify(h.library)});
const u = new Updater(JSON.parse(process.argv[1]));
u.checkForUpdates().then(() => { process.stdout.write('ready\\n'); setInterval(() => {}, 1000); });
`;

test('installOnQuit() while another process of the installation runs hands nothing over and keeps the update', async (t) => {
  const s = await h.scene(t);
  const o = h.options(s);
  delete o.quit;
  const other = spawn(process.execPath, ['-e', IDLE, JSON.stringify(o)], { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => other.kill('SIGKILL'));
  await new Promise((r) => other.stdout.once('data', r));
  const u = new Updater(h.options(s));
  await u.checkForUpdates();
  const d = await u.downloadUpdate();
  const r = await u.installOnQuit();
  assert.deepEqual([r.installing, r.reason, r.error && r.error.code], [false, 'busy', 'ERR_BUSY']);
  assert.deepEqual(handed(s), []);
  assert.deepEqual(downloads(s), [path.basename(d.dir)]);
  // A shutdown asks nothing of the others: nothing is handed over anyway.
  assert.deepEqual(await u.installOnQuit({ shuttingDown: true }), { installing: false, reason: 'shutting-down' });
});
