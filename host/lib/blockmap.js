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
// about 450 KB. These bounds allow 160000 files and keep a hostile map's cost small.
const MAX_TEXT = 16 << 20;
const MAX_BLOCKS = 160000;
const HEX = /^[0-9a-f]{64}$/;
const KEYS = ['Blockmap', 'Size', 'SHA256', 'Blocks'];

const isLength = (v) => Number.isSafeInteger(v) && v >= 0;

// parse reads the text (string or Buffer) of a block map. With expect ({ size, sha256 },
// the signed values of the archive) the map must describe that archive. It gives
// { size, sha256, blocks: [{ offset, size, sha256 }] } or null.
function parse(text, expect) {
  if (typeof text !== 'string' && !Buffer.isBuffer(text)) return null;
  if (text.length > MAX_TEXT) return null;
  let doc;
  try {
    doc = JSON.parse(Buffer.isBuffer(text) ? text.toString('utf8') : text);
  } catch {
    return null;
  }
  if (doc === null || typeof doc !== 'object' || Array.isArray(doc)) return null;
  const keys = Object.keys(doc);
  if (keys.length !== KEYS.length || !KEYS.every((k) => Object.hasOwn(doc, k))) return null;
  if (doc.Blockmap !== 1 || !isLength(doc.Size) || doc.Size === 0) return null;
  if (typeof doc.SHA256 !== 'string' || !HEX.test(doc.SHA256)) return null;
  if (!Array.isArray(doc.Blocks) || doc.Blocks.length === 0 || doc.Blocks.length > MAX_BLOCKS) return null;
  if (expect && (doc.Size !== expect.size || doc.SHA256 !== String(expect.sha256).toLowerCase())) return null;

  // The blocks tile the archive: each starts where the one before ended, none is
  // empty, and the last ends where the archive does.
  const blocks = new Array(doc.Blocks.length);
  let pos = 0;
  for (let i = 0; i < doc.Blocks.length; i++) {
    const b = doc.Blocks[i];
    if (!Array.isArray(b) || b.length !== 3) return null;
    const [offset, size, sha256] = b;
    if (offset !== pos || !isLength(size) || size === 0 || size > doc.Size - pos) return null;
    if (typeof sha256 !== 'string' || !HEX.test(sha256)) return null;
    blocks[i] = { offset, size, sha256 };
    pos += size;
  }
  if (pos !== doc.Size) return null;
  return { size: doc.Size, sha256: doc.SHA256, blocks };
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
function plan(next, cached) {
  const have = new Map();
  if (cached) {
    for (const b of cached.blocks) {
      const key = `${b.sha256}:${b.size}`;
      if (!have.has(key)) have.set(key, b.offset);
    }
  }
  const steps = [];
  const ranges = [];
  let fetchBytes = 0;
  let copyBytes = 0;
  let last = null; // the step the next block may extend
  for (const b of next.blocks) {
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

module.exports = { parse, plan, MAX_TEXT };
