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
const { retryable, validator } = require('./net');

const IN_FLIGHT = 8 << 20; // bytes handed to the disk and not yet written

// download fetches url into dir/bundle.zip, checked against pkg { size, sha256 }, through
// net (a Net), and resolves with its path. meter is the download's Progress; signal
// cancels it.
async function download(net, url, pkg, dir, meter, signal) {
  const final = path.join(dir, 'bundle.zip');
  const part = `${final}.part`;
  const file = await fsp.open(part, 'wx', 0o600);
  const state = { have: 0, hash: crypto.createHash('sha256'), validator: null, ranges: true, disk: new Disk(file) };
  let ok = false;
  try {
    for (let failures = 0; ; ) {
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
  await state.disk.drain();
  state.have = 0;
  state.hash = crypto.createHash('sha256');
  await file.truncate(0);
}

// Disk writes chunks at their place while the next ones arrive, at most IN_FLIGHT bytes
// ahead of the disk: the body is read no faster than it is written.
class Disk {
  constructor(file) {
    this.file = file;
    this.queue = Promise.resolve();
    this.pending = 0;
    this.error = null;
    this.waiting = null;
  }

  async write(chunk, at) {
    if (this.error) throw this.failure();
    this.pending += chunk.length;
    this.queue = this.queue.then(async () => {
      try {
        for (let done = 0; done < chunk.length && !this.error; ) {
          const { bytesWritten } = await this.file.write(chunk, done, chunk.length - done, at + done);
          done += bytesWritten;
        }
      } catch (err) {
        this.error = this.error || err;
      }
      this.pending -= chunk.length;
    });
    if (this.pending > IN_FLIGHT) await this.queue;
    if (this.error) throw this.failure();
  }

  failure() {
    return fail('ERR_FILE', `write ${this.file.fd}: ${this.error.message}`, { cause: this.error });
  }

  async drain() {
    await this.queue;
    if (this.error) {
      const err = this.failure();
      this.error = null;
      throw err;
    }
  }
}

module.exports = { download };
