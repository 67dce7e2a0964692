'use strict';
// JSON read as vorn-install reads it, so that the library never accepts a document the
// installer would refuse, nor reads one differently: RFC 8259 syntax checked whole
// before anything is decoded (nesting bounded by an explicit stack, not recursion);
// strings decoded run by run, a byte that starts no well-formed UTF-8 becoming one
// U+FFFD and an unpaired surrogate escape one U+FFFD; member names matched to fields
// case-insensitively (with the Kelvin sign for k and the long s for s), the last match
// winning and null leaving a field as it was; integers exactly -?[0-9]+ in 64 bits.
//
// parse gives the text's value with objects as lists of [name, value] members (in
// order, duplicates kept, marked as objects) and numbers as Num (their text), for the
// record readers below.

const MAX_DEPTH = 10000;
const OBJECT = Symbol('object'); // marks the lists that were objects

class Num {
  constructor(text) {
    this.text = text;
  }
}

class JSONError extends Error {}

// Bytes of text decoded between two turns of the event loop: a few milliseconds of work
// at the slowest, on the most expensive text (escapes, tiny members, deep nesting).
const SLICE = 16 * 1024;
const ESCAPES = { 0x22: '"', 0x5c: '\\', 0x2f: '/', 0x62: '\b', 0x66: '\f', 0x6e: '\n', 0x72: '\r', 0x74: '\t' };
const isDigit = (c) => c >= 0x30 && c <= 0x39;
const isHex = (c) => isDigit(c) || (c >= 0x41 && c <= 0x46) || (c >= 0x61 && c <= 0x66);

// utf8len gives the length of the well-formed UTF-8 sequence at b[i], or 0.
function utf8len(b, i) {
  const c = b[i];
  if (c < 0x80) return 1;
  let lo = 0x80;
  let hi = 0xbf;
  let n;
  if (c >= 0xc2 && c <= 0xdf) n = 2;
  else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c === 0xe0) lo = 0xa0;
    if (c === 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c === 0xf0) lo = 0x90;
    if (c === 0xf4) hi = 0x8f;
  } else return 0;
  if (!(b[i + 1] >= lo && b[i + 1] <= hi)) return 0;
  for (let k = 2; k < n; k++) if (!(b[i + k] >= 0x80 && b[i + k] <= 0xbf)) return 0;
  return n;
}

// Parser holds the text and the position; every read checks it against the end.
class Parser {
  constructor(bytes) {
    this.b = bytes;
    this.i = 0;
    this.next = SLICE; // the position past which the decoder next pauses
    this.slices = 0; // pauses so far
  }

  peek() {
    return this.i < this.b.length ? this.b[this.i] : -1;
  }

  bad() {
    const c = this.peek();
    if (c < 0) return new JSONError('json: unexpected end of input');
    const shown = c >= 0x20 && c <= 0x7e ? String.fromCharCode(c) : `\\x${c.toString(16).padStart(2, '0')}`;
    return new JSONError(`json: invalid character '${shown}' at offset ${this.i}`);
  }

  // ws moves past whitespace up to the next pause; it tells whether it stopped there with
  // whitespace still ahead (the caller pauses and calls it again).
  ws() {
    const b = this.b;
    while (this.i < this.next && (b[this.i] === 0x20 || b[this.i] === 0x0a || b[this.i] === 0x0d || b[this.i] === 0x09)) this.i++;
    return this.i >= this.next && (b[this.i] === 0x20 || b[this.i] === 0x0a || b[this.i] === 0x0d || b[this.i] === 0x09);
  }

  expect(c) {
    if (this.peek() !== c) throw this.bad();
    this.i++;
  }

  u4() {
    let r = 0;
    for (let k = 0; k < 4; k++) {
      const c = this.peek();
      if (!isHex(c)) throw this.bad();
      r = r * 16 + parseInt(String.fromCharCode(c), 16);
      this.i++;
    }
    return r;
  }

