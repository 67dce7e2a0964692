'use strict';
// The new version's side: whether this launch is a trial, the "healthy" confirmation,
// the outcome of the last update read back from disk, and the removal of what
// finished updates left.
const fs = require('fs');
const fsp = require('fs/promises');
const os = require('os');
const path = require('path');
const { fail } = require('./errors');
const state = require('./state');
const processes = require('./processes');
const updatedir = require('./updatedir');
const version = require('./version');

const LAST = 'last-update.json';
const CONFIRMED = 'confirmed.json';
const ROLLED_BACK = 'rolled-back.json';
const REFUSED = 'refused.json';
const SEEN = 'seen.json';
const INTERRUPTED = 'interrupted.json';
// What the trial launch leaves in its update directory: that it started, and that it
// exited by itself before its health was seen.
const TRIAL_STARTED = 'trial-started';
const TRIAL_EXITED = 'trial-exited';
const BACKUP = /\.previous-([0-9a-fA-F]{32})$/;
// This installation's finished updates whose backup may still be beside the app.
const BACKUPS = 'backups.json';

// trial gives the update id on a trial launch, "rollback" when the previous version was
// put back, and null otherwise. The installer's VORN_TRIAL stays in the environment of
// whatever the app starts later (app.relaunch(), a child process): a trial whose update
// directory is gone, or whose installer has ended, is none. The first look of a process
// holds for its life, so that the trial launch stays one once its installer finished.
const judged = new Map();
function trial(env, updatesDir) {
  const t = env.VORN_TRIAL;
  if (t === 'rollback') return 'rollback';
  if (typeof t !== 'string' || !updatedir.ID.test(t)) return null;
  const key = `${updatesDir}\0${t}`;
  if (!judged.has(key)) {
    const dir = updatedir.dirOf(updatesDir, t);
    judged.set(key, fs.existsSync(dir) && updatedir.result(dir) === null);
  }
  return judged.get(key) ? t : null;
}

// quiet tells whether this trial launch is a quiet one: the user quit the app, and the
// new version is to check itself without a window and quit.
function quiet(env, updatesDir) {
  const t = trial(env, updatesDir);
  return t !== null && t !== 'rollback' && env.VORN_TRIAL_QUIET === '1';
}

// started notes, once per process, that the trial launch of update id runs, and arms the
// note that it exited by itself, for lastUpdate() to tell why a rollback came.
const noted = new Set();
function started(updatesDir, id) {
  if (noted.has(id)) return;
  noted.add(id);
  const dir = updatedir.dirOf(updatesDir, id);
  try {
    fs.writeFileSync(path.join(dir, TRIAL_STARTED), '', { mode: 0o600 });
  } catch {
    return; // no update directory: nothing to tell
  }
  process.once('exit', () => {
    if (!noted.has(`${id}:seen`)) {
      try {
        fs.writeFileSync(path.join(dir, TRIAL_EXITED), '', { mode: 0o600 });
      } catch {}
    }
  });
}

const POLL_MS = 50;

// confirmHealthy creates "healthy" for the running trial and resolves true once the
// installer has seen it (it reports "finished"): until then this version must keep
// running, or it is rolled back. false when this launch is not a trial. It rejects with
// ERR_TIMEOUT when the installer has not seen it within timeout ms, and ERR_INSTALLER
// when the installer ended without seeing it.
async function confirmHealthy(updatesDir, env, runningVersion, timeout) {
  const id = trial(env, updatesDir);
  if (id === null || id === 'rollback') return false;
  started(updatesDir, id);
  const dir = updatedir.dirOf(updatesDir, id);
  try {
    await fsp.writeFile(path.join(dir, 'healthy'), '', { mode: 0o600 });
  } catch (err) {
    throw fail('ERR_STATE', `cannot confirm the trial of update ${id}: ${err.message}`, { cause: err });
  }
  await state.replace(path.join(updatesDir, CONFIRMED), `${JSON.stringify({ Version: runningVersion, Id: id })}\n`);
  const h = updatedir.readHandover(dir);
  if (!h) return true; // no installer of the library's to wait for
  const end = Date.now() + timeout;
  for (;;) {
    const r = updatedir.result(dir);
    if (r && r.finished) {
      noted.add(`${id}:seen`);
      return true;
    }
    if (r || !updatedir.alive(h.Pid)) {
      // One last look: the installer may have written its result as it ended.
      const last = updatedir.result(dir);
      if (last && last.finished) return noted.add(`${id}:seen`), true;
      throw fail('ERR_INSTALLER', `the installer of update ${id} ended without seeing this version healthy${last && last.message ? `: ${last.message}` : ''}`, {
        installerMessage: last && last.message,
        step: last && last.step,
        log: path.join(dir, updatedir.LOG),
      });
    }
    if (Date.now() > end) throw fail('ERR_TIMEOUT', `the installer of update ${id} did not see this version healthy within ${timeout} ms`);
    await new Promise((r) => setTimeout(r, POLL_MS));
  }
}

