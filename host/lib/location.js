'use strict';
// Where the app runs decides whether it can be updated at all: vorn stages the new bundle
// beside the installed one and swaps them by renaming in that folder. An app launched
// from Downloads with the quarantine flag runs translocated (from a read-only copy under
// an AppTranslocation folder), one on a disk image or another read-only volume cannot be
// changed, and neither can one in a folder this user may not write. Each is told before
// anything is downloaded, by trying in the app's folder what the installer will do there.
const crypto = require('crypto');
const fsp = require('fs/promises');
const path = require('path');

const ADVICE = 'move the app to the Applications folder and open it from there';

// check gives { ok: true } or { ok: false, reason, message } for the bundle at appPath;
// reason is "translocated", "read-only" or "not-writable". The first two are mended by
// moving the app; the last is, most often, an app that an administrator installed for a
// standard user, which that user cannot update and an administrator can.
async function check(appPath) {
  const name = path.basename(appPath);
  if (appPath.split(path.sep).includes('AppTranslocation')) {
    return { ok: false, reason: 'translocated', message: `${name} runs translocated (from a read-only copy the system made of it); ${ADVICE}` };
  }
  const folder = path.dirname(appPath);
  // A folder of our own made and renamed where the staged bundle will be.
  const probe = path.join(folder, `.vorn-probe-${crypto.randomBytes(8).toString('hex')}`);
  const moved = `${probe}-moved`;
  try {
    await fsp.mkdir(probe, { mode: 0o700 });
    try {
      await fsp.rename(probe, moved);
    } finally {
      await fsp.rmdir(moved).catch(() => fsp.rmdir(probe).catch(() => {}));
    }
  } catch (err) {
    if (err.code === 'EROFS') {
      return { ok: false, reason: 'read-only', message: `${name} runs from a read-only volume (${folder}); ${ADVICE}` };
    }
    // No such folder is no question of where the app runs: the installer tells it.
    if (err.code === 'ENOENT') return { ok: true };
    if (err.code === 'EACCES' || err.code === 'EPERM') {
      return { ok: false, reason: 'not-writable', message: `${name} is in a folder this user cannot change (${folder}); an administrator can update it` };
    }
    return { ok: false, reason: 'not-writable', message: `${name}: cannot change ${folder}: ${err.message}` };
  }
  return { ok: true };
}

module.exports = { check };
