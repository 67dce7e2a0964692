'use strict';
// The archive cache: the archive of the running version and its block map, kept in
// the updates directory so that the next update fetches only what changed. It holds
// one archive, as <sha256>.zip beside <sha256>.zip.blockmap, the name being the
// archive's signed digest; anything else in it is left over from an interrupted move
// and is removed. A cache that does not match its map is damaged and is deleted whole.
const fsp = require('fs/promises');
const path = require('path');
const blockmap = require('./blockmap');

// Named for vorn, so that it never is a folder of the app's or of Electron's (whose
// "Cache" a case-insensitive volume would take "cache" for, were updatesDir userData).
const DIR = 'vorn-cache';
const ARCHIVE = /^([0-9a-f]{64})\.zip$/;
const MAP_SUFFIX = '.blockmap';

const dirOf = (updatesDir) => path.join(updatesDir, DIR);

// names lists the cache folder, which must be a folder of ours: something else in its
// place (a link to another folder, say) is never looked into, let alone pruned.
async function names(dir) {
  const st = await fsp.lstat(dir).catch((err) => {
    if (err.code === 'ENOENT') return null;
    throw err;
  });
  if (!st || !ours(st)) return [];
  return fsp.readdir(dir);
}

const ours = (st) => st.isDirectory() && (typeof process.getuid !== 'function' || st.uid === process.getuid());

// newest gives the complete archive and map pair most recently put in the cache:
// { archive, mapPath, digest } or null.
async function newest(dir) {
  const all = await names(dir);
  let best = null;
  for (const name of all) {
    const m = ARCHIVE.exec(name);
    if (!m || !all.includes(name + MAP_SUFFIX)) continue;
    const archive = path.join(dir, name);
    const st = await fsp.lstat(archive).catch(() => null);
    if (!st || !st.isFile()) continue;
    if (!best || st.mtimeMs > best.mtimeMs) best = { archive, mapPath: archive + MAP_SUFFIX, digest: m[1], size: st.size, mtimeMs: st.mtimeMs };
  }
  return best;
}

// open gives the cached archive and its parsed map, { archive, map }, or null when
// there is none. A pair whose map is unreadable or does not describe its archive is
// damaged: the cache is deleted and open gives null. reason(text) hears why.
async function open(updatesDir, reason) {
  const dir = dirOf(updatesDir);
  const pair = await newest(dir);
  if (!pair) {
    reason('no cached archive');
    return null;
  }
  let text = null;
  try {
    const fh = await fsp.open(pair.mapPath, 'r');
    try {
      const st = await fh.stat();
      if (st.isFile() && st.size <= blockmap.MAX_TEXT) text = await fh.readFile();
    } finally {
      await fh.close();
    }
  } catch {
    text = null;
  }
  const map = text && (await blockmap.parse(text, { size: pair.size, sha256: pair.digest }));
  if (!map) {
    reason('the cached archive does not match its block map; cache deleted');
    await drop(updatesDir);
    return null;
  }
  return { archive: pair.archive, map };
}

// drop deletes the cache; a link in its place goes, never what it points to.
async function drop(updatesDir) {
  const st = await fsp.lstat(dirOf(updatesDir)).catch(() => null);
  if (st && st.isSymbolicLink()) return fsp.unlink(dirOf(updatesDir));
  if (st && !ours(st)) return;
  await fsp.rm(dirOf(updatesDir), { recursive: true, force: true });
}

// keep moves the verified archive of an update (dir/bundle.zip, with the block map
// it was downloaded with) into the cache, in place of what the cache held. It gives
// false when the update has no map to cache it with.
async function keep(updatesDir, dir) {
  const src = path.join(dir, 'bundle.zip');
  let map = null;
  try {
    map = await blockmap.parse(await fsp.readFile(src + MAP_SUFFIX));
  } catch {
    map = null;
  }
  const st = map && (await fsp.lstat(src).catch(() => null));
  if (!st || !st.isFile() || st.size !== map.size) return false;
  const cache = dirOf(updatesDir);
  await fsp.mkdir(cache, { recursive: true, mode: 0o700 });
  if (!ours(await fsp.lstat(cache))) throw new Error(`${cache} is not a folder of vorn's`);
  const dst = path.join(cache, `${map.sha256}.zip`);
  // The map first: an archive is used only with its map beside it.
  await fsp.rename(src + MAP_SUFFIX, dst + MAP_SUFFIX);
  await fsp.rename(src, dst);
  const now = new Date();
  await fsp.utimes(dst, now, now);
  await removeAllBut(cache, [dst, dst + MAP_SUFFIX]);
  return true;
}

async function removeAllBut(dir, keep) {
  const removed = [];
  for (const name of await names(dir)) {
    const full = path.join(dir, name);
    if (keep.includes(full)) continue;
    await fsp.rm(full, { recursive: true, force: true });
    removed.push(full);
  }
  return removed;
}

// prune removes from the cache everything but its newest complete pair; it gives the
// paths it removed.
async function prune(updatesDir) {
  const dir = dirOf(updatesDir);
  const pair = await newest(dir);
  return removeAllBut(dir, pair ? [pair.archive, pair.mapPath] : []);
}

module.exports = { DIR, MAP_SUFFIX, dirOf, open, drop, keep, prune };
