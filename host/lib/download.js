'use strict';
// download: the signed archive streamed into the update directory as bundle.zip,
// hashed on the way. It exists under that name only once all of its signed Size bytes
// arrived and their SHA-256 matched; until then it is bundle.zip.part, removed on any
// failure. A cut or stalled connection is resumed with a range request where the
// server honours one, and restarted from the first byte where it does not.
const crypto = require('crypto');
const fs = require('fs');
const fsp = require('fs/promises');
const path = require('path');
const { fail } = require('./errors');
const { get, statusError, discard, wrap } = require('./http');
const transfer = require('./transfer');

const SLOT = 512 * 1024; // bytes per file write
const SLOTS = 8;
const ROOM = 256 * 1024; // reading pauses when less than one read's worth is free
const PROGRESS_MS = 100;

// download fetches url into dir/bundle.zip, checked against pkg { size, sha256 }, and
// resolves with its path. onProgress gets { percent, transferred, total,
// bytesPerSecond }. options: timeout (stall, ms), maxRedirects, ca, retries (attempts
// in a row that bring no new byte).
async function download(url, pkg, dir, onProgress, options) {
  const { retries = 3, ...net } = options || {};
  const final = path.join(dir, 'bundle.zip');
  const part = `${final}.part`;
  const file = await fsp.open(part, 'wx', 0o600);
  const state = {
    have: 0,
    hash: crypto.createHash('sha256'),
    validator: null,
    ranges: true,
    writer: new Writer(file.fd),
  };
  const meter = progress(pkg.size, onProgress);
  let ok = false;
  try {
    for (let failures = 0; ; ) {
      const before = state.have;
      try {
        await attempt(url, pkg, file, state, meter, net);
        break;
      } catch (err) {
        if (!err.retry) throw err;
        failures = state.have > before ? 1 : failures + 1;
        if (failures > retries) throw err.cause;
      }
    }
    const digest = state.hash.digest('hex');
    if (digest !== pkg.sha256) {
      throw fail('ERR_DIGEST', `${url}: SHA-256 ${digest}, but the release is signed with ${pkg.sha256}`, { url: String(url) });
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
      await state.writer.drain().catch(() => {});
      await file.close().catch(() => {});
      await fsp.rm(part, { force: true });
    }
  }
}

// retry marks an error after which the next attempt may go on.
function retry(err) {
  return Object.assign(new Error(err.message), { retry: true, cause: err });
}

// attempt makes one request for the bytes still missing and appends what arrives.
async function attempt(url, pkg, file, state, meter, net) {
  const headers = {};
  if (state.have > 0 && state.ranges) {
    headers.Range = `bytes=${state.have}-`;
    if (state.validator) headers['If-Range'] = state.validator;
  }
  let res, u;
  try {
    ({ res, url: u } = await get(url, { ...net, headers, send: transfer.open }));
  } catch (err) {
    throw (err.code === 'ERR_NETWORK' && err.status === undefined) || err.code === 'ERR_TIMEOUT' ? retry(err) : err;
  }
  const where = u.href;
  if (res.statusCode === 206 && headers.Range) {
    const m = /^bytes (\d+)-(\d+)\/(\d+|\*)$/.exec(res.headers['content-range'] || '');
    if (m && m[3] !== '*' && Number(m[3]) !== pkg.size) {
      discard(res);
      throw fail('ERR_SIZE', `${where}: the server has ${m[3]} bytes, the release is signed with ${pkg.size}`, { url: where });
    }
    if (!m || Number(m[1]) !== state.have || Number(m[2]) !== pkg.size - 1) {
      // A range we did not ask for: start again from the first byte, without ranges.
      discard(res);
      await restart(state, file);
      state.ranges = false;
      throw retry(fail('ERR_NETWORK', `${where}: unexpected Content-Range ${res.headers['content-range']}`));
    }
  } else if (res.statusCode === 200) {
    if (state.have > 0) await restart(state, file); // the server ignored the range
  } else {
    throw statusError(res, u);
  }
  const etag = res.headers.etag;
  state.validator = etag && !etag.startsWith('W/') ? etag : res.headers['last-modified'] || null;
  const left = pkg.size - state.have;
  const length = res.headers['content-length'];
  if (length !== undefined && Number(length) !== left) {
    discard(res);
    throw fail('ERR_SIZE', `${where}: ${length} bytes offered where ${left} were due of the signed ${pkg.size}`, { url: where });
  }

  const writer = state.writer;
  let failure = null;
  try {
    await new Promise((resolve, reject) => {
      res.body({
        data(view, resume) {
          if (failure) return false;
          if (writer.error) {
            // The disk failed: stop here, drain() below reports it.
            failure = writer.error;
            res.abort();
            reject(failure);
            return false;
          }
          if (state.have + view.length > pkg.size) {
            failure = fail('ERR_SIZE', `${where}: longer than the signed ${pkg.size} bytes`, { url: where });
            res.abort();
            reject(failure);
            return false;
          }
          state.hash.update(view);
          state.have += view.length;
          writer.push(view);
          meter.tick(state.have);
          return writer.room(resume);
        },
        end: resolve,
        error: reject,
      });
    });
  } catch (err) {
    // Keep the bytes that did arrive and were hashed: the next attempt goes on from them.
    await writer.drain();
    if (err.code === 'ERR_SIZE') throw err;
    throw retry(wrap(err, u));
  }
  await writer.drain();
  if (state.have < pkg.size) {
    throw retry(fail('ERR_NETWORK', `${where}: connection closed after ${state.have} of ${pkg.size} bytes`, { url: where }));
  }
}