function same(a, b) {
  const pa = version.parse(a);
  const pb = version.parse(b);
  return pa && pb ? version.compare(pa, pb) === 0 : a === b;
}

// rebooted tells whether the system started again since the hand-over h: it has been up
// for less time than it had been then. Unlike a date, that holds when the clock is set.
const rebooted = (h) => Number.isFinite(h.Uptime) && os.uptime() < h.Uptime;

// An installer lives at most this long after its hand-over: its wait for "ready" (the
// library ends it at readyTimeout), about 60 s for the app to quit, four renames of up to
// 20 s each and a trial of about 90 s, with room to spare. A handed-over directory older
// than that is finished, whatever process has its Pid now.
const AFTER_READY_S = 15 * 60;
const outlived = (h) => Number.isFinite(h.Uptime) && os.uptime() - h.Uptime > (Number.isFinite(h.ReadyTimeout) ? h.ReadyTimeout / 1000 : 600) + AFTER_READY_S;

const has = (dir, name) => fs.existsSync(path.join(dir, name));

// step names where an installer that left no result stopped, by the markers it left.
function stepOf(dir) {
  if (!has(dir, 'ready')) return 'staging the update';
  if (!has(dir, 'commit')) return 'waiting for the approval';
  if (!has(dir, TRIAL_STARTED)) return 'waiting for the app to quit, or swapping the bundles';
  return 'watching the trial of the new version';
}

// The installer watches a trial for about 90 s; a trial launch that ended well before
// that without making an Updater exited by itself.
const TRIAL_WINDOW_MS = 80 * 1000;

const mtime = (dir, name) => {
  try {
    return fs.statSync(path.join(dir, name)).mtimeMs;
  } catch {
    return null;
  }
};

// why tells why a trial rolled back, from what the installer (launched: it started the
// new version) and the trial launch (trial-started, trial-exited) left in dir.
function why(dir) {
  const early = { reason: 'exited-early', message: 'the new version exited before it confirmed its health' };
  const late = { reason: 'no-health-in-time', message: 'the new version did not confirm its health in time' };
  if (has(dir, TRIAL_STARTED)) return has(dir, 'healthy') || has(dir, TRIAL_EXITED) ? early : late;
  const launched = mtime(dir, 'launched');
  if (launched === null) return { reason: 'not-launched', message: 'vorn-install could not start the new version' };
  // Started, and gone or stuck before it made an Updater: which one, its installer's
  // end tells.
  const ended = mtime(dir, updatedir.LOG);
  return ended !== null && ended - launched < TRIAL_WINDOW_MS ? early : late;
}

// outcome reads what became of the update handed over in dir. An installer handed over
// before the system last started, or longer ago than an installer lives, is not running,
// whatever process has its Pid now; one that left no result was ended midway (a logout
// or shutdown sends TERM): "interrupted", with the version the app runs now.
function outcome(dir, h, runningVersion) {
  const base = { id: h.Id, from: h.From, to: h.To, date: new Date(h.Started) };
  const r = updatedir.result(dir);
  if (r && r.finished) {
    if (same(runningVersion, h.To)) return { ...base, outcome: 'installed' };
    return { ...base, outcome: 'rolled-back', ...why(dir) };
  }
  if (r) return { ...base, outcome: 'failed', message: r.message, step: r.step };
  if (!rebooted(h) && !outlived(h) && updatedir.alive(h.Pid)) return { ...base, outcome: 'pending' };
  return { ...base, outcome: 'interrupted', message: 'the installer was ended before it finished', step: stepOf(dir), installed: runningVersion };
}

// handed lists the handed-over updates, the latest first.
async function handed(updatesDir) {
  const out = [];
  for (const id of await updatedir.list(updatesDir)) {
    const dir = updatedir.dirOf(updatesDir, id);
    const h = updatedir.readHandover(dir);
    if (h && h.Id === id && Number.isFinite(h.Started)) out.push({ dir, h });
  }
  return out.sort((a, b) => b.h.Started - a.h.Started);
}

