'use strict';
// Block maps: what `vorn-release publish` writes next to each archive, so that a host
// holding the previous archive fetches only the local records that changed.
//
//   {"Blockmap":1,"Size":<bytes>,"SHA256":"<hex>","Blocks":[[<offset>,<length>,"<hex>"],...]}
//
// The map is not signed. It only decides which bytes come from the cache and which
// from the network; what is assembled is checked against the signed size and digest.
// So the parser is strict, and anything it does not like makes the caller fall back to
// the full download: parse gives null, never a half-understood map.

// A block takes at most about 100 bytes of text; the map of an app of 5000 files is
// about 450 KB. These bounds allow 160000 files and keep a hostile map's cost small. The
// map is read by a scanner of its own exact grammar rather than JSON.parse: a map of
// anything else (nested or empty arrays by the million) is refused at its first wrong
// byte, and the scan yields to the event loop every few thousand blocks, so no map, true
// or hostile, holds the app's main thread for more than a few milliseconds.
const MAX_TEXT = 16 << 20;
const MAX_BLOCKS = 160000;
const BLOCK_TEXT = 110; // [offset,length,"<64 hex>"], with room for whitespace
const YIELD_EVERY = 2000; // blocks scanned between two turns of the event loop
const YIELD_BYTES = 256 * 1024; // or bytes of text, whichever comes first
const KEYS = ['Blockmap', 'Size', 'SHA256', 'Blocks'];
const MAX_WS = 1024; // whitespace between two tokens: a line break and an indent

const tick = () => new Promise((r) => setImmediate(r));

// limit is the most text a map of an archive of size bytes can need. A block is a local
// record (a 30-byte header and more); a record cut into chunks gives a block for its
// header, one for each chunk (at least a few bytes and the 5-byte empty stored block that
// ends it), one for the rest of its data (at least the 2 bytes of deflate's last block)
// and one for its 12- to 24-byte data descriptor; the directory gives blocks of 46-byte
// records and more, the end records one of 22 bytes and more. So the blocks of an archive
// average at least (30 + 2 + 12) / 3 bytes each.
const MIN_AVERAGE = 14;
function limit(size) {
  const blocks = 1 + Math.floor(size / MIN_AVERAGE);
  return Math.min(MAX_TEXT, 256 + BLOCK_TEXT * Math.min(MAX_BLOCKS, blocks));
}

// Scanner reads the map's bytes; every read checks the position against the end.
class Scanner {
  constructor(b) {
    this.b = b;
    this.i = 0;
    this.turns = 0; // turns of the event loop given so far
  }

  // ws moves past whitespace: at most MAX_WS bytes of it, as a map has between two
  // tokens; a longer run stops there and fails as the wrong byte.
  ws() {
    const stop = this.i + MAX_WS;
    for (let c = this.b[this.i]; this.i < stop && (c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09); c = this.b[++this.i]);
  }

  // is moves past the byte c (after whitespace), or gives false.
  is(c) {
    this.ws();
    if (this.b[this.i] !== c) return false;
    this.i++;
    return true;
  }

  // length reads a decimal integer without sign, fraction or leading zero, or gives -1.
  length() {
    this.ws();
    const start = this.i;
    while (this.i - start <= 15 && this.b[this.i] >= 0x30 && this.b[this.i] <= 0x39) this.i++;
    const n = this.i - start;
    if (n === 0 || n > 15 || (n > 1 && this.b[start] === 0x30)) return -1;
    return Number(this.b.toString('latin1', start, this.i));
  }

  // hex reads "<64 lower-case hex digits>", or gives null.
  hex() {
    if (!this.is(0x22)) return null;
    const start = this.i;
    for (; this.i - start < 64; this.i++) {
      const c = this.b[this.i];
      if (!((c >= 0x30 && c <= 0x39) || (c >= 0x61 && c <= 0x66))) return null;
    }
    if (this.b[this.i] !== 0x22) return null;
    this.i++;
    return this.b.toString('latin1', start, start + 64);
  }

  // key reads "Name" (one of KEYS) and the colon after it, or gives null.
  key() {
    if (!this.is(0x22)) return null;
    const end = this.b.indexOf(0x22, this.i);
    if (end < 0 || end - this.i > 16) return null;
    const k = this.b.toString('latin1', this.i, end);
    this.i = end + 1;
    return KEYS.includes(k) && this.is(0x3a) ? k : null;
  }
}

