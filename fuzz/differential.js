#!/usr/bin/env node
'use strict';
// differential.js: the host library's readers of untrusted bytes, held to the installer's
// and to their own contracts, on the fuzzers' corpus and mutations of it, for a bounded
// time. fuzz/run.sh runs it after the libFuzzer targets.
//   node fuzz/differential.js --decoder BUILD-fuzz/fuzz/json_decode --corpus DIR... \
//     --seconds N --work DIR
// - JSON: every input decoded by lib/json.js and by the installer's decoder (json_decode),
//   into an Envelope and a Release; the two verdicts and values must agree.
// - Block maps: the scanner's verdict on mutated maps, checked against the map's grammar
//   read by JSON.parse (what it accepts, JSON.parse reads alike).
// - Multipart: mutated multipart/byteranges answers through fetchRanges, which may only
//   refuse them as ranges it was not asked for (ERR_RANGES), or hand over bytes of the
//   ranges asked, each once and in order.
// The event loop is watched throughout: a reader that holds it longer than BUDGET_MS at a
// time, again when the input is tried a second time, is a stall.
// Findings are written under --work/findings and make it exit 1.
const { spawnSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const json = require('../host/lib/json');
const blockmap = require('../host/lib/blockmap');
const { fetchRanges } = require('../host/lib/ranges');
const feed = require('../host/lib/feed');

const BUDGET_MS = 50;

const args = { corpus: [] };
for (let i = 2; i < process.argv.length; i += 2) {
  const k = process.argv[i].replace(/^--/, '');
  if (k === 'corpus') args.corpus.push(process.argv[i + 1]);
  else args[k] = process.argv[i + 1];
}
const seconds = Number(args.seconds || 20);
const work = path.resolve(args.work || 'BUILD-fuzz/run/differential');
fs.rmSync(work, { recursive: true, force: true });
fs.mkdirSync(path.join(work, 'findings'), { recursive: true });

// A small deterministic generator: the same run finds the same things.
let seed = 0x9e3779b9;
function rand(n) {
  seed ^= seed << 13;
  seed >>>= 0;
  seed ^= seed >>> 17;
  seed ^= seed << 5;
  seed >>>= 0;
  return seed % n;
}

const findings = [];
function finding(kind, input, what) {
  const name = `${kind}-${findings.length}`;
  fs.writeFileSync(path.join(work, 'findings', name), input);
  findings.push(`${name}: ${what}`);
  console.error(`differential: ${name}: ${what}`);
}

// Tokens worth splicing into JSON: the members the installer knows, spelt as its matching
// rules allow, and the escapes and numbers at its edges.
const TOKENS = [
  '"Payload"', '"Signature"', '"Version"', '"Files"', '"Size"', '"SHA256"', '"payload"', '"VERSION"',
  '"ver\u017fion"', '"\u212aey"', '"sha256"', '"darwin-x64"', '"darwin-arm64"', 'null', 'true', 'false', '{}', '[]',
  '\\u', '\\ud800', '\\udc00', '\\ud83d\\ude00', '\\u00e9', '\\u0000', '\\"', '\\\\', '9223372036854775807',
  '-9223372036854775808', '9223372036854775808', '1e5', '-0', '0.5', '01', '\ufeff', '\xc3\xa9', '\xf0\x9f\x98\x80',
  '\xed\xa0\x80', '\xc0\xaf', '\xff', ',', ':', '"', '[', ']', '{', '}', ' ', '\t', '\n', '\r', '\x00', '\x7f',
].map((t) => Buffer.from(t, /[\u0100-\uffff]/.test(t) ? 'utf8' : 'latin1')); // bytes as written, or UTF-8 past Latin-1

// The members the installer's records have, and respell, which spells one of them as its
// matching rules still take it (or nearly): letters in either case, s as the long s, k
// as the Kelvin sign.
const NAMES = ['Payload', 'Signature', 'Version', 'Files', 'Size', 'SHA256'];
function respell(name) {
  let out = '';
  for (const c of name) {
    const r = rand(8);
    if (r === 0 && /s/i.test(c)) out += '\u017f';
    else if (r === 1 && /k/i.test(c)) out += '\u212a';
    else if (r < 5) out += rand(2) ? c.toUpperCase() : c.toLowerCase();
    else out += c;
  }
  return out;
}

// mutate gives a variation of b: a few byte edits, token splices, cuts and copies, and
// member names spelt otherwise.
function mutate(b, tokens = TOKENS) {
  let out = Buffer.from(b);
  for (let n = 1 + rand(4); n > 0; n--) {
    const at = out.length ? rand(out.length + 1) : 0;
    const op = rand(9);
    if (op >= 7) {
      const text = out.toString('latin1');
      const name = NAMES[rand(NAMES.length)];
      const i = text.indexOf(`"${name}"`, rand(text.length + 1));
      const j = i >= 0 ? i : text.indexOf(`"${name}"`);
      if (j >= 0) out = Buffer.concat([out.subarray(0, j + 1), Buffer.from(respell(name), 'utf8'), out.subarray(j + 1 + name.length)]);
      continue;
    }
    switch (op) {
      case 0: // flip a byte
        if (out.length) out[rand(out.length)] ^= 1 << rand(8);
        break;
      case 1: // a random byte
        out = Buffer.concat([out.subarray(0, at), Buffer.from([rand(256)]), out.subarray(at)]);
        break;
      case 2: // a token
        out = Buffer.concat([out.subarray(0, at), tokens[rand(tokens.length)], out.subarray(at)]);
        break;
      case 3: // cut a stretch
        out = Buffer.concat([out.subarray(0, at), out.subarray(Math.min(out.length, at + 1 + rand(16)))]);
        break;
      case 4: { // copy a stretch elsewhere
        const from = rand(out.length + 1);
        const piece = out.subarray(from, Math.min(out.length, from + 1 + rand(64)));
        out = Buffer.concat([out.subarray(0, at), piece, out.subarray(at)]);
        break;
      }
      case 5: // truncate
        out = out.subarray(0, at);
        break;
      default: // repeat a stretch many times: long runs, deep nesting
        if (out.length) {
          const from = rand(out.length);
          const piece = out.subarray(from, Math.min(out.length, from + 1 + rand(4)));
          out = Buffer.concat([out.subarray(0, at), Buffer.concat(Array(1 + rand(2000)).fill(piece)), out.subarray(at)]);
        }
    }
  }
  return out;
}

// watch runs work, timing the longest the event loop was held meanwhile.
async function watch(work) {
  let last = process.hrtime.bigint();
  let max = 0n;
  let on = true;
  const tick = () => {
    const now = process.hrtime.bigint();
    if (now - last > max) max = now - last;
    last = now;
    if (on) setImmediate(tick);
  };
  setImmediate(tick);
  last = process.hrtime.bigint();
  let result;
  try {
    result = { value: await work() };
  } catch (err) {
    result = { err };
  }
  await new Promise((r) => setImmediate(r));
  on = false;
  const now = process.hrtime.bigint();
  if (now - last > max) max = now - last;
  return { ...result, held: Number(max) / 1e6 };
}

// stalled tells whether work held the event loop past the budget twice in a row (once
// may be the machine's load).
async function stalled(work) {
  const first = await watch(work);
  if (first.held <= BUDGET_MS) return null;
  const again = await watch(work);
  return again.held > BUDGET_MS ? again.held : null;
}

const hex = (s) => (s === undefined || s === '' ? '-' : Buffer.from(s, 'utf8').toString('hex'));

// The installer's two records, read by the library's rules.
const ENVELOPE = feed.FIELDS.ENVELOPE;
const RELEASE = { Version: feed.FIELDS.RELEASE.Version, Files: feed.FIELDS.RELEASE.Files };

// verdicts gives the line json_decode prints for text, by lib/json.js.
function verdicts(text) {
  let value;
  try {
    value = json.parse(text);
  } catch {
    return 'E error\tR error';
  }
  let e;
  try {
    const r = json.record(value, ENVELOPE, 'Envelope');
    e = `E ${hex(r.Payload)} ${hex(r.Signature)}`;
  } catch {
    e = 'E error';
  }
  let r;
  try {
    const rel = json.record(value, RELEASE, 'Release');
    const files = [...(rel.Files || new Map())].map(([p, pkg]) => [hex(p), `${hex(p)}:${pkg.Size === undefined ? 0 : pkg.Size}:${hex(pkg.SHA256)}`]);
    files.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
    r = `R ${hex(rel.Version)} [${files.map((f) => f[1]).join(',')}]`;
  } catch {
    r = 'R error';
  }
  return `${e}\t${r}`;
}

// installer runs json_decode on the inputs, written into dir, and gives its lines.
function installer(inputs, dir) {
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  const names = inputs.map((b, i) => {
    const f = path.join(dir, String(i));
    fs.writeFileSync(f, b);
    return f;
  });
  const r = spawnSync(args.decoder, [], { input: names.join('\n') + '\n', encoding: 'utf8', maxBuffer: 1 << 30 });
  if (r.status !== 0) throw new Error(`json_decode failed (${r.status}): ${r.stderr}`);
  const lines = r.stdout.split('\n');
  lines.pop();
  if (lines.length !== inputs.length) throw new Error(`json_decode gave ${lines.length} lines for ${inputs.length} inputs`);
  return lines;
}

function corpusFiles() {
  const out = [];
  for (const dir of args.corpus) {
    if (!fs.existsSync(dir)) continue;
    for (const name of fs.readdirSync(dir).sort()) {
      const f = path.join(dir, name);
      if (fs.statSync(f).isFile()) out.push(fs.readFileSync(f));
    }
  }
  return out;
}

async function jsonRound(seeds, deadline) {
  let n = 0;
  let rounds = 0;
  // First the corpus as it is, then batches of mutations of it.
  for (let batch = seeds; Date.now() < deadline && findings.length < 10; rounds++) {
    const lines = installer(batch, path.join(work, 'json'));
    for (const [i, text] of batch.entries()) {
      const ours = verdicts(text);
      if (ours !== lines[i]) finding('json', text, `lib/json.js says ${JSON.stringify(ours)}, the installer ${JSON.stringify(lines[i])}`);
      // The library decodes in slices what the feed sends; that must read alike, and hand
      // the event loop back.
      if (text.length <= feed.MANIFEST_LIMIT) {
        const held = await stalled(() => json.decode(text));
        if (held) finding('json-stall', text, `json.decode held the event loop ${held.toFixed(1)} ms`);
      }
    }
    n += batch.length;
    batch = Array.from({ length: 400 }, () => mutate(seeds[rand(seeds.length)]));
    // Keep what grew large from growing further.
    batch = batch.map((b) => (b.length > feed.MANIFEST_LIMIT ? b.subarray(0, feed.MANIFEST_LIMIT) : b));
  }
  return n;
}

// A true map of an archive of a few blocks, and tokens of its grammar.
function mapSeeds() {
  const sha = (s) => crypto.createHash('sha256').update(s).digest('hex');
  const blocks = [[0, 40, sha('a')], [40, 49, sha('b')], [89, 1000, sha('c')], [1089, 22, sha('d')]];
  const text = `{"Blockmap":1,"Size":1111,"SHA256":"${sha('archive')}","Blocks":[\n${blocks.map((b) => JSON.stringify(b)).join(',\n')}]}`;
  return [Buffer.from(text), Buffer.from(JSON.stringify({ Blockmap: 1, Size: 1, SHA256: sha('x'), Blocks: [[0, 1, sha('x')]] }))];
}
const MAP_TOKENS = ['"Blockmap"', '"Size"', '"SHA256"', '"Blocks"', '[', ']', ',', '0', '1', '00', '-1', '1.5', '9007199254740993', `"${'a'.repeat(64)}"`, `"${'A'.repeat(64)}"`, ' '.repeat(1024), ' '.repeat(1025), '\n', '{', '}'].map((t) => Buffer.from(t));

async function mapRound(deadline) {
  const seeds = mapSeeds();
  let n = 0;
  for (; Date.now() < deadline && findings.length < 10; n++) {
    const text = n < seeds.length ? seeds[n] : mutate(seeds[rand(seeds.length)], MAP_TOKENS);
    const r = await watch(() => blockmap.parse(text));
    if (r.err) {
      finding('blockmap', text, `parse threw ${r.err.stack}`);
      continue;
    }
    if (r.held > BUDGET_MS) {
      const held = await stalled(() => blockmap.parse(text));
      if (held) finding('blockmap-stall', text, `parse held the event loop ${held.toFixed(1)} ms`);
    }
    if (r.value === null) continue;
    // What the scanner accepts is JSON of the map's shape, read alike.
    let doc;
    try {
      doc = JSON.parse(text.toString('utf8'));
    } catch (err) {
      finding('blockmap', text, `accepted, but JSON.parse says ${err.message}`);
      continue;
    }
    const want = { size: doc.Size, sha256: doc.SHA256, blocks: (doc.Blocks || []).map(([offset, size, sha256]) => ({ offset, size, sha256 })) };
    if (JSON.stringify(want) !== JSON.stringify(r.value) || Object.keys(doc).length !== 4 || doc.Blockmap !== 1) {
      finding('blockmap', text, `accepted as ${JSON.stringify(r.value).slice(0, 200)}, but it reads as ${JSON.stringify(doc).slice(0, 200)}`);
    }
  }
  return n;
}

// The file the multipart answers are of, and the ranges asked of it.
const FILE = crypto.randomBytes(20000);
const RANGES = [{ start: 5, end: 1005 }, { start: 4005, end: 4105 }, { start: 9000, end: 19999 }];
const BOUNDARY = 'vorn_b0undary';

function multipartSeed() {
  const parts = RANGES.map((r) => Buffer.concat([Buffer.from(`--${BOUNDARY}\r\nContent-Type: application/zip\r\nContent-Range: bytes ${r.start}-${r.end - 1}/${FILE.length}\r\n\r\n`), FILE.subarray(r.start, r.end), Buffer.from('\r\n')]));
  return Buffer.concat([Buffer.from('preamble\r\n'), ...parts, Buffer.from(`--${BOUNDARY}--\r\nepilogue`)]);
}
const PART_TOKENS = [`--${BOUNDARY}`, '\r\n', '\r\n\r\n', 'Content-Range: bytes 5-1004/20000', 'Content-Range: bytes 0-19999/20000', 'content-range:bytes 4005-4104/20000', ': ', '--', `--${BOUNDARY}--`, 'bytes */20000', '-', '/'].map((t) => Buffer.from(t));

async function multipartRound(deadline) {
  const seed = multipartSeed();
  let n = 0;
  for (; Date.now() < deadline && findings.length < 10; n++) {
    const body = n === 0 ? seed : mutate(seed, PART_TOKENS);
    // The answer arrives in pieces of any size, as a network cuts it.
    const pieces = [];
    for (let at = 0; at < body.length; ) {
      const len = 1 + rand(n % 3 === 0 ? 16 : 4096);
      pieces.push(body.subarray(at, at + len));
      at += len;
    }
    const type = n % 17 === 16 ? mutate(Buffer.from(`multipart/byteranges; boundary="${BOUNDARY}"`), PART_TOKENS).toString('latin1') : `multipart/byteranges; boundary="${BOUNDARY}"`;
    let asked = 0;
    const open = async () => {
      asked++;
      const first = asked === 1;
      return {
        status: first ? 206 : 416,
        header: (name) => (first && name === 'content-type' ? type : null),
        async *chunks() {
          for (const p of pieces) yield p;
        },
        close() {},
      };
    };
    let pos;
    let wrong;
    const write = (k, offset, chunk) => {
      if (offset !== pos[k] || offset + chunk.length > RANGES[k].end) wrong = wrong || `range ${k}: ${chunk.length} bytes at ${offset}, ${pos[k]} due`;
      pos[k] = offset + chunk.length;
    };
    const run = () => {
      asked = 0;
      pos = RANGES.map((x) => x.start);
      wrong = null;
      return fetchRanges(new URL('http://127.0.0.1/bundle.zip'), RANGES, { open, size: FILE.length, write });
    };
    const r = await watch(run);
    const input = Buffer.concat([Buffer.from(`${type}\n`), body]);
    if (r.err && r.err.code !== 'ERR_RANGES') finding('multipart', input, `fetchRanges threw ${r.err.stack}`);
    if (wrong) finding('multipart', input, `fetchRanges wrote out of place: ${wrong}`);
    if (!r.err && !pos.every((p, k) => p === RANGES[k].end)) finding('multipart', input, 'fetchRanges resolved without every range');
    if (r.held > BUDGET_MS) {
      const held = await stalled(run);
      if (held) finding('multipart-stall', input, `fetchRanges held the event loop ${held.toFixed(1)} ms`);
    }
  }
  return n;
}

async function main() {
  const seeds = corpusFiles();
  if (seeds.length === 0) throw new Error('no corpus inputs');
  const start = Date.now();
  // Half of the time to the JSON decoders, a quarter to each of the others.
  const jsonInputs = await jsonRound(seeds, start + seconds * 500);
  const maps = await mapRound(Date.now() + seconds * 250);
  const answers = await multipartRound(Date.now() + seconds * 250);
  console.log(`differential: ${jsonInputs} JSON inputs against the installer's decoder, ${maps} block maps, ${answers} multipart answers; ${findings.length} findings`);
  if (findings.length > 0) {
    console.error(`differential: findings in ${path.join(work, 'findings')}:\n${findings.join('\n')}`);
    process.exit(1);
  }
}

main().catch((err) => {
  console.error(`differential: ${err.stack}`);
  process.exit(2);
});
