'use strict';
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('crypto');
const { parse, plan, limit, MAX_TEXT } = require('../lib/blockmap');

const sha = (s) => crypto.createHash('sha256').update(s).digest('hex');

// mapText writes the text of a map over blocks given as [offset, size, digest].
function mapText(blocks, fields) {
  const size = blocks.reduce((n, b) => n + b[1], 0);
  return JSON.stringify({ Blockmap: 1, Size: size, SHA256: sha('archive'), Blocks: blocks, ...fields });
}

// tiled makes blocks of the given sizes end to end, digests named by letters.
function tiled(...parts) {
  let at = 0;
  return parts.map(([size, name]) => {
    const b = [at, size, sha(name)];
    at += size;
    return b;
  });
}

test('parse reads a map that tiles its archive', async () => {
  const blocks = tiled([100, 'a'], [50, 'b'], [7, 'dir']);
  const m = await parse(Buffer.from(mapText(blocks)), { size: 157, sha256: sha('archive').toUpperCase() });
  assert.deepStrictEqual(m, {
    size: 157,
    sha256: sha('archive'),
    blocks: blocks.map(([offset, size, sha256]) => ({ offset, size, sha256 })),
  });
});

test('parse refuses every map that is not exactly right', async () => {
  const good = tiled([100, 'a'], [50, 'b'], [7, 'dir']);
  const h = sha('x');
  const cases = {
    'not JSON': 'not json',
    'an array': '[]',
    null: 'null',
    'another format': mapText(good, { Blockmap: 2 }),
    'an unknown field': mapText(good, { Extra: true }),
    'a missing field': JSON.stringify({ Blockmap: 1, Size: 157, SHA256: sha('archive') }),
    'no blocks': mapText([], { Size: 0 }),
    'a size that is not the sum': mapText(good, { Size: 158 }),
    'a size beyond exact integers': mapText(good, { Size: 2 ** 53 }),
    'a size as text': mapText(good, { Size: '157' }),
    'upper-case digest': mapText(good, { SHA256: sha('archive').toUpperCase() }),
    'short digest': mapText(good, { SHA256: 'abc' }),
    'a gap': mapText([[0, 100, h], [101, 56, h]], { Size: 157 }),
    'an overlap': mapText([[0, 100, h], [99, 58, h]], { Size: 157 }),
    'descending offsets': mapText([[57, 100, h], [0, 57, h]], { Size: 157 }),
    'an empty block': mapText([[0, 100, h], [100, 0, h], [100, 57, h]]),
    'a negative length': mapText([[0, 200, h], [200, -43, h]], { Size: 157 }),
    'a fractional length': mapText([[0, 100.5, h], [100.5, 56.5, h]], { Size: 157 }),
    'a block past the end': mapText([[0, 100, h], [100, 60, h]], { Size: 157 }),
    'a block of two fields': mapText([[0, 157]]),
    'a block as an object': mapText([{ Offset: 0, Size: 157, SHA256: h }], { Size: 157 }),
    'a bad block digest': mapText([[0, 157, h.slice(1) + 'g']]),
    'a leading zero': mapText(good).replace('"Size":157', '"Size":0157'),
    'a field twice': mapText(good).replace('{', '{"Size":157,'),
    'something after it': `${mapText(good)}x`,
    // What a hostile map looks like: refused at its first wrong byte, never built.
    'nested arrays': mapText(good).replace('"Blocks":[', `"Blocks":${'['.repeat(1 << 20)}`),
    'empty arrays by the million': mapText(good).replace('"Blocks":[', `"Blocks":[${'[],'.repeat(1 << 20)}`),
    // Runs no map has, refused where they pass what one has rather than read to their end.
    'a run of whitespace': mapText(good).replace('"Blocks":[', `"Blocks":${' '.repeat(1025)}[`),
    'a run of digits': mapText(good).replace('"Size":157', `"Size":${'1'.repeat(1 << 20)}`),
  };
  for (const [name, text] of Object.entries(cases)) {
    assert.strictEqual(await parse(text), null, name);
  }
  const text = mapText(good);
  assert.notStrictEqual(await parse(text), null);
  assert.notStrictEqual(await parse(mapText(good).replace('"Blocks":[', `"Blocks":${' '.repeat(1024)}[`)), null, 'an indent');
  assert.strictEqual(await parse(text, { size: 156, sha256: sha('archive') }), null, 'another size');
  assert.strictEqual(await parse(text, { size: 157, sha256: sha('other') }), null, 'another digest');
  assert.strictEqual(await parse(undefined), null, 'no text');
  assert.strictEqual(await parse(' '.repeat(16 << 20) + text), null, 'too long');
  const many = Array.from({ length: 160001 }, (_, i) => [i, 1, sha('x')]);
  assert.strictEqual(await parse(mapText(many)), null, 'too many blocks');
  assert.notStrictEqual(await parse(mapText(many.slice(1).map(([o, ...rest]) => [o - 1, ...rest]))), null, 'as many as allowed');
});

