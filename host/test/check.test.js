'use strict';
// Finding a release in a feed: versions, signatures, rollout and the URL rules.
const assert = require('assert/strict');
const { spawnSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const test = require('node:test');
const { Updater, compareVersions } = require('..');
const h = require('./harness');

// updater gives an Updater on the scene's feed that records its events.
function updater(s, extra) {
  const u = new Updater(h.options(s, extra));
  u.events = [];
  for (const e of ['checking-for-update', 'update-available', 'update-not-available', 'error']) {
    u.on(e, (info) => u.events.push([e, info && info.code ? info.code : info && info.reason]));
  }
  return u;
}

test('checkForUpdates offers only a newer signed release', async (t) => {
  const s = await h.scene(t);
  const cases = [
    { running: '1.0.0', want: '2.0.0', events: [['update-available', undefined]] },
    { running: '2.0.0-beta.3', want: '2.0.0', events: [['update-available', undefined]] },
    { running: '2.0.0', want: null, events: [['update-not-available', 'current']] },
    { running: '2.0.0+build.7', want: null, events: [['update-not-available', 'current']] },
    { running: '3.0.0', want: null, events: [['update-not-available', 'older']] },
    { running: '10.0.0', allowDowngrade: true, want: '2.0.0', events: [['update-available', undefined]] },
  ];
  for (const c of cases) {
    const u = updater(s, { version: c.running, allowDowngrade: c.allowDowngrade });
    const got = u.checkForUpdates();
    if (c.code) await assert.rejects(got, { code: c.code }, c.running);
    else assert.equal((await got)?.version ?? null, c.want, c.running);
    assert.deepEqual(u.events, [['checking-for-update', undefined], ...c.events], c.running);
  }
  // An up-to-date app reads the index and nothing else.
  const before = s.server.requests.length;
  await updater(s, { version: '2.0.0' }).checkForUpdates();
  assert.deepEqual(s.server.requests.slice(before).map((r) => r.path), ['/latest.json']);
});

test('a manifest that is not signed by the release key, or signed for another version, is refused', async (t) => {
  const s = await h.scene(t);
  const good = fs.readFileSync(s.published.manifest, 'utf8');
  const env = JSON.parse(good);
  // A genuine older release, replayed in place of the new one.
  const old = h.app(path.join(s.work, 'old/Fenly.app'), '0.9.0', { record: s.record, updatesDir: s.updatesDir });
  const replay = fs.readFileSync(h.release(s.work, path.join(s.work, 'oldfeed'), old, '0.9.0').manifest, 'utf8');
  const flip = (b64) => (b64[0] === 'A' ? 'B' : 'A') + b64.slice(1);
  // signed gives a manifest of payload text signed with the release key, as a signer
  // other than vorn-release might write it.
  const key = crypto.createPrivateKey(fs.readFileSync(path.join(__dirname, '../../tests/testdata/test-key.pem')));
  const signed = (payload) => JSON.stringify({ Payload: payload, Signature: crypto.sign(null, Buffer.from(payload), key).toString('base64') });
  const pkg = JSON.parse(env.Payload).Files['darwin-x64'];
  const release = (v, size = String(pkg.Size), more = '') => `{"Version":"${v}","Files":{"darwin-x64":{"Size":${size},"SHA256":"${pkg.SHA256}"}}${more}}`;
  const cases = [
    { name: 'signature of other bytes', body: JSON.stringify({ ...env, Signature: flip(env.Signature) }), code: 'ERR_SIGNATURE' },
    { name: 'payload changed after signing', body: JSON.stringify({ ...env, Payload: env.Payload.replace('2.0.0', '2.0.1') }), code: 'ERR_SIGNATURE' },
    { name: 'signature cut short', body: JSON.stringify({ ...env, Signature: env.Signature.slice(4) }), code: 'ERR_SIGNATURE' },
    { name: 'not JSON', body: good.slice(0, 40), code: 'ERR_SIGNATURE' },
    { name: 'older release replayed', body: replay, code: 'ERR_DOWNGRADE', message: /latest\.json names 2\.0\.0, but its manifest is signed for 0\.9\.0, older than the running 1\.0\.0/ },
    // The index names 2.0.0; a manifest signed for the running version is no "current".
    { name: 'the running version signed under a newer name', body: signed(release('1.0.0')), code: 'ERR_FEED', message: /names 2\.0\.0, but its manifest is signed for 1\.0\.0/ },
    // The installer reads sizes as 64-bit integers written as such, and refuses these.
    { name: 'a size with an exponent', body: signed(release('2.0.0', `${pkg.Size}e0`)), code: 'ERR_FEED', message: /not a 64-bit integer for Size/ },
    { name: 'a size with a fraction', body: signed(release('2.0.0', `${pkg.Size}.0`)), code: 'ERR_FEED', message: /not a 64-bit integer for Size/ },
    { name: 'a version of the wrong type', body: signed('{"Version":2,"Files":{}}'), code: 'ERR_FEED', message: /cannot decode number into Version/ },
    { name: 'the payload not JSON', body: signed('{"Version":"2.0.0",'), code: 'ERR_FEED', message: /unexpected end of input/ },
    // What a release says about itself is signed too, and read by the same strict rules.
    { name: 'Critical of the wrong type', body: signed(release('2.0.0', undefined, ',"Critical":"yes"')), code: 'ERR_FEED', message: /cannot decode string into Critical/ },
    { name: 'notes over the cap', body: signed(release('2.0.0', undefined, `,"Notes":"${'x'.repeat(16385)}"`)), code: 'ERR_FEED', message: /notes of 16385 bytes/ },
    { name: 'a minimum macOS that is no version', body: signed(release('2.0.0', undefined, ',"MinimumSystemVersion":"twelve"')), code: 'ERR_FEED', message: /is not a macOS version/ },
    { name: 'a release time that is no time', body: signed(release('2.0.0', undefined, ',"Released":"yesterday"')), code: 'ERR_FEED', message: /is not a UTC time/ },
    { name: 'the envelope with a trailing byte', body: `${good.trim()}x`, code: 'ERR_SIGNATURE', message: /invalid character 'x'/ },
  ];
  for (const c of cases) {
    const w = await h.serve(t, s.feedDir, (req, res, file, rel) => rel === '/2.0.0/manifest.json' && (res.end(c.body), true));
    const u = updater(s, { feedURL: w.url });
    await assert.rejects(u.checkForUpdates(), (err) => {
      assert.equal(err.code, c.code, `${c.name}: ${err.message}`);
      if (c.message) assert.match(err.message, c.message, c.name);
      return true;
    });
    await assert.rejects(u.downloadUpdate(), { code: 'ERR_STATE' }, c.name);
    assert.ok(!w.requests.some((r) => r.path.endsWith('.zip')), c.name);
  }
  assert.ok(!fs.existsSync(s.updatesDir) || fs.readdirSync(s.updatesDir).every((n) => !/^vorn-[0-9a-f]{32}$/.test(n)));
});

test('member names match as the installer matches them: letter case aside, the last one winning', async (t) => {
  const s = await h.scene(t);
  const env = JSON.parse(fs.readFileSync(s.published.manifest, 'utf8'));
  const pkg = JSON.parse(env.Payload).Files['darwin-x64'];
  const key = crypto.createPrivateKey(fs.readFileSync(path.join(__dirname, '../../tests/testdata/test-key.pem')));
  const payload = `{"version":"0.1.0","VERSION":"2.0.0","files":{"darwin-x64":{"size":1,"SIZE":${pkg.Size},"sha256":"${pkg.SHA256}"}}}`;
  const body = JSON.stringify({ payload, SIGNATURE: crypto.sign(null, Buffer.from(payload), key).toString('base64') });
  const w = await h.serve(t, s.feedDir, (req, res, file, rel) => rel === '/2.0.0/manifest.json' && (res.end(body), true));
  const u = updater(s, { feedURL: w.url });
  const found = await u.checkForUpdates();
  assert.deepEqual([found.version, found.rollout, found.size], ['2.0.0', 100, pkg.Size]);
  const got = await u.downloadUpdate();
  assert.equal(h.sha256(path.join(got.dir, 'bundle.zip')), pkg.SHA256);
});

test('what a release says about itself: notes shown, a newer macOS skipped, another channel refused', async (t) => {
  const s = await h.scene(t);
  const notes = path.join(s.work, 'notes.txt');
  fs.writeFileSync(notes, 'Faster sync.\n');
  const next = h.app(path.join(s.work, 'build/2.1.0/Fenly.app'), '2.1.0', { record: s.record, updatesDir: s.updatesDir });
  h.release(s.work, s.feedDir, next, '2.1.0', { signArgs: ['--notes', notes, '--minimum-system', '13.0', '--critical', '--channel', 'beta'] });
  const reasons = [];
  const check = (extra) => {
    const u = updater(s, extra);
    u.on('update-not-available', (info) => reasons.push([info.reason, info.minimumSystemVersion]));
    return u.checkForUpdates();
  };
  const got = await check({ systemVersion: '14.2.1', channel: 'beta' });
  assert.deepEqual([got.version, got.notes, got.critical, got.minimumSystemVersion, got.channel], ['2.1.0', 'Faster sync.\n', true, '13.0', 'beta']);
  assert.ok(got.released instanceof Date && Math.abs(got.released - Date.now()) < 10 * 60 * 1000);
  // macOS 12 cannot run it: the feed still offers it 2.0.0, which runs anywhere.
  assert.equal((await check({ systemVersion: '12.7.4' })).version, '2.0.0');
  // An index that offers nothing older: not offered, and nothing is fetched past its
  // manifest.
  fs.writeFileSync(path.join(s.feedDir, 'latest.json'), '{"Version":"2.1.0"}');
  const before = s.server.requests.length;
  assert.equal(await check({ systemVersion: '12.7.4' }), null);
  assert.deepEqual(reasons, [['system', '13.0']]);
  assert.deepEqual(s.server.requests.slice(before).map((r) => r.path), ['/latest.json', '/2.1.0/manifest.json']);
  // The stable feed's updater takes no beta release, nor one signed for no channel.
  await assert.rejects(check({ systemVersion: '14.2.1', channel: 'stable' }), { code: 'ERR_FEED', message: /signed for channel beta, not stable/ });
  fs.writeFileSync(path.join(s.feedDir, 'latest.json'), '{"Version":"2.0.0"}');
  await assert.rejects(check({ channel: 'stable' }), { code: 'ERR_FEED', message: /signed for no channel, not stable/ });
  assert.throws(() => updater(s, { systemVersion: '23.1.0' }), { code: 'ERR_ARGUMENT' }, 'a Darwin kernel version is no macOS version');
});

test('a signed index: verified before anything else, refused expired, unsigned, of another key or channel', async (t) => {
  const s = await h.scene(t);
  const testKey = crypto.createPrivateKey(fs.readFileSync(path.join(__dirname, '../../tests/testdata/test-key.pem')));
  const otherKey = crypto.generateKeyPairSync('ed25519').privateKey;
  const day = 86400000;
  const at = (ms) => new Date(Date.now() + ms).toISOString().replace(/\.\d{3}Z$/, 'Z');
  // index writes latest.json as publish --key writes it; fields change what is signed.
  const index = (fields = {}, { key = testKey, outside = {} } = {}) => {
    const payload = JSON.stringify({ Version: '2.0.0', Rollout: 100, Expires: at(30 * day), ...fields });
    const signature = crypto.sign(null, Buffer.from(payload), key).toString('base64');
    fs.writeFileSync(path.join(s.feedDir, 'latest.json'), JSON.stringify({ Version: '2.0.0', Rollout: 100, ...outside, Payload: payload, Signature: signature }));
  };
  const check = (extra) => updater(s, { signedIndex: true, ...extra }).checkForUpdates();
  index();
  assert.equal((await check()).version, '2.0.0');
  index({ Expires: at(-2 * 60 * 1000) }); // within the clocks' skew
  assert.equal((await check()).version, '2.0.0');
  const cases = [
    ['unsigned', () => fs.writeFileSync(path.join(s.feedDir, 'latest.json'), '{"Version":"2.0.0","Rollout":100}'), /not signed, and this app takes a signed index only/],
    ['expired', () => index({ Expires: at(-day) }), /expired at .*; the feed must be published again/],
    ['far in the future', () => index({ Expires: at(400 * day) }), /longer than an index is signed for/],
    ['signed by another key', () => index({}, { key: otherKey }), /does not verify with the release key/],
    ['saying other than it is signed for', () => index({}, { outside: { Rollout: 50 } }), /says other than what it is signed for/],
    ['for another channel', () => index({ Channel: 'beta' }), /signed for channel beta, not stable/, { channel: 'stable' }],
    ['without Expires', () => index({ Expires: undefined }), /no valid Expires/],
  ];
  for (const [name, make, message, extra] of cases) {
    make();
    const before = s.server.requests.length;
    await assert.rejects(check(extra), { code: 'ERR_FEED', message }, name);
    assert.deepEqual(s.server.requests.slice(before).map((r) => r.path), ['/latest.json'], name);
  }
  // An app that does not ask for a signed index reads the members beside the envelope.
  index({}, { outside: { Version: '2.0.0' } });
  assert.equal((await updater(s).checkForUpdates()).version, '2.0.0');

  // Serials: an index older than one this installation accepted is refused, one signed
  // without a serial counting as the oldest; the same or a newer one is taken.
  const steps = [
    [{ Serial: 5 }, null],
    [{ Serial: 5 }, null],
    [{ Serial: 4 }, /serial 4\) is older than one already seen from this feed \(serial 5\)/],
    [{}, /serial none\) is older than one already seen from this feed \(serial 5\)/],
    [{ Serial: -1 }, /negative Serial/],
    [{ Serial: 2 ** 40 }, null],
    [{ Serial: 6 }, /older than one already seen from this feed \(serial 1099511627776\)/],
  ];
  for (const [fields, refused] of steps) {
    index(fields);
    if (refused) await assert.rejects(check(), { code: 'ERR_FEED', message: refused }, JSON.stringify(fields));
    else assert.equal((await check()).version, '2.0.0', JSON.stringify(fields));
  }
  // Kept per feed: another feed's serials start afresh.
  const other = await h.serve(t, s.feedDir);
  index({ Serial: 6 });
  assert.equal((await check({ feedURL: other.url })).version, '2.0.0');
});

