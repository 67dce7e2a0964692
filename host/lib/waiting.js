'use strict';
// The update waiting at launch: a complete download, never handed over, that a quit
// kept for later (a quit during a shutdown, or one that could not wait for the
// installer). It is found by what is on disk alone, without the network, and trusted
// only once its manifest and its archive are checked again.
const fsp = require('fs/promises');
const path = require('path');
const feed = require('./feed');
const trial = require('./trial');
const updatedir = require('./updatedir');
const version = require('./version');

// find gives the newest waiting download of a version newer than current that verifies
// with key for platform (and channel, when given) and that did not roll back here (unless
// retryRolledBack): { id, dir, release, raw }; null when none does. A download whose
// archive no longer matches its signed digest is removed, as a download found again is.
async function find({ updatesDir, key, platform, channel, current, retryRolledBack, skip }) {
  const running = version.parse(current);
  const rolledBack = retryRolledBack ? new Set() : await trial.rolledBack(updatesDir, current);
  const found = [];
  for (const d of await updatedir.downloads(updatesDir)) {
    if (!d.complete || (skip && skip(d.dir))) continue;
    let release;
    try {
      release = await feed.verifyManifest(d.manifest, key, platform, path.join(d.dir, 'manifest.json'));
    } catch {
      continue; // not ours to install, nor to remove: another key's, say
    }
    const parsed = version.parse(release.version);
    if (version.compare(parsed, running) <= 0 || rolledBack.has(release.version)) continue;
    if (channel !== undefined && release.channel !== channel) continue;
    found.push({ id: d.id, dir: d.dir, release, raw: d.manifest, parsed });
  }
  found.sort((a, b) => version.compare(b.parsed, a.parsed));
  for (const f of found) {
    if (await feed.matches(path.join(f.dir, 'bundle.zip'), f.release)) {
      const { parsed, ...rest } = f;
      return rest;
    }
    await fsp.rm(f.dir, { recursive: true, force: true });
  }
  return null;
}

module.exports = { find };
