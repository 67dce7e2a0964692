'use strict';
// download: the signed archive streamed into the update directory as bundle.zip,
// hashed on the way. It exists under that name only once all of its signed Size bytes
// arrived and their SHA-256 matched; until then it is bundle.zip.part, removed on any
// failure. A cut or stalled connection is resumed with a range request where the
// server honours one, and restarted from the first byte where it does not.
const crypto = require('crypto');
const fsp = require('fs/promises');
const path = require('path');
const { fail } = require('./errors');
const { get, statusError, wrap } = require('./http');

const BATCH = 1 << 20; // bytes gathered before each write
const PROGRESS_MS = 100;

// download fetches url into dir/bundle.zip, checked against pkg { size, sha256 }.
// onProgress gets { percent, transferred, total, bytesPerSecond }. options: timeout
// (stall, ms), maxRedirects, retries (attempts in a row that bring no new byte).
async function download(url, pkg, dir, onProgress, options) {
  const { retries = 3, ...net } = options || {};
  const final = path.join(dir, 'bundle.zip');
  const part = `${final}.part`;
  const file = await fsp.open(part, 'wx', 0o600);
  const state = { have: 0, written: 0, hash: crypto.createHash('sha256'), validator: null, ranges: true };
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
    headers.range = `bytes=${state.have}-`;
    if (state.validator) headers['if-range'] = state.validator;
  }
  let res, u;
  try {
    ({ res, url: u } = await get(url, { ...net, headers }));
  } catch (err) {
    throw (err.code === 'ERR_NETWORK' && err.status === undefined) || err.code === 'ERR_TIMEOUT' ? retry(err) : err;
  }
  const where = u.href;
  if (res.statusCode === 206 && headers.range) {
    const m = /^bytes (\d+)-(\d+)\/(\d+|\*)$/.exec(res.headers['content-range'] || '');
    if (m && m[3] !== '*' && Number(m[3]) !== pkg.size) {
      res.destroy();
      throw fail('ERR_SIZE', `${where}: the server has ${m[3]} bytes, the release is signed with ${pkg.size}`, { url: where });
    }
    if (!m || Number(m[1]) !== state.have || Number(m[2]) !== pkg.size - 1) {
      // A range we did not ask for: start again from the first byte, without ranges.
      res.destroy();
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
    res.destroy();
    throw fail('ERR_SIZE', `${where}: ${length} bytes offered where ${left} were due of the signed ${pkg.size}`, { url: where });
  }

  let batch = [];
  let batched = 0;
  const flush = async () => {
    if (batched === 0) return;
    const chunks = batch;
    const at = state.written;
    state.written += batched;
    batch = [];
    batched = 0;
    await file.writev(chunks, at);
  };
  try {
    for await (const chunk of res) {
      if (state.have + chunk.length > pkg.size) {
        res.destroy();
        throw fail('ERR_SIZE', `${where}: longer than the signed ${pkg.size} bytes`, { url: where });
      }
      state.hash.update(chunk);
      state.have += chunk.length;
      batch.push(chunk);
      batched += chunk.length;
      if (batched >= BATCH) await flush();
      meter.tick(state.have);
    }
    await flush();
  } catch (err) {
    // Keep the bytes that did arrive and were hashed: the next attempt goes on from them.
    await flush();
    if (err.code === 'ERR_SIZE') throw err;
    throw retry(wrap(err, u));
  }
  if (state.have < pkg.size) {
    throw retry(fail('ERR_NETWORK', `${where}: connection closed after ${state.have} of ${pkg.size} bytes`, { url: where }));
  }
}

async function restart(state, file) {
  state.have = 0;
  state.written = 0;
  state.hash = crypto.createHash('sha256');
  await file.truncate(0);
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
