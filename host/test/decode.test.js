'use strict';
// The readers of bytes from a server hand the event loop back as they go: no document,
// true or hostile, holds the app's main thread for long before anything vouched for it.
// The monitor counts the turns the event loop had while a decoder ran with nothing else
// to wait for; a decoder that held it would show none.
const assert = require('assert/strict');
const crypto = require('crypto');
const test = require('node:test');
const json = require('../lib/json');
const blockmap = require('../lib/blockmap');
const feed = require('../lib/feed');

// turnsDuring gives what work resolves with and the turns the event loop had meanwhile.
async function turnsDuring(work) {
  let turns = 0;
  let on = true;
  const tick = () => {
    if (!on) return;
    turns++;
    setImmediate(tick);
  };
  setImmediate(tick);
  try {
    const value = await work();
    return { value, turns };
  } finally {
    on = false;
  }
}

// Documents of about 240 KB that cost a decoder the most per byte.
const SIZE = 240 * 1024;
const shapes = {
  'one long string': () => `{"Payload":"${'x'.repeat(SIZE)}"}`,
  'escapes': () => `{"Payload":"${'\\n\\u00e9'.repeat(SIZE / 8)}"}`,
  'invalid UTF-8': () => Buffer.concat([Buffer.from('"'), Buffer.alloc(SIZE, 0xff), Buffer.from('"')]),
  'a long array': () => `[${'0,'.repeat(SIZE / 2)}0]`,
  'many members': () => `{${Array.from({ length: SIZE / 8 }, (_, i) => `"${i.toString(36)}":1`).join(',')}}`,
  'deep nesting': () => `${'['.repeat(1000)}${' '.repeat(SIZE)}${']'.repeat(1000)}`,
  'whitespace': () => `${' '.repeat(SIZE)}null`,
};

test('json.decode gives the event loop a turn every slice, and reads what parse reads', async () => {
  for (const [name, make] of Object.entries(shapes)) {
    const text = Buffer.from(make());
    const { value, turns } = await turnsDuring(() => json.decode(text));
    const slices = Math.floor(text.length / json.SLICE);
    assert.ok(value.slices >= slices - 1, `${name}: ${value.slices} slices for ${text.length} bytes`);
    assert.ok(turns >= slices - 1, `${name}: ${turns} turns of the event loop`);
    assert.deepEqual(value.value, json.parse(text), name);
  }
  // A broken document fails alike, at the same byte.
  for (const bad of ['{"a":', `[${'1,'.repeat(50000)}x]`, `"${'\\q'.repeat(2)}"`]) {
    const sync = (() => {
      try {
        json.parse(bad);
      } catch (err) {
        return err.message;
      }
    })();
    await assert.rejects(json.decode(bad), { message: sync }, bad.slice(0, 20));
  }
});

test('an unsigned manifest is refused before it is decoded when large, and decoded in slices when not', async () => {
  const key = crypto.generateKeyPairSync('ed25519').publicKey;
  const cases = [
    ['escapes', `{"Payload":"${'\\u0041'.repeat(Math.floor((feed.MANIFEST_LIMIT - 300) / 6))}","Signature":"${'A'.repeat(86)}=="}`],
    ['many members', `{${Array.from({ length: 19000 }, (_, i) => `"m${i}":[{}]`).join(',')},"Payload":"{}","Signature":"${'A'.repeat(86)}=="}`],
  ];
  for (const [name, text] of cases) {
    assert.ok(text.length <= feed.MANIFEST_LIMIT, name);
    const { turns } = await turnsDuring(() => assert.rejects(feed.verifyManifest(Buffer.from(text), key, 'darwin-x64', 'manifest.json'), { code: 'ERR_SIGNATURE' }, name));
    assert.ok(turns >= Math.floor(text.length / json.SLICE) - 1, `${name}: ${turns} turns`);
  }
  // A signed manifest is a few KB; its notes at most 16 KiB, escaped twice at the worst.
  assert.ok(feed.MANIFEST_LIMIT >= 7 * 16 * 1024 + 64 * 1024 && feed.MANIFEST_LIMIT < 1 << 20);
});

test('the block map scanner gives the event loop a turn every few hundred KB of text', async () => {
  // A true map of 1500 blocks, each with whitespace between its tokens as long as a map's
  // may be: some 9 MB.
  const pad = ' '.repeat(1000);
  const n = 1500;
  const blocks = Array.from({ length: n }, (_, i) => `[${pad}${i}${pad},${pad}1${pad},${pad}"${'a'.repeat(64)}"${pad}]`);
  const text = Buffer.from(`{"Blockmap":1,"Size":${n},"SHA256":"${'b'.repeat(64)}","Blocks":[${blocks.join(',')}]}`);
  assert.ok(text.length <= blockmap.MAX_TEXT);
  const { value, turns } = await turnsDuring(() => blockmap.parse(text));
  assert.equal(value && value.blocks.length, n);
  assert.ok(turns >= Math.floor(text.length / (256 * 1024)) - 1, `${turns} turns for ${text.length} bytes`);
});
