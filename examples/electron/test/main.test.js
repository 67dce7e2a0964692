'use strict';
// The example app's main process, run under Node with a stand-in for electron (see
// electron.js), end to end with the vorn-install that build-installer.sh builds for its
// names: bundles laid out as package.json tells the packagers, a feed on 127.0.0.1, and
// the wiring shown in docs/adopting.md, which must stay this main.js.
const assert = require('assert/strict');
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const test = require('node:test');
const h = require('../../../host/test/harness');
const { Updater } = require('../../../host');

const example = path.resolve(__dirname, '..');
const pkg = JSON.parse(fs.readFileSync(path.join(example, 'package.json'), 'utf8'));
const stub = path.join(__dirname, 'electron.js');
const installer = process.env.VORN_EXAMPLE_BUILD && path.join(process.env.VORN_EXAMPLE_BUILD, 'vorn-install');
const names = process.env.VORN_NAMES_BUILD;
const skip = installer && names ? false : 'VORN_EXAMPLE_BUILD and VORN_NAMES_BUILD name no builds (./dev test makes them)';

// bundle lays out MyApp.app as electron-builder does with package.json's settings: the
// executable named after productName, the app folder (main.js, index.html, package.json
// and vorn-host copied in, as npm install --install-links does) packed into app.asar, and
// each extraResources entry in Contents/Resources. The executable runs main.js under
// the stand-in. broken makes a release whose main process fails at start.
async function bundle(at, version, { feedURL, conf, broken = false }) {
  fs.mkdirSync(path.dirname(at), { recursive: true });
  const stage = fs.mkdtempSync(path.join(path.dirname(at), 'stage-'));
  const main = fs.readFileSync(path.join(example, pkg.main), 'utf8');
  fs.writeFileSync(path.join(stage, pkg.main), broken ? `throw new Error('a bad release');\n${main}` : main);
  fs.copyFileSync(path.join(example, 'index.html'), path.join(stage, 'index.html'));
  fs.writeFileSync(path.join(stage, 'package.json'), JSON.stringify({ ...pkg, version, vorn: { feedURL, publicKey: h.publicKey } }));
  const host = path.dirname(h.library);
  for (const name of ['package.json', 'index.js', 'lib']) {
    fs.cpSync(path.join(host, name), path.join(stage, 'node_modules/vorn-host', name), { recursive: true });
  }
  const resources = path.join(at, 'Contents/Resources');
  fs.mkdirSync(resources, { recursive: true });
  await h.asarPack(stage, path.join(resources, 'app.asar'));
  fs.rmSync(stage, { recursive: true });
  assert.equal(pkg.build.asar, true);
  for (const r of pkg.build.extraResources) {
    assert.equal(r.from, 'vorn/vorn-install', 'the one resource is what build-installer.sh writes');
    fs.copyFileSync(installer, path.join(resources, r.to));
  }
  const macos = path.join(at, 'Contents/MacOS');
  fs.mkdirSync(macos, { recursive: true });
  fs.writeFileSync(path.join(macos, pkg.productName), `#!${process.execPath}\nrequire(${JSON.stringify(stub)}).launch(__filename, ${JSON.stringify(conf)});\n`, { mode: 0o755 });
  return at;
}

// records reads what the app's launches recorded.
function records(conf) {
  try {
    return fs.readFileSync(conf.record, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  } catch {
    return [];
  }
}

// until waits for a record that matches, and gives it.
async function until(conf, match, what) {
  for (let i = 0; i < 1200; i++) {
    const found = records(conf).find(match);
    if (found) return found;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`no ${what} in ${JSON.stringify(records(conf), null, 1)}`);
}

// scene: MyApp 1.0.0 installed, its user's data folder, and a feed offering 2.0.0 with notes.
async function scene(t, { broken = false, answer = 'Restart' } = {}) {
  const work = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-example-')));
  const server = await h.serve(t, path.join(work, 'feed'));
  const conf = { record: path.join(work, 'record.jsonl'), userData: path.join(work, 'Application Support/MyApp'), systemVersion: '14.5', answer };
  const installed = await bundle(path.join(work, 'Applications/MyApp.app'), '1.0.0', { feedURL: server.url, conf });
  const next = await bundle(path.join(work, 'build/MyApp.app'), '2.0.0', { feedURL: server.url, conf, broken });
  fs.writeFileSync(path.join(work, 'notes.txt'), 'Faster sync.\n');
  h.release(work, path.join(work, 'feed'), next, '2.0.0', { tool: path.join(names, 'vorn-release'), single: true, signArgs: ['--notes', path.join(work, 'notes.txt')] });
  // Every launch of the app ends with the test, as the user's session would end it.
  t.after(() => {
    for (const pid of new Set(records(conf).map((r) => r.pid))) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {}
    }
    fs.rmSync(work, { recursive: true, force: true });
  });
  return { work, server, conf, installed, updatesDir: path.join(conf.userData, 'Updates') };
}

