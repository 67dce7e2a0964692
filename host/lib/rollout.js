'use strict';
// Staged rollout: each installation draws one random number once and keeps it in the
// updates directory, so the same machine always gets the same answer and raising the
// percentage only adds machines.
const crypto = require('crypto');
const fsp = require('fs/promises');
const path = require('path');

const FILE = 'installation-seed';
const RANGE = 2 ** 32;

async function seed(updatesDir) {
  const file = path.join(updatesDir, FILE);
  await fsp.mkdir(updatesDir, { recursive: true, mode: 0o700 });
  for (let attempt = 0; attempt < 2; attempt++) {
    try {
      const text = (await fsp.readFile(file, 'utf8')).trim();
      if (/^\d{1,10}$/.test(text) && Number(text) < RANGE) return Number(text);
      await fsp.rm(file, { force: true }); // damaged: draw again
    } catch (err) {
      if (err.code !== 'ENOENT') throw err;
    }
    const n = crypto.randomBytes(4).readUInt32BE(0);
    try {
      await fsp.writeFile(file, `${n}\n`, { flag: 'wx', mode: 0o600 });
      return n;
    } catch (err) {
      if (err.code !== 'EEXIST') throw err; // another process drew first: use its number
    }
  }
  throw new Error(`${file}: cannot be read or made`);
}

// included tells whether this installation is within the first percent of machines.
async function included(updatesDir, percent) {
  if (percent >= 100) return true;
  if (percent <= 0) return false;
  return (await seed(updatesDir)) < (percent / 100) * RANGE;
}

module.exports = { included, seed };