async function restart(state, file) {
  await state.writer.drain();
  state.have = 0;
  state.hash = crypto.createHash('sha256');
  state.writer.at = 0;
  await file.truncate(0);
}

// Writer copies body bytes into a ring of slots and writes each full slot to the file
// at its place while the next ones fill, so the disk works while the network does.
class Writer {
  constructor(fd) {
    this.fd = fd;
    this.slots = Array.from({ length: SLOTS }, () => Buffer.allocUnsafe(SLOT));
    this.busy = new Array(SLOTS).fill(false);
    this.cur = 0; // the slot being filled
    this.fill = 0; // bytes in it
    this.at = 0; // file position of its first byte
    this.pending = 0;
    this.error = null;
    this.wake = null; // resume, while reading waits for room
    this.idle = [];
  }

  // push copies view in; a slot that fills is written out.
  push(view) {
    while (view.length > 0) {
      if (this.busy[this.cur]) {
        // Reading was asked to pause before the ring filled; should bytes come anyway,
        // they are written from a copy of their own rather than lost.
        this.write(Buffer.from(view), view.length, () => {});
        return;
      }
      const k = Math.min(view.length, SLOT - this.fill);
      view.copy(this.slots[this.cur], this.fill, 0, k);
      this.fill += k;
      view = view.subarray(k);
      if (this.fill === SLOT) this.submit();
    }
  }

  // write writes n bytes of buf at the end of the file, then calls done.
  write(buf, n, done) {
    this.pending++;
    fs.write(this.fd, buf, 0, n, this.at, (err, written) => {
      if (!err && written !== n) err = new Error(`short write of ${written} of ${n} bytes`);
      if (err && !this.error) this.error = err;
      done();
      this.pending--;
      if (this.wake && this.free() >= ROOM) {
        const wake = this.wake;
        this.wake = null;
        wake();
      }
      if (this.pending === 0) for (const f of this.idle.splice(0)) f();
    });
    this.at += n;
  }

  submit() {
    const i = this.cur;
    if (this.fill === 0) return;
    this.busy[i] = true;
    this.write(this.slots[i], this.fill, () => {
      this.busy[i] = false;
    });
    this.cur = (i + 1) % SLOTS;
    this.fill = 0;
  }

  free() {
    let n = 0;
    for (let k = 0; k < SLOTS; k++) {
      const i = (this.cur + k) % SLOTS;
      if (this.busy[i]) break;
      n += k === 0 ? SLOT - this.fill : SLOT;
    }
    return n;
  }

  // room tells whether another read fits; if not, resume is called once it does.
  room(resume) {
    if (this.free() >= ROOM) return true;
    this.wake = resume;
    return false;
  }

  // drain writes what is in the ring and waits for every write.
  async drain() {
    this.submit();
    if (this.pending > 0) await new Promise((r) => this.idle.push(r));
    if (this.error) {
      const err = this.error;
      this.error = null;
      throw fail('ERR_FILE', `write ${err.message}`, { cause: err });
    }
  }
}

function progress(total, onProgress) {
  const start = Date.now();
  let last = 0;
  let transferred = 0;
  const emit = () => {
    if (!onProgress) return;
    const seconds = Math.max((Date.now() - start) / 1000, 0.001);
    onProgress({
      percent: total === 0 ? 100 : (transferred / total) * 100,
      transferred,
      total,
      bytesPerSecond: Math.round(transferred / seconds),
    });
  };
  return {
    tick(have) {
      transferred = have;
      const now = Date.now();
      if (now - last >= PROGRESS_MS) {
        last = now;
        emit();
      }
    },
    done() {
      transferred = total;
      emit();
    },
  };
}

module.exports = { download, progress };