test('plan copies what the cache holds and fetches the rest in merged ranges', async () => {
  const cached = await parse(mapText(tiled([10, 'frame'], [4, 'helper'], [20, 'app-1'], [30, 'lib'], [5, 'pkg-1'], [8, 'dir-1'])));
  const next = await parse(mapText(tiled([10, 'frame'], [4, 'helper'], [25, 'app-2'], [6, 'pkg-2'], [30, 'lib'], [3, 'new'], [9, 'dir-2'])));
  const p = await plan(next, cached);
  assert.deepStrictEqual(
    p.steps.map((s) => (s.copy ? ['copy', s.copy.from, s.copy.to, s.copy.size] : ['fetch', s.fetch.start, s.fetch.end])),
    [
      ['copy', 0, 0, 14], // frame and helper, side by side in both
      ['fetch', 14, 45], // app-2 and pkg-2, side by side
      ['copy', 34, 45, 30], // lib moved
      ['fetch', 75, 87], // new and the directory
    ],
  );
  assert.deepStrictEqual(p.ranges, [p.steps[1].fetch, p.steps[3].fetch]);
  assert.deepStrictEqual(
    p.steps.map((s) => (s.copy || s.fetch).blocks.map((b) => b.offset)),
    [[0, 10], [14, 39], [45], [75, 78]],
  );
  assert.strictEqual(p.fetchBytes, 25 + 6 + 3 + 9);
  assert.strictEqual(p.copyBytes, 44);
  assert.strictEqual(p.fetchBytes + p.copyBytes, next.size);

  // Blocks side by side in the new archive but not in the cache are two copies.
  const swapped = await parse(mapText(tiled([4, 'helper'], [10, 'frame'], [3, 'dir'])));
  assert.deepStrictEqual(
    (await plan(swapped, cached)).steps.filter((s) => s.copy).map((s) => [s.copy.from, s.copy.to, s.copy.size]),
    [[10, 0, 4], [0, 4, 10]],
  );
});

test('plan without a cache, with the same archive, and with a digest of another length', async () => {
  const m = await parse(mapText(tiled([10, 'a'], [20, 'b'], [5, 'dir'])));
  const none = await plan(m, null);
  assert.deepStrictEqual(none.ranges.map((r) => [r.start, r.end]), [[0, 35]]);
  assert.strictEqual(none.fetchBytes, 35);

  const same = await plan(m, m);
  assert.strictEqual(same.ranges.length, 0);
  assert.strictEqual(same.copyBytes, 35);

  // The same digest with another length is not the same block.
  const liar = await parse(mapText([[0, 11, sha('a')], [11, 24, sha('c')]]));
  assert.deepStrictEqual((await plan(m, liar)).ranges.map((r) => [r.start, r.end]), [[0, 35]]);
});

test('limit allows the text of a map of the smallest blocks an archive of the size can hold, and no more', () => {
  // [offset,length,"<64 hex>"] in at most 110 bytes; a block of 14 bytes of the archive on
  // average at the least (a chunked record's header, last deflate block and descriptor).
  const cases = [
    [13, 256 + 110],
    [14, 256 + 110 * 2],
    [889237, 256 + 110 * 63517], // 6.7 MiB, not the 16 MiB of the largest map
    [14 * 160000 * 10, MAX_TEXT],
  ];
  for (const [size, want] of cases) assert.equal(limit(size), want, String(size));
});
