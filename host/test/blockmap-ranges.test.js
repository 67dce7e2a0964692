'use strict';
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('crypto');
const http = require('http');
const { Net } = require('../lib/net');
const { fetchRanges } = require('../lib/ranges');

const FILE = crypto.randomBytes(300000);
const BOUNDARY = 'vorn_test_boundary';

// parseRange reads the ranges of a Range header, end exclusive.
function parseRange(header) {
  const m = /^bytes=(.+)$/.exec(header || '');
  if (!m) return null;
  return m[1].split(',').map((s) => {
    const [a, b] = s.split('-').map(Number);
    return { start: a, end: b + 1 };
  });
}

// part is the text before one part's bytes in a multipart/byteranges body.
const part = (first, r, range = `bytes ${r.start}-${r.end - 1}/${FILE.length}`) =>
  `${first ? '' : '\r\n'}--${BOUNDARY}\r\nContent-Type: application/zip\r\nContent-Range: ${range}\r\n\r\n`;

// send writes the body in pieces of the given size, so that every parser state meets a
// chunk boundary somewhere.
async function send(res, body, piece) {
  for (let at = 0; at < body.length; at += piece) {
    if (!res.write(body.subarray(at, at + piece))) await new Promise((r) => res.once('drain', r));
  }
  res.end();
}

// multipartBody is a correct multipart/byteranges body for ranges.
function multipartBody(ranges, edit = {}) {
  const bufs = [];
  ranges.forEach((r, i) => {
    bufs.push(Buffer.from(part(i === 0, r, edit.range && edit.range(r, i))));
    bufs.push(edit.bytes ? edit.bytes(r, i) : FILE.subarray(r.start, r.end));
  });
  bufs.push(Buffer.from(`\r\n--${BOUNDARY}--\r\n`));
  return Buffer.concat(bufs);
}

// Servers, by how they answer a Range request for FILE.
const servers = {
  // multipart/byteranges for several ranges, a plain 206 for one.
  async good(req, res, piece = 65536) {
    const ranges = parseRange(req.headers.range);
    if (ranges.length === 1) {
      const [r] = ranges;
      res.writeHead(206, { 'content-range': `bytes ${r.start}-${r.end - 1}/${FILE.length}`, 'content-length': r.end - r.start });
      return send(res, FILE.subarray(r.start, r.end), piece);
    }
    res.writeHead(206, { 'content-type': `multipart/byteranges; boundary="${BOUNDARY}"` });
    return send(res, multipartBody(ranges), piece);
  },
  async tiny(req, res) {
    return servers.good(req, res, 7);
  },
  // Only ever the first range asked for.
  async first(req, res) {
    const [r] = parseRange(req.headers.range);
    res.writeHead(206, { 'content-range': `bytes ${r.start}-${r.end - 1}/${FILE.length}` });
    res.end(FILE.subarray(r.start, r.end));
  },
  // The whole file for several ranges, as some object stores do.
  async single(req, res) {
    if (parseRange(req.headers.range).length > 1) return res.end(FILE);
    return servers.good(req, res);
  },
  // Ranges close together merged into one part, with the bytes between them.
  async merging(req, res) {
    const ranges = parseRange(req.headers.range);
    const merged = [];
    for (const r of ranges) {
      const last = merged[merged.length - 1];
      if (last && r.start - last.end < 5000) last.end = r.end;
      else merged.push({ ...r });
    }
    res.writeHead(206, { 'content-type': `multipart/byteranges; boundary=${BOUNDARY}` });
    res.end(multipartBody(merged));
  },
  // The parts of each answer in reverse order, each with its true Content-Range.
  async reversed(req, res) {
    const ranges = parseRange(req.headers.range);
    if (ranges.length === 1) return servers.good(req, res);
    res.writeHead(206, { 'content-type': `multipart/byteranges; boundary=${BOUNDARY}` });
    res.end(multipartBody(ranges.reverse()));
  },
  async ignores(req, res) {
    res.end(FILE);
  },
};