test('a signed index from before a pull, served again, is refused: the pull stays pulled', async (t) => {
  const s = await h.scene(t); // 1.0.0 installed; the feed offers 2.0.0
  const keyFile = path.join(__dirname, '../../tests/testdata/test-key.pem');
  const publish = (r, ...more) => {
    const p = spawnSync(h.tool, ['publish', '--key', keyFile, '--expires', '30d', '--feed', s.feedDir, ...more, r.manifest, '--platform', `darwin-x64=${r.zip}`, '--platform', `darwin-arm64=${r.zip}`], { encoding: 'utf8' });
    assert.equal(p.status, 0, p.stderr);
  };
  const good = h.release(s.work, path.join(s.work, 'made'), h.app(path.join(s.work, 'build/1.5.0/Fenly.app'), '1.5.0', { record: s.record, updatesDir: s.updatesDir }), '1.5.0');
  const latest = path.join(s.feedDir, 'latest.json');
  publish(good, '--pull');
  publish(s.published); // 2.0.0, signed
  const before = fs.readFileSync(latest);
  const check = () => updater(s, { signedIndex: true }).checkForUpdates();
  assert.equal((await check()).version, '2.0.0');
  publish(good, '--pull'); // 2.0.0 turns out bad
  assert.equal((await check()).version, '1.5.0');
  // A retried job publishing the pull again is taken.
  publish(good, '--pull');
  assert.equal((await check()).version, '1.5.0');
  // The index from before the pull differs from the one after only in what is signed.
  fs.writeFileSync(latest, before);
  await assert.rejects(check(), { code: 'ERR_FEED', message: /latest\.json: the signed index \(serial \d+\) is older than one already seen from this feed/ });
});

