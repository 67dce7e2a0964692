'use strict';
// The library on the networks apps meet: the app's own fetch and headers, a proxy that
// asks for credentials, cancelling, limits that hold against a dripping server, listeners
// that throw, and an app that runs where it cannot be replaced.
const assert = require('assert/strict');
const { execFileSync, spawn, spawnSync } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const test = require('node:test');
const { Updater, VornError } = require('..');
const h = require('./harness');

const BUNDLE = '/2.0.0/bundle.zip';
const updateDirs = (dir) => (fs.existsSync(dir) ? fs.readdirSync(dir).filter((n) => /^vorn-[0-9a-f]{32}$/.test(n)) : []);

test("a fetch passed in carries every request; the app's headers go to the feed's origin only", async (t) => {
  const s = await h.scene(t);
  const mirror = await h.serve(t, s.feedDir);
  // The feed sends the archive to a mirror of another origin (another port).
  const feed = await h.serve(t, s.feedDir, (req, res, file, rel) => rel === BUNDLE && (res.writeHead(302, { location: `${mirror.url}${BUNDLE.slice(1)}` }).end(), true));
  const seen = [];
  let token = 0;
  const u = new Updater(
    h.options(s, {
      feedURL: feed.url,
      fetch: (url, init) => {
        seen.push(new URL(url).pathname);
        return fetch(url, init);
      },
      // A token that expires is asked for per request.
      headers: () => ({ authorization: `Bearer token-${++token}` }),
    }),
  );
  await u.checkForUpdates();
  const got = await u.downloadUpdate();
  assert.equal(h.sha256(path.join(got.dir, 'bundle.zip')), h.sha256(s.published.zip));
  assert.deepEqual(seen, ['/latest.json', '/2.0.0/manifest.json', '/2.0.0/bundle.zip.blockmap', BUNDLE, BUNDLE]);
  const auth = feed.requests.map((r) => r.headers.authorization);
  assert.deepEqual(auth, auth.map((_, i) => `Bearer token-${i + 1}`));
  assert.deepEqual(mirror.requests.map((r) => [r.path, r.headers.authorization]), [[BUNDLE, undefined]]);
});

// proxy runs tinyproxy on 127.0.0.1, asking for the credentials given; it ends with the test.
async function proxy(t, user, password) {
  const port = await new Promise((resolve) => {
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      const p = probe.address().port;
      probe.close(() => resolve(p));
    });
  });
  const dir = h.tempDir(t);
  const conf = path.join(dir, 'tinyproxy.conf');
  fs.writeFileSync(conf, [`Port ${port}`, 'Listen 127.0.0.1', 'Timeout 60', 'MaxClients 50', 'Allow 127.0.0.1', `BasicAuth ${user} ${password}`, 'LogLevel Info', `LogFile "${path.join(dir, 'log')}"`, ''].join('\n'));
  const child = spawn('tinyproxy', ['-d', '-c', conf], { stdio: 'ignore' });
  t.after(() => child.kill());
  for (let i = 0; ; i++) {
    const up = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => resolve(c.end() && true)).on('error', () => resolve(false));
    });
    if (up) break;
    if (i > 200) throw new Error('tinyproxy did not start');
    await new Promise((r) => setTimeout(r, 25));
  }
  return { uri: `http://127.0.0.1:${port}`, log: () => fs.readFileSync(path.join(dir, 'log'), 'utf8') };
}

const haveProxy = spawnSync('tinyproxy', ['-v']).error ? 'tinyproxy is not installed (./dev test installs it)' : false;