// busy tells a hand-over the installer refused because another installer held the
// installation: it changed nothing, says nothing of the release, and is told to the app
// that made it by its quitAndInstall() alone.
const busy = (dir, o) => o.outcome === 'failed' && !has(dir, 'commit') && /^another update of .* is in progress$/.test(o.message || '');

// counts tells whether an outcome is one of the installation.
const counts = (dir, o) => !busy(dir, o);

// refusal tells a hand-over whose release the installer refused before it was approved
// (its invocation, verification or staging): the same release would be refused again.
const refusal = (dir, o) => o.outcome === 'failed' && !has(dir, 'commit') && !busy(dir, o);

// lastUpdate reports the most recent update handed to the installer, or null; on a trial
// launch (trialId), the one being tried. seen says whether this version was told of that
// outcome before: false once, so that the app can tell the user once.
async function lastUpdate(updatesDir, runningVersion, trialId, { note = true } = {}) {
  let o = null;
  for (const { dir, h } of await handed(updatesDir)) {
    if (trialId && h.Id !== trialId) continue;
    const got = outcome(dir, h, runningVersion);
    if (trialId || counts(dir, got)) {
      o = got;
      break;
    }
  }
  if (!o) {
    try {
      const kept = JSON.parse(await fsp.readFile(path.join(updatesDir, LAST), 'utf8'));
      if (!trialId || kept.id === trialId) o = { ...kept, date: new Date(kept.date) };
    } catch {}
  }
  if (!o) return null;
  return note ? { ...o, seen: await seen(updatesDir, runningVersion, o) } : o;
}

const REPORTED = 'vorn-reported';
const FIXED = new Set(['invalid package', 'rename failed', 'backup exists']);

// record is what the app may send to its telemetry about outcome o: ids, versions, the
// platform and timings, never a path or a name. A system error's text is cut to its
// reason ("Permission denied"), which the path before it would spoil.
function record(o, platform, dir) {
  const r = { schema: 'vorn-outcome/1', outcome: o.outcome, id: o.id, from: o.from, to: o.to, platform, startedAt: o.date.toISOString() };
  if (o.reason) r.reason = o.reason;
  if (o.step) r.step = o.step;
  if (o.outcome === 'failed' && o.message) r.message = FIXED.has(o.message) ? o.message : o.message.split(': ').at(-1);
  let ended = null;
  try {
    ended = fs.statSync(path.join(dir, updatedir.LOG)).mtimeMs;
  } catch {}
  if (ended !== null && ended >= o.date.getTime()) {
    r.endedAt = new Date(ended).toISOString();
    r.seconds = Math.round((ended - o.date.getTime()) / 100) / 10;
  }
  return r;
}

// reportable gives the record of outcome o once per installation, whichever process or
// version asks first (a marker made create-exclusive in vorn-reported), else null.
async function reportable(updatesDir, o, platform) {
  if (!o || o.outcome === 'pending') return null;
  const dir = path.join(updatesDir, REPORTED);
  await fsp.mkdir(dir, { mode: 0o700 }).catch((err) => {
    if (err.code !== 'EEXIST') throw err;
  });
  const st = await fsp.lstat(dir);
  if (!st.isDirectory()) return null;
  try {
    await fsp.writeFile(path.join(dir, o.id), '', { flag: 'wx', mode: 0o600 });
  } catch (err) {
    if (err.code === 'EEXIST') return null;
    throw err;
  }
  return record(o, platform, updatedir.dirOf(updatesDir, o.id));
}

// seen tells whether runningVersion was told of outcome o before, and notes that it now
// is. A pending outcome is never noted: its end is what the app waits to hear.
async function seen(updatesDir, runningVersion, o) {
  const file = path.join(updatesDir, SEEN);
  const key = { Version: runningVersion, Id: o.id, Outcome: o.outcome };
  let before = null;
  try {
    before = JSON.parse(await fsp.readFile(file, 'utf8'));
  } catch {}
  const told = Boolean(before) && before.Version === key.Version && before.Id === key.Id && before.Outcome === key.Outcome;
  if (!told && o.outcome !== 'pending') {
    await state.replace(file, `${JSON.stringify(key)}\n`);
  }
  return told;
}

