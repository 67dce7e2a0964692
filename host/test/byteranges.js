'use strict';
// A static file answer with the range requests of a real web server: one range as a
// plain 206, several as multipart/byteranges, a bad or unsatisfiable Range as 416.
// Used by the tests and by the benchmark, which count what it sends.
const fs = require('fs');
const { once } = require('events');

const BOUNDARY = 'vorn-byteranges-3d6b6a41';

// ranges reads a Range header for a file of size bytes: [{ start, end }] (end
// exclusive), null for none or one we ignore, or 'unsatisfiable'.
function ranges(header, size) {
  const m = /^bytes=(.+)$/.exec(header || '');
  if (!m) return null;
  const out = [];
  for (const spec of m[1].split(',')) {
    const r = /^\s*(\d*)-(\d*)\s*$/.exec(spec);
    if (!r || (r[1] === '' && r[2] === '')) return null;
    let start;
    let end;
    if (r[1] === '') {
      start = Math.max(0, size - Number(r[2]));
      end = size;
    } else {
      start = Number(r[1]);
      end = r[2] === '' ? size : Math.min(size, Number(r[2]) + 1);
      if (r[2] !== '' && Number(r[2]) < start) return null;
    }
    if (start < end) out.push({ start, end });
  }
  return out.length ? out : 'unsatisfiable';
}

// sendFile answers req with the file, or the ranges of it asked for. It resolves
// with the body bytes sent.
async function sendFile(req, res, file, headers = {}) {
  let st;
  try {
    st = fs.statSync(file);
    if (!st.isFile()) throw new Error('not a file');
  } catch {
    res.writeHead(404).end('not found');
    return 0;
  }
  const size = st.size;
  const rs = ranges(req.headers.range, size);
  const send = async (start, end) => {
    if (end <= start) return;
    for await (const chunk of fs.createReadStream(file, { start, end: end - 1 })) {
      if (res.destroyed) return;
      if (!res.write(chunk)) await Promise.race([once(res, 'drain'), once(res, 'close')]);
    }
  };
  if (rs === 'unsatisfiable') {
    res.writeHead(416, { 'content-range': `bytes */${size}` }).end();
    return 0;
  }
  if (!rs) {
    res.writeHead(200, { 'content-length': size, 'accept-ranges': 'bytes', ...headers });
    await send(0, size);
    res.end();
    return size;
  }
  if (rs.length === 1) {
    const [r] = rs;
    res.writeHead(206, { 'content-length': r.end - r.start, 'content-range': `bytes ${r.start}-${r.end - 1}/${size}`, ...headers });
    await send(r.start, r.end);
    res.end();
    return r.end - r.start;
  }
  const heads = rs.map(
    (r, i) => `${i ? '\r\n' : ''}--${BOUNDARY}\r\nContent-Type: application/zip\r\nContent-Range: bytes ${r.start}-${r.end - 1}/${size}\r\n\r\n`,
  );
  const close = `\r\n--${BOUNDARY}--\r\n`;
  const length = heads.reduce((n, h) => n + h.length, 0) + rs.reduce((n, r) => n + r.end - r.start, 0) + close.length;
  res.writeHead(206, { 'content-type': `multipart/byteranges; boundary=${BOUNDARY}`, 'content-length': length, ...headers });
  for (const [i, r] of rs.entries()) {
    res.write(heads[i]);
    await send(r.start, r.end);
  }
  res.end(close);
  return length;
}

module.exports = { sendFile, ranges, BOUNDARY };