  // stringPart reads on in a string whose opening quote is behind, into parts, up to the
  // next pause; it tells whether the string ended. Each run of bytes that need no decoding
  // (printable ASCII but the quote and the backslash, and well-formed UTF-8 sequences) is
  // taken in one slice.
  stringPart(parts) {
    const b = this.b;
    for (;;) {
      if (this.i >= this.next) return false;
      const start = this.i;
      const stop = Math.min(b.length, start + SLICE);
      let j = start;
      while (j < stop) {
        const c = b[j];
        if (c >= 0x20 && c < 0x80 && c !== 0x22 && c !== 0x5c) j++;
        else if (c >= 0x80 && utf8len(b, j) > 0) j += utf8len(b, j);
        else break;
      }
      if (j > start) {
        parts.push(b.toString('utf8', start, j));
        this.i = j;
        continue;
      }
      const c = this.peek();
      if (c === 0x22) {
        this.i++;
        return true;
      }
      if (c < 0x20) throw this.bad(); // also the end of the text
      if (c !== 0x5c) {
        parts.push('\ufffd'); // a byte that starts no well-formed UTF-8 sequence
        this.i++;
        continue;
      }
      this.i++;
      const e = this.peek();
      const simple = ESCAPES[e];
      if (simple !== undefined) {
        parts.push(simple);
        this.i++;
        continue;
      }
      if (e !== 0x75) throw this.bad();
      this.i++;
      let r = this.u4();
      if (r >= 0xd800 && r < 0xdc00) {
        // A high surrogate counts only with a low one escaped right after it.
        const save = this.i;
        let low = -1;
        if (this.peek() === 0x5c && this.b[this.i + 1] === 0x75) {
          this.i += 2;
          try {
            low = this.u4();
          } catch {
            low = -1;
          }
        }
        if (low >= 0xdc00 && low < 0xe000) {
          parts.push(String.fromCodePoint(0x10000 + ((r - 0xd800) << 10) + (low - 0xdc00)));
          continue;
        }
        this.i = save;
        r = 0xfffd;
      } else if (r >= 0xdc00 && r < 0xe000) r = 0xfffd;
      parts.push(String.fromCharCode(r));
    }
  }

  // pause gives the event loop a turn (through the caller of the generator) and sets the
  // position of the next one.
  *pause() {
    this.slices++;
    yield;
    this.next = this.i + SLICE;
  }

  digits() {
    if (!isDigit(this.peek())) throw this.bad();
    while (isDigit(this.peek())) this.i++;
  }

  number() {
    const start = this.i;
    if (this.peek() === 0x2d) this.i++;
    if (this.peek() === 0x30) this.i++;
    else this.digits();
    if (this.peek() === 0x2e) {
      this.i++;
      this.digits();
    }
    if (this.peek() === 0x65 || this.peek() === 0x45) {
      this.i++;
      if (this.peek() === 0x2b || this.peek() === 0x2d) this.i++;
      this.digits();
    }
    return new Num(this.b.toString('latin1', start, this.i));
  }

  literal(word, value) {
    for (let k = 0; k < word.length; k++) this.expect(word.charCodeAt(k));
    return value;
  }

  // scalar reads a value that is no container and no string.
  scalar() {
    const c = this.peek();
    if (c === 0x74) return this.literal('true', true);
    if (c === 0x66) return this.literal('false', false);
    if (c === 0x6e) return this.literal('null', null);
    if (c === 0x2d || isDigit(c)) return this.number();
    throw this.bad();
  }

  // value reads one value; containers keep their own stack, so depth costs no recursion.
  // It pauses about every SLICE bytes of text.
  *value() {
    const stack = []; // { list, object, key }
    let key = false; // whether a member's name comes next
    for (;;) {
      if (this.i >= this.next) yield* this.pause();
      while (this.ws()) yield* this.pause();
      if (key) {
        // "name": of a member of the object on top.
        if (this.peek() !== 0x22) throw this.bad();
        this.i++;
        const parts = [];
        while (!this.stringPart(parts)) yield* this.pause();
        stack[stack.length - 1].key = parts.join('');
        while (this.ws()) yield* this.pause();
        this.expect(0x3a);
        key = false;
        continue;
      }
      const c = this.peek();
      let v;
      if (c === 0x7b || c === 0x5b) {
        if (stack.length === MAX_DEPTH) throw new JSONError(`json: nesting deeper than ${MAX_DEPTH} at offset ${this.i}`);
        this.i++;
        const frame = { list: [], object: c === 0x7b, key: null };
        if (frame.object) frame.list[OBJECT] = true;
        while (this.ws()) yield* this.pause();
        if (this.peek() !== (frame.object ? 0x7d : 0x5d)) {
          stack.push(frame);
          key = frame.object;
          continue;
        }
        this.i++;
        v = frame.list;
      } else if (c === 0x22) {
        this.i++;
        const parts = [];
        while (!this.stringPart(parts)) yield* this.pause();
        v = parts.join('');
      } else {
        v = this.scalar();
      }
      // After a value: a comma, the end of the container, or the end of the text.
      for (;;) {
        const top = stack[stack.length - 1];
        if (!top) return v;
        if (top.object) top.list.push([top.key, v]);
        else top.list.push(v);
        while (this.ws()) yield* this.pause();
        const d = this.peek();
        if (d === 0x2c) {
          this.i++;
          key = top.object;
          break;
        }
        if (d !== (top.object ? 0x7d : 0x5d)) throw this.bad();
        this.i++;
        stack.pop();
        v = top.list;
      }
    }
  }
}

