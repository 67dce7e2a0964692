'use strict';
// Staged rollout: each installation draws one random number once and keeps it in the
// updates directory, so the same machine always gets the same answer and raising the
// percentage only adds machines.
const crypto = require('crypto');
const fsp = require('fs/promises');
const path = require('path');

const FILE = 'installation-seed';
const RANGE = 2 ** 32;

// read gives the number in file, null when there is none, or NaN when it is damaged.
async function read(file) {
  try {
    const text = (await fsp.readFile(file, 'utf8')).trim();
    return /^\d{1,10}$/.test(text) && Number(text) < RANGE ? Number(text) : NaN;
  } catch (err) {
    if (err.code === 'ENOENT') return null;
    throw err;
  }
}

// seed gives the installation's number, drawing it on first use. Every process of the
// installation gets the same one: the number is written whole to a file of its own and
// then linked to its name, which fails if another process linked first (its number is
// then read), so nobody ever reads a half-written seed.
async function seed(updatesDir) {
  const file = path.join(updatesDir, FILE);
  await fsp.mkdir(updatesDir, { recursive: true, mode: 0o700 });
  const found = await read(file);
  if (found !== null && !Number.isNaN(found)) return found;
  const n = crypto.randomBytes(4).readUInt32BE(0);
  const tmp = `${file}.${crypto.randomBytes(8).toString('hex')}`;
  await fsp.writeFile(tmp, `${n}\n`, { flag: 'wx', mode: 0o600 });
  try {
    if (Number.isNaN(found)) await fsp.rename(tmp, file); // damaged: replaced whole
    else await fsp.link(tmp, file);
  } catch (err) {
    if (err.code !== 'EEXIST') throw err;
  } finally {
    await fsp.rm(tmp, { force: true });
  }
  const got = await read(file);
  if (got === null || Number.isNaN(got)) throw new Error(`${file}: cannot be read or made`);
  return got;
}

// included tells whether this installation is within the first percent of machines.
async function included(updatesDir, percent) {
  if (percent >= 100) return true;
  if (percent <= 0) return false;
  return (await seed(updatesDir)) < (percent / 100) * RANGE;
}

module.exports = { included, seed };