test('a bad feed fails with a code and the URL that failed', async (t) => {
  const s = await h.scene(t);
  const cases = [
    { name: 'no index', bend: (rel) => rel === '/latest.json' && [404, 'gone'], code: 'ERR_NETWORK', message: /latest\.json: HTTP 404/ },
    { name: 'no manifest', bend: (rel) => rel.endsWith('manifest.json') && [404, ''], code: 'ERR_NETWORK', message: /2\.0\.0\/manifest\.json: HTTP 404/ },
    { name: 'index without version', bend: (rel) => rel === '/latest.json' && [200, '{"Rollout":100}'], code: 'ERR_FEED', message: /no valid Version/ },
    { name: 'index naming a path', bend: (rel) => rel === '/latest.json' && [200, '{"Version":"../../etc"}'], code: 'ERR_FEED', message: /no valid Version/ },
    { name: 'index with a fractional rollout', bend: (rel) => rel === '/latest.json' && [200, '{"Version":"2.0.0","Rollout":50.5}'], code: 'ERR_FEED', message: /not a 64-bit integer for Rollout/ },
    { name: 'index too large', bend: (rel) => rel === '/latest.json' && [200, ' '.repeat(70000)], code: 'ERR_FEED', message: /longer than/ },
    { name: 'an older release not older', bend: (rel) => rel === '/latest.json' && [200, '{"Version":"2.0.0","MinimumSystemVersion":"14.0","Older":{"2.0.0":{}}}'], code: 'ERR_FEED', message: /Older "2\.0\.0": not older than 2\.0\.0/ },
    { name: 'an older release with a bad rollout', bend: (rel) => rel === '/latest.json' && [200, '{"Version":"2.0.0","Older":{"1.5.0":{"Rollout":101}}}'], code: 'ERR_FEED', message: /Older "1\.5\.0": Rollout 101 is not 0 to 100/ },
    { name: 'an older release for no macOS', bend: (rel) => rel === '/latest.json' && [200, '{"Version":"2.0.0","Older":{"1.5.0":{"MinimumSystemVersion":"23.0"}}}'], code: 'ERR_FEED', message: /MinimumSystemVersion "23\.0" is not a macOS version/ },
    // Far larger than a signed manifest is: refused before anything of it is decoded.
    { name: 'manifest too large', bend: (rel) => rel.endsWith('manifest.json') && [200, `{"Payload":"${'x'.repeat(600 * 1024)}"}`], code: 'ERR_FEED', message: /2\.0\.0\/manifest\.json: longer than 262144 bytes/ },
    { name: 'manifest of another version', bend: (rel) => rel === '/latest.json' && [200, '{"Version":"2.0.1"}'], code: 'ERR_NETWORK', message: /2\.0\.1\/manifest\.json: HTTP 404/ },
  ];
  for (const c of cases) {
    const w = await h.serve(t, s.feedDir, (req, res, file, rel) => {
      const a = c.bend(rel);
      if (a) res.writeHead(a[0]).end(a[1]);
      return Boolean(a);
    });
    await assert.rejects(updater(s, { feedURL: w.url }).checkForUpdates(), (err) => {
      assert.equal(err.code, c.code, c.name);
      assert.match(err.message, c.message, c.name);
      return true;
    });
  }
});

