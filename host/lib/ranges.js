'use strict';
// Byte ranges of one file over HTTP: several ranges per request where the server
// sends multipart/byteranges, one per request where it does not, and a clear signal
// when it ignores ranges altogether, so that the caller can fetch the whole file.
//
// Every byte is handed to write(k, offset, chunk), k being the index of its range, as it
// arrives: nothing is held beyond one chunk and a few header lines. The bytes of one
// range come in order, but the ranges may come in any order (a server may send the parts
// of one answer in another order than asked, each with its true Content-Range). The
// caller checks what it receives (the block digests); a write that throws stops the
// transfer with that error.

// Ranges per request: Apache serves at most 200 by default, and 64 ranges of at most 32
// characters keep the Range header near 2 KB, well inside common server limits.
const MAX_RANGES = 64;
const MAX_PREAMBLE = 1024;
const MAX_PART_HEADERS = 8192;
const BOUNDARY = /^[0-9A-Za-z'()+_,\-./:=? ]{0,69}[0-9A-Za-z'()+_,\-./:=?]$/;
const CONTENT_RANGE = /^bytes (\d{1,15})-(\d{1,15})\/(\d{1,15})$/i;
const CRLF = Buffer.from('\r\n');

function rangeError(message, extra) {
  const err = new Error(message);
  err.code = 'ERR_RANGES';
  return Object.assign(err, extra);
}

// contentRange reads "bytes a-b/total" into [a, b + 1) and checks it lies in a file of size bytes.
function contentRange(text, size, where) {
  const m = CONTENT_RANGE.exec(String(text || '').trim());
  if (!m) throw rangeError(`${where}: bad Content-Range ${JSON.stringify(text)}`);
  const [a, b, total] = [Number(m[1]), Number(m[2]), Number(m[3])];
  if (a > b || b >= total) throw rangeError(`${where}: bad Content-Range ${JSON.stringify(text)}`);
  if (total !== size) throw rangeError(`${where}: Content-Range for ${total} bytes, the file has ${size}`);
  return { start: a, end: b + 1 };
}

// boundaryOf finds the boundary of a multipart/byteranges Content-Type, or null for
// another type.
function boundaryOf(type, where) {
  const parts = String(type || '').split(';');
  if (parts[0].trim().toLowerCase() !== 'multipart/byteranges') return null;
  for (const p of parts.slice(1)) {
    const eq = p.indexOf('=');
    if (eq < 0 || p.slice(0, eq).trim().toLowerCase() !== 'boundary') continue;
    let v = p.slice(eq + 1).trim();
    if (v.length >= 2 && v.startsWith('"') && v.endsWith('"')) v = v.slice(1, -1);
    if (BOUNDARY.test(v)) return v;
    break;
  }
  throw rangeError(`${where}: multipart/byteranges without a valid boundary`);
}

// Batch is the ranges asked for in one request, and which of them arrived: each part is
// the exact span of one range or of several in a row (a server may merge ranges close to
// each other, sending the bytes between them too), of ranges not yet received.
class Batch {
  constructor(ranges, write, where) {
    this.ranges = ranges; // each with k, its index in the whole list
    this.write = write;
    this.where = where;
    this.got = new Array(ranges.length).fill(false);
    this.done = 0; // ranges delivered whole
    this.received = 0; // body bytes read, delimiters and part headers included
    this.part = null; // { pos, end, k }: the part being received
  }

  begin(span) {
    const k = this.ranges.findIndex((r) => r.start === span.start);
    if (k < 0 || this.got[k]) throw rangeError(`${this.where}: part ${span.start}-${span.end - 1} is not a range asked for`);
    let j = k;
    while (j < this.ranges.length && this.ranges[j].end < span.end && !this.got[j]) j++;
    if (j >= this.ranges.length || this.got[j] || this.ranges[j].end !== span.end) {
      throw rangeError(`${this.where}: part ${span.start}-${span.end - 1} does not end where a range asked for ends`);
    }
    this.part = { pos: span.start, end: span.end, k };
  }

  // body takes the next bytes of the part; it gives back whatever follows the part.
  async body(chunk) {
    const p = this.part;
    const n = Math.min(chunk.length, p.end - p.pos);
    let at = 0;
    while (at < n) {
      const r = this.ranges[p.k];
      const pos = p.pos + at;
      if (pos < r.start) {
        at += Math.min(n - at, r.start - pos); // bytes between merged ranges
        continue;
      }
      const len = Math.min(n - at, r.end - pos);
      await this.write(r.k, pos, chunk.subarray(at, at + len));
      at += len;
      if (pos + len === r.end) {
        this.got[p.k] = true;
        this.done++;
        p.k++;
      }
    }
    p.pos += n;
    if (p.pos === p.end) this.part = null;
    return chunk.subarray(n);
  }
}

// single reads a 206 response with one part.
async function single(res, batch, size) {
  batch.begin(contentRange(res.header('content-range'), size, batch.where));
  const length = res.header('content-encoding') ? null : res.header('content-length');
  if (length !== null && Number(length) !== batch.part.end - batch.part.pos) {
    throw rangeError(`${batch.where}: Content-Length ${length} does not match its Content-Range`);
  }
  for await (const chunk of res.chunks()) {
    batch.received += chunk.length;
    if (!batch.part || (await batch.body(chunk)).length > 0) {
      throw rangeError(`${batch.where}: more bytes than its Content-Range`);
    }
  }
  if (batch.part) throw rangeError(`${batch.where}: response ended inside its range`);
}

