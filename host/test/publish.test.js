'use strict';
// vorn-release publish: a signed release into a feed folder, never a changed version.
const assert = require('assert/strict');
const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const test = require('node:test');
const blockmap = require('../lib/blockmap');
const h = require('./harness');

const publish = (...args) => spawnSync(h.tool, ['publish', ...args], { encoding: 'utf8' });
const testKey = path.join(__dirname, '../../tests/testdata/test-key.pem');

// publishing starts a publish without waiting for it: { status, stderr } once it ends.
function publishing(...args) {
  const child = spawn(h.tool, ['publish', ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  return new Promise((resolve) => child.on('close', (status) => resolve({ status, stderr })));
}

// tree lists every file under dir with its content.
function tree(dir) {
  const out = {};
  for (const e of fs.readdirSync(dir, { recursive: true, withFileTypes: true })) {
    if (e.isFile()) out[path.relative(dir, path.join(e.parentPath ?? e.path, e.name))] = fs.readFileSync(path.join(e.parentPath ?? e.path, e.name), 'latin1');
  }
  return out;
}

test('publish lays out the feed and widens a rollout without touching the release', async (t) => {
  const work = h.tempDir(t);
  const feed = path.join(work, 'feed');
  const bundle = h.app(path.join(work, 'Fenly.app'), '2.1.0-beta.1', { record: 'r', updatesDir: 'u' });
  const r = h.release(work, feed, bundle, '2.1.0-beta.1', { rollout: 10, single: true });
  assert.deepEqual(Object.keys(tree(feed)).sort(), [
    '2.1.0-beta.1/bundle.zip',
    '2.1.0-beta.1/bundle.zip.blockmap',
    '2.1.0-beta.1/manifest.json',
    'latest.json',
  ]);
  const map = fs.readFileSync(path.join(feed, '2.1.0-beta.1/bundle.zip.blockmap'), 'latin1');
  assert.ok(await blockmap.parse(map, { size: fs.statSync(r.zip).size, sha256: h.sha256(r.zip) }));
  assert.equal(fs.readFileSync(path.join(feed, 'latest.json'), 'utf8'), '{"Version":"2.1.0-beta.1","Rollout":10}\n');
  assert.equal(h.sha256(path.join(feed, '2.1.0-beta.1/bundle.zip')), h.sha256(r.zip));
  assert.equal(fs.readFileSync(path.join(feed, '2.1.0-beta.1/manifest.json'), 'utf8'), fs.readFileSync(r.manifest, 'utf8'));

  const p = publish('--public-key', h.publicKey, '--feed', feed, '--rollout', '50', r.manifest, r.zip);
  assert.equal(p.status, 0, p.stderr);
  const after = tree(feed);
  assert.equal(after['latest.json'], '{"Version":"2.1.0-beta.1","Rollout":50}\n');
  assert.equal(after['2.1.0-beta.1/bundle.zip'], fs.readFileSync(r.zip, 'latin1'));
  assert.equal(after['2.1.0-beta.1/bundle.zip.blockmap'], map);

  // A retried publish without --rollout keeps the share it had: it widens nothing.
  const again = publish('--public-key', h.publicKey, '--feed', feed, r.manifest, r.zip);
  assert.equal(again.status, 0, again.stderr);
  assert.match(again.stderr, /offered to 50% of installations/);
  assert.deepEqual(tree(feed), after);
});

test('publish moves the index back to an older version only when told it is a pull', (t) => {
  const work = h.tempDir(t);
  const feed = path.join(work, 'feed');
  const older = h.release(work, feed, h.app(path.join(work, 'a/Fenly.app'), '1.9.0', { record: 'r', updatesDir: 'u' }), '1.9.0', { single: true });
  h.release(work, feed, h.app(path.join(work, 'b/Fenly.app'), '2.0.0', { record: 'r', updatesDir: 'u' }), '2.0.0', { single: true, rollout: 20 });
  const before = tree(feed);
  const key = ['--public-key', h.publicKey, '--feed', feed];
  const refused = publish(...key, older.manifest, older.zip);
  assert.equal(refused.status, 1);
  assert.match(refused.stderr, /offers 2\.0\.0, newer than 1\.9\.0; .*pass --pull to pull 2\.0\.0/);
  assert.deepEqual(tree(feed), before);
  const pulled = publish(...key, '--pull', older.manifest, older.zip);
  assert.equal(pulled.status, 0, pulled.stderr);
  assert.equal(fs.readFileSync(path.join(feed, 'latest.json'), 'utf8'), '{"Version":"1.9.0","Rollout":100}\n');
});

test('publish makes the folders and files it writes durable', { skip: process.platform !== 'linux' && 'the fault shim is built on Linux only' }, (t) => {
  const work = h.tempDir(t);
  const feed = path.join(work, 'feed');
  const bundle = h.app(path.join(work, 'Fenly.app'), '2.0.0', { record: 'r', updatesDir: 'u' });
  const r = h.release(work, path.join(work, 'other-feed'), bundle, '2.0.0', { single: true });
  const log = path.join(work, 'log');
  const p = spawnSync(h.tool, ['publish', '--public-key', h.publicKey, '--feed', feed, '--new-feed', r.manifest, r.zip], {
    encoding: 'utf8',
    env: { ...process.env, LD_PRELOAD: path.join(h.build, 'tests/libfaults.so'), VORN_FAULT_LOG: log },
  });
  assert.equal(p.status, 0, p.stderr);
  const lines = fs.readFileSync(log, 'utf8').split('\n').filter((l) => l.startsWith('rename ') || l.startsWith('fsync '));
  // Each rename into a folder of the feed is followed by a flush of that folder.
  const renames = lines.map((l, i) => [l, lines[i + 1]]).filter(([l]) => l.startsWith('rename '));
  assert.equal(renames.length, 4, lines.join('\n')); // archive, block map, manifest, index
  for (const [rename, next] of renames) {
    const to = rename.split(' ')[2];
    assert.equal(next, `fsync ${path.dirname(to)}`, rename);
  }
});

test('publish refuses what the installer would refuse, and a changed version, leaving the feed as it was', (t) => {
  const work = h.tempDir(t);
  const feed = path.join(work, 'feed');
  const bundle = h.app(path.join(work, 'a/Fenly.app'), '2.0.0', { record: 'r', updatesDir: 'u' });
  const r = h.release(work, feed, bundle, '2.0.0', { single: true });
  // The same version signed again over a different build.
  const other = h.app(path.join(work, 'b/Fenly.app'), '2.0.0', { record: 'other', updatesDir: 'u' });
  const r2 = h.release(work, path.join(work, 'feed2'), other, '2.0.0', { single: true });
  // A signed archive with bytes before its first record verifies, but has no block map.
  const prefixed = { zip: path.join(work, 'prefixed.zip'), manifest: path.join(work, 'prefixed.json') };
  fs.writeFileSync(prefixed.zip, Buffer.concat([Buffer.from('prefix'), fs.readFileSync(r.zip)]));
  h.signByHand(prefixed.zip, '2.0.0', prefixed.manifest);
  const before = tree(feed);
  const key = ['--public-key', h.publicKey, '--feed', feed];
  const cases = [
    { name: 'another build as 2.0.0', args: [...key, r2.manifest, r2.zip], status: 1, message: /already holds another manifest of 2\.0\.0/ },
    { name: 'archive not the signed one', args: [...key, r.manifest, r2.zip], status: 1, message: /do not verify: (size|digest) mismatch/ },
    { name: 'another key', args: ['--public-key', 'MCowBQYDK2VwAyEAO2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik=', '--feed', feed, r.manifest, r.zip], status: 1, message: /do not verify: the signature does not verify with this public key/ },
    { name: 'rollout over 100', args: [...key, '--rollout', '101', r.manifest, r.zip], status: 2, message: /--rollout 101/ },
    { name: 'no feed', args: ['--public-key', h.publicKey, r.manifest, r.zip], status: 2, message: /missing --feed/ },
    { name: 'no archive', args: [...key, r.manifest], status: 2, message: /no archive/ },
    { name: '--rollout without its value', args: [...key, '--rollout', '--platform', `darwin-x64=${r.zip}`, r.manifest], status: 2, message: /option --rollout needs a value/ },
    { name: 'archive with bytes before its records', args: [...key, prefixed.manifest, prefixed.zip], status: 1, message: /a block map needs an archive made by vorn-release pack/ },
  ];
  for (const c of cases) {
    const p = publish(...c.args);
    assert.equal(p.status, c.status, `${c.name}: ${p.stderr}`);
    assert.match(p.stderr, c.message, c.name);
    assert.deepEqual(tree(feed), before, c.name);
  }
  // A mistyped feed makes nothing anywhere.
  const stray = path.join(work, 'no-such-folder', 'feed');
  const p = publish('--public-key', h.publicKey, '--feed', stray, r.manifest, r.zip);
  assert.equal(p.status, 1);
  assert.match(p.stderr, /the feed folder's parent .*no-such-folder is not a folder/);
  assert.ok(!fs.existsSync(path.dirname(stray)));
});

test('publish signs the index when given the key, with the release channel and an expiry', async (t) => {
  const crypto = require('crypto');
  const work = h.tempDir(t);
  const feed = path.join(work, 'feed');
  const bundle = h.app(path.join(work, 'Fenly.app'), '2.0.0', { record: 'r', updatesDir: 'u' });
  const r = h.release(work, feed, bundle, '2.0.0', { single: true, signArgs: ['--channel', 'beta'] });
  const p = publish('--key', path.join(__dirname, '../../tests/testdata/test-key.pem'), '--expires', '30d', '--feed', feed, '--rollout', '40', r.manifest, r.zip);
  assert.equal(p.status, 0, p.stderr);
  const index = JSON.parse(fs.readFileSync(path.join(feed, 'latest.json'), 'utf8'));
  assert.deepEqual([index.Version, index.Rollout], ['2.0.0', 40]);
  const key = crypto.createPublicKey({ key: Buffer.from(h.publicKey, 'base64'), format: 'der', type: 'spki' });
  assert.ok(crypto.verify(null, Buffer.from(index.Payload), key, Buffer.from(index.Signature, 'base64')));
  const signed = JSON.parse(index.Payload);
  assert.deepEqual([signed.Version, signed.Rollout, signed.Channel], ['2.0.0', 40, 'beta']);
  const days = (Date.parse(signed.Expires) - Date.now()) / 86400000;
  assert.ok(days > 29.9 && days <= 30, signed.Expires);
  // Told as a reviewer needs it: that the index is signed, by which key, until when.
  assert.ok(p.stderr.includes(`: latest.json signed by the release key ${h.publicKey}, expires ${signed.Expires}\n`), p.stderr);
  const unsigned = publish('--public-key', h.publicKey, '--feed', path.join(work, 'plain'), '--new-feed', r.manifest, r.zip);
  assert.equal(unsigned.status, 0, unsigned.stderr);
  assert.doesNotMatch(unsigned.stderr, /signed/);

  // Publishing the same release again renews it and keeps its rollout.
  const again = publish('--key', path.join(__dirname, '../../tests/testdata/test-key.pem'), '--expires', '12h', '--feed', feed, r.manifest, r.zip);
  assert.equal(again.status, 0, again.stderr);
  const renewed = JSON.parse(JSON.parse(fs.readFileSync(path.join(feed, 'latest.json'), 'utf8')).Payload);
  assert.equal(renewed.Rollout, 40);
  assert.ok(renewed.Serial > signed.Serial, `${renewed.Serial} after ${signed.Serial}`);
  assert.ok(Date.parse(renewed.Expires) < Date.parse(signed.Expires));

  for (const [args, want] of [
    [['--expires', '30d', '--public-key', h.publicKey], /--key and --expires go together/],
    [['--key', path.join(__dirname, '../../tests/testdata/test-key.pem'), '--expires', '400d'], /at most 366d/],
    [['--key', path.join(__dirname, '../../tests/testdata/test-key.pem'), '--expires', 'soon'], /want a duration/],
  ]) {
    const bad = publish(...args, '--feed', feed, r.manifest, r.zip);
    assert.equal(bad.status, 2, bad.stderr);
    assert.match(bad.stderr, want);
  }
});

test('publish starts a feed only when told to, and never in a version\'s folder', (t) => {
  const work = h.tempDir(t);
  const feed = path.join(work, 'feed');
  const r = h.release(work, feed, h.app(path.join(work, 'Fenly.app'), '2.0.0', { record: 'r', updatesDir: 'u' }), '2.0.0', { single: true });
  const r2 = h.release(work, path.join(work, 'other'), h.app(path.join(work, 'b/Fenly.app'), '2.1.0', { record: 'r', updatesDir: 'u' }), '2.1.0', { single: true });
  fs.mkdirSync(path.join(work, 'empty'));
  fs.mkdirSync(path.join(work, 'docs'));
  fs.writeFileSync(path.join(work, 'docs/notes.txt'), 'mine');
  const before = tree(work);
  const cases = [
    { name: 'a mistyped feed', feed: path.join(work, 'fed'), want: /fed is not a feed \(it has no latest\.json\); check --feed, or pass --new-feed/ },
    { name: 'an empty folder', feed: path.join(work, 'empty'), want: /empty is not a feed/ },
    { name: 'a version\'s folder', feed: path.join(feed, '2.0.0'), want: /2\.0\.0 holds a manifest\.json: it is a version's folder, not a feed/ },
    { name: 'a version\'s folder, as a new feed', feed: path.join(feed, '2.0.0'), start: true, want: /holds a manifest\.json/ },
    { name: 'a folder of other files, as a new feed', feed: path.join(work, 'docs'), start: true, want: /docs holds "notes\.txt" and is not a feed; --new-feed starts a feed in a new or empty folder/ },
  ];
  for (const c of cases) {
    const p = publish('--public-key', h.publicKey, '--feed', c.feed, ...(c.start ? ['--new-feed'] : []), r2.manifest, r2.zip);
    assert.equal(p.status, 1, `${c.name}: ${p.stderr}`);
    assert.match(p.stderr, c.want, c.name);
    assert.deepEqual(tree(work), before, c.name);
  }
  assert.ok(!fs.existsSync(path.join(work, 'fed')));
  // --new-feed into a feed that is there already (a retried first publish), and into an
  // empty folder.
  for (const dir of [feed, path.join(work, 'empty')]) {
    const p = publish('--public-key', h.publicKey, '--feed', dir, '--new-feed', r2.manifest, r2.zip);
    assert.equal(p.status, 0, p.stderr);
    assert.equal(fs.readFileSync(path.join(dir, 'latest.json'), 'utf8'), '{"Version":"2.1.0","Rollout":100}\n');
  }
});

test('publish keeps a signed index signed unless told the feed goes back to unsigned', (t) => {
  const work = h.tempDir(t);
  const feed = path.join(work, 'feed');
  const r = h.release(work, feed, h.app(path.join(work, 'Fenly.app'), '2.0.0', { record: 'r', updatesDir: 'u' }), '2.0.0', { single: true });
  const signed = publish('--key', testKey, '--expires', '30d', '--feed', feed, r.manifest, r.zip);
  assert.equal(signed.status, 0, signed.stderr);
  const before = tree(feed);
  const refused = publish('--public-key', h.publicKey, '--feed', feed, r.manifest, r.zip);
  assert.equal(refused.status, 1);
  assert.match(refused.stderr, /latest\.json is signed: an app that takes a signed index refuses an unsigned one .*--unsigned-index/);
  assert.deepEqual(tree(feed), before);
  const both = publish('--key', testKey, '--expires', '30d', '--unsigned-index', '--feed', feed, r.manifest, r.zip);
  assert.equal(both.status, 2);
  assert.match(both.stderr, /--key signs the index, --unsigned-index publishes it unsigned/);
  const back = publish('--public-key', h.publicKey, '--feed', feed, '--unsigned-index', r.manifest, r.zip);
  assert.equal(back.status, 0, back.stderr);
  assert.equal(fs.readFileSync(path.join(feed, 'latest.json'), 'utf8'), '{"Version":"2.0.0","Rollout":100}\n');
  // Once unsigned, it stays publishable unsigned.
  assert.equal(publish('--public-key', h.publicKey, '--feed', feed, r.manifest, r.zip).status, 0);
});

test('two publishes into one feed at once: one after the other, each checking the feed it finds', async (t) => {
  const work = h.tempDir(t);
  const feed = path.join(work, 'feed');
  const base = h.release(work, feed, h.app(path.join(work, 'base/Fenly.app'), '1.0.0', { record: 'r', updatesDir: 'u' }), '1.0.0', { single: true });
  const make = (name, v) => h.release(work, path.join(work, `made-${name}`), h.app(path.join(work, `${name}/Fenly.app`), v, { record: name, updatesDir: 'u' }), v, { single: true });
  const a = make('a', '2.0.0');
  const b = make('b', '2.0.0'); // another build signed as 2.0.0
  const c = make('c', '2.1.0');
  const verify = (v) => spawnSync(h.tool, ['verify', '--public-key', h.publicKey, path.join(feed, v, 'manifest.json'), path.join(feed, v, 'bundle.zip')], { encoding: 'utf8' });
  const reset = () => {
    for (const v of ['2.0.0', '2.1.0']) fs.rmSync(path.join(feed, v), { recursive: true, force: true });
    assert.equal(publish('--public-key', h.publicKey, '--feed', feed, '--pull', base.manifest, base.zip).status, 0);
  };
  const at = (r) => ['--public-key', h.publicKey, '--feed', feed, r.manifest, r.zip];
  for (let round = 0; round < 4; round++) {
    reset();
    const results = await Promise.all([publishing(...at(a)), publishing(...at(b))]);
    const ok = results.filter((p) => p.status === 0);
    assert.equal(ok.length, 1, results.map((p) => p.stderr).join('\n'));
    const loser = results.find((p) => p.status !== 0);
    assert.equal(loser.status, 1, loser.stderr);
    assert.match(loser.stderr, /already holds another manifest of 2\.0\.0; a published version never changes/);
    const v = verify('2.0.0');
    assert.equal(v.status, 0, v.stderr);
    assert.equal(fs.readFileSync(path.join(feed, 'latest.json'), 'utf8'), '{"Version":"2.0.0","Rollout":100}\n');
  }
  for (let round = 0; round < 4; round++) {
    reset();
    const [older, newer] = await Promise.all([publishing(...at(a)), publishing(...at(c))]);
    assert.equal(newer.status, 0, newer.stderr);
    // 2.0.0 either went first, or found 2.1.0 offered and would not move the index back.
    if (older.status !== 0) assert.match(older.stderr, /offers 2\.1\.0, newer than 2\.0\.0; .*pass --pull/);
    assert.equal(fs.readFileSync(path.join(feed, 'latest.json'), 'utf8'), '{"Version":"2.1.0","Rollout":100}\n');
    assert.equal(verify('2.1.0').status, 0);
  }
});

test('a publish waits for the feed\'s lock, up to --wait, and then writes nothing', { skip: !fs.existsSync('/usr/bin/flock') && 'needs flock(1) to hold the lock' }, async (t) => {
  const work = h.tempDir(t);
  const feed = path.join(work, 'feed');
  h.release(work, feed, h.app(path.join(work, 'a/Fenly.app'), '1.0.0', { record: 'r', updatesDir: 'u' }), '1.0.0', { single: true });
  const r = h.release(work, path.join(work, 'other'), h.app(path.join(work, 'b/Fenly.app'), '2.0.0', { record: 'r', updatesDir: 'u' }), '2.0.0', { single: true });
  // flock(1) holds the lock on the feed folder until it is killed (-o: not its child).
  const holder = spawn('/usr/bin/flock', ['-o', feed, 'sh', '-c', 'echo held; exec sleep 30'], { stdio: ['ignore', 'pipe', 'ignore'], detached: true });
  const release = () => {
    try {
      process.kill(-holder.pid); // flock and its sleep, a group of their own
    } catch {}
  };
  t.after(release);
  await new Promise((resolve) => holder.stdout.once('data', resolve));
  const before = tree(feed);
  const p = await publishing('--public-key', h.publicKey, '--feed', feed, '--wait', '1', r.manifest, r.zip);
  assert.equal(p.status, 1, p.stderr);
  assert.match(p.stderr, /waiting for another publish into .*feed\n.*another publish into .*feed holds the feed's lock \(waited 1 s\); nothing was written/s);
  assert.deepEqual(tree(feed), before);
  // Once it is released, the waiting publish goes on.
  const waiting = publishing('--public-key', h.publicKey, '--feed', feed, r.manifest, r.zip);
  setTimeout(release, 300);
  const done = await waiting;
  assert.equal(done.status, 0, done.stderr);
  assert.equal(fs.readFileSync(path.join(feed, 'latest.json'), 'utf8'), '{"Version":"2.0.0","Rollout":100}\n');
});
