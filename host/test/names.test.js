'use strict';
// An app with its own names, as Electron's packagers build it by default: MyApp.app,
// its executable Contents/MacOS/MyApp and its app folder packed into app.asar, updated
// end to end by a vorn built for those names (./dev test builds it in BUILD-myapp).
const assert = require('assert/strict');
const fs = require('fs');
const path = require('path');
const test = require('node:test');
const { Updater } = require('..');
const { platformOf } = require('../lib/feed');
const h = require('./harness');

const build = process.env.VORN_NAMES_BUILD;

test('an app named MyApp.app, packed into app.asar, updates through a vorn built for its names',
  { skip: build ? false : 'VORN_NAMES_BUILD names no build with MyApp names (./dev test makes one)' },
  async (t) => {
    const tool = path.join(build, 'vorn-release');
    assert.match(require('child_process').execFileSync(tool, ['--version'], { encoding: 'utf8' }), /built for MyApp\.app: executable Contents\/MacOS\/MyApp/);
    // The installer's build record carries the names it was built with.
    const inspected = require('child_process').execFileSync(tool, ['inspect', path.join(build, 'tests/vorn-install-test')], { encoding: 'utf8' });
    assert.match(inspected, /bundle {8}MyApp\.app\n {2}executable {4}Contents\/MacOS\/MyApp\n/);
    const work = h.tempDir(t);
    const updatesDir = path.join(work, 'Updates');
    const record = path.join(work, 'launches.jsonl');
    const exe = { executable: 'MyApp', record, updatesDir };
    const installed = await h.packedApp(path.join(work, 'Applications/MyApp.app'), '1.0.0', exe);
    const next = await h.packedApp(path.join(work, 'build/MyApp.app'), '2.0.0', exe);
    const feedDir = path.join(work, 'feed');
    h.release(work, feedDir, next, '2.0.0', { tool });
    const server = await h.serve(t, feedDir);
    const s = { server, installed, updatesDir, record };

    const run = await h.host(s, { installerPath: path.join(build, 'tests/vorn-install-test'), bundleName: 'MyApp.app' });
    assert.equal(run.code, 0, run.stderr);
    const { id } = run.events.find((e) => e.event === 'update-downloaded').info;
    const [launch] = await h.launches(s, 1);
    assert.deepEqual([launch.version, launch.trial, launch.last.outcome], ['2.0.0', id, 'installed']);
    assert.equal(h.versionAt(installed), '2.0.0');
    assert.equal(h.versionAt(`${installed}.previous-${id}`), '1.0.0');
  });

test('the platform follows the architecture, and appPath any app bundle of the configured name', () => {
  const base = { version: '1.0.0', updatesDir: '/tmp/x' };
  // The default platform when none is given; an x64 app under Rosetta takes the x64 archive.
  for (const [arch, want] of [['arm64', 'darwin-arm64'], ['x64', 'darwin-x64']]) assert.equal(platformOf(arch), want, arch);
  assert.doesNotThrow(() => new Updater({ ...base, platform: 'darwin-arm64' }));
  assert.doesNotThrow(() => new Updater({ ...base, appPath: '/Applications/My App.app' }));
  assert.doesNotThrow(() => new Updater({ ...base, appPath: '/Applications/MyApp.app', bundleName: 'MyApp.app' }));
  for (const [extra, message] of [
    [{ appPath: '/Applications/MyApp' }, 'appPath: /Applications/MyApp is not an app bundle'],
    [{ appPath: '/Applications/Other.app', bundleName: 'MyApp.app' }, 'appPath: /Applications/Other.app is not a MyApp.app bundle'],
    [{ bundleName: 'MyApp' }, 'bundleName: want the name of an app bundle, such as "MyApp.app"'],
  ]) {
    assert.throws(() => new Updater({ ...base, ...extra }), { code: 'ERR_ARGUMENT', message }, JSON.stringify(extra));
  }
});

test('sign refuses a release whose shipped installer was built for other names',
  { skip: build ? false : 'VORN_NAMES_BUILD names no build with MyApp names (./dev test makes one)' },
  (t) => {
    const { execFileSync, spawnSync } = require('child_process');
    const work = h.tempDir(t);
    const bundle = h.app(path.join(work, 'Fenly.app'), '2.0.0', { record: path.join(work, 'launches.jsonl'), updatesDir: path.join(work, 'Updates'), installer: path.join(build, 'tests/vorn-install-test') });
    const zip = path.join(work, 'bundle.zip');
    const manifest = path.join(work, 'manifest.json');
    execFileSync(h.tool, ['pack', bundle, zip]);
    const r = spawnSync(h.tool, ['sign', '--key', h.signingKey, '--version', '2.0.0', zip, '-o', manifest], { encoding: 'utf8' });
    assert.equal(r.status, 1, r.stderr);
    assert.match(r.stderr, /vorn-install \(darwin-\w+\) was built for bundle MyApp\.app, executable Contents\/MacOS\/MyApp, .*; this app has bundle Fenly\.app, executable Contents\/MacOS\/Electron/);
    assert.equal(fs.existsSync(manifest), false);
  });
