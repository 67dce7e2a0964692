'use strict';
// Differential updates end to end: a feed published with block maps, a server on
// 127.0.0.1 that answers range requests as a real web server does (or is bent not
// to), the real test installer, and new versions that confirm health through the
// library, which then keeps their archive in its cache for the next update.
const assert = require('assert/strict');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const test = require('node:test');
const { Updater } = require('..');
const cache = require('../lib/cache');
const { sendFile } = require('../../demo/serve');
const h = require('./harness');

const FRAMEWORK = 'Contents/Frameworks/Electron Framework.framework/Electron Framework';
const SCRIPT = 'Contents/Resources/app/dist/main.js';

// bundle writes a test app of version v with a framework binary that every version
// shares and an app script and package.json of its own; script bytes (random, so
// stored as they are) keep one length across versions.
function bundle(s, v, script) {
  const b = h.app(path.join(s.work, 'build', v, 'Fenly.app'), v, { record: s.record, updatesDir: s.updatesDir });
  fs.mkdirSync(path.dirname(path.join(b, FRAMEWORK)), { recursive: true });
  fs.writeFileSync(path.join(b, FRAMEWORK), s.framework, { mode: 0o755 });
  fs.mkdirSync(path.dirname(path.join(b, SCRIPT)), { recursive: true });
  fs.writeFileSync(path.join(b, SCRIPT), script);
  return b;
}

// scene sets up 1.0.0 installed and 2.0.0 on the feed, both published with block maps,
// and the cache holding 1.0.0's archive as a confirmed update of it would have left it.
async function scene(t, { cached = true, bend } = {}) {
  const work = h.tempDir(t);
  const s = { work, updatesDir: path.join(work, 'Updates'), record: path.join(work, 'launches.jsonl'), feedDir: path.join(work, 'feed') };
  s.framework = crypto.randomBytes(2500 * 1024); // copied from the cache in several reads
  s.scripts = { '1.0.0': crypto.randomBytes(3000), '2.0.0': crypto.randomBytes(3000), '3.0.0': crypto.randomBytes(3000) };
  s.installed = h.app(path.join(work, 'Applications/Fenly.app'), '1.0.0', { record: s.record, updatesDir: s.updatesDir });
  s.published = {};
  s.publish = (v) => {
    s.published[v] = h.release(work, s.feedDir, bundle(s, v, s.scripts[v]), v);
    s.published[v].dir = path.join(s.feedDir, v);
  };
  s.publish('1.0.0');
  s.publish('2.0.0');
  if (cached) {
    const made = fs.mkdtempSync(path.join(work, 'confirmed-'));
    for (const f of ['bundle.zip', 'bundle.zip.blockmap']) fs.copyFileSync(path.join(s.published['1.0.0'].dir, f), path.join(made, f));
    assert.equal(await cache.keep(s.updatesDir, made), true);
  }
  s.sent = [];
  s.server = await h.serve(t, s.feedDir, (req, res, file, rel) => {
    const entry = { path: rel, range: req.headers.range, bytes: 0 };
    s.sent.push(entry);
    if (bend && bend(req, res, file, rel)) return true;
    sendFile(req, res, file).then((n) => (entry.bytes = n));
    return true;
  });
  return s;
}

const downloaded = (run) => run.events.find((e) => e.event === 'update-downloaded');
const archiveGets = (s) => s.sent.filter((r) => r.path.endsWith('/bundle.zip'));
const cachedArchives = (s) => (fs.existsSync(cache.dirOf(s.updatesDir)) ? fs.readdirSync(cache.dirOf(s.updatesDir)) : []).filter((n) => n.endsWith('.zip')).sort();
const digestOf = (s, v) => h.sha256(path.join(s.published[v].dir, 'bundle.zip'));

// installed checks that run ended with version v installed from a correct archive,
// launched as the nth launch of the story.
async function installed(s, run, v, n = 1) {
  assert.equal(run.code, 0, run.stderr);
  assert.ok(!run.events.some((e) => e.event === 'error'), JSON.stringify(run.events));
  const d = downloaded(run);
  assert.ok(d, JSON.stringify(run.events));
  assert.equal(h.sha256(path.join(d.info.dir, 'bundle.zip')), digestOf(s, v));
  const launches = await h.launches(s, n);
  assert.equal(launches.length, n);
  assert.equal(launches.at(-1).version, v);
  assert.equal(launches.at(-1).last.outcome, 'installed');
  assert.equal(h.versionAt(s.installed), v);
  return d.info;
}

