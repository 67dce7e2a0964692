#!/usr/bin/env node
'use strict';
// serve.js: a static web server for a feed folder on 127.0.0.1, the stand-in for the
// CDN or object store that serves it in production, range requests included: one
// range as a plain 206, several as multipart/byteranges, an unsatisfiable one as 416.
// Prints its URL, serves until killed. Used by the demo, the benchmarks and the
// differential download tests (which bend it).
//   node demo/serve.js FEED_DIR
const fs = require('fs');
const http = require('http');
const path = require('path');

const BOUNDARY = 'vorn-byteranges-3d6b6a41';

// ranges reads a Range header for a file of size bytes: [{ start, end }] (end
// exclusive), null for none or one to ignore, or 'unsatisfiable'.
function ranges(header, size) {
  const m = /^bytes=(.+)$/.exec(header || '');
  if (!m) return null;
  const out = [];
  for (const part of m[1].split(',')) {
    const r = /^\s*(\d*)-(\d*)\s*$/.exec(part);
    if (!r || (r[1] === '' && r[2] === '')) return null;
    let start = Number(r[1]);
    let end = r[2] === '' ? size : Math.min(size, Number(r[2]) + 1);
    if (r[1] === '') {
      start = Math.max(0, size - Number(r[2]));
      end = size;
    } else if (r[2] !== '' && Number(r[2]) < start) {
      return null;
    }
    if (start < end) out.push({ start, end });
  }
  return out.length ? out : 'unsatisfiable';
}

// drained waits until res takes more, or is gone.
function drained(res) {
  return new Promise((resolve) => {
    const done = () => {
      res.off('drain', done);
      res.off('close', done);
      resolve();
    };
    res.on('drain', done);
    res.on('close', done);
  });
}

// sendFile answers req with the file, or the ranges of it asked for, and resolves with
// the length of the body; it never rejects (a failed answer is cut off).
async function sendFile(req, res, file, headers) {
  try {
    return await answer(req, res, file, headers || {});
  } catch {
    res.destroy();
    return 0;
  }
}

async function answer(req, res, file, headers) {
  let st;
  try {
    st = fs.statSync(file);
    if (!st.isFile()) throw new Error('not a file');
  } catch {
    res.writeHead(404).end();
    return 0;
  }
  const size = st.size;
  const send = async (start, end) => {
    if (end <= start) return;
    for await (const chunk of fs.createReadStream(file, { start, end: end - 1, highWaterMark: 1 << 20 })) {
      if (res.destroyed) return;
      if (!res.write(chunk)) await drained(res);
    }
  };
  const rs = ranges(req.headers.range, size);
  if (rs === 'unsatisfiable') {
    res.writeHead(416, { 'content-range': `bytes */${size}` }).end();
    return 0;
  }
  let length = size;
  if (!rs) {
    res.writeHead(200, { 'content-length': size, 'accept-ranges': 'bytes', ...headers });
    await send(0, size);
  } else if (rs.length === 1) {
    const [r] = rs;
    length = r.end - r.start;
    res.writeHead(206, { 'content-length': length, 'content-range': `bytes ${r.start}-${r.end - 1}/${size}`, ...headers });
    await send(r.start, r.end);
  } else {
    const heads = rs.map(
      (r, i) => `${i ? '\r\n' : ''}--${BOUNDARY}\r\nContent-Type: application/zip\r\nContent-Range: bytes ${r.start}-${r.end - 1}/${size}\r\n\r\n`,
    );
    const close = `\r\n--${BOUNDARY}--\r\n`;
    length = heads.reduce((n, h) => n + h.length, close.length) + rs.reduce((n, r) => n + r.end - r.start, 0);
    res.writeHead(206, { 'content-type': `multipart/byteranges; boundary=${BOUNDARY}`, 'content-length': length, ...headers });
    for (const [i, r] of rs.entries()) {
      res.write(heads[i]);
      await send(r.start, r.end);
    }
    res.write(close);
  }
  res.end();
  return length;
}

// feed answers requests for the files of the folder root; onSent(bytes) hears of the
// length of each answer's body.
function feed(root, onSent) {
  root = path.resolve(root);
  return async (req, res) => {
    let rel;
    try {
      rel = path.normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
    } catch {
      return res.writeHead(400).end(); // a malformed % escape
    }
    const file = path.join(root, rel);
    if (!file.startsWith(root + path.sep)) return res.writeHead(404).end();
    const cache = { 'cache-control': rel === '/latest.json' ? 'no-cache' : 'max-age=31536000, immutable' };
    const n = await sendFile(req, res, file, cache);
    if (onSent) onSent(n);
  };
}

module.exports = { sendFile, ranges, feed };

if (require.main === module) {
  http.createServer(feed(process.argv[2] || '.')).listen(0, '127.0.0.1', function () {
    process.stdout.write(`http://127.0.0.1:${this.address().port}/\n`);
  });
}