async function serve(handler) {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.headers.range);
    Promise.resolve(handler(req, res)).catch(() => res.destroy());
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const url = new URL(`http://127.0.0.1:${server.address().port}/bundle.zip`);
  const close = () => {
    const closed = new Promise((r) => server.close(r));
    server.closeAllConnections();
    return closed;
  };
  return { url, requests, close };
}

// open is the library's one HTTP path, with Node's fetch.
const net = new Net({ timeout: 5000, retries: 0, retryDelay: 0, maxRedirects: 5 });
const open = (url, options) => net.open(url, options);

// fetchInto runs fetchRanges against handler, collecting what it writes; the writes of
// each range must come in order, and together hold exactly the ranges asked for.
async function fetchInto(handler, ranges, maxRanges) {
  const s = await serve(handler);
  const got = Buffer.alloc(FILE.length);
  const filled = [];
  const pos = ranges.map((r) => r.start);
  try {
    const result = await fetchRanges(s.url, ranges, {
      open,
      size: FILE.length,
      maxRanges,
      write(k, offset, chunk) {
        assert.strictEqual(offset, pos[k], `range ${k}: write at ${offset}, ${pos[k]} due`);
        assert.ok(offset + chunk.length <= ranges[k].end, `range ${k}: a write past its end`);
        chunk.copy(got, offset);
        filled.push([offset, offset + chunk.length]);
        pos[k] = offset + chunk.length;
      },
    });
    return { result, got, filled, requests: s.requests };
  } finally {
    await s.close();
  }
}

// spread is n ranges of 1000 bytes, 3000 apart.
const spread = (n) => Array.from({ length: n }, (_, i) => ({ start: i * 4000 + 5, end: i * 4000 + 1005 }));

test('fetchRanges gets exactly the ranges asked for from every kind of server that serves them', async () => {
  const cases = [
    ['good', servers.good, 2],
    ['good, one range', servers.good, 1],
    ['good, in 7-byte pieces', servers.tiny, 2],
    ['only the first range', servers.first, 1 + 5],
    ['one range per request', servers.single, 1 + 6],
    ['merging', servers.merging, 2],
    ['parts in another order than asked', servers.reversed, 2],
  ];
  const ranges = [...spread(5), { start: 250000, end: FILE.length }];
  for (const [name, handler, requests] of cases) {
    const { result, got, filled } = await fetchInto(handler, ranges, name === 'good, one range' ? 1 : 4);
    const want = Buffer.alloc(FILE.length);
    for (const r of ranges) FILE.copy(want, r.start, r.start, r.end);
    assert.ok(got.equals(want), name);
    const total = filled.reduce((n, [a, b]) => n + b - a, 0);
    assert.strictEqual(total, ranges.reduce((n, r) => n + r.end - r.start, 0), name);
    assert.strictEqual(result.requests, name === 'good, one range' ? 6 : requests, name);
    assert.ok(result.received >= total, name);
  }
});

test('fetchRanges asks for a bounded number of ranges per request', async () => {
  const ranges = Array.from({ length: 300 }, (_, i) => ({ start: i * 600 + 100000, end: i * 600 + 100010 }));
  const { got, requests } = await fetchInto(servers.good, ranges);
  for (const r of ranges) assert.ok(got.subarray(r.start, r.end).equals(FILE.subarray(r.start, r.end)));
  assert.ok(requests.length >= 300 / 64 && requests.length < 10, `${requests.length} requests`);
  for (const h of requests) assert.ok(parseRange(h).length <= 64);
});