test('a differential update installs and runs, fetching only what changed', async (t) => {
  const s = await scene(t);
  const size = fs.statSync(s.published['2.0.0'].zip).size;
  const run = await h.host(s, {});
  const info = await installed(s, run, '2.0.0');
  assert.equal(info.differential, true);
  assert.ok(info.fetched < size / 4, `fetched ${info.fetched} of ${size}`);
  const gets = archiveGets(s);
  assert.ok(gets.length > 0 && gets.every((r) => r.range), JSON.stringify(gets));

  // Progress counts the archive in place, the cached blocks included, and only rises;
  // fetched tells what came from the network.
  const progress = run.events.filter((e) => e.event === 'download-progress').map((e) => e.info);
  const last = progress.at(-1);
  assert.ok(last.total === size && last.transferred === size && last.percent === 100 && last.fetched < size / 4, JSON.stringify(last));
  assert.ok(progress.every((p, i) => p.total === size && (i === 0 || p.percent >= progress[i - 1].percent)), JSON.stringify(progress));

  // Once confirmed, 2.0.0's archive replaced 1.0.0's in the cache.
  await waitFor(() => cachedArchives(s).includes(`${digestOf(s, '2.0.0')}.zip`));
  assert.deepEqual(cachedArchives(s), [`${digestOf(s, '2.0.0')}.zip`]);
});

test('an app packed into app.asar updates differentially, fetching the chunks that changed', async (t) => {
  const work = h.tempDir(t);
  const s = { work, updatesDir: path.join(work, 'Updates'), record: path.join(work, 'launches.jsonl'), feedDir: path.join(work, 'feed'), published: {} };
  // 4 MiB of code that deflates as code does and never repeats; 2.0.0 fixes one line.
  let x = 7;
  const words = ['const ', 'return ', 'value', '(', ');\n', 'if ', 'state', '.map', '{ ', '} ', 'node', '=> '];
  const parts = [];
  for (let n = 0; n < 4 << 20; ) {
    x = (x * 1103515245 + 12345) % 2 ** 31;
    const w = words[x % words.length] + (x >> 8) % 1000;
    parts.push(w);
    n += w.length;
  }
  const code = { '1.0.0': parts.join('') };
  code['2.0.0'] = parts.slice(0, parts.length / 2).join('') + 'fixed(1);\n' + parts.slice(parts.length / 2).join('');
  const app = (dir, v) => h.packedApp(path.join(work, dir, 'Fenly.app'), v, { executable: 'Electron', record: s.record, updatesDir: s.updatesDir, code: code[v] });
  s.installed = await app('Applications', '1.0.0');
  for (const v of ['1.0.0', '2.0.0']) {
    s.published[v] = h.release(work, s.feedDir, await app(`build/${v}`, v), v);
    s.published[v].dir = path.join(s.feedDir, v);
  }
  const made = fs.mkdtempSync(path.join(work, 'confirmed-'));
  for (const f of ['bundle.zip', 'bundle.zip.blockmap']) fs.copyFileSync(path.join(s.published['1.0.0'].dir, f), path.join(made, f));
  assert.equal(await cache.keep(s.updatesDir, made), true);
  s.server = await h.serve(t, s.feedDir, (req, res, file) => {
    sendFile(req, res, file);
    return true;
  });

  const info = await installed(s, await h.host(s, {}), '2.0.0');
  const size = fs.statSync(s.published['2.0.0'].zip).size;
  assert.equal(info.differential, true);
  assert.ok(info.fetched < size / 4, `fetched ${info.fetched} of ${size}`);
  const asar = 'Contents/Resources/app.asar';
  assert.ok(fs.readFileSync(path.join(s.installed, asar)).equals(fs.readFileSync(path.join(work, 'build/2.0.0/Fenly.app', asar))));
});

test('an update without a cache is downloaded whole, and the one after it differentially', async (t) => {
  const s = await scene(t, { cached: false });
  const first = await installed(s, await h.host(s, {}), '2.0.0');
  assert.equal(first.differential, false);
  assert.deepEqual(archiveGets(s).map((r) => r.range), [undefined]);

  await waitFor(() => fs.existsSync(cache.dirOf(s.updatesDir)) && cachedArchives(s).length === 1);
  const u = new Updater({ version: '2.0.0', updatesDir: s.updatesDir, appPath: s.installed });
  await u.cleanup();
  await h.leave(s.updatesDir);
  assert.deepEqual(cachedArchives(s), [`${digestOf(s, '2.0.0')}.zip`]);

  s.publish('3.0.0');
  s.sent.length = 0;
  const second = await installed(s, await h.host(s, { version: '2.0.0' }), '3.0.0', 2);
  assert.equal(second.differential, true);
  assert.ok(archiveGets(s).every((r) => r.range));
});

