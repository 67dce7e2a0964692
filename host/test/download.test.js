'use strict';
// Downloading the archive from servers that misbehave: each case either ends with the
// exact signed bundle in place or with an error, no bundle and no update directory.
const assert = require('assert/strict');
const fs = require('fs');
const path = require('path');
const test = require('node:test');
const { Updater } = require('..');
const h = require('./harness');

const BUNDLE = '/2.0.0/bundle.zip';

// Bends of the bundle's answer; each gets the file's bytes and how often it was asked.
// cut answers the first n requests properly (from the range asked, if any) but closes
// the connection after half of the bytes due.
const cut = (n) => (req, res, bytes, count) => {
  if (count > n) return false;
  const m = /^bytes=(\d+)-$/.exec(req.headers.range || '');
  const start = m ? Number(m[1]) : 0;
  const head = { 'content-length': bytes.length - start };
  if (m) head['content-range'] = `bytes ${start}-${bytes.length - 1}/${bytes.length}`;
  res.writeHead(m ? 206 : 200, head);
  res.write(bytes.subarray(start, start + ((bytes.length - start) >> 1)), () => res.socket.end());
  return true;
};
const cases = [
  { name: 'plain', want: 'ok' },
  { name: 'connection cut halfway, resumed with a range', bend: cut(1), want: 'ok', resumed: true },
  { name: 'cut twice in a row, resumed each time', bend: cut(2), want: 'ok', resumed: true },
  {
    name: 'cut, and the server ignores the range',
    bend: (req, res, bytes, count) => {
      if (count === 1) return cut(1)(req, res, bytes, count);
      res.writeHead(200, { 'content-length': bytes.length }).end(bytes);
      return true;
    },
    want: 'ok',
  },
  {
    name: 'cut, and the server answers with a range that was not asked for',
    bend: (req, res, bytes, count) => {
      if (count === 1) return cut(1)(req, res, bytes, count);
      if (!req.headers.range) return false;
      res.writeHead(206, { 'content-range': `bytes 0-${bytes.length - 1}/${bytes.length}`, 'content-length': bytes.length }).end(bytes);
      return true;
    },
    want: 'ok',
  },
  {
    name: 'cut, and the resumed range claims another file size',
    bend: (req, res, bytes, count) => {
      if (count === 1) return cut(1)(req, res, bytes, count);
      const start = bytes.length >> 1;
      res.writeHead(206, { 'content-range': `bytes ${start}-${bytes.length}/${bytes.length + 1}` }).end(bytes.subarray(start));
      return true;
    },
    want: 'ERR_SIZE',
  },
  {
    name: 'chunked',
    bend: (req, res, bytes) => {
      res.writeHead(200);
      res.write(bytes.subarray(0, 1000));
      res.end(bytes.subarray(1000));
      return true;
    },
    want: 'ok',
  },
  {
    name: 'an early hint before the answer',
    bend: (req, res, bytes) => {
      res.writeEarlyHints({ link: '</2.0.0/bundle.zip>; rel=preload' });
      res.writeHead(200, { 'content-length': bytes.length }).end(bytes);
      return true;
    },
    want: 'ok',
  },
  {
    // Every byte arrived, the end of the chunked body never does: the archive is complete
    // and is not asked for again (a range from its last byte would be a 416).
    name: 'stalled after the last byte',
    bend: (req, res, bytes) => {
      if (req.headers.range) return (res.writeHead(416).end(), true);
      res.writeHead(200);
      res.write(bytes);
      return true;
    },
    want: 'ok',
    timeout: 300,
    once: true,
  },
  {
    // A server's header value never reaches the next request: the resumed request carries
    // no header the first answer smuggled in.
    name: 'an ETag with a line feed in it, then a cut',
    bend: (req, res, bytes, count) => {
      if (count > 1) return false;
      const head = `HTTP/1.1 200 OK\r\nContent-Length: ${bytes.length}\r\nETag: "v1\nX-Injected: yes"\r\n\r\n`;
      req.socket.end(Buffer.concat([Buffer.from(head), bytes.subarray(0, bytes.length >> 1)]));
      return true;
    },
    want: 'ok',
    clean: true,
  },
  {
    name: 'no length, the body ends with the connection',
    bend: (req, res, bytes) => {
      req.socket.end(Buffer.concat([Buffer.from('HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n'), bytes]));
      return true;
    },
    want: 'ok',
  },
  {
    name: 'not HTTP',
    bend: (req, res) => (req.socket.end('SSH-2.0-OpenSSH_9.2\r\n\r\n'), true),
    want: 'ERR_NETWORK',
  },
  {
    name: 'wrong digest, same size',
    bend: (req, res, bytes) => {
      const b = Buffer.from(bytes);
      b[b.length >> 1] ^= 1;
      res.writeHead(200, { 'content-length': b.length }).end(b);
      return true;
    },
    want: 'ERR_DIGEST',
  },
  {
    name: 'body longer than Size, no length given',
    bend: (req, res, bytes) => {
      res.writeHead(200);
      res.write(bytes);
      res.end(Buffer.alloc(1));
      return true;
    },
    want: 'ERR_SIZE',
  },
  {
    name: 'body longer than Size, streaming on and on',
    bend: (req, res, bytes) => {
      res.writeHead(200);
      const more = () => !res.destroyed && res.write(Buffer.alloc(1 << 16), () => setImmediate(more));
      res.write(bytes, more);
      return true;
    },
    want: 'ERR_SIZE',
  },
  {
    name: 'length header longer than Size',
    bend: (req, res, bytes) => {
      res.writeHead(200, { 'content-length': bytes.length + 1 }).end(Buffer.concat([bytes, Buffer.alloc(1)]));
      return true;
    },
    want: 'ERR_SIZE',
  },
  {
    name: 'stalled halfway',
    bend: (req, res, bytes) => {
      res.writeHead(200, { 'content-length': bytes.length });
      res.write(bytes.subarray(0, bytes.length >> 1));
      return true;
    },
    want: 'ERR_TIMEOUT',
    timeout: 300,
  },
  { name: '404', bend: (req, res) => (res.writeHead(404).end(), true), want: 'ERR_NETWORK', status: 404 },
  {
    name: 'redirected twice',
    bend: (req, res, bytes, count, rel) => {
      if (rel === BUNDLE) res.writeHead(302, { location: '/mirror/one' }).end();
      else if (rel === '/mirror/one') res.writeHead(307, { location: 'two' }).end();
      else res.writeHead(200).end(bytes);
      return true;
    },
    want: 'ok',
  },
  {
    name: 'redirected in a loop',
    bend: (req, res) => (res.writeHead(301, { location: BUNDLE }).end(), true),
    want: 'ERR_NETWORK',
  },
  {
    name: 'redirected to a plain-HTTP host',
    bend: (req, res) => (res.writeHead(302, { location: 'http://updates.example.com/b.zip' }).end(), true),
    want: 'ERR_INSECURE',
  },
];