test('a redirect that cannot be followed is an answer, not tried again', async (t) => {
  const s = await h.scene(t);
  const cases = [
    { name: 'a loop', extra: {}, location: '/latest.json', message: /more than 5 redirects/, requests: 6 },
    { name: 'no Location', extra: {}, location: null, message: /redirect 302 without a Location/, requests: 1 },
    { name: 'maxRedirects: 0', extra: { maxRedirects: 0 }, location: '/elsewhere.json', message: /more than 0 redirects/, requests: 1 },
    { name: 'a Location that is no URL', extra: {}, location: 'http://[', message: /a redirect to a Location that is not a URL/, requests: 1 },
  ];
  for (const c of cases) {
    const w = await h.serve(t, s.feedDir, (req, res, file, rel) => rel === '/latest.json' && (res.writeHead(302, c.location === null ? {} : { location: c.location }).end(), true));
    await assert.rejects(updater(s, { feedURL: w.url, retries: 3, ...c.extra }).checkForUpdates(), { code: 'ERR_NETWORK', message: c.message }, c.name);
    assert.equal(w.requests.length, c.requests, c.name);
  }
});

test('the body of a redirect or an error status is not read: its connection is closed', async (t) => {
  const s = await h.scene(t);
  // A body of 256 MiB, sent as fast as the client takes it; reading it to its end shows
  // as a response that finished.
  const sent = [];
  const flood = (res, status, headers) => {
    res.writeHead(status, headers);
    const chunk = Buffer.alloc(64 * 1024, 0x20);
    let left = 4096;
    const pump = () => {
      while (left > 0 && !res.destroyed) {
        left--;
        if (!res.write(chunk)) return res.once('drain', pump);
      }
      if (left === 0) res.end();
    };
    sent.push(new Promise((r) => res.on('close', () => r(res.writableFinished))));
    pump();
    return true;
  };
  const cases = [
    { name: 'redirect', bend: (res, rel) => rel.startsWith('/old/') && flood(res, 302, { location: `/${rel.slice(5)}` }), ok: true },
    { name: 'error status', bend: (res, rel) => rel === '/old/latest.json' && flood(res, 500, {}) },
  ];
  for (const c of cases) {
    sent.length = 0;
    const w = await h.serve(t, s.feedDir, (req, res, file, rel) => c.bend(res, rel));
    const check = updater(s, { feedURL: `${w.url}old/` }).checkForUpdates();
    if (c.ok) assert.ok(await check, c.name);
    else await assert.rejects(check, { code: 'ERR_NETWORK', message: /HTTP 500/ }, c.name);
    assert.ok(sent.length > 0, c.name);
    assert.deepEqual(await Promise.all(sent), sent.map(() => false), c.name);
  }
});

