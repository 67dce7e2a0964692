'use strict';
// State files of the installation in updatesDir, shared by every process of it and by
// every call at once within one.
const crypto = require('crypto');
const fsp = require('fs/promises');

// replace replaces file whole with text, readable by this user alone: written under a
// name no other write uses (two calls at once in one process included), then renamed, so
// that a reader never sees it half-written and two writers never take each other's file.
async function replace(file, text) {
  const tmp = `${file}.${crypto.randomBytes(8).toString('hex')}.tmp`;
  try {
    await fsp.writeFile(tmp, text, { flag: 'wx', mode: 0o600 });
    await fsp.rename(tmp, file);
  } catch (err) {
    await fsp.rm(tmp, { force: true }).catch(() => {});
    throw err;
  }
}

module.exports = { replace };