test('every differential failure falls back to the whole archive, or ends in a clear error', async (t) => {
  const mapOf = (s, v) => JSON.parse(fs.readFileSync(path.join(s.published[v].dir, 'bundle.zip.blockmap')));
  // A block map that lies in the one way its blocks cannot show: it says the new
  // script is the old one (same length), so the copy checks out and the whole does not.
  const lying = (s) => {
    const next = mapOf(s, '2.0.0');
    const old = mapOf(s, '1.0.0');
    const changed = next.Blocks.slice(0, -1).filter((b) => !old.Blocks.some((o) => o[2] === b[2]));
    // The script's block: as long in both versions, the only one of 3000 bytes or more
    // that changed.
    const twin = old.Blocks.find((o) => o[1] >= 3000 && changed.some((b) => b[1] === o[1]) && !next.Blocks.some((n) => n[2] === o[2]));
    assert.ok(twin, 'the old script block');
    changed.find((b) => b[1] === twin[1])[2] = twin[2];
    return JSON.stringify(next);
  };
  const answer = (status, text) => (req, res) => {
    res.writeHead(status, { 'content-type': 'application/json' }).end(text);
    return true;
  };
  const mapFor = (v, give) => (req, res, file, rel, s) => rel === `/${v}/bundle.zip.blockmap` && give(s)(req, res);
  // wrong serves a copy of the archive with every 97th byte changed.
  const wrong = (req, res, file) => {
    if (!file.endsWith('.zip')) return false;
    if (!fs.existsSync(`${file}.wrong`)) {
      const bytes = fs.readFileSync(file);
      for (let i = 0; i < bytes.length; i += 97) bytes[i] ^= 1;
      fs.writeFileSync(`${file}.wrong`, bytes);
    }
    sendFile(req, res, `${file}.wrong`);
    return true;
  };
  // ranged: range requests came before the fallback; keeps: the version whose archive
  // the cache holds at the end, if any (without a map, the new archive cannot be cached,
  // and a map the archive could not be made with is not kept).
  const cases = [
    { name: 'no block map', ranged: false, keeps: '1.0.0', bend: mapFor('2.0.0', () => answer(404, '')) },
    { name: 'a block map of another archive', ranged: false, keeps: '1.0.0', bend: mapFor('2.0.0', (s) => answer(200, JSON.stringify(mapOf(s, '1.0.0')))) },
    { name: 'a malformed block map', ranged: false, keeps: '1.0.0', bend: mapFor('2.0.0', () => answer(200, '{"Blockmap":1,')) },
    { name: 'a hostile block map: 16 MiB of nested arrays', ranged: false, keeps: '1.0.0', bend: mapFor('2.0.0', () => answer(200, `{"Blockmap":1,"Blocks":${'['.repeat((16 << 20) - 100)}`)) },
    // It cannot be told from a damaged cache: the cache is given up.
    { name: 'a block map that lies', ranged: true, keeps: null, bend: mapFor('2.0.0', (s) => answer(200, lying(s))) },
    { name: 'a corrupted cache', ranged: true, keeps: null, before: (s) => corrupt(s) },
    {
      name: 'a server that ignores ranges',
      ranged: true,
      keeps: '1.0.0',
      bend: (req, res, file) => {
        delete req.headers.range;
        sendFile(req, res, file);
        return true;
      },
    },
    { name: 'a server that sends wrong bytes for a range', ranged: true, keeps: '1.0.0', bend: (req, res, file) => Boolean(req.headers.range) && wrong(req, res, file) },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      let s = null;
      s = await scene(t, { bend: (...args) => Boolean(c.bend) && c.bend(...args, s) });
      if (c.before) c.before(s);
      const run = await h.host(s, {});
      const info = await installed(s, run, '2.0.0');
      assert.equal(info.differential, false);
      // Progress never goes back nor changes its total across the fallback, and fetched
      // counts the bytes the failed attempt cost too.
      const size = fs.statSync(path.join(s.feedDir, '2.0.0/bundle.zip')).size;
      const progress = run.events.filter((e) => e.event === 'download-progress').map((e) => e.info);
      assert.ok(progress.every((p, i) => p.total === size && (i === 0 || p.percent >= progress[i - 1].percent)), JSON.stringify(progress));
      assert.equal(progress.at(-1).percent, 100);
      if (c.ranged) assert.ok(info.fetched > size, `fetched ${info.fetched} of ${size}`);
      const gets = archiveGets(s);
      assert.equal(gets.at(-1).range, undefined, 'the whole archive was fetched last');
      assert.equal(gets.length > 1, c.ranged, JSON.stringify(gets));
      const kept = c.keeps ? [`${digestOf(s, c.keeps)}.zip`] : [];
      await waitFor(() => kept.every((k) => cachedArchives(s).includes(k)));
      await new Updater({ version: '2.0.0', updatesDir: s.updatesDir, appPath: s.installed }).cleanup();
      assert.deepEqual(cachedArchives(s), kept);
    });
  }

  await t.test('a damaged cache is deleted', async (t) => {
    const s = await scene(t);
    corrupt(s);
    const u = new Updater(h.options(s, {}));
    await u.checkForUpdates();
    const d = await u.downloadUpdate();
    assert.equal(d.differential, false);
    assert.equal(h.sha256(path.join(d.dir, 'bundle.zip')), digestOf(s, '2.0.0'));
    assert.ok(!fs.existsSync(cache.dirOf(s.updatesDir)));
    assert.deepEqual(fs.readdirSync(d.dir).sort(), ['bundle.zip', 'manifest.json', 'vorn-install']);
  });

  await t.test('a server whose archive is wrong everywhere', async (t) => {
    const s = await scene(t, { bend: wrong });
    const run = await h.host(s, {});
    const error = run.events.find((e) => e.event === 'error');
    assert.equal(error && error.code, 'ERR_DIGEST', JSON.stringify(run.events));
    assert.ok(!downloaded(run));
    assert.equal(h.versionAt(s.installed), '1.0.0');
    assert.deepEqual(await h.launches(s, 0), []);
  });
});

