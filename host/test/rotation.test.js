'use strict';
// Moving to a new release key, end to end with real installers: 1.0.0 (key A) takes 2.0.0,
// signed with A and shipping an installer built with key B (the bridge), which takes
// 3.0.0, signed with B.
const assert = require('assert/strict');
const { execFileSync, spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const test = require('node:test');
const { Updater } = require('..');
const h = require('./harness');

const root = path.resolve(__dirname, '../..');
const rotation = process.env.VORN_ROTATION_BUILD;
const keyB = path.join(root, 'tests/testdata/rotation-key.pem');
const publicB = fs.readFileSync(path.join(root, 'tests/testdata/rotation-key.pub'), 'utf8').trim();

test('key rotation: the bridge release signed with the old key ships the new key\'s installer', { skip: !rotation && 'VORN_ROTATION_BUILD names no installer built with the rotation key (./dev test builds it)' }, async (t) => {
  const installerB = path.join(rotation, 'vorn-install');
  const s = await h.scene(t); // 1.0.0 installed; the feed offers 2.0.0, a plain release
  const work = s.work;
  const sign = (zip, version, key, ...more) => spawnSync(h.tool, ['sign', '--key', key, '--version', version, zip, '-o', path.join(path.dirname(zip), 'manifest.json'), ...more], { encoding: 'utf8' });
  const pack = (v, installer) => {
    const bundle = h.app(path.join(work, `build/${v}/Fenly.app`), v, { record: s.record, updatesDir: s.updatesDir, installer });
    const zip = path.join(work, `build/${v}/bundle.zip`);
    execFileSync(h.tool, ['pack', bundle, zip]);
    return zip;
  };
  // Every index is signed, by the key that signs the release it offers.
  const publish = (zip, keyFile) => execFileSync(h.tool, ['publish', '--key', keyFile, '--expires', '30d', '--feed', s.feedDir, path.join(path.dirname(zip), 'manifest.json'), zip], { stdio: 'pipe' });

  // 2.1.0, the bridge: signed with A, shipping B's installer. Not without saying so.
  const bridge = pack('2.1.0', installerB);
  const refused = sign(bridge, '2.1.0', h.signingKey);
  assert.equal(refused.status, 1);
  assert.match(refused.stderr, /carries the release key MCowBQYDK2VwAyEAhhVo.*not the signing key's .*pass --bridge/);
  const bridged = sign(bridge, '2.1.0', h.signingKey, '--bridge');
  assert.equal(bridged.status, 0, bridged.stderr);
  assert.match(bridged.stderr, /the bridge to a new key/);
  publish(bridge, h.signingKey);

  // 1.0.0 (key A) installs it.
  const first = await h.host(s, { signedIndex: true });
  assert.equal(first.code, 0, first.stderr);
  assert.equal((await h.launches(s, 1)).at(-1).version, '2.1.0');
  await waitFor(() => h.versionAt(s.installed) === '2.1.0' && !fs.readdirSync(path.dirname(s.installed)).some((n) => n.startsWith('.vorn-stage-')));

  // The bridge reads the index A still signs only with A's key beside its own.
  const check = (publicKey) => new Updater(h.options(s, { version: '2.1.0', publicKey, signedIndex: true })).checkForUpdates();
  await assert.rejects(check(publicB), { code: 'ERR_FEED', message: /does not verify with the release key/ });
  assert.equal(await check([publicB, h.publicKey]), null); // it runs what the feed offers
  const unrelated = 'MCowBQYDK2VwAyEAO2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik=';
  await assert.rejects(check([publicB, unrelated]), { code: 'ERR_FEED', message: /does not verify with any of the keys of publicKey/ });

  // 3.0.0, signed with B and shipping B's installer; A can no longer sign it.
  const next = pack('3.0.0', installerB);
  assert.equal(sign(next, '3.0.0', h.signingKey).status, 1);
  const signedB = sign(next, '3.0.0', keyB);
  assert.equal(signedB.status, 0, signedB.stderr);
  publish(next, keyB);

  // 2.1.0 updates with the keys and the installer it ships: the index is B's now.
  const second = await h.host(s, { version: '2.1.0', publicKey: [publicB, h.publicKey], signedIndex: true, installerPath: path.join(s.installed, 'Contents/Resources/vorn-install') });
  assert.equal(second.code, 0, second.stderr);
  assert.ok(second.events.some((e) => e.event === 'quit'), JSON.stringify(second.events));
  await waitFor(() => h.versionAt(s.installed) === '3.0.0');
  const launch = (await h.launches(s, 2)).at(-1);
  assert.deepEqual([launch.version, launch.last && launch.last.outcome], ['3.0.0', 'installed']);
});

async function waitFor(cond, ms = 30000) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error('timed out');
    await new Promise((r) => setTimeout(r, 25));
  }
}
