'use strict';
// The new version's side: whether this launch is a trial, the "healthy" confirmation,
// the outcome of the last update read back from disk, and the removal of what
// finished updates left.
const fs = require('fs');
const fsp = require('fs/promises');
const os = require('os');
const path = require('path');
const { fail } = require('./errors');
const updatedir = require('./updatedir');
const version = require('./version');

const LAST = 'last-update.json';
const CONFIRMED = 'confirmed.json';
const ROLLED_BACK = 'rolled-back.json';
const BACKUP = /\.previous-([0-9a-fA-F]{32})$/;
const STAGE = /^\.vorn-stage-\d+$/;
// A download that is not complete but was written to this recently may be under way in
// another process of the installation.
const IN_PROGRESS_MS = 60 * 60 * 1000;

// trial gives the update id on a trial launch, "rollback" when the previous version was
// put back, and null otherwise.
function trial(env) {
  const t = env.VORN_TRIAL;
  if (t === 'rollback') return 'rollback';
  return typeof t === 'string' && updatedir.ID.test(t) ? t : null;
}

// writePrivate writes a state file of ours readable by this user alone, whatever the umask
// and whatever mode an earlier one had.
async function writePrivate(file, text) {
  await fsp.writeFile(file, text, { mode: 0o600 });
  await fsp.chmod(file, 0o600);
}

// confirmHealthy creates "healthy" for the running trial; false when this launch is
// not a trial.
async function confirmHealthy(updatesDir, env, runningVersion) {
  const id = trial(env);
  if (id === null || id === 'rollback') return false;
  const dir = updatedir.dirOf(updatesDir, id);
  try {
    await fsp.writeFile(path.join(dir, 'healthy'), '', { mode: 0o600 });
  } catch (err) {
    throw fail('ERR_STATE', `cannot confirm the trial of update ${id}: ${err.message}`, { cause: err });
  }
  await writePrivate(path.join(updatesDir, CONFIRMED), `${JSON.stringify({ Version: runningVersion, Id: id })}\n`);
  return true;
}

function same(a, b) {
  const pa = version.parse(a);
  const pb = version.parse(b);
  return pa && pb ? version.compare(pa, pb) === 0 : a === b;
}

// rebooted tells whether the system started again since the hand-over h: it has been up
// for less time than it had been then. Unlike a date, that holds when the clock is set.
const rebooted = (h) => Number.isFinite(h.Uptime) && os.uptime() < h.Uptime;

// outcome reads what became of the update handed over in dir. An installer handed over
// before the system last started is not running, whatever process has its Pid now.
function outcome(dir, h, runningVersion) {
  const base = { id: h.Id, from: h.From, to: h.To, date: new Date(h.Started) };
  const r = updatedir.result(dir);
  if (r && r.finished) return { ...base, outcome: same(runningVersion, h.To) ? 'installed' : 'rolled-back' };
  if (r) return { ...base, outcome: 'failed', message: r.message, step: r.step };
  if (!rebooted(h) && updatedir.alive(h.Pid)) return { ...base, outcome: 'pending' };
  return { ...base, outcome: 'failed', message: 'the installer ended without a result', step: null };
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

// lastUpdate reports the most recent update handed to the installer, or null.
async function lastUpdate(updatesDir, runningVersion) {
  const [latest] = await handed(updatesDir);
  if (latest) return outcome(latest.dir, latest.h, runningVersion);
  try {
    const kept = JSON.parse(await fsp.readFile(path.join(updatesDir, LAST), 'utf8'));
    return { ...kept, date: new Date(kept.date) };
  } catch {
    return null;
  }
}

// cleanup removes finished update directories (keeping the outcome of the latest in
// last-update.json), stage directories left by a killed installer once none that we
// started is running, and backups of the app once the running version was confirmed.
// keep lists update directories still in use by this process; installed() tells whether
// this process started an installer since the updates were read, whose stage directory
// and backup are then not told from leftovers.
async function cleanup({ updatesDir, appPath, runningVersion, keep, installed = () => false }) {
  const removed = [];
  await rolledBack(updatesDir, runningVersion); // recorded before their directories go
  const updates = await handed(updatesDir);
  const running = new Set();
  for (const [i, { dir, h }] of updates.entries()) {
    const o = outcome(dir, h, runningVersion);
    if (o.outcome === 'pending') {
      running.add(h.Id.toLowerCase());
      continue;
    }
    if (i === 0) await writePrivate(path.join(updatesDir, LAST), `${JSON.stringify(o)}\n`);
    await fsp.rm(dir, { recursive: true, force: true });
    removed.push(dir);
  }
  // Directories never handed over: downloads that were not installed. The newest complete
  // download of a version newer than the running one stays, for the next quitAndInstall()
  // of any process; so does a download that another process is making now.
  const newer = (await updatedir.downloads(updatesDir))
    .map((d) => ({ ...d, parsed: d.complete && d.version ? version.parse(d.version) : null }))
    .sort((a, b) => (a.parsed && b.parsed ? version.compare(b.parsed, a.parsed) : a.parsed ? -1 : b.parsed ? 1 : 0));
  const current = version.parse(runningVersion);
  let spared = false;
  for (const d of newer) {
    if (keep && keep.has(d.dir)) continue;
    if (!d.complete && d.partMtimeMs !== null && Date.now() - d.partMtimeMs < IN_PROGRESS_MS) continue;
    if (d.parsed && current && version.compare(d.parsed, current) > 0 && !spared) {
      spared = true;
      continue;
    }
    await fsp.rm(d.dir, { recursive: true, force: true });
    removed.push(d.dir);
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
  for (const name of names) {
    const full = path.join(parent, name);
    if (full === appPath || installed()) continue;
    const m = name.startsWith(bundle) ? BACKUP.exec(name) : null;
    // A backup is what a rollback puts back: never while its installer runs.
    const remove = m ? confirmed && !running.has(m[1].toLowerCase()) && name === `${bundle}.previous-${m[1]}` : STAGE.test(name) && running.size === 0;
    if (remove) {
      await fsp.rm(full, { recursive: true, force: true });
      removed.push(full);
    }
  }
  return removed;
}

// rolledBack gives the versions whose update rolled back on this installation, as a Set.
// The list lives in rolled-back.json; the outcomes of the update directories still on
// disk are added to it first, so cleanup() removing them loses nothing.
async function rolledBack(updatesDir, runningVersion) {
  const file = path.join(updatesDir, ROLLED_BACK);
  let known = [];
  try {
    const doc = JSON.parse(await fsp.readFile(file, 'utf8'));
    if (Array.isArray(doc.Versions)) known = doc.Versions.filter((v) => typeof v === 'string' && version.parse(v));
  } catch {}
  const all = new Set(known);
  for (const { dir, h } of await handed(updatesDir)) {
    if (typeof h.To !== 'string' || !version.parse(h.To)) continue;
    if (outcome(dir, h, runningVersion).outcome === 'rolled-back') all.add(h.To);
  }
  if (all.size !== known.length) {
    const tmp = `${file}.${process.pid}.tmp`;
    await writePrivate(tmp, `${JSON.stringify({ Versions: [...all] })}\n`);
    await fsp.rename(tmp, file);
  }
  return all;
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

module.exports = { trial, confirmHealthy, lastUpdate, cleanup, rolledBack };