// open launches the app as the Finder would, and gives its process.
function open(s) {
  const exe = path.join(s.installed, 'Contents/MacOS', pkg.productName);
  const env = { ...process.env };
  delete env.VORN_TRIAL;
  const child = spawn(exe, [], { stdio: ['ignore', 'pipe', 'pipe'], env });
  child.output = '';
  child.stdout.on('data', (c) => (child.output += c));
  child.stderr.on('data', (c) => (child.output += c));
  child.exited = new Promise((r) => child.on('exit', (code) => r(code)));
  return child;
}

test('the example app checks, shows the notes, installs when the user agrees, and its new version confirms and checks on',
  { skip },
  async (t) => {
    const s = await scene(t, { broken: false });
    const first = open(s);
    const asked = await until(s.conf, (r) => r.event === 'dialog', 'restart dialog');
    assert.deepEqual([asked.version, asked.message, asked.detail, asked.buttons], ['1.0.0', 'MyApp 2.0.0 is ready to install', 'Faster sync.\n', ['Restart', 'Later']]);
    assert.equal(await first.exited, 0, first.output);
    const before = records(s.conf).filter((r) => r.version === '1.0.0');
    assert.deepEqual(before.filter((r) => r.event === 'lock').map((r) => r.got), [true]);
    // The feed was read through net.fetch, and the progress rose to the end, then cleared.
    assert.ok(before.some((r) => r.event === 'fetch' && r.url === `${s.server.url}latest.json`));
    const progress = before.filter((r) => r.event === 'progress').map((r) => r.value);
    assert.deepEqual(progress.slice(-2), [1, -1]);
    for (let i = 1; i < progress.length - 1; i++) assert.ok(progress[i] >= progress[i - 1], String(progress));
    assert.equal(before.at(-1).event, 'quit');

    // The installer swapped the bundles and launched 2.0.0 on trial, which confirmed, let
    // cleanup() remove the backup of 1.0.0, and then checked the feed like any launch.
    const trial = await until(s.conf, (r) => r.version === '2.0.0' && r.trial && r.event === 'fetch', 'check by the new version');
    assert.equal(h.versionAt(s.installed), '2.0.0');
    assert.deepEqual(fs.readdirSync(path.dirname(s.installed)), ['MyApp.app']);
    const last = await new Updater({ version: '2.0.0', updatesDir: s.updatesDir }).lastUpdate();
    assert.deepEqual([last.outcome, last.id, last.from, last.to], ['installed', trial.trial, '1.0.0', '2.0.0']);

    // Waking from sleep checks again; a second instance quits at once and fetches nothing.
    await checkedTwice(s, trial.pid);
    const second = open(s);
    assert.equal(await second.exited, 0, second.output);
    const mine = records(s.conf).filter((r) => r.pid === second.pid);
    assert.deepEqual(mine.map((r) => [r.event, r.got]), [['lock', false], ['quit', undefined]]);
  });