test('a whole update through an authenticating proxy, with the fetch the app passes in', { skip: haveProxy }, async (t) => {
  const { uri, log } = await proxy(t, 'vorn', 's3cret');
  const token = `Basic ${Buffer.from('vorn:s3cret').toString('base64')}`;

  // The wrong password: the proxy's 407, and nothing reaches the feed.
  const denied = await h.scene(t);
  const refused = await h.host(denied, { proxy: { uri, token: `Basic ${Buffer.from('vorn:wrong').toString('base64')}` } });
  assert.deepEqual(refused.events.filter((e) => e.event === 'error').map((e) => e.code), ['ERR_NETWORK']);
  assert.equal(denied.server.requests.length, 0);

  // The host in its own process, its fetch going through the proxy; the installer swaps
  // and the new version runs.
  const s = await h.scene(t);
  const run = await h.host(s, { proxy: { uri, token } });
  assert.equal(run.code, 0, run.stderr);
  assert.ok(run.events.some((e) => e.event === 'quit'), JSON.stringify(run.events));
  const [launch] = await h.launches(s, 1);
  assert.equal(launch.version, '2.0.0');
  assert.equal(launch.last.outcome, 'installed');
  assert.equal(h.versionAt(s.installed), '2.0.0');
  assert.ok(s.server.requests.length >= 4);
  assert.match(log(), new RegExp(`Request \\(file descriptor \\d+\\): CONNECT 127\\.0\\.0\\.1:${new URL(s.server.url).port} `));

  // HTTPS through the proxy's CONNECT, the test CA trusted by the app's fetch.
  const { fetch: undiciFetch, ProxyAgent } = require('undici');
  const secure = await h.serve(t, s.feedDir, null, { secure: true });
  const dispatcher = new ProxyAgent({ uri, token, requestTls: { ca: h.tlsFiles.cert } });
  t.after(() => dispatcher.close());
  const work = h.tempDir(t);
  const u = new Updater(h.options(s, { feedURL: secure.url, updatesDir: path.join(work, 'Updates'), fetch: (url, init) => undiciFetch(url, { ...init, dispatcher }) }));
  assert.equal((await u.checkForUpdates()).version, '2.0.0');
  const got = await u.downloadUpdate();
  assert.equal(h.sha256(path.join(got.dir, 'bundle.zip')), h.sha256(s.published.zip));
});

// stall serves the first half of the archive and then nothing, the connection kept open.
const stall = (bytes) => (req, res, file, rel) => {
  if (rel !== BUNDLE) return false;
  res.writeHead(200, { 'content-length': bytes.length });
  res.write(bytes.subarray(0, bytes.length >> 1));
  return true;
};

test('a download is cancelled by its signal or by cancelDownload(), and leaves nothing', async (t) => {
  const s = await h.scene(t);
  const w = await h.serve(t, s.feedDir, stall(fs.readFileSync(s.published.zip)));
  const cases = [
    ['by a signal', (u, c) => c.abort()],
    ['by cancelDownload()', (u) => assert.equal(u.cancelDownload(), true)],
  ];
  for (const [name, cancel] of cases) {
    const u = new Updater(h.options(s, { feedURL: w.url, timeout: 20000 }));
    const events = [];
    u.on('update-cancelled', (info) => events.push(info));
    await u.checkForUpdates();
    const controller = new AbortController();
    u.once('download-progress', () => cancel(u, controller));
    await assert.rejects(u.downloadUpdate({ signal: controller.signal }), { code: 'ERR_CANCELLED' }, name);
    await new Promise((r) => setImmediate(r));
    assert.deepEqual(events, [{ version: '2.0.0' }], name);
    assert.deepEqual(updateDirs(s.updatesDir), [], name);
    assert.equal(u.cancelDownload(), false, name);
    await assert.rejects(u.quitAndInstall(), { code: 'ERR_STATE' }, name);
  }
  // A signal aborted before the call: nothing is fetched.
  const u = new Updater(h.options(s, { feedURL: w.url }));
  await u.checkForUpdates();
  const before = w.requests.length;
  await assert.rejects(u.downloadUpdate({ signal: AbortSignal.abort() }), { code: 'ERR_CANCELLED' });
  assert.equal(w.requests.length, before);
  assert.deepEqual(updateDirs(s.updatesDir), []);
});

// drip answers with the length of the whole file and sends it a byte every ms.
const drip = (target, ms) => (req, res, file, rel) => {
  if (rel !== target) return false;
  const bytes = fs.readFileSync(file);
  res.writeHead(200, { 'content-length': bytes.length });
  let i = 0;
  const timer = setInterval(() => {
    if (res.destroyed || i >= bytes.length) return clearInterval(timer);
    res.write(bytes.subarray(i, ++i));
  }, ms);
  res.on('close', () => clearInterval(timer));
  return true;
};

test('limits hold: a dripping server times out, a failed request is tried again as often as retries says', async (t) => {
  const s = await h.scene(t);
  // A small document must be complete within the timeout, however steadily it drips.
  const slowIndex = await h.serve(t, s.feedDir, drip('/latest.json', 100));
  await assert.rejects(new Updater(h.options(s, { feedURL: slowIndex.url, timeout: 500, retries: 0 })).checkForUpdates(), {
    code: 'ERR_TIMEOUT',
    message: /latest\.json: not complete within 500 ms/,
  });
  // The archive must come faster than a minimum rate.
  const slowArchive = await h.serve(t, s.feedDir, drip(BUNDLE, 20));
  const u = new Updater(h.options(s, { feedURL: slowArchive.url, timeout: 300, retries: 1, differential: false }));
  await u.checkForUpdates();
  await assert.rejects(u.downloadUpdate(), { code: 'ERR_TIMEOUT', message: /slower than 1024/ });
  assert.equal(slowArchive.requests.filter((r) => r.path === BUNDLE).length, 2);
  assert.deepEqual(updateDirs(s.updatesDir), []);

  // retries: N is N more attempts after the first; a 4xx is not tried again.
  for (const [status, retries, want] of [[503, 3, 4], [503, 0, 1], [404, 3, 1]]) {
    const busy = await h.serve(t, s.feedDir, (req, res, file, rel) => rel === '/latest.json' && (res.writeHead(status).end(), true));
    await assert.rejects(new Updater(h.options(s, { feedURL: busy.url, retries })).checkForUpdates(), { code: 'ERR_NETWORK', status });
    assert.equal(busy.requests.length, want, `${status}, retries ${retries}`);
  }
});