// multipart reads a multipart/byteranges body: delimiter, part headers, exactly the
// part's bytes by its Content-Range (never searched for the delimiter), and so on to the
// close delimiter; anything after that is not read.
async function multipart(res, batch, size, boundary) {
  const delimiter = Buffer.from(`--${boundary}`);
  let state = 'preamble';
  let held = Buffer.alloc(0);
  for await (const chunk of res.chunks()) {
    batch.received += chunk.length;
    let buf = held.length ? Buffer.concat([held, chunk]) : chunk;
    held = Buffer.alloc(0);
    while (buf.length > 0) {
      if (state === 'body') {
        buf = await batch.body(buf);
        if (!batch.part) state = 'after';
        continue;
      }
      if (state === 'preamble') {
        // The first delimiter may have no line break before it.
        let at = -1;
        if (buf.length >= delimiter.length + 2 && buf.subarray(0, delimiter.length).equals(delimiter)) at = 0;
        else {
          const i = buf.indexOf(Buffer.concat([CRLF, delimiter]));
          if (i >= 0) at = i + 2;
        }
        if (at < 0 || buf.length < at + delimiter.length + 2) {
          if (buf.length > MAX_PREAMBLE) throw rangeError(`${batch.where}: no multipart delimiter`);
          held = Buffer.from(buf); // the chunk's bytes are not ours to keep
          break;
        }
        const after = at + delimiter.length;
        if (!buf.subarray(after, after + 2).equals(CRLF)) throw rangeError(`${batch.where}: bad multipart delimiter`);
        buf = buf.subarray(after + 2);
        state = 'headers';
        continue;
      }
      if (state === 'headers') {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) {
          if (buf.length > MAX_PART_HEADERS) throw rangeError(`${batch.where}: part headers too long`);
          held = Buffer.from(buf);
          break;
        }
        if (end > MAX_PART_HEADERS) throw rangeError(`${batch.where}: part headers too long`);
        let range = null;
        for (const line of buf.subarray(0, end).toString('latin1').split('\r\n')) {
          const colon = line.indexOf(':');
          if (colon <= 0) throw rangeError(`${batch.where}: bad part header ${JSON.stringify(line)}`);
          if (line.slice(0, colon).trim().toLowerCase() !== 'content-range') continue;
          if (range) throw rangeError(`${batch.where}: part with two Content-Range headers`);
          range = contentRange(line.slice(colon + 1), size, batch.where);
        }
        if (!range) throw rangeError(`${batch.where}: part without Content-Range`);
        batch.begin(range);
        buf = buf.subarray(end + 4);
        state = 'body';
        continue;
      }
      // after: CRLF, the delimiter, then CRLF before the next part or "--" at the close.
      const need = 2 + delimiter.length + 2;
      if (buf.length < need) {
        held = Buffer.from(buf);
        break;
      }
      if (!buf.subarray(0, 2).equals(CRLF) || !buf.subarray(2, 2 + delimiter.length).equals(delimiter)) {
        throw rangeError(`${batch.where}: part longer than its Content-Range`);
      }
      const tail = buf.subarray(2 + delimiter.length, need).toString('latin1');
      if (tail === '--') return; // the close delimiter; the epilogue is not read
      if (tail !== '\r\n') throw rangeError(`${batch.where}: bad multipart delimiter`);
      buf = buf.subarray(need);
      state = 'headers';
    }
  }
  throw rangeError(`${batch.where}: multipart response ended before its close delimiter`);
}

// fetchRanges fetches ranges ([{ start, end }], end exclusive, ascending, apart) of the
// file at url, whose size is known, handing every byte to write.
//   options: { open(url, { headers }) -> a Reply of net.js, size, write(k, offset, chunk),
//              maxRanges }
// It resolves with { requests, received } (body bytes read from the network) and
// rejects with ERR_RANGES when the server does not serve the ranges as asked: it
// ignores them (200), answers 416, or sends parts that are not the ones asked for.
async function fetchRanges(url, ranges, options) {
  const { open, size, write } = options;
  let max = Math.max(1, Math.min(options.maxRanges || MAX_RANGES, MAX_RANGES));
  let pending = ranges.map((r, k) => ({ ...r, k }));
  let requests = 0;
  let received = 0;
  for (let i = 1; i < ranges.length; i++) {
    if (ranges[i].start <= ranges[i - 1].end) throw new RangeError('ranges must be ascending and apart');
  }
  while (pending.length > 0) {
    const ask = pending.slice(0, max);
    const list = ask.map((r) => `${r.start}-${r.end - 1}`).join(',');
    const where = `GET ${url.href} (${ask.length === 1 ? `range ${list}` : `${ask.length} ranges`})`;
    const res = await open(url, { headers: { range: `bytes=${list}` } });
    requests++;
    const batch = new Batch(ask, write, where);
    try {
      if (res.status === 200) {
        if (ask.length === 1) {
          throw rangeError(`${where}: the server ignores range requests (200 instead of 206)`, { status: 200 });
        }
        max = 1; // it may still serve one range at a time
      } else if (res.status === 206) {
        const boundary = boundaryOf(res.header('content-type'), where);
        if (boundary) await multipart(res, batch, size, boundary);
        else await single(res, batch, size);
      } else {
        throw rangeError(`${where}: HTTP ${res.status}`, { status: res.status });
      }
    } finally {
      res.close();
      received += batch.received;
    }
    if (batch.done === 0 && res.status === 206) {
      throw rangeError(`${where}: no range asked for arrived`);
    }
    // A server that sent fewer parts than asked for is asked again for the rest, one
    // range at a time.
    if (batch.done < ask.length && res.status === 206) max = 1;
    pending = pending.filter((r, i) => i >= ask.length || !batch.got[i]);
  }
  return { requests, received };
}

module.exports = { fetchRanges, MAX_RANGES };
