'use strict';
// The differential download: bundle.zip assembled from the cached archive of the
// running version and the byte ranges of the new archive that differ, as the new
// archive's block map tells. It is written as bundle.zip.part, each piece at its place:
// first the blocks the cache holds, then the fetched ranges in whatever order the
// server sends them, every fetched block checked against the map as it arrives; then
// the whole is hashed and checked against the signed size and SHA-256, and only then
// renamed to bundle.zip. Whenever anything does not add up it gives up quietly, and the
// caller downloads the whole archive instead.
const crypto = require('crypto');
const fsp = require('fs/promises');
const path = require('path');
const blockmap = require('./blockmap');
const cache = require('./cache');
const { fetchRanges } = require('./ranges');

const BUFFER = 256 * 1024; // one read of the cached archive (two of them alternate)

// put writes chunk at pos of file.
async function put(file, chunk, pos) {
  for (let at = 0; at < chunk.length; ) {
    const { bytesWritten } = await file.write(chunk, at, chunk.length - at, pos + at);
    at += bytesWritten;
  }
}

// Checker compares a run of blocks with the map as their bytes pass.
class Checker {
  constructor(blocks, what) {
    this.blocks = blocks;
    this.what = what;
    this.i = 0;
    this.left = blocks[0].size;
    this.hash = crypto.createHash('sha256');
  }

  update(chunk) {
    while (chunk.length > 0) {
      const b = this.blocks[this.i];
      if (!b) throw new Error(`${this.what}: more bytes than its blocks`);
      const n = Math.min(chunk.length, this.left);
      this.hash.update(chunk.subarray(0, n));
      this.left -= n;
      chunk = chunk.subarray(n);
      if (this.left > 0) continue;
      if (this.hash.digest('hex') !== b.sha256) throw new Error(`${this.what}: the block at ${b.offset} does not match the block map`);
      this.i++;
      this.hash = crypto.createHash('sha256');
      this.left = this.i < this.blocks.length ? this.blocks[this.i].size : 0;
    }
  }

  get done() {
    return this.i === this.blocks.length;
  }
}

// copy writes a run of cached blocks at its place in the archive. They are checked with
// the whole (see assemble), not one by one: a block map names the cached blocks by the
// digests of the cached archive's own map, so only a damaged cache or a lying map can
// make them differ, and either gives up the cache (see assemble). The next read goes on
// while a chunk is written, into the other of the two buffers.
async function copy(source, c, file, bufs, onCopied) {
  const read = (done, buf) => source.read(buf, 0, Math.min(buf.length, c.size - done), c.from + done);
  let pending = read(0, bufs[0]);
  for (let done = 0, i = 0; done < c.size; i ^= 1) {
    const { bytesRead, buffer } = await pending;
    if (bytesRead === 0) throw Object.assign(new Error('the cached archive is shorter than its block map'), { damaged: true });
    const at = done;
    done += bytesRead;
    if (done < c.size) {
      pending = read(done, bufs[i ^ 1]);
      // Not awaited when the write below fails: its failure is then no one's to hear.
      pending.catch(() => {});
    }
    await put(file, buffer.subarray(0, bytesRead), c.to + at);
    onCopied(bytesRead);
  }
}

// digest hashes the first size bytes of file, a read at a time.
async function digest(file, size) {
  const hash = crypto.createHash('sha256');
  const buf = Buffer.allocUnsafe(BUFFER);
  for (let pos = 0; pos < size; ) {
    const { bytesRead } = await file.read(buf, 0, Math.min(buf.length, size - pos), pos);
    if (bytesRead === 0) break;
    hash.update(buf.subarray(0, bytesRead));
    pos += bytesRead;
  }
  return hash.digest('hex');
}

