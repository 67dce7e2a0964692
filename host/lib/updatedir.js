'use strict';
// The update directory vorn-<id>: made fresh for each download in the updates
// directory, with an id from a cryptographic random source, so nothing from the
// network ever names a path. What the library adds to the installer's files:
//   install.log   the installer's standard output and error, appended
//   handover.json when the installer was started, its pid, from and to which version
//   quiet         before "commit", when the user quit the app: the installer then tells
//                 the trial it is quiet and launches nothing after it
const crypto = require('crypto');
const fs = require('fs');
const fsp = require('fs/promises');
const path = require('path');
const { fail } = require('./errors');
const processes = require('./processes');
const state = require('./state');

const PREFIX = 'vorn-';
const ID = /^[0-9a-f]{32}$/i;
const LOG = 'install.log';
const HANDOVER = 'handover.json';
// The version the feed offered at the last check, whichever order it is in.
const OFFERED = 'offered.json';
const QUIET = 'quiet';

function dirOf(updatesDir, id) {
  return path.join(updatesDir, PREFIX + id);
}

// secure makes updatesDir if it is not there and checks that it is this user's alone: a
// folder that others may write to, or owned by another user, could have an installer or
// an archive put in it between the library's checks and the installer's run.
async function secure(updatesDir) {
  await fsp.mkdir(updatesDir, { recursive: true, mode: 0o700 });
  const st = await fsp.stat(updatesDir);
  const uid = typeof process.getuid === 'function' ? process.getuid() : null;
  if (!st.isDirectory()) throw fail('ERR_FILE', `updatesDir ${updatesDir} is not a folder`);
  if (uid !== null && st.uid !== uid) throw fail('ERR_FILE', `updatesDir ${updatesDir} belongs to another user (uid ${st.uid})`);
  if (st.mode & 0o022) {
    throw fail('ERR_FILE', `updatesDir ${updatesDir} may be written by ${st.mode & 0o002 ? 'anyone' : 'its group'} (mode ${(st.mode & 0o777).toString(8)}); it must be this user's alone`);
  }
}

// make creates a new update directory and gives { id, dir }. It is registered as this
// process's before it exists, so that no other process's cleanup takes it for a leftover.
async function make(updatesDir) {
  await secure(updatesDir);
  const id = crypto.randomBytes(16).toString('hex');
  const dir = dirOf(updatesDir, id);
  await processes.use(updatesDir, id);
  await fsp.mkdir(dir, { mode: 0o700 }); // fails rather than reuse anything
  return { id, dir };
}

// list gives the ids of the update directories present.
async function list(updatesDir) {
  let names;
  try {
    names = await fsp.readdir(updatesDir);
  } catch (err) {
    if (err.code === 'ENOENT') return [];
    throw err;
  }
  return names.filter((n) => n.startsWith(PREFIX) && ID.test(n.slice(PREFIX.length))).map((n) => n.slice(PREFIX.length));
}

// downloads lists the update directories never handed to an installer:
// { id, dir, manifest (its bytes, or null), complete (manifest, archive and installer all
// there), version (the manifest's payload Version, unverified: for ordering only),
// mtimeMs }.
async function downloads(updatesDir) {
  const out = [];
  for (const id of await list(updatesDir)) {
    const dir = dirOf(updatesDir, id);
    const there = async (name) => {
      const st = await fsp.lstat(path.join(dir, name)).catch(() => null);
      return st && st.isFile() ? st : null;
    };
    if (await there(HANDOVER)) continue;
    const st = await fsp.lstat(dir).catch(() => null);
    if (!st || !st.isDirectory()) continue;
    let manifest = null;
    let v = null;
    try {
      manifest = await fsp.readFile(path.join(dir, 'manifest.json'));
      v = JSON.parse(JSON.parse(manifest.toString('utf8')).Payload).Version;
    } catch {}
    const complete = Boolean(manifest) && Boolean(await there('bundle.zip')) && Boolean(await there('vorn-install'));
    const part = await there('bundle.zip.part');
    out.push({ id, dir, manifest, complete, version: typeof v === 'string' ? v : null, partMtimeMs: part ? part.mtimeMs : null });
  }
  return out;
}

// offer notes the version the feed offers now, so that cleanup keeps its download and no
// other; nothing is noted before updatesDir exists, when there is no download to keep.
async function offer(updatesDir, v) {
  if ((await offered(updatesDir)) === v) return;
  try {
    await state.replace(path.join(updatesDir, OFFERED), `${JSON.stringify({ Version: v })}\n`);
  } catch (err) {
    if (err.code !== 'ENOENT') throw err;
  }
}

// offered gives the version the feed offered at the last check, or null.
async function offered(updatesDir) {
  try {
    const v = JSON.parse(await fsp.readFile(path.join(updatesDir, OFFERED), 'utf8')).Version;
    return typeof v === 'string' ? v : null;
  } catch {
    return null;
  }
}

// askQuiet asks the installer of dir for a quiet trial (on) or for the ordinary one. The
// installer reads the marker once, when the app has exited, and only as a regular file.
async function askQuiet(dir, on) {
  const file = path.join(dir, QUIET);
  const st = await fsp.lstat(file).catch(() => null);
  if (st && !st.isDirectory()) await fsp.unlink(file);
  if (on) await fsp.writeFile(file, '', { flag: 'wx', mode: 0o600 });
}

// readHandover gives the parsed handover.json of an update, or null.
function readHandover(dir) {
  try {
    const h = JSON.parse(fs.readFileSync(path.join(dir, HANDOVER), 'utf8'));
    return h && typeof h === 'object' ? h : null;
  } catch {
    return null;
  }
}

// result reads the installer's outcome from its log: { finished } or { message, step },
// or null while it has written neither.
function result(dir) {
  let log;
  try {
    log = fs.readFileSync(path.join(dir, LOG), 'utf8');
  } catch {
    return null;
  }
  const lines = log.split('\n');
  const panic = lines.findLastIndex((l) => l.startsWith('panic: '));
  if (panic >= 0) {
    const m = /failed while (.*)$/.exec(lines[panic + 1] || '');
    return { message: lines[panic].slice('panic: '.length), step: m ? m[1] : null };
  }
  if (lines.includes('finished')) return { finished: true };
  return null;
}

// alive tells whether the process pid still exists (a process of another user counts).
function alive(pid) {
  if (!Number.isSafeInteger(pid) || pid <= 0) return false;
  try {
    process.kill(pid, 0);
    return true;
  } catch (err) {
    return err.code === 'EPERM';
  }
}

module.exports = { PREFIX, ID, LOG, HANDOVER, dirOf, askQuiet, offer, offered, secure, make, list, downloads, readHandover, result, alive };