// cleanup removes finished update directories (keeping the outcome of the latest in
// last-update.json), downloads that no live process uses and the feed no longer offers,
// and the backups of this installation's own finished updates once the running version
// was confirmed. Stage directories are the installer's: the one that next holds the
// bundle's lock removes those of killed runs. keep lists update directories still in use
// by this process; installed() tells whether this process started an installer since the
// updates were read, whose backup is then not told from a leftover. offered is the
// version the feed offers now, when known.
async function cleanup({ updatesDir, appPath, runningVersion, keep, installed = () => false, offered = null }) {
  const removed = [];
  await rolledBack(updatesDir, runningVersion); // recorded before their directories go
  await refused(updatesDir, runningVersion);
  const updates = await handed(updatesDir);
  const interrupted = new Map(); // id -> the version it was to install
  const finished = new Set(); // ids of this installation's updates whose installer ended
  let wrote = false;
  for (const { dir, h } of updates) {
    const o = outcome(dir, h, runningVersion);
    if (o.outcome === 'pending') continue;
    finished.add(h.Id.toLowerCase());
    if (!wrote && counts(dir, o)) {
      wrote = true;
      await state.replace(path.join(updatesDir, LAST), `${JSON.stringify(o)}\n`);
    }
    if (o.outcome === 'interrupted') interrupted.set(h.Id.toLowerCase(), h.To);
  }
  // Noted before their directories go: the ids are what proves a backup ours.
  const own = await ownBackups(updatesDir, finished);
  for (const { dir, h } of updates) {
    if (!finished.has(h.Id.toLowerCase())) continue;
    await fsp.rm(dir, { recursive: true, force: true });
    removed.push(dir);
  }
  // Directories never handed over: downloads that were not installed. One that a live
  // process uses stays, whole or not; a part left by a process that ended goes. Of the
  // complete ones the download of the version the feed offers stays (or, before any
  // check, the newest one newer than the running version), for the next quitAndInstall()
  // of any process.
  const found = await updatedir.downloads(updatesDir);
  const used = await processes.owned(updatesDir); // read after the list: see owned
  const newer = found
    .map((d) => ({ ...d, parsed: d.complete && d.version ? version.parse(d.version) : null }))
    .sort((a, b) => (a.parsed && b.parsed ? version.compare(b.parsed, a.parsed) : a.parsed ? -1 : b.parsed ? 1 : 0));
  const current = version.parse(runningVersion);
  const wanted = offered && version.parse(offered);
  let spared = false;
  for (const d of newer) {
    if ((keep && keep.has(d.dir)) || used.has(d.id.toLowerCase())) continue;
    const useful = d.parsed && current && version.compare(d.parsed, current) > 0 && (!wanted || version.compare(d.parsed, wanted) === 0);
    if (useful && !spared) {
      spared = true;
      continue;
    }
    await fsp.rm(d.dir, { recursive: true, force: true });
    removed.push(d.dir);
  }

  // Report markers are kept a year: longer than any outcome waits to be read.
  const reported = path.join(updatesDir, REPORTED);
  const rst = await fsp.lstat(reported).catch(() => null);
  if (rst && rst.isDirectory()) {
    for (const name of await fsp.readdir(reported)) {
      const st = await fsp.lstat(path.join(reported, name)).catch(() => null);
      if (st && Date.now() - st.mtimeMs > 365 * 86400000) await fsp.rm(path.join(reported, name), { force: true });
    }
  }

  if (!appPath) return removed;
  const parent = path.dirname(appPath);
  const bundle = path.basename(appPath);
  let names = [];
  try {
    names = await fsp.readdir(parent);
  } catch {
    return removed;
  }
  const confirmed = isConfirmed(updatesDir, runningVersion);
  // The backup of an update that was interrupted may be the only whole copy of the app:
  // it stays until a version newer than the one that update was to install confirms.
  const kept = await keptBackups(updatesDir, interrupted);
  const outgrown = (v) => {
    const c = confirmedVersion(updatesDir);
    return Boolean(c && version.parse(v) && version.compare(version.parse(c), version.parse(v)) > 0);
  };
  const gone = new Set(own);
  for (const name of names) {
    const m = BACKUP.exec(name);
    const id = m && m[1].toLowerCase();
    // Only a backup of an update of ours whose installer ended: one of another account's
    // copy of the app, or of an installer that may still run, is what a rollback puts back.
    if (!m || name !== `${bundle}.previous-${m[1]}` || !own.has(id)) continue;
    gone.delete(id);
    if (installed() || !confirmed || (kept.has(id) && !outgrown(kept.get(id)))) continue;
    const full = path.join(parent, name);
    await fsp.rm(full, { recursive: true, force: true });
    removed.push(full);
    gone.add(id);
    if (kept.has(id)) {
      kept.delete(id);
      await saveKept(updatesDir, kept);
    }
  }
  if (gone.size > 0) await saveOwn(updatesDir, [...own].filter((id) => !gone.has(id)));
  return removed;
}