test('downloads end with the signed bundle or with nothing', async (t) => {
  const s = await h.scene(t);
  const bytes = fs.readFileSync(s.published.zip);
  for (const c of cases) {
    const counts = new Map();
    const w = await h.serve(t, s.feedDir, (req, res, file, rel) => {
      if (!c.bend || (rel !== BUNDLE && !rel.startsWith('/mirror/'))) return false;
      counts.set(rel, (counts.get(rel) || 0) + 1);
      return c.bend(req, res, bytes, counts.get(rel), rel);
    });
    const updatesDir = path.join(s.work, `updates-${cases.indexOf(c)}`);
    // A generous stall timeout for every case but the stalled server, so that a loaded
    // machine does not turn a slow answer into a stall.
    const u = new Updater(h.options(s, { feedURL: w.url, updatesDir, timeout: c.timeout || 5000, retries: 2 }));
    const progress = [];
    u.on('download-progress', (p) => progress.push(p.transferred));
    await u.checkForUpdates();
    if (c.want === 'ok') {
      const got = await u.downloadUpdate();
      assert.equal(h.sha256(path.join(got.dir, 'bundle.zip')), h.sha256(s.published.zip), c.name);
      assert.deepEqual(fs.readdirSync(got.dir).sort(), ['bundle.zip', 'bundle.zip.blockmap', 'manifest.json', 'vorn-install'], c.name);
      assert.equal(progress.at(-1), bytes.length, c.name);
      const asked = w.requests.filter((r) => r.path === BUNDLE).map((r) => r.range);
      if (c.once) assert.equal(asked.length, 1, `${c.name}: ${asked}`);
      if (c.clean) {
        for (const r of w.requests) assert.ok(!('x-injected' in r.headers) && !/\n/.test(r.headers['if-range'] || ''), JSON.stringify(r.headers));
      }
      if (c.resumed) assert.ok(asked.slice(1).every((r) => /^bytes=[1-9]\d*-$/.test(r)), `${c.name}: ${asked}`);
    } else {
      await assert.rejects(u.downloadUpdate(), (err) => {
        assert.equal(err.code, c.want, `${c.name}: ${err.message}`);
        if (c.status) assert.equal(err.status, c.status);
        assert.match(err.message, /127\.0\.0\.1|example\.com/, c.name);
        return true;
      });
      assert.deepEqual(fs.readdirSync(updatesDir).filter((n) => /^vorn-[0-9a-f]{32}$/.test(n)), [], c.name);
      await assert.rejects(u.quitAndInstall(), { code: 'ERR_STATE' }, c.name);
    }
  }
});