// reconnecting serves the archive as asked, ranges honoured, but drops every connection
// after n bytes.
const reconnecting = (n) => (req, res, file, rel) => {
  if (rel !== BUNDLE) return false;
  const bytes = fs.readFileSync(file);
  const m = /^bytes=(\d+)-$/.exec(req.headers.range || '');
  const start = m ? Number(m[1]) : 0;
  const head = m ? { 'content-range': `bytes ${start}-${bytes.length - 1}/${bytes.length}` } : {};
  res.writeHead(m ? 206 : 200, { 'content-length': bytes.length - start, etag: '"same"', ...head });
  res.write(bytes.subarray(start, start + n), () => res.destroy());
  return true;
};

test('a server that drops every connection after a few bytes ends the download: a floor and a budget for the whole of it', async (t) => {
  const s = await h.scene(t);
  const size = fs.statSync(s.published.zip).size;
  const cases = [
    // Each attempt brings bytes, so no attempt counts as failed, but together they are
    // far slower than the floor.
    { name: 'slowly', n: 16, extra: { timeout: 300, retryDelay: 50 }, code: 'ERR_TIMEOUT', message: /bytes per second over \d+ attempts, slower than 1024/ },
    // Fast enough, but never done: the attempts run out.
    { name: 'quickly', n: Math.max(16, Math.floor(size / 200)), extra: { timeout: 30000, retryDelay: 0 }, code: 'ERR_NETWORK', message: /after 64 attempts; giving up/, requests: 64 },
  ];
  for (const c of cases) {
    const w = await h.serve(t, s.feedDir, reconnecting(c.n));
    const u = new Updater(h.options(s, { feedURL: w.url, retries: 3, differential: false, updatesDir: path.join(s.work, `Updates-${c.name}`), ...c.extra }));
    await u.checkForUpdates();
    await assert.rejects(u.downloadUpdate(), { code: c.code, message: c.message }, c.name);
    const gets = w.requests.filter((r) => r.path === BUNDLE).length;
    if (c.requests) assert.equal(gets, c.requests, c.name);
    assert.ok(gets > 1 && gets <= 64, `${c.name}: ${gets} requests`);
    // The download is over: another may start.
    await assert.rejects(u.downloadUpdate(), { code: c.code }, c.name);
  }
});

test('cancelDownload() while a kept download is checked again rejects, and keeps it', async (t) => {
  const s = await h.scene(t);
  const first = new Updater(h.options(s));
  await first.checkForUpdates();
  const d = await first.downloadUpdate();
  const u = new Updater(h.options(s));
  const events = [];
  for (const e of ['update-downloaded', 'update-cancelled']) u.on(e, () => events.push(e));
  await u.checkForUpdates();
  const p = u.downloadUpdate();
  assert.equal(u.cancelDownload(), true);
  await assert.rejects(p, { code: 'ERR_CANCELLED' });
  assert.deepEqual(events, ['update-cancelled']);
  await assert.rejects(u.quitAndInstall(), { code: 'ERR_STATE' });
  // The verified download stays, and is taken again.
  assert.deepEqual(updateDirs(s.updatesDir), [path.basename(d.dir)]);
  assert.deepEqual([(await u.downloadUpdate()).dir, events.at(-1)], [d.dir, 'update-downloaded']);
});

test('a listener that throws never stops a download nor loses it', async (t) => {
  const s = await h.scene(t);
  const errors = [];
  const u = new Updater(h.options(s, { logger: { info() {}, warn() {}, error: (m) => errors.push(m) } }));
  for (const e of ['checking-for-update', 'update-available', 'download-progress']) {
    u.on(e, () => {
      throw new Error(`listener of ${e}`);
    });
  }
  u.on('update-downloaded', async () => {
    throw new Error('listener of update-downloaded');
  });
  await u.checkForUpdates();
  const got = await u.downloadUpdate();
  assert.equal(h.sha256(path.join(got.dir, 'bundle.zip')), h.sha256(s.published.zip));
  await new Promise((r) => setImmediate(r));
  for (const e of ['checking-for-update', 'update-available', 'download-progress', 'update-downloaded']) {
    assert.ok(errors.some((m) => m.includes(`a listener of ${e} failed`)), `${e}: ${errors}`);
  }
});

