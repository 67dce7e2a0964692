'use strict';
// Release versions: dotted numbers, then an optional pre-release of dotted identifiers
// ("2.0.0-beta.2"), then optional build metadata that ordering ignores. A pre-release
// comes before its release; numeric identifiers order numerically and before words.

const PATTERN = /^(\d{1,15}(?:\.\d{1,15})*)(?:-([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?(?:\+[0-9A-Za-z.-]+)?$/;

// parse gives { numbers, pre } for a version, or null when it is not one.
function parse(text) {
  if (typeof text !== 'string' || text.length > 256) return null;
  const m = PATTERN.exec(text);
  if (!m) return null;
  return { numbers: m[1].split('.').map(Number), pre: m[2] === undefined ? [] : m[2].split('.') };
}

function compareIdent(a, b) {
  const an = /^\d+$/.test(a);
  const bn = /^\d+$/.test(b);
  if (an && bn) return Math.sign(Number(a) - Number(b)) || Math.sign(a.length - b.length);
  if (an !== bn) return an ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

// compare orders two parsed versions: negative, zero or positive. Missing trailing
// numbers count as zero, so "2.0" equals "2.0.0".
function compare(a, b) {
  const n = Math.max(a.numbers.length, b.numbers.length);
  for (let i = 0; i < n; i++) {
    const d = (a.numbers[i] || 0) - (b.numbers[i] || 0);
    if (d !== 0) return Math.sign(d);
  }
  if (a.pre.length === 0 || b.pre.length === 0) return Math.sign(b.pre.length - a.pre.length);
  for (let i = 0; i < Math.min(a.pre.length, b.pre.length); i++) {
    const d = compareIdent(a.pre[i], b.pre[i]);
    if (d !== 0) return d;
  }
  return Math.sign(a.pre.length - b.pre.length);
}

module.exports = { parse, compare };
