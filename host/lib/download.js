'use strict';
// download: the signed archive streamed into the update directory as bundle.zip,
// hashed on the way. It exists under that name only once all of its signed Size bytes
// arrived and their SHA-256 matched; until then it is bundle.zip.part, removed on any
// failure. A cut or stalled connection is resumed with a range request where the
// server honours one, and restarted from the first byte where it does not; an archive
// whose last byte arrived is never asked for again.
const crypto = require('crypto');
const fsp = require('fs/promises');
const path = require('path');
const { fail } = require('./errors');
const { retryable, validator, MIN_RATE } = require('./net');

const SLAB = 1 << 20; // bytes per file write
const SLABS = 4;
// Attempts one download may make, per attempt the retries option allows: each attempt that
// brings bytes starts the count of failures again, so without a budget a server that
// drops every connection after a few bytes would keep a download going for ever.
const ATTEMPTS_PER_TRY = 16;

// download fetches url into dir/bundle.zip, checked against pkg { size, sha256 }, through
// net (a Net), and resolves with its path. meter is the download's Progress; signal
// cancels it.
async function download(net, url, pkg, dir, meter, signal) {
  const final = path.join(dir, 'bundle.zip');
  const part = `${final}.part`;
  const file = await fsp.open(part, 'wx', 0o600);
  const state = { have: 0, received: 0, hash: crypto.createHash('sha256'), validator: null, ranges: true, disk: new Disk(file) };
  const started = Date.now();
  const budget = ATTEMPTS_PER_TRY * (net.retries + 1);
  let ok = false;
  try {
    for (let failures = 0, attempts = 1; ; attempts++) {
      const before = state.have;
      try {
        await attempt(net, url, pkg, file, state, meter, signal);
        break;
      } catch (err) {
        if (!retryable(err)) throw err;
        // Every signed byte arrived; only the end of the answer did not.
        if (state.have === pkg.size) break;
        // An attempt that brought bytes starts the count again, unless it was too slow.
        failures = state.have > before && !err.slow ? 1 : failures + 1;
        if (failures > net.retries) throw err;
        // The floor holds for the whole download too, pauses between attempts included:
        // many short attempts, each cut before it was too slow, are no faster than one
        // slow one (an attempt too slow by itself counts as failed, above).
        const elapsed = Date.now() - started;
        if (!err.slow && elapsed > net.timeout && state.received < (MIN_RATE * elapsed) / 1000) {
          const rate = Math.round((state.received * 1000) / elapsed);
          throw fail('ERR_TIMEOUT', `${url.href}: ${rate} bytes per second over ${attempts} attempts, slower than ${MIN_RATE} (${err.message})`, { url: url.href, slow: true });
        }
        if (attempts >= budget) throw fail('ERR_NETWORK', `${url.href}: ${state.have} of ${pkg.size} bytes after ${attempts} attempts; giving up (${err.message})`, { url: url.href, retry: false });
        await net.pause(failures, signal);
      }
    }
    await state.disk.drain();
    const digest = state.hash.digest('hex');
    if (digest !== pkg.sha256) {
      throw fail('ERR_DIGEST', `${url.href}: SHA-256 ${digest}, but the release is signed with ${pkg.sha256}`, { url: url.href });
    }
    // No fsync: nothing trusts these bytes on their name alone, the installer hashes
    // them again before it uses them.
    await file.close();
    await fsp.rename(part, final);
    meter.done();
    ok = true;
    return final;
  } finally {
    if (!ok) {
      await state.disk.drain().catch(() => {});
      await file.close().catch(() => {});
      await fsp.rm(part, { force: true });
    }
  }
}