// fold maps a name to the form fields are compared in: ASCII letters to lower case, and
// the two non-ASCII letters whose simple case folding is an ASCII letter to it.
function fold(name) {
  return name.replace(/[A-Z]/g, (c) => c.toLowerCase()).replace(/\u017f/g, 's').replace(/\u212a/g, 'k');
}

// record reads the members of an object value into fields by the installer's rules:
// fields is { Name: reader }, a reader turning a non-null value into the field's value or
// throwing a JSONError. Unknown members are ignored; null leaves a field as it was, or
// gives what the reader's onNull gives (a map is emptied by null).
function record(v, fields, name) {
  const out = {};
  if (v === null) return out;
  if (!isObject(v)) throw new JSONError(`json: cannot decode ${kindOf(v)} into ${name}`);
  const folded = Object.keys(fields).map((f) => [fold(f), f]);
  for (const [key, value] of v) {
    const k = fold(key);
    const hit = Object.hasOwn(fields, key) ? key : (folded.find(([f]) => f === k) || [])[1];
    if (hit === undefined) continue;
    if (value === null) {
      if (fields[hit].onNull) out[hit] = fields[hit].onNull();
      continue;
    }
    out[hit] = fields[hit](value, hit);
  }
  return out;
}

const isObject = (v) => Array.isArray(v) && v[OBJECT] === true;
const kindOf = (v) => (typeof v === 'string' ? 'string' : v instanceof Num ? 'number' : typeof v === 'boolean' ? 'boolean' : isObject(v) ? 'object' : 'array');

function string(v, name) {
  if (typeof v !== 'string') throw new JSONError(`json: cannot decode ${kindOf(v)} into ${name}`);
  return v;
}

function boolean(v, name) {
  if (typeof v !== 'boolean') throw new JSONError(`json: cannot decode ${kindOf(v)} into ${name}`);
  return v;
}

// integer reads -?[0-9]+ in signed 64 bits as a BigInt.
function integer(v, name) {
  if (!(v instanceof Num)) throw new JSONError(`json: cannot decode ${kindOf(v)} into ${name}`);
  if (!/^-?[0-9]+$/.test(v.text)) throw new JSONError(`json: number ${v.text} is not a 64-bit integer for ${name}`);
  const n = BigInt(v.text);
  if (n > 2n ** 63n - 1n || n < -(2n ** 63n)) throw new JSONError(`json: number ${v.text} is not a 64-bit integer for ${name}`);
  return n;
}

// map reads an object of records: a repeated name replaces the earlier record whole.
function map(v, name, each) {
  if (!isObject(v)) throw new JSONError(`json: cannot decode ${kindOf(v)} into ${name}`);
  const out = new Map();
  for (const [key, value] of v) out.set(key, each(value));
  return out;
}

// parse reads exactly one value surrounded by whitespace from bytes (a Buffer or text),
// at once: for text the library made or bounded small.
function parse(bytes) {
  const run = reader(bytes);
  for (;;) {
    const r = run.next();
    if (r.done) return r.value;
  }
}

// decode reads what parse reads, giving the event loop a turn every SLICE bytes or so:
// for every document from a server, read before anything can vouch for it. It resolves
// with { value, slices }, slices being the turns it gave.
async function decode(bytes) {
  const run = reader(bytes);
  for (let slices = 0; ; slices++) {
    const r = run.next();
    if (r.done) return { value: r.value, slices };
    await new Promise((resolve) => setImmediate(resolve));
  }
}

function* reader(bytes) {
  const p = new Parser(Buffer.isBuffer(bytes) ? bytes : Buffer.from(String(bytes), 'utf8'));
  const v = yield* p.value();
  while (p.ws()) yield* p.pause();
  if (p.peek() !== -1) throw p.bad();
  return v;
}

module.exports = { parse, decode, SLICE, record, string, boolean, integer, map, isObject, Num, JSONError, fold, MAX_DEPTH };