test('a release that fails at start is rolled back, and the version put back tells the user once', { skip }, async (t) => {
  const s = await scene(t, { broken: true });
  const first = open(s);
  await until(s.conf, (r) => r.event === 'dialog' && r.version === '1.0.0' && r.trial === null, 'restart dialog');
  assert.equal(await first.exited, 0, first.output);
  const told = await until(s.conf, (r) => r.event === 'dialog' && r.trial === 'rollback', 'rollback notice');
  assert.deepEqual([told.version, told.message, told.detail], ['1.0.0', 'MyApp 2.0.0 could not start', 'MyApp 1.0.0 was put back (exited-early).']);
  assert.equal(h.versionAt(s.installed), '1.0.0');
  // The version put back checks on and is not offered the release that failed here; the
  // next launch checks too, and tells nothing again.
  await checkedTwice(s, told.pid);
  await quit(told.pid);
  const again = open(s);
  await until(s.conf, (r) => r.pid === again.pid && r.event === 'fetch', 'check by the next launch');
  await checkedTwice(s, again.pid);
  const shown = records(s.conf).filter((r) => r.event === 'dialog' || r.event === 'progress');
  assert.deepEqual(shown.map((r) => [r.version, r.trial, r.event]).slice(-1), [['1.0.0', 'rollback', 'dialog']]);
  assert.equal(h.versionAt(s.installed), '1.0.0');
});

// quit ends the app of pid, as the user would, and waits until it is gone.
async function quit(pid) {
  process.kill(pid, 'SIGTERM');
  for (let i = 0; i < 200; i++) {
    try {
      process.kill(pid, 0);
    } catch {
      return;
    }
    await new Promise((r) => setTimeout(r, 25));
  }
  assert.fail(`${pid} did not end`);
}

// checkedTwice wakes the app of pid from sleep once its first check has begun, and waits
// for the second: a check does not start while one runs, so the first one is over then.
async function checkedTwice(s, pid) {
  const fetches = () => records(s.conf).filter((r) => r.pid === pid && r.event === 'fetch' && r.url.endsWith('/latest.json')).length;
  await until(s.conf, () => fetches() >= 1, 'a check');
  for (let i = 0; i < 100 && fetches() < 2; i++) {
    process.kill(pid, 'SIGUSR2');
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(fetches() >= 2, `no second check by ${pid}`);
}

test('an update the user put off installs when the user quits, on a quiet trial, and the next launch is the new version', { skip }, async (t) => {
  const s = await scene(t, { answer: 'Later' });
  const first = open(s);
  const asked = await until(s.conf, (r) => r.event === 'dialog', 'restart dialog');
  assert.equal(asked.clicked, 'Later');
  first.kill('SIGINT'); // the user quits
  assert.equal(await first.exited, 0, first.output);
  // vorn swapped the bundles and ran 2.0.0 on a quiet trial: no window, confirmed, quit.
  const done = await until(s.conf, (r) => r.version === '2.0.0' && r.event === 'quit', 'the end of the quiet trial');
  assert.ok(done.trial && done.trial !== 'rollback', done.trial);
  assert.deepEqual(records(s.conf).filter((r) => r.pid === done.pid).map((r) => r.event), ['lock', 'dock-hidden', 'quit-vetoed', 'quit']);
  await quit(done.pid);
  assert.equal(h.versionAt(s.installed), '2.0.0');
  const last = await new Updater({ version: '2.0.0', updatesDir: s.updatesDir }).lastUpdate();
  assert.deepEqual([last.outcome, last.id], ['installed', done.trial]);
  // The user opens the app again: the new version, with its window, checking as usual.
  const again = open(s);
  await until(s.conf, (r) => r.pid === again.pid && r.event === 'fetch', 'a check by the new version');
  const seen = records(s.conf).filter((r) => r.pid === again.pid).map((r) => [r.version, r.event]);
  assert.deepEqual(seen.slice(0, 2), [['2.0.0', 'lock'], ['2.0.0', 'window']]);
});

test('the wiring in docs/adopting.md is this example\'s main.js', () => {
  const docs = fs.readFileSync(path.join(example, '../../docs/adopting.md'), 'utf8');
  const main = fs.readFileSync(path.join(example, 'main.js'), 'utf8');
  assert.ok(docs.includes('```js\n' + main + '```\n'), 'docs/adopting.md must show examples/electron/main.js whole, as it is');
});