test('the index names the version its manifest is signed for', async (t) => {
  const s = await h.scene(t);
  fs.mkdirSync(path.join(s.feedDir, '2.0.5'));
  fs.copyFileSync(path.join(s.feedDir, '2.0.0/manifest.json'), path.join(s.feedDir, '2.0.5/manifest.json'));
  fs.writeFileSync(path.join(s.feedDir, 'latest.json'), '{"Version":"2.0.5"}');
  await assert.rejects(updater(s).checkForUpdates(), { code: 'ERR_FEED', message: /names 2\.0\.5, but its manifest is signed for 2\.0\.0/ });
});

test('feeds need HTTPS except on loopback addresses', () => {
  const base = { version: '1.0.0', updatesDir: '/tmp/x', publicKey: h.publicKey };
  for (const url of ['http://127.0.0.1:8080/feed', 'http://127.3.4.5/', 'http://[::1]:9/', 'http://localhost/f/', 'https://updates.example.com/stable/']) {
    assert.doesNotThrow(() => new Updater({ ...base, feedURL: url }), url);
  }
  const bad = [
    ['http://updates.example.com/', 'ERR_INSECURE'],
    ['http://127.0.0.1.example.com/', 'ERR_INSECURE'],
    ['http://10.0.0.1/', 'ERR_INSECURE'],
    ['ftp://127.0.0.1/', 'ERR_URL'],
    ['file:///tmp/feed/', 'ERR_URL'],
    ['not a url', 'ERR_URL'],
  ];
  for (const [url, code] of bad) assert.throws(() => new Updater({ ...base, feedURL: url }), { code }, url);
  assert.throws(() => new Updater({ ...base, publicKey: 'AAAA' }), { code: 'ERR_ARGUMENT' });
  // A list of keys, while the release key is replaced: the installer's own first.
  for (const [keys, message] of [
    [[], /publicKey: a list of 1 to 4 keys, the installer's own first, not 0/],
    [Array(5).fill(h.publicKey), /not 5/],
    [[h.publicKey, 'AAAA'], /publicKey\[1\]: not a base64 SubjectPublicKeyInfo/],
    [[h.publicKey, 7], /publicKey\[1\]: not a base64/],
  ]) {
    assert.throws(() => new Updater({ ...base, publicKey: keys }), { code: 'ERR_ARGUMENT', message }, String(keys.length));
  }
  assert.ok(new Updater({ ...base, publicKey: [h.publicKey] }));
});

test('numeric options are checked when the Updater is made', () => {
  const base = { version: '1.0.0', updatesDir: '/tmp/x' };
  const bad = [
    [{ timeout: '30s' }, 'timeout: "30s" is not a number of at least 1'],
    [{ timeout: NaN }, 'timeout: NaN is not a number of at least 1'],
    [{ timeout: -1 }, 'timeout: -1 is not a number of at least 1'],
    [{ retries: -5 }, 'retries: -5 is not a whole number of at least 0'],
    [{ retries: 1.5 }, 'retries: 1.5 is not a whole number of at least 0'],
    [{ maxRedirects: 'x' }, 'maxRedirects: "x" is not a whole number of at least 0'],
    [{ pid: 'abc' }, 'pid: "abc" is not a whole number of at least 1'],
    [{ readyTimeout: Infinity }, 'readyTimeout: Infinity is not a number of at least 1'],
    [{ retryDelay: -1 }, 'retryDelay: -1 is not a number of at least 0'],
    [{ fetch: 'net.fetch' }, /^fetch: want a WHATWG fetch function/],
    [{ headers: { authorization: 'Bearer a\r\nX-Evil: 1' } }, 'headers: the value of authorization is not a one-line string'],
    [{ headers: { 'bad name': 'x' } }, 'headers: "bad name" is not a header name'],
    [{ headers: 'Bearer x' }, 'headers: want an object of header names and values'],
    [{ ca: 42 }, 'ca: want PEM certificates: a string or Buffer, or a list of them'],
    [{ ca: 'PEM', fetch: () => {} }, /^ca: applies to Node's own fetch only/],
    [{ alwaysInRollout: 'yes' }, 'alwaysInRollout: want true or false'],
    // Past what a timer can wait, a Node timer fires at once: every request would time out.
    [{ timeout: 2 ** 31 }, 'timeout: 2147483648 is more than 2147483647 (about 24.8 days, the longest a timer waits)'],
    [{ confirmTimeout: 2 ** 40 }, /^confirmTimeout: 1099511627776 is more than 2147483647/],
    [{ retryDelay: 2 ** 31 }, /^retryDelay: 2147483648 is more than 2147483647/],
    [{ retries: 101 }, 'retries: 101 is more than 100'],
    [{ maxRedirects: 21 }, 'maxRedirects: 21 is more than 20'],
    // A flag in a string would read as true.
    [{ allowDowngrade: 'false' }, 'allowDowngrade: "false" is not true or false'],
    [{ retryRolledBack: 'no' }, 'retryRolledBack: "no" is not true or false'],
    [{ differential: 'false' }, 'differential: "false" is not true or false'],
    [{ signedIndex: 1 }, 'signedIndex: 1 is not true or false'],
    // A misspelt option would be ignored: an app would believe its index is signed.
    [{ signedindex: true }, 'signedindex: not an option of Updater (did you mean signedIndex?)'],
    [{ feedUrl: 'https://updates.example.com/' }, 'feedUrl: not an option of Updater (did you mean feedURL?)'],
    [{ autoDownload: true }, 'autoDownload: not an option of Updater'],
    [{ platform: 'arm64' }, 'platform: "arm64" is not one of darwin-x64, darwin-arm64'],
    [{ env: 'VORN_TRIAL=x' }, 'env: want an object of environment variables'],
    // The logger is called when a listener throws: a missing method would end the process.
    [{ logger: { info() {}, warn() {} } }, 'logger: want an object with info(), warn() and error() methods, such as console'],
    [{ logger: (m) => m }, /^logger: want an object with info\(\), warn\(\) and error\(\) methods/],
  ];
  for (const [extra, message] of bad) {
    assert.throws(() => new Updater({ ...base, ...extra }), { code: 'ERR_ARGUMENT', message }, JSON.stringify(extra));
  }
  assert.doesNotThrow(() => new Updater({ ...base, timeout: 500, retries: 0, maxRedirects: 0, pid: 42, readyTimeout: 1000 }));
  assert.doesNotThrow(() => new Updater({ ...base, ca: [Buffer.from('PEM'), 'PEM'], headers: () => ({}) }));
  // What index.d.ts allows: certificates as bytes of any Uint8Array, the two platforms.
  assert.doesNotThrow(() => new Updater({ ...base, ca: [new TextEncoder().encode('PEM'), 'PEM'] }));
  assert.doesNotThrow(() => new Updater({ ...base, ca: new Uint8Array(3), platform: 'darwin-arm64', logger: console, allowDowngrade: false, differential: true }));
  assert.doesNotThrow(() => new Updater({ ...base, timeout: 2 ** 31 - 1, retries: 100, maxRedirects: 20, feedURL: undefined }));
  assert.throws(() => new Updater('1.0.0'), { code: 'ERR_ARGUMENT', message: 'options: want an object' });
  assert.doesNotThrow(() => new Updater({ ...base, headers: { authorization: 'Bearer x' }, fetch: async () => {} }));
  // Credentials in the feed URL are refused, and not repeated in the message.
  assert.throws(
    () => new Updater({ ...base, feedURL: 'https://deploy:s3cret@updates.example.com/stable/' }),
    (err) => err.code === 'ERR_URL' && !err.message.includes('s3cret') && /user name or password/.test(err.message),
  );
});

test('a staged rollout reaches the same installations every time, and more as it widens', async (t) => {
  const s = await h.scene(t);
  const dirs = Array.from({ length: 40 }, (_, i) => path.join(s.work, `machine-${i}`));
  const offered = async (percent) => {
    fs.writeFileSync(path.join(s.feedDir, 'latest.json'), JSON.stringify({ Version: '2.0.0', Rollout: percent }));
    const got = new Set();
    for (const d of dirs) if (await updater(s, { updatesDir: d }).checkForUpdates()) got.add(d);
    return got;
  };
  assert.equal((await offered(0)).size, 0);
  const some = await offered(30);
  assert.deepEqual(await offered(30), some);
  const more = await offered(70);
  for (const d of some) assert.ok(more.has(d));
  assert.ok(some.size > 0 && some.size < more.size && more.size < dirs.length, `${some.size} ${more.size}`);
  assert.equal((await offered(100)).size, dirs.length);
});

test('an installation set inside the rollout is offered every share, and the others draw as before', async (t) => {
  const s = await h.scene(t);
  const dirs = Array.from({ length: 20 }, (_, i) => path.join(s.work, `machine-${i}`));
  const publish = (percent) => fs.writeFileSync(path.join(s.feedDir, 'latest.json'), JSON.stringify({ Version: '2.0.0', Rollout: percent }));
  const offered = async () => {
    const got = new Set();
    for (const d of dirs) if (await updater(s, { updatesDir: d }).checkForUpdates()) got.add(d);
    return got;
  };
  const qa = [
    ['by the option', { alwaysInRollout: true }],
    ['by the environment', { env: { VORN_ALWAYS_IN_ROLLOUT: '1' } }],
  ];
  for (const percent of [0, 10, 50]) {
    publish(percent);
    const before = await offered();
    for (const [how, extra] of qa) {
      const dir = path.join(s.work, `qa ${how}`);
      const u = updater(s, { updatesDir: dir, ...extra });
      assert.equal((await u.checkForUpdates())?.version, '2.0.0', `${how} at ${percent}%`);
      assert.deepEqual(u.events.at(-1), ['update-available', undefined]);
      // Its own draw is neither made nor read: without the setting it draws as any other.
      assert.ok(!fs.existsSync(path.join(dir, 'installation-seed')), how);
    }
    assert.deepEqual(await offered(), before, `${percent}%`);
  }
  // The app's option has the last word over the environment; another value is no setting.
  publish(0);
  for (const extra of [{ alwaysInRollout: false, env: { VORN_ALWAYS_IN_ROLLOUT: '1' } }, { env: { VORN_ALWAYS_IN_ROLLOUT: 'yes' } }]) {
    const u = updater(s, { updatesDir: path.join(s.work, 'qa off'), ...extra });
    assert.equal(await u.checkForUpdates(), null, JSON.stringify(extra));
    assert.deepEqual(u.events.at(-1), ['update-not-available', 'rollout']);
  }
});

test('versions order by number, a pre-release before its release', () => {
  const ascending = ['0.9.0', '1.0.0-alpha', '1.0.0-alpha.1', '1.0.0-alpha.beta', '1.0.0-beta.2', '1.0.0-beta.11', '1.0.0-rc.1', '1.0.0-rc.9007199254740992', '1.0.0-rc.9007199254740993', '1.0.0', '1.0.1', '1.2.0', '1.10.0', '2.0.0', '99999999999999999998.0.0', '99999999999999999999.0.0'];
  for (let i = 0; i < ascending.length; i++) {
    for (let j = 0; j < ascending.length; j++) {
      assert.equal(compareVersions(ascending[i], ascending[j]), Math.sign(i - j), `${ascending[i]} ${ascending[j]}`);
    }
  }
  assert.equal(compareVersions('1.0.0+build.5', '1.0.0'), 0);
  // Semantic versions only: what vorn-release sign refuses, the library refuses too.
  for (const bad of ['', '1', '1.0', '1.0.0.0', '01.0.0', '1.01.0', '1.0.0-01', 'v1.0.0', '1..0', '1.0.0-', '1.0.0-beta..1', '1/0', ' 1.0.0']) {
    assert.throws(() => compareVersions(bad, '1.0.0'), { code: 'ERR_ARGUMENT' }, bad);
    assert.throws(() => new Updater({ version: bad, updatesDir: '/tmp/x' }), { code: 'ERR_ARGUMENT' }, bad);
  }
});

test("the feed URL's query rides on every request of the feed", async (t) => {
  const seen = [];
  // A private store that takes its token in the query, and refuses a request without it.
  const s = await h.scene(t, {
    bend: (req, res) => {
      const q = new URL(req.url, 'http://x').search;
      seen.push([new URL(req.url, 'http://x').pathname, q]);
      if (q === '?token=abc') return false;
      res.writeHead(403).end('no token');
      return true;
    },
  });
  const u = new Updater(h.options(s, { feedURL: `${s.server.url}?token=abc` }));
  assert.equal((await u.checkForUpdates()).version, '2.0.0');
  await u.downloadUpdate();
  assert.deepEqual(
    seen.map(([p]) => p),
    ['/latest.json', '/2.0.0/manifest.json', '/2.0.0/bundle.zip.blockmap', '/2.0.0/bundle.zip'],
  );
  assert.ok(seen.every(([, q]) => q === '?token=abc'), JSON.stringify(seen));
  // What the app's logs and error reports show never carries the token.
  const lines = [];
  const logger = { info: (m) => lines.push(m), warn: (m) => lines.push(m), error: (m) => lines.push(m) };
  const refused = new Updater(h.options(s, { feedURL: `${s.server.url}?token=wrong`, retries: 0, logger }));
  const err = await refused.checkForUpdates().catch((e) => e);
  assert.equal(err.code, 'ERR_NETWORK');
  assert.match(err.message, /\/latest\.json\?…: HTTP 403/);
  assert.ok(lines.length > 0);
  assert.ok(![err.message, err.url, ...lines].some((l) => l.includes('wrong')), JSON.stringify([err.message, err.url, lines]));
});

test("headers() that fails is told as the app's function failing, and not tried again", async (t) => {
  const s = await h.scene(t);
  const cases = [
    ['throws', () => {
      throw new Error('keychain locked');
    }],
    ['rejects', async () => Promise.reject(new Error('keychain locked'))],
  ];
  for (const [name, headers] of cases) {
    const before = s.server.requests.length;
    await assert.rejects(updater(s, { headers }).checkForUpdates(), { code: 'ERR_ARGUMENT', message: /^headers: the app's function failed for http:\/\/127\.0\.0\.1:\d+\/latest\.json: keychain locked$/ }, name);
    assert.equal(s.server.requests.length, before, name);
  }
  await assert.rejects(updater(s, { headers: () => ({ 'bad name': 'x' }) }).checkForUpdates(), { code: 'ERR_ARGUMENT', message: `headers: what the app's function gave: "bad name" is not a header name` });
});

test('a feed that still serves older Macs: each takes the newest release its system runs, signed index or not', async (t) => {
  const s = await h.scene(t); // 1.0.0 installed
  const keyFile = path.join(__dirname, '../../tests/testdata/test-key.pem');
  const made = {};
  for (const [v, minimum] of [['1.5.0', '11.0'], ['2.0.0', '12.0'], ['2.0.1', '12.0'], ['2.9.0', '14.0'], ['3.0.0', '14.0'], ['3.1.0', '14.0']]) {
    const bundle = h.app(path.join(s.work, `build/${v}/Fenly.app`), v, { record: s.record, updatesDir: s.updatesDir });
    made[v] = h.release(s.work, path.join(s.work, `made-${v}`), bundle, v, { single: true, signArgs: ['--minimum-system', minimum] });
  }
  const unsignedFeed = path.join(s.work, 'feed-plain');
  const signedFeed = path.join(s.work, 'feed-signed');
  const publishing = (feedDir, v, ...more) => {
    const signing = feedDir === signedFeed ? ['--key', keyFile, '--expires', '30d'] : ['--public-key', h.publicKey];
    const start = fs.existsSync(path.join(feedDir, 'latest.json')) ? [] : ['--new-feed'];
    return spawnSync(h.tool, ['publish', ...signing, '--feed', feedDir, ...start, ...more, made[v].manifest, made[v].zip], { encoding: 'utf8' });
  };
  const publish = (feedDir, v, ...more) => {
    const p = publishing(feedDir, v, ...more);
    assert.equal(p.status, 0, p.stderr);
    return p;
  };
  const offers = (feedDir) => {
    const index = JSON.parse(fs.readFileSync(path.join(feedDir, 'latest.json'), 'utf8'));
    const signed = index.Payload ? JSON.parse(index.Payload) : index;
    assert.deepEqual([signed.Version, signed.MinimumSystemVersion, signed.Older], [index.Version, index.MinimumSystemVersion, index.Older]);
    return [index.Version, index.Older];
  };
  for (const feedDir of [unsignedFeed, signedFeed]) {
    publish(feedDir, '1.5.0');
    publish(feedDir, '2.0.0', '--rollout', '40');
    const told = publish(feedDir, '3.0.0');
    assert.match(told.stderr, /latest\.json still offers 2\.0\.0 to macOS 12\.0 and later below the newest release's minimum, to 40%\n.*still offers 1\.5\.0 to macOS 11\.0 and later/s);
    assert.deepEqual(offers(feedDir), ['3.0.0', { '2.0.0': { Rollout: 40, MinimumSystemVersion: '12.0' }, '1.5.0': { Rollout: 100, MinimumSystemVersion: '11.0' } }]);
  }
  const server = { plain: await h.serve(t, unsignedFeed), signed: await h.serve(t, signedFeed) };
  const cases = [
    { system: '14.2.1', version: '3.0.0' },
    { system: '13.6', version: '2.0.0' },
    { system: '12.0', version: '2.0.0' },
    { system: '11.7.10', version: '1.5.0' },
    { system: '10.15.7', reason: 'system', minimum: '11.0' }, // fits none of them
  ];
  for (const [name, extra] of [['plain', {}], ['signed', { signedIndex: true }]]) {
    for (const c of cases) {
      const u = updater(s, { feedURL: server[name].url, systemVersion: c.system, alwaysInRollout: true, ...extra });
      let heard;
      u.on('update-not-available', (info) => (heard = info));
      const found = await u.checkForUpdates();
      if (c.version) {
        assert.equal(found && found.version, c.version, `${name} ${c.system}`);
      } else {
        assert.equal(found, null, `${name} ${c.system}`);
        assert.deepEqual([heard.reason, heard.minimumSystemVersion], [c.reason, c.minimum], `${name} ${c.system}`);
      }
    }
  }
  // A pulled release never comes back for older systems; a newer one keeps them served,
  // each at the rollout its last publish gave it (the pull offered 2.0.0 to all).
  for (const feedDir of [unsignedFeed, signedFeed]) {
    publish(feedDir, '2.0.0', '--pull');
    assert.deepEqual(offers(feedDir), ['2.0.0', { '1.5.0': { Rollout: 100, MinimumSystemVersion: '11.0' } }]);
    publish(feedDir, '3.1.0');
    assert.deepEqual(offers(feedDir), ['3.1.0', { '2.0.0': { Rollout: 100, MinimumSystemVersion: '12.0' }, '1.5.0': { Rollout: 100, MinimumSystemVersion: '11.0' } }]);
    // The older line's fix moves nobody on 3.1.0 back: it takes 2.0.0's place.
    const fix = publish(feedDir, '2.0.1', '--rollout', '50');
    assert.match(fix.stderr, /2\.0\.1 published to .* for the systems 3\.1\.0 does not run on, offered to 50% of their installations/);
    assert.deepEqual(offers(feedDir), ['3.1.0', { '2.0.1': { Rollout: 50, MinimumSystemVersion: '12.0' }, '1.5.0': { Rollout: 100, MinimumSystemVersion: '11.0' } }]);
    const before = fs.readFileSync(path.join(feedDir, 'latest.json'), 'utf8');
    for (const [v, message] of [
      ['2.0.0', /already offers a release newer than 2\.0\.0 to the systems it runs on; a release for older systems is not moved back/],
      ['2.9.0', /offers 3\.1\.0, newer than 2\.9\.0; .*pass --pull/], // for the newest's systems: a move back
    ]) {
      const refused = publishing(feedDir, v);
      assert.equal(refused.status, 1, refused.stderr);
      assert.match(refused.stderr, message);
      assert.equal(fs.readFileSync(path.join(feedDir, 'latest.json'), 'utf8'), before);
    }
  }
  const fixed = await updater(s, { feedURL: server.signed.url, systemVersion: '13.6', signedIndex: true, alwaysInRollout: true }).checkForUpdates();
  assert.equal(fixed.version, '2.0.1');
});
