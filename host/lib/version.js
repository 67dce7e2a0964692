'use strict';
// Release versions are semantic versions (2.0.0), strictly: MAJOR.MINOR.PATCH, each a
// number without a leading zero; then an optional pre-release of dot-separated
// identifiers of [0-9A-Za-z-], one of digits alone without a leading zero ("2.0.0-beta.2");
// then optional build metadata ("+build.5") that ordering ignores. A pre-release comes
// before its release; numeric identifiers order by value, exactly at any length, and
// before words. vorn-release signs and publishes nothing else (without build metadata).

const NUM = '(?:0|[1-9][0-9]*)';
const IDENT = `(?:${NUM}|[0-9]*[A-Za-z-][0-9A-Za-z-]*)`;
const PATTERN = new RegExp(`^(${NUM})\\.(${NUM})\\.(${NUM})(?:-(${IDENT}(?:\\.${IDENT})*))?(?:\\+[0-9A-Za-z-]+(?:\\.[0-9A-Za-z-]+)*)?$`);

// parse gives { numbers, pre } for a version, or null when it is not one.
function parse(text) {
  if (typeof text !== 'string' || text.length > 256) return null;
  const m = PATTERN.exec(text);
  if (!m) return null;
  return { numbers: [m[1], m[2], m[3]], pre: m[4] === undefined ? [] : m[4].split('.') };
}

const numeric = (s) => /^[0-9]+$/.test(s);

// number orders two numbers written without leading zeros: the longer is larger.
const number = (a, b) => Math.sign(a.length - b.length) || (a < b ? -1 : a > b ? 1 : 0);

function compareIdent(a, b) {
  const an = numeric(a);
  const bn = numeric(b);
  if (an && bn) return number(a, b);
  if (an !== bn) return an ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

// compare orders two parsed versions: negative, zero or positive.
function compare(a, b) {
  for (let i = 0; i < 3; i++) {
    const d = number(a.numbers[i], b.numbers[i]);
    if (d !== 0) return d;
  }
  if (a.pre.length === 0 || b.pre.length === 0) return Math.sign(b.pre.length - a.pre.length);
  for (let i = 0; i < Math.min(a.pre.length, b.pre.length); i++) {
    const d = compareIdent(a.pre[i], b.pre[i]);
    if (d !== 0) return d;
  }
  return Math.sign(a.pre.length - b.pre.length);
}

module.exports = { parse, compare };