// asUser runs the check of an Updater for the bundle at appPath in a process of the user
// nobody, with the library at library, and gives its result.
function asUser(s, library, appPath) {
  const script = `
    const { Updater } = require(${JSON.stringify(library)});
    const o = JSON.parse(process.argv[1]);
    new Updater(o).checkForUpdates().then(
      () => console.log(JSON.stringify({ ok: true })),
      (e) => console.log(JSON.stringify({ code: e.code, reason: e.reason, message: e.message })));`;
  const o = { ...h.options(s), appPath, updatesDir: path.join(os.tmpdir(), 'vorn-nobody') };
  delete o.quit;
  const out = execFileSync('setpriv', ['--reuid=nobody', '--regid=nogroup', '--clear-groups', process.execPath, '-e', script, JSON.stringify(o)], { encoding: 'utf8', cwd: path.dirname(library) });
  return JSON.parse(out);
}

const root = process.getuid && process.getuid() === 0;

test('an app that runs where it cannot be replaced is told before anything is downloaded', async (t) => {
  const s = await h.scene(t);
  const cases = [];
  let unmount = () => {};
  // Launched from Downloads with the quarantine flag: the system runs a copy of it.
  const translocated = path.join(s.work, 'private/var/folders/zz/T/AppTranslocation/3F2A/d/Fenly.app');
  fs.mkdirSync(translocated, { recursive: true });
  cases.push(['translocated', async () => new Updater(h.options(s, { appPath: translocated })).checkForUpdates()]);

  if (root) {
    // A read-only volume, as a mounted disk image is.
    const image = path.join(s.work, 'image');
    const volume = path.join(s.work, 'Volumes/Fenly');
    h.app(path.join(image, 'Fenly.app'), '1.0.0', { record: s.record, updatesDir: s.updatesDir });
    fs.mkdirSync(volume, { recursive: true });
    const mounted = spawnSync('mount', ['--bind', '-o', 'ro', image, volume]).status === 0 && spawnSync('mount', ['-o', 'remount,bind,ro', volume]).status === 0;
    if (mounted) {
      unmount = () => spawnSync('umount', [volume]);
      cases.push(['read-only', async () => new Updater(h.options(s, { appPath: path.join(volume, 'Fenly.app') })).checkForUpdates()]);
    } else {
      t.diagnostic('read-only case skipped: this machine does not allow a bind mount');
    }
    // A folder this user cannot write: the app installed by another user.
    const shared = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-shared-'));
    t.after(() => fs.rmSync(shared, { recursive: true, force: true }));
    fs.chmodSync(shared, 0o755);
    h.app(path.join(shared, 'Fenly.app'), '1.0.0', { record: s.record, updatesDir: s.updatesDir });
    const library = h.readableLibrary(t);
    cases.push(['not-writable', async () => {
      const r = asUser(s, library, path.join(shared, 'Fenly.app'));
      if (r.ok) return r;
      throw Object.assign(new Error(r.message), r);
    }]);
  } else {
    t.diagnostic('read-only and not-writable cases skipped: they need root to mount and to switch users');
  }

  try {
    for (const [reason, check] of cases) {
      const before = s.server.requests.length;
      await assert.rejects(check(), (err) => {
        assert.equal(err.code, 'ERR_LOCATION', `${reason}: ${err.message}`);
        assert.equal(err.reason, reason);
        // What the user can do about it: move the app, or have an administrator update it.
        const advice = reason === 'not-writable' ? /cannot change .*; an administrator can update it$/ : /move the app to the Applications folder/;
        assert.match(err.message, advice);
        return true;
      });
      assert.equal(s.server.requests.length, before, reason);
    }
  } finally {
    unmount(); // before the test's folders are removed
  }
  // Where it can be replaced, the probe leaves nothing behind.
  assert.ok(await new Updater(h.options(s)).checkForUpdates());
  assert.deepEqual(fs.readdirSync(path.dirname(s.installed)), ['Fenly.app']);
});