// assemble writes the archive of size bytes to part by the plan p: the blocks the
// cached archive holds are copied from it, the others fetched from url.
async function assemble({ url, pkg, size, p, cached, part, net, meter, signal }) {
  const file = await fsp.open(part, 'wx+', 0o600);
  try {
    let placed = 0;
    const moved = (n) => meter.at((placed += n));
    const source = await fsp.open(cached.archive, 'r');
    try {
      const bufs = [Buffer.allocUnsafe(BUFFER), Buffer.allocUnsafe(BUFFER)];
      for (const s of p.steps) if (s.copy) await copy(source, s.copy, file, bufs, moved);
    } finally {
      await source.close();
    }
    const fetches = p.steps.filter((s) => s.fetch).map((s) => s.fetch);
    const checks = fetches.map((f) => ({ check: new Checker(f.blocks, `${url.href} at ${f.start}`), pos: f.start }));
    const result = await fetchRanges(url, p.ranges, {
      open: (u, o) => net.open(u, { ...o, signal }),
      size,
      async write(k, offset, chunk) {
        const c = checks[k];
        if (offset !== c.pos) throw new Error(`${url.href} at ${offset}: not the byte due`);
        c.check.update(chunk);
        meter.fetched(chunk.length);
        await put(file, chunk, offset);
        c.pos += chunk.length;
        moved(chunk.length);
      },
    });
    if (!checks.every((c) => c.check.done)) throw new Error(`${url.href}: a range ended early`);
    const sum = await digest(file, size);
    const st = await file.stat();
    if (st.size !== pkg.size || sum !== pkg.sha256) {
      // Every fetched block matched the map: the copied ones, from a damaged cache or
      // named by a lying map, did not make the signed archive. Either way the cache is
      // given up: the next update downloads whole rather than trust it again.
      const err = new Error(`the assembled archive has ${st.size} bytes and SHA-256 ${sum}, not the signed ${pkg.size} and ${pkg.sha256}`);
      throw Object.assign(err, { damaged: true });
    }
    await file.sync();
    return { received: result.received, requests: result.requests, fetchBytes: p.fetchBytes, copyBytes: p.copyBytes };
  } finally {
    await file.close();
  }
}

// differential tries to make dir/bundle.zip, the archive at url described by pkg
// ({ size, sha256 }, signed), from the cache in updatesDir. It resolves with what it
// fetched, { fetched, total, requests } (fetched counts every byte read from the
// network, the block map included), or with { fetched } and no archive after logging why
// it gave up: then nothing of the attempt is left but the block map, saved as
// dir/bundle.zip.blockmap for the cache of the next update unless the archive could not
// be made with it. A cancel (ERR_CANCELLED) is no reason to give up: it is thrown.
async function differential({ url, pkg, dir, updatesDir, net, meter, logger, signal }) {
  const final = path.join(dir, 'bundle.zip');
  const part = `${final}.part`;
  const mapURL = new URL(`${path.posix.basename(url.pathname)}${cache.MAP_SUFFIX}${url.search}`, url);
  let fetched = 0;
  const give = (why) => {
    logger.info(`vorn: downloading the whole archive: ${why}`);
    return { fetched, archive: false };
  };
  const cancelled = (err) => err && err.code === 'ERR_CANCELLED';
  let raw;
  try {
    raw = await net.document(mapURL, blockmap.limit(pkg.size), { signal });
  } catch (err) {
    if (cancelled(err)) throw err;
    return give(`no block map (${err.message})`);
  }
  fetched += raw.length;
  meter.fetched(raw.length);
  const map = await blockmap.parse(raw, pkg);
  if (!map) return give(`${mapURL.href} does not describe the signed archive`);
  let why = '';
  let cached;
  try {
    await fsp.writeFile(final + cache.MAP_SUFFIX, raw, { flag: 'wx', mode: 0o600 });
    cached = await cache.open(updatesDir, (r) => (why = r));
  } catch (err) {
    return give(err.message);
  }
  if (!cached) return give(why);
  const p = await blockmap.plan(map, cached.map);
  raw = null;
  if (p.fetchBytes === map.size) return give('the cached archive has no block in common with the new one');

  meter.differential = true;
  const before = meter.fetchedBytes;
  try {
    const r = await assemble({ url, pkg, size: map.size, p, cached, part, net, meter, signal });
    await fsp.rename(part, final);
    fetched += r.received;
    return { fetched, total: p.fetchBytes, requests: r.requests, archive: true };
  } catch (err) {
    fetched += meter.fetchedBytes - before;
    await fsp.rm(part, { force: true });
    // The map did not make the archive, or was not shown to: it is not kept for the cache.
    await fsp.rm(final + cache.MAP_SUFFIX, { force: true });
    if (cancelled(err)) throw err;
    if (err.damaged) {
      await cache.drop(updatesDir);
      return give(`${err.message}; cache deleted`);
    }
    return give(err.message);
  }
}

module.exports = { differential };