test('fetchRanges refuses a server that does not serve the ranges asked for', async () => {
  const ranges = spread(3);
  const multipart = (edit, head = {}) => (req, res) => {
    res.writeHead(206, { 'content-type': `multipart/byteranges; boundary=${BOUNDARY}`, ...head });
    res.end(multipartBody(parseRange(req.headers.range), edit));
  };
  const whole = (status, headers, body) => (req, res) => {
    res.writeHead(status, headers);
    res.end(body);
  };
  const cases = {
    'ignores ranges': [servers.ignores, /ignores range requests/],
    416: [whole(416, {}, ''), /HTTP 416/],
    'another file size': [multipart({ range: (r) => `bytes ${r.start}-${r.end - 1}/${FILE.length + 1}` }), /the file has/],
    'a part sent twice': [
      (req, res) => {
        const ranges = parseRange(req.headers.range);
        res.writeHead(206, { 'content-type': `multipart/byteranges; boundary=${BOUNDARY}` });
        res.end(multipartBody([ranges[0], ...ranges]));
      },
      /not a range asked for/,
    ],
    'a part that was not asked for': [multipart({ range: (r) => `bytes ${r.start + 1}-${r.end}/${FILE.length}` }), /not a range asked for/],
    'a part cut short': [multipart({ range: (r) => `bytes ${r.start}-${r.end - 2}/${FILE.length}` }), /does not end where/],
    'a part longer than its range': [multipart({ bytes: (r) => FILE.subarray(r.start, r.end + 1) }), /longer than its Content-Range/],
    'a part without Content-Range': [
      whole(206, { 'content-type': `multipart/byteranges; boundary=${BOUNDARY}` }, `--${BOUNDARY}\r\nContent-Type: x\r\n\r\nabc`),
      /without Content-Range/,
    ],
    'a body cut before the close': [
      (req, res) => {
        res.writeHead(206, { 'content-type': `multipart/byteranges; boundary=${BOUNDARY}` });
        const body = multipartBody(parseRange(req.headers.range));
        res.end(body.subarray(0, body.length - 10));
      },
      /ended before its close delimiter/,
    ],
    'no boundary': [whole(206, { 'content-type': 'multipart/byteranges' }, ''), /without a valid boundary/],
    'endless preamble': [whole(206, { 'content-type': `multipart/byteranges; boundary=${BOUNDARY}` }, 'x'.repeat(5000)), /no multipart delimiter/],
    'endless part headers': [
      whole(206, { 'content-type': `multipart/byteranges; boundary=${BOUNDARY}` }, `--${BOUNDARY}\r\n${'X-A: b\r\n'.repeat(2000)}`),
      /part headers too long/,
    ],
    'a single part without Content-Range': [whole(206, {}, 'abc'), /bad Content-Range/],
    'a single part longer than its range': [
      (req, res) => {
        const [r] = parseRange(req.headers.range);
        res.writeHead(206, { 'content-range': `bytes ${r.start}-${r.end - 1}/${FILE.length}` });
        res.write(FILE.subarray(r.start, r.end)); // chunked: no Content-Length to give it away
        res.end(FILE.subarray(r.end, r.end + 5));
      },
      /more bytes than its Content-Range/,
    ],
    'a single part cut short': [
      (req, res) => {
        const [r] = parseRange(req.headers.range);
        res.writeHead(206, { 'content-range': `bytes ${r.start}-${r.end - 1}/${FILE.length}` });
        res.write(FILE.subarray(r.start, r.end - 5));
        setTimeout(() => res.destroy(), 20);
      },
      /ended inside its range|terminated|other side closed/,
    ],
  };
  for (const [name, [handler, want]] of Object.entries(cases)) {
    await assert.rejects(fetchInto(handler, name.startsWith('a single') ? ranges.slice(0, 1) : ranges), want, name);
  }
});

test('a write that fails stops the transfer with its error', async () => {
  const s = await serve(servers.good);
  try {
    const bad = new Error('block 2: SHA-256 mismatch');
    let writes = 0;
    const write = async () => {
      if (++writes === 2) throw bad;
    };
    await assert.rejects(fetchRanges(s.url, spread(4), { open, size: FILE.length, write }), (err) => err === bad);
    assert.strictEqual(writes, 2);
  } finally {
    await s.close();
  }
});