test('the cache holds one archive with its map, and is deleted when they disagree', async (t) => {
  const work = h.tempDir(t);
  const updatesDir = path.join(work, 'Updates');
  // update makes an update directory holding an archive and a map of one block.
  const update = (name, bytes, { map = true } = {}) => {
    const dir = path.join(work, name);
    fs.mkdirSync(dir);
    fs.writeFileSync(path.join(dir, 'bundle.zip'), bytes);
    const digest = crypto.createHash('sha256').update(bytes).digest('hex');
    const text = JSON.stringify({ Blockmap: 1, Size: bytes.length, SHA256: digest, Blocks: [[0, bytes.length, digest]] });
    if (map) fs.writeFileSync(path.join(dir, 'bundle.zip.blockmap'), text);
    return { dir, digest };
  };
  const a = update('a', Buffer.from('first archive'));
  const b = update('b', Buffer.from('second archive'));
  const listed = () => fs.readdirSync(cache.dirOf(updatesDir)).sort();
  assert.equal(await cache.keep(updatesDir, a.dir), true);
  assert.equal(await cache.keep(updatesDir, b.dir), true);
  assert.deepEqual(listed(), [`${b.digest}.zip`, `${b.digest}.zip.blockmap`]);
  assert.ok(!fs.existsSync(path.join(b.dir, 'bundle.zip')), 'moved, not copied');

  // Without its map an archive is not kept, and leftovers of an interrupted move go.
  const c = update('c', Buffer.from('third archive'), { map: false });
  assert.equal(await cache.keep(updatesDir, c.dir), false);
  const strays = [`${a.digest}.zip.blockmap`, `${c.digest}.zip`, 'stray.part'];
  for (const n of strays) fs.writeFileSync(path.join(cache.dirOf(updatesDir), n), 'x');
  fs.mkdirSync(path.join(cache.dirOf(updatesDir), 'stray-dir'));
  const removed = await cache.prune(updatesDir);
  assert.deepEqual(removed.map((p) => path.basename(p)).sort(), [...strays, 'stray-dir'].sort());
  assert.deepEqual(listed(), [`${b.digest}.zip`, `${b.digest}.zip.blockmap`]);

  const why = [];
  const got = await cache.open(updatesDir, (r) => why.push(r));
  assert.deepEqual([got.archive, got.map.sha256], [path.join(cache.dirOf(updatesDir), `${b.digest}.zip`), b.digest]);
  fs.truncateSync(got.archive, 3);
  assert.equal(await cache.open(updatesDir, (r) => why.push(r)), null);
  assert.match(why.join(), /does not match its block map; cache deleted/);
  assert.ok(!fs.existsSync(cache.dirOf(updatesDir)));
  assert.equal(await cache.open(updatesDir, (r) => why.push(r)), null);
  assert.equal(why.at(-1), 'no cached archive');
});

// corrupt changes one byte in the middle of the largest block of the cached archive,
// the framework binary that every version shares.
function corrupt(s) {
  const [name] = cachedArchives(s);
  const file = path.join(cache.dirOf(s.updatesDir), name);
  const map = JSON.parse(fs.readFileSync(`${file}.blockmap`));
  const [offset, size] = map.Blocks.reduce((a, b) => (b[1] > a[1] ? b : a));
  const at = offset + (size >> 1);
  const fd = fs.openSync(file, 'r+');
  const byte = Buffer.alloc(1);
  fs.readSync(fd, byte, 0, 1, at);
  byte[0] ^= 1;
  fs.writeSync(fd, byte, 0, 1, at);
  fs.closeSync(fd);
}

async function waitFor(cond, ms = 10000) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error('timed out');
    await new Promise((r) => setTimeout(r, 20));
  }
}
