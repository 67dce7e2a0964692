'use strict';
// The highest serial of a signed index this installation has accepted, per feed, kept in
// the updates directory: an index older than one already accepted (the one from before a
// pull, served again by a stale cache or a hostile mirror) is refused, so that it can
// neither undo a pull nor move the installation back to an older rollout.
const crypto = require('crypto');
const fsp = require('fs/promises');
const path = require('path');
const { fail } = require('./errors');
const updatedir = require('./updatedir');

const FILE = 'index-serials.json';
const LIMIT = 64 * 1024;
const FEEDS = 64; // an installation reads a few feeds; beyond that the newest are kept

// read gives the kept serials, feed URL -> BigInt; a missing or damaged file is none.
async function read(updatesDir) {
  const out = new Map();
  try {
    const file = path.join(updatesDir, FILE);
    const st = await fsp.stat(file);
    if (st.size > LIMIT) return out;
    const doc = JSON.parse(await fsp.readFile(file, 'utf8'));
    for (const [feed, serial] of Object.entries(doc)) {
      if (typeof serial === 'string' && /^(0|[1-9][0-9]{0,18})$/.test(serial)) out.set(feed, BigInt(serial));
    }
  } catch {}
  return out;
}

// accept refuses the signed index of feed (its URL) at url with serial (a BigInt; null for
// an index signed before indexes carried one) when one with a higher serial was accepted
// from that feed before, with ERR_FEED; otherwise it keeps serial as the feed's highest.
async function accept(updatesDir, feed, url, serial) {
  const kept = await read(updatesDir);
  const seen = kept.get(feed);
  const s = serial === null ? 0n : serial;
  if (seen !== undefined && s < seen) {
    throw fail('ERR_FEED', `${url}: the signed index (serial ${serial === null ? 'none' : s}) is older than one already seen from this feed (serial ${seen}); a stale cache or a replay serves it`, { url });
  }
  if (seen === s) return;
  kept.delete(feed);
  kept.set(feed, s);
  while (kept.size > FEEDS) kept.delete(kept.keys().next().value);
  await updatedir.secure(updatesDir);
  // Each write has a name of its own: two processes of the installation may write at once,
  // and each rename puts a whole file in place.
  const file = path.join(updatesDir, FILE);
  const tmp = `${file}.${crypto.randomBytes(8).toString('hex')}.tmp`;
  const text = `${JSON.stringify(Object.fromEntries([...kept].map(([f, v]) => [f, String(v)])))}\n`;
  try {
    await fsp.writeFile(tmp, text, { flag: 'wx', mode: 0o600 });
    await fsp.rename(tmp, file);
  } catch (err) {
    await fsp.rm(tmp, { force: true });
    throw err;
  }
}

module.exports = { accept, FILE };