// ownBackups gives the ids of this installation's finished updates whose backups may be
// beside the app (backups.json), with those of finished added.
async function ownBackups(updatesDir, finished) {
  const own = new Set();
  try {
    const doc = JSON.parse(await fsp.readFile(path.join(updatesDir, BACKUPS), 'utf8'));
    if (Array.isArray(doc.Ids)) for (const id of doc.Ids) if (typeof id === 'string' && updatedir.ID.test(id)) own.add(id.toLowerCase());
  } catch {}
  const size = own.size;
  for (const id of finished) own.add(id);
  if (own.size !== size) await saveOwn(updatesDir, [...own]);
  return own;
}

function saveOwn(updatesDir, ids) {
  return state.replace(path.join(updatesDir, BACKUPS), `${JSON.stringify({ Ids: ids })}\n`);
}

// rolledBack gives the versions whose update rolled back on this installation, as a Set.
// The list lives in rolled-back.json; the outcomes of the update directories still on
// disk are added to it first, so cleanup() removing them loses nothing.
const rolledBack = (updatesDir, runningVersion) => remembered(updatesDir, runningVersion, ROLLED_BACK, (dir, o) => o.outcome === 'rolled-back');

// refused gives the versions whose release the installer refused on this installation
// (refused.json), in the same way.
const refused = (updatesDir, runningVersion) => remembered(updatesDir, runningVersion, REFUSED, refusal);

async function remembered(updatesDir, runningVersion, name, kept) {
  const file = path.join(updatesDir, name);
  let known = [];
  try {
    const doc = JSON.parse(await fsp.readFile(file, 'utf8'));
    if (Array.isArray(doc.Versions)) known = doc.Versions.filter((v) => typeof v === 'string' && version.parse(v));
  } catch {}
  const all = new Set(known);
  for (const { dir, h } of await handed(updatesDir)) {
    if (typeof h.To !== 'string' || !version.parse(h.To)) continue;
    if (kept(dir, outcome(dir, h, runningVersion))) all.add(h.To);
  }
  if (all.size !== known.length) {
    await state.replace(file, `${JSON.stringify({ Versions: [...all] })}\n`);
  }
  return all;
}

// keptBackups gives the interrupted updates whose backups are kept, id -> the version each
// was to install, with those of this cleanup added (interrupted.json).
async function keptBackups(updatesDir, more) {
  const kept = new Map();
  try {
    for (const [id, v] of Object.entries(JSON.parse(await fsp.readFile(path.join(updatesDir, INTERRUPTED), 'utf8')))) {
      if (updatedir.ID.test(id) && typeof v === 'string') kept.set(id.toLowerCase(), v);
    }
  } catch {}
  const size = kept.size;
  for (const [id, v] of more) kept.set(id, v);
  if (kept.size !== size) await saveKept(updatesDir, kept);
  return kept;
}

async function saveKept(updatesDir, kept) {
  await state.replace(path.join(updatesDir, INTERRUPTED), `${JSON.stringify(Object.fromEntries(kept))}\n`);
}

// confirmedVersion gives the version that last confirmed its own trial, or null.
function confirmedVersion(updatesDir) {
  try {
    const c = JSON.parse(fs.readFileSync(path.join(updatesDir, CONFIRMED), 'utf8'));
    return typeof c.Version === 'string' ? c.Version : null;
  } catch {
    return null;
  }
}

// isConfirmed tells whether the running version once confirmed its own trial.
function isConfirmed(updatesDir, runningVersion) {
  try {
    const c = JSON.parse(fs.readFileSync(path.join(updatesDir, CONFIRMED), 'utf8'));
    return typeof c.Version === 'string' && same(c.Version, runningVersion);
  } catch {
    return false;
  }
}

module.exports = { trial, quiet, started, confirmHealthy, lastUpdate, cleanup, rolledBack, refused, reportable };
