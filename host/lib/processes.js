'use strict';
// The processes of an installation. Each process that uses the library on an updatesDir
// registers itself there, in vorn-processes/<pid>.json: its pid, the time the system says
// it started, and the update directories it uses. The start time tells a process from a
// later one that was given the same pid; the file goes when the process exits, and one
// left by a killed process is known by its start time and removed by the next reader.
// Node has no file locks, so this is how one process knows the others: another window's
// process of the app, another version of it on trial, a helper using the library.
const { execFile } = require('child_process');
const fs = require('fs');
const fsp = require('fs/promises');
const path = require('path');
const state = require('./state');

const DIR = 'vorn-processes';
const FILE = /^([1-9][0-9]*)\.json$/;

const dirOf = (updatesDir) => path.join(updatesDir, DIR);

// startOf gives what the system says of when process pid started, as text to compare:
// null when there is no such process, undefined when this system cannot tell.
function startOf(pid) {
  if (process.platform === 'linux') {
    return fsp.readFile(`/proc/${pid}/stat`, 'latin1').then(
      // The fields after the command's closing parenthesis; the start time is field 22.
      (text) => text.slice(text.lastIndexOf(')') + 2).split(' ')[19] || undefined,
      (err) => (err.code === 'ENOENT' ? null : undefined),
    );
  }
  if (process.platform === 'darwin') {
    return new Promise((resolve) => {
      execFile('/bin/ps', ['-o', 'lstart=', '-p', String(pid)], { timeout: 5000 }, (err, out) => {
        const text = String(out || '').trim();
        if (text) resolve(text);
        else resolve(err && err.code === 1 ? null : undefined); // ps exits 1 for no such process
      });
    });
  }
  return Promise.resolve(undefined);
}

// live tells whether registration r is of a process that still runs.
async function live(r) {
  if (!Number.isSafeInteger(r.Pid) || r.Pid <= 0) return false;
  if (r.Pid === process.pid) return true;
  const now = await startOf(r.Pid);
  // Where the start time could not be read, then or now, only the pid tells. (updatedir
  // requires this module; its alive is looked up when first needed.)
  if (now === undefined || (now !== null && typeof r.Start !== 'string')) return require('./updatedir').alive(r.Pid);
  return now === r.Start;
}

// This process's registrations: updatesDir -> { ids, written } where written is the
// promise of the last write, so that writes land in the order they were asked.
const mine = new Map();
let myStart;
let armed = false;

function arm() {
  if (armed) return;
  armed = true;
  process.once('exit', () => {
    for (const updatesDir of mine.keys()) {
      try {
        fs.unlinkSync(path.join(dirOf(updatesDir), `${process.pid}.json`));
      } catch {}
    }
  });
}

// write puts this process's registration in updatesDir, with the update directories it
// uses; without updatesDir there is nothing to register in yet, and nothing to spare.
async function write(updatesDir, ids) {
  if (myStart === undefined) myStart = (await startOf(process.pid)) ?? null;
  const dir = dirOf(updatesDir);
  try {
    await fsp.mkdir(dir, { mode: 0o700 });
  } catch (err) {
    if (err.code === 'ENOENT') return false;
    if (err.code !== 'EEXIST') throw err;
  }
  const st = await fsp.lstat(dir);
  if (!st.isDirectory()) throw new Error(`${dir} is not a folder of vorn's`);
  arm();
  await state.replace(path.join(dir, `${process.pid}.json`), `${JSON.stringify({ Pid: process.pid, Start: myStart, Dirs: [...ids] })}\n`);
  return true;
}

function entry(updatesDir) {
  let e = mine.get(updatesDir);
  if (!e) {
    e = { ids: new Set(), written: null, registered: false };
    mine.set(updatesDir, e);
  }
  return e;
}

function rewrite(updatesDir) {
  const e = entry(updatesDir);
  const next = (e.written || Promise.resolve())
    .catch(() => {})
    .then(() => write(updatesDir, e.ids))
    .then((done) => {
      if (done) e.registered = true;
    });
  e.written = next;
  return next;
}

// register notes that this process uses updatesDir: once, as soon as updatesDir exists.
async function register(updatesDir) {
  const e = entry(updatesDir);
  if (e.written) await e.written.catch(() => {});
  if (!e.registered) await rewrite(updatesDir);
}

// use notes, before the directory is made, that this process uses update directory id:
// from then on no other process removes it.
function use(updatesDir, id) {
  entry(updatesDir).ids.add(id);
  return rewrite(updatesDir);
}

// release notes that this process no longer uses update directory id.
function release(updatesDir, id) {
  const e = mine.get(updatesDir);
  if (!e || !e.ids.delete(id)) return Promise.resolve();
  return rewrite(updatesDir);
}

// unregister removes this process's registration in updatesDir, as its exit does.
async function unregister(updatesDir) {
  const e = mine.get(updatesDir);
  if (!e) return;
  mine.delete(updatesDir);
  await (e.written || Promise.resolve()).catch(() => {});
  await fsp.rm(path.join(dirOf(updatesDir), `${process.pid}.json`), { force: true });
}

// all gives the registrations of the live processes of updatesDir, { Pid, Dirs }; those
// of ended processes are removed on the way.
async function all(updatesDir) {
  const dir = dirOf(updatesDir);
  let names;
  try {
    const st = await fsp.lstat(dir);
    if (!st.isDirectory()) return [];
    names = await fsp.readdir(dir);
  } catch {
    return [];
  }
  const out = [];
  for (const name of names) {
    const m = FILE.exec(name);
    if (!m) continue;
    let r = null;
    try {
      r = JSON.parse(await fsp.readFile(path.join(dir, name), 'utf8'));
    } catch {
      continue; // replaced whole: unreadable only when it went just now
    }
    if (!r || r.Pid !== Number(m[1])) continue;
    if (await live(r)) out.push({ Pid: r.Pid, Dirs: Array.isArray(r.Dirs) ? r.Dirs.map((d) => String(d).toLowerCase()) : [] });
    else await fsp.rm(path.join(dir, name), { force: true });
  }
  return out;
}

// owned gives the ids of the update directories that another live process uses (an
// updater knows its own). Read it after listing the directories: one made since is
// registered already.
async function owned(updatesDir) {
  const ids = new Set();
  for (const r of await all(updatesDir)) if (r.Pid !== process.pid) for (const id of r.Dirs) ids.add(id);
  return ids;
}

// others gives the pids of the other live processes of updatesDir.
async function others(updatesDir) {
  return (await all(updatesDir)).filter((r) => r.Pid !== process.pid).map((r) => r.Pid);
}

module.exports = { DIR, register, unregister, use, release, owned, others, startOf };