// attempt makes one request for the bytes still missing and appends what arrives.
async function attempt(net, url, pkg, file, state, meter, signal) {
  const headers = {};
  if (state.have > 0 && state.ranges) {
    headers.range = `bytes=${state.have}-`;
    if (state.validator) headers['if-range'] = state.validator;
  }
  const reply = await net.open(url, { headers, signal });
  try {
    const where = reply.url.href;
    const range = reply.header('content-range');
    if (reply.status === 206 && headers.range) {
      const m = /^bytes (\d+)-(\d+)\/(\d+|\*)$/.exec(range || '');
      if (m && m[3] !== '*' && Number(m[3]) !== pkg.size) {
        throw fail('ERR_SIZE', `${where}: the server has ${m[3]} bytes, the release is signed with ${pkg.size}`, { url: where });
      }
      if (!m || Number(m[1]) !== state.have || Number(m[2]) !== pkg.size - 1) {
        // A range we did not ask for: start again from the first byte, without ranges.
        await restart(state, file);
        state.ranges = false;
        throw fail('ERR_NETWORK', `${where}: unexpected Content-Range ${range}`, { url: where });
      }
    } else if (reply.status === 200) {
      if (state.have > 0) await restart(state, file); // the server ignored the range
    } else {
      throw reply.error();
    }
    state.validator = validator(reply);
    const left = pkg.size - state.have;
    const length = reply.header('content-length');
    if (length !== null && !reply.header('content-encoding') && Number(length) !== left) {
      throw fail('ERR_SIZE', `${where}: ${length} bytes offered where ${left} were due of the signed ${pkg.size}`, { url: where });
    }
    for await (const chunk of reply.chunks()) {
      meter.fetched(chunk.length);
      state.received += chunk.length;
      if (state.have + chunk.length > pkg.size) {
        throw fail('ERR_SIZE', `${where}: longer than the signed ${pkg.size} bytes`, { url: where });
      }
      state.hash.update(chunk);
      await state.disk.write(chunk, state.have);
      state.have += chunk.length;
      meter.at(state.have);
    }
    if (state.have < pkg.size) {
      throw fail('ERR_NETWORK', `${where}: connection closed after ${state.have} of ${pkg.size} bytes`, { url: where });
    }
  } finally {
    reply.close();
  }
}

async function restart(state, file) {
  await state.disk.rewind();
  state.have = 0;
  state.hash = crypto.createHash('sha256');
  await file.truncate(0);
}

// Disk gathers the body's chunks into a few large slabs and writes each full slab at its
// place while the next fills, so the disk works while the network does, with few writes;
// when every slab waits for the disk, the body waits too.
class Disk {
  constructor(file) {
    this.file = file;
    this.free = Array.from({ length: SLABS }, () => Buffer.allocUnsafe(SLAB));
    this.slab = this.free.pop();
    this.fill = 0;
    this.at = 0; // the file position of the slab's first byte
    this.writes = new Set();
    this.error = null;
  }

  // write appends chunk, which lies at pos, the end of what was written so far.
  async write(chunk, pos) {
    if (this.error) throw this.failure();
    if (pos !== this.at + this.fill) throw new Error(`disk: a write at ${pos}, not at ${this.at + this.fill}`);
    for (let done = 0; done < chunk.length; ) {
      const n = chunk.copy(this.slab, this.fill, done);
      this.fill += n;
      done += n;
      if (this.fill === SLAB) await this.submit();
    }
  }

  // submit writes the slab out and takes a free one, waiting for the disk if none is.
  async submit() {
    const slab = this.slab;
    const n = this.fill;
    const at = this.at;
    const w = (async () => {
      try {
        for (let done = 0; done < n; ) {
          const { bytesWritten } = await this.file.write(slab, done, n - done, at + done);
          done += bytesWritten;
        }
      } catch (err) {
        this.error = this.error || err;
      }
      this.free.push(slab);
    })();
    this.writes.add(w);
    w.then(() => this.writes.delete(w));
    this.at += n;
    this.fill = 0;
    while (this.free.length === 0) await Promise.race(this.writes);
    this.slab = this.free.pop();
    if (this.error) throw this.failure();
  }

  failure() {
    return fail('ERR_FILE', `write ${this.file.fd}: ${this.error.message}`, { cause: this.error });
  }

  // drain writes what the slab holds and waits for every write.
  async drain() {
    if (this.fill > 0) await this.submit().catch(() => {});
    await Promise.all(this.writes);
    if (this.error) {
      const err = this.failure();
      this.error = null;
      throw err;
    }
  }

  // rewind starts the file again from its first byte (the caller truncates it).
  async rewind() {
    this.fill = 0;
    await this.drain();
    this.at = 0;
  }
}

module.exports = { download };