test('every event of a call comes before the call settles', async (t) => {
  const s = await h.scene(t);
  const w = await h.serve(t, s.feedDir, stall(fs.readFileSync(s.published.zip)));
  // watch gives the order of u's events and of the call's settling.
  const watch = (u) => {
    const order = [];
    for (const e of ['update-available', 'update-not-available', 'update-downloaded', 'update-cancelled', 'error']) u.on(e, () => order.push(e));
    return { order, settle: (p) => p.then(() => order.push('resolved'), (err) => order.push(`rejected ${err.code}`)) };
  };
  const cases = [
    ['checkForUpdates', {}, (u) => u.checkForUpdates(), ['update-available', 'resolved']],
    ['checkForUpdates, current', { version: '2.0.0' }, (u) => u.checkForUpdates(), ['update-not-available', 'resolved']],
    ['downloadUpdate', {}, async (u) => (await u.checkForUpdates(), u.downloadUpdate()), ['update-available', 'update-downloaded', 'resolved']],
    ['downloadUpdate again, kept', {}, async (u) => (await u.checkForUpdates(), u.downloadUpdate()), ['update-available', 'update-downloaded', 'resolved']],
    ['downloadUpdate out of order', {}, (u) => u.downloadUpdate(), ['error', 'rejected ERR_STATE']],
    [
      'downloadUpdate cancelled',
      { feedURL: w.url, updatesDir: path.join(s.work, 'Updates-cancelled') },
      async (u) => {
        await u.checkForUpdates();
        const p = u.downloadUpdate();
        u.once('download-progress', () => u.cancelDownload());
        return p;
      },
      ['update-available', 'update-cancelled', 'rejected ERR_CANCELLED'],
    ],
    ['a bad feed', { feedURL: `${s.server.url}nowhere/`, retries: 0 }, (u) => u.checkForUpdates(), ['error', 'rejected ERR_NETWORK']],
  ];
  for (const [name, extra, call, want] of cases) {
    const u = new Updater(h.options(s, extra));
    const { order, settle } = watch(u);
    await settle(call(u));
    await new Promise((r) => setImmediate(r));
    assert.deepEqual(order, want, name);
  }
});

test('every rejection is a VornError with a code index.d.ts names, a file the library trips on included', async (t) => {
  const s = await h.scene(t);
  const codes = [...fs.readFileSync(path.join(__dirname, '../index.d.ts'), 'utf8').matchAll(/\| '(ERR_[A-Z]+)'/g)].map((m) => m[1]);
  assert.ok(codes.includes('ERR_FILE') && codes.includes('ERR_INTERNAL'));
  // An updatesDir that is a file, and one inside a file: every call trips on it.
  const file = path.join(s.work, 'a-file');
  fs.writeFileSync(file, '');
  for (const updatesDir of [file, path.join(file, 'Updates')]) {
    const calls = {
      checkForUpdates: (u) => u.checkForUpdates(),
      lastUpdate: (u) => u.lastUpdate(),
      cleanup: (u) => u.cleanup(),
      confirmHealthy: (u) => u.confirmHealthy(),
    };
    for (const [name, call] of Object.entries(calls)) {
      const u = new Updater(h.options(s, { updatesDir, env: { VORN_TRIAL: 'a'.repeat(32) }, confirmTimeout: 200 }));
      const got = await call(u).then(
        (v) => ({ resolved: v }),
        (err) => ({ err }),
      );
      if (!got.err) continue; // nothing to trip on: a call that finds nothing may resolve
      assert.ok(got.err instanceof VornError, `${name} in ${updatesDir}: ${got.err.stack}`);
      assert.ok(codes.includes(got.err.code), `${name} in ${updatesDir}: ${got.err.code}`);
    }
  }
});

test('a block map longer than a map of the signed size can need is not read on', async (t) => {
  const { limit } = require('../lib/blockmap');
  const s = await h.scene(t);
  const size = fs.statSync(s.published.zip).size;
  const map = fs.readFileSync(path.join(s.feedDir, '2.0.0/bundle.zip.blockmap'), 'utf8');
  // A true map, padded with whitespace just past the bound.
  const padded = map + ' '.repeat(limit(size) + 1 - map.length);
  const w = await h.serve(t, s.feedDir, (req, res, file, rel) => rel === `${BUNDLE}.blockmap` && (res.writeHead(200).end(padded), true));
  const said = [];
  const u = new Updater(h.options(s, { feedURL: w.url, logger: { info: (m) => said.push(m), warn() {}, error() {} } }));
  await u.checkForUpdates();
  const d = await u.downloadUpdate();
  assert.equal(d.differential, false);
  assert.ok(said.some((m) => m.includes(`bundle.zip.blockmap: longer than ${limit(size)} bytes`)), said.join('\n'));
});