// parse reads the text (string or Buffer) of a block map. With expect ({ size, sha256 },
// the signed values of the archive) the map must describe that archive. It resolves with
// { size, sha256, blocks: [{ offset, size, sha256 }] } or null.
async function parse(text, expect) {
  if (typeof text !== 'string' && !Buffer.isBuffer(text)) return null;
  const b = Buffer.isBuffer(text) ? text : Buffer.from(text, 'utf8');
  if (b.length > MAX_TEXT) return null;
  const s = new Scanner(b);
  const doc = {};
  if (!s.is(0x7b)) return null;
  for (let first = true; ; first = false) {
    if (!first && !s.is(0x2c)) break;
    const k = s.key();
    if (!k || Object.hasOwn(doc, k)) return null;
    if (k === 'Blockmap') doc.Blockmap = s.length();
    else if (k === 'Size') doc.Size = s.length();
    else if (k === 'SHA256') doc.SHA256 = s.hex();
    else {
      // The blocks tile the archive: each starts where the one before ended, none is
      // empty, and the last ends where the archive does (checked below, once Size is
      // known whatever the order of the members).
      const blocks = [];
      let turn = s.i + YIELD_BYTES;
      if (!s.is(0x5b)) return null;
      do {
        if (blocks.length === MAX_BLOCKS) return null;
        if (!s.is(0x5b)) return null;
        const offset = s.length();
        if (offset < 0 || !s.is(0x2c)) return null;
        const size = s.length();
        if (size <= 0 || !s.is(0x2c)) return null;
        const sha256 = s.hex();
        if (!sha256 || !s.is(0x5d)) return null;
        blocks.push({ offset, size, sha256 });
        if (blocks.length % YIELD_EVERY === 0 || s.i >= turn) {
          turn = s.i + YIELD_BYTES;
          s.turns++;
          await tick();
        }
      } while (s.is(0x2c));
      if (!s.is(0x5d)) return null;
      doc.Blocks = blocks;
    }
  }
  if (!s.is(0x7d)) return null;
  s.ws();
  if (s.i !== b.length) return null;
  if (!KEYS.every((k) => Object.hasOwn(doc, k))) return null;
  if (doc.Blockmap !== 1 || doc.Size <= 0 || !doc.SHA256) return null;
  if (expect && (doc.Size !== expect.size || doc.SHA256 !== String(expect.sha256).toLowerCase())) return null;
  let pos = 0;
  for (const block of doc.Blocks) {
    if (block.offset !== pos || block.size > doc.Size - pos) return null;
    pos += block.size;
  }
  if (pos !== doc.Size) return null;
  return { size: doc.Size, sha256: doc.SHA256, blocks: doc.Blocks };
}

// plan says how to make the archive of map next from the cached archive of map cached:
// in archive order, each step either copies a run of bytes of the cache or fetches a
// byte range of the new archive. A block is copied when the cache holds one of the same
// digest and length; blocks that follow each other in both archives make one copy, and
// adjacent fetched blocks one range. Each step lists the blocks it holds, for checking
// them as they pass. Without a cache (cached null) everything is one range.
//
//   { steps: [{ copy: { from, to, size, blocks } } | { fetch: { start, end, blocks } }],
//     ranges: [the fetch steps' ranges], fetchBytes, copyBytes }
async function plan(next, cached) {
  const have = new Map();
  if (cached) {
    for (const [i, b] of cached.blocks.entries()) {
      if (i % (YIELD_EVERY * 4) === YIELD_EVERY * 4 - 1) await tick();
      const key = `${b.sha256}:${b.size}`;
      if (!have.has(key)) have.set(key, b.offset);
    }
  }
  const steps = [];
  const ranges = [];
  let fetchBytes = 0;
  let copyBytes = 0;
  let last = null; // the step the next block may extend
  for (const [i, b] of next.blocks.entries()) {
    if (i % (YIELD_EVERY * 4) === YIELD_EVERY * 4 - 1) await tick();
    const from = have.get(`${b.sha256}:${b.size}`);
    if (from !== undefined) {
      copyBytes += b.size;
      if (last && last.copy && last.copy.from + last.copy.size === from) {
        last.copy.size += b.size;
        last.copy.blocks.push(b);
        continue;
      }
      last = { copy: { from, to: b.offset, size: b.size, blocks: [b] } };
      steps.push(last);
      continue;
    }
    fetchBytes += b.size;
    if (last && last.fetch) {
      last.fetch.end += b.size;
      last.fetch.blocks.push(b);
      continue;
    }
    last = { fetch: { start: b.offset, end: b.offset + b.size, blocks: [b] } };
    steps.push(last);
    ranges.push(last.fetch);
  }
  return { steps, ranges, fetchBytes, copyBytes };
}

module.exports = { parse, plan, limit, MAX_TEXT };