test('HTTPS: the whole way with a trusted certificate, never with an untrusted one or down to HTTP', async (t) => {
  const s = await h.scene(t);
  const ca = h.tlsFiles.cert.toString();
  const w = await h.serve(t, s.feedDir, null, { secure: true });
  const u = new Updater(h.options(s, { feedURL: w.url, ca }));
  await u.checkForUpdates();
  const got = await u.downloadUpdate();
  assert.equal(h.sha256(path.join(got.dir, 'bundle.zip')), h.sha256(s.published.zip));

  await assert.rejects(new Updater(h.options(s, { feedURL: w.url })).checkForUpdates(), { code: 'ERR_NETWORK', message: /certificate/ });
  // No environment variable turns the check off for updates.
  const before = process.env.NODE_TLS_REJECT_UNAUTHORIZED;
  process.env.NODE_TLS_REJECT_UNAUTHORIZED = '0';
  try {
    const anyway = new Updater(h.options(s, { feedURL: w.url }));
    await assert.rejects(anyway.checkForUpdates(), { code: 'ERR_NETWORK', message: /certificate/ });
  } finally {
    if (before === undefined) delete process.env.NODE_TLS_REJECT_UNAUTHORIZED;
    else process.env.NODE_TLS_REJECT_UNAUTHORIZED = before;
  }

  const plain = await h.serve(t, s.feedDir);
  const down = await h.serve(
    t,
    s.feedDir,
    (req, res, file, rel) => rel === BUNDLE && (res.writeHead(302, { location: `${plain.url}${BUNDLE.slice(1)}` }).end(), true),
    { secure: true },
  );
  // Another installation: this one holds the verified download already and would not fetch it.
  const d = new Updater(h.options(s, { feedURL: down.url, ca, updatesDir: path.join(s.work, 'Updates-other') }));
  await d.checkForUpdates();
  await assert.rejects(d.downloadUpdate(), { code: 'ERR_INSECURE', message: /redirect from HTTPS/ });
  assert.equal(plain.requests.length, 0);
});

test("where Node's own fetch agent is not found, certificate checks are never left to an environment variable", async () => {
  const { nodeFetch } = require('../lib/net');
  const key = Symbol.for('undici.globalDispatcher.1');
  await fetch('data:,'); // Node's agent made, as the library finds it
  const agent = globalThis[key];
  const realFetch = globalThis.fetch;
  const off = { NODE_TLS_REJECT_UNAUTHORIZED: '0' };
  const cases = [
    // An agent of another kind: the app's (a proxy), or a Node release that renamed it.
    { name: 'another agent', dispatcher: { dispatch() {} } },
    // A Node release that keeps its agent elsewhere: none where the library looks.
    { name: 'no agent shown', dispatcher: undefined, fetch: async () => new Response('') },
  ];
  try {
    for (const c of cases) {
      globalThis[key] = c.dispatcher;
      if (c.fetch) globalThis.fetch = c.fetch;
      await assert.rejects(nodeFetch(undefined, off), { code: 'ERR_INSECURE', message: /^NODE_TLS_REJECT_UNAUTHORIZED=0 turns certificate checks off/ }, c.name);
      await assert.rejects(nodeFetch('PEM', {}), { code: 'ERR_ARGUMENT', message: /^ca: cannot be applied/ }, c.name);
      // Certificate checks on, as Node's settings say: the plain fetch checks them.
      assert.equal(await nodeFetch(undefined, {}), globalThis.fetch, c.name);
      globalThis.fetch = realFetch;
    }
  } finally {
    globalThis[key] = agent;
    globalThis.fetch = realFetch;
  }
  assert.notEqual(await nodeFetch(undefined, off), realFetch);
});
