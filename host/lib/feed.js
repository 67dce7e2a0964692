'use strict';
// The feed: a static folder with one small mutable index, latest.json, naming the
// current release and its rollout percentage, and one immutable folder per version
// holding the signed manifest.json and the archives. Only the manifest is trusted, and
// only once its Ed25519 signature verified; the index merely says where to look.
const crypto = require('crypto');
const fsp = require('fs/promises');
const { fail } = require('./errors');
const json = require('./json');
const version = require('./version');

const INDEX_LIMIT = 64 * 1024;
// A signed manifest is a few KB: its notes are at most 16 KiB, which escaped in the payload
// and escaped again in the envelope take at most 7 bytes for each of theirs. A larger one is
// refused before a byte of it is decoded.
const MANIFEST_LIMIT = 256 * 1024;
const PLATFORM = 'darwin-x64';
const PLATFORMS = ['darwin-x64', 'darwin-arm64']; // the installer's two slices

// publicKeys parses the publicKey option: the base64 SubjectPublicKeyInfo that the
// installer is built with, or, while the release key is replaced, a list of it and the
// key being replaced, which may still sign the index (never a manifest: the installer
// takes its own key alone). It gives { key, indexKeys }.
const MAX_KEYS = 4;
function publicKeys(option) {
  if (!Array.isArray(option)) {
    const key = publicKey(option);
    return { key, indexKeys: [key] };
  }
  if (option.length === 0 || option.length > MAX_KEYS) {
    throw fail('ERR_ARGUMENT', `publicKey: a list of 1 to ${MAX_KEYS} keys, the installer's own first, not ${option.length}`);
  }
  const keys = option.map((k, i) => publicKey(k, `publicKey[${i}]`));
  return { key: keys[0], indexKeys: keys };
}

// publicKey parses a base64 SubjectPublicKeyInfo of an Ed25519 key.
function publicKey(text, name = 'publicKey') {
  let key;
  try {
    if (typeof text !== 'string' || !/^[A-Za-z0-9+/]+={0,2}$/.test(text)) throw new Error('not base64');
    key = crypto.createPublicKey({ key: Buffer.from(text, 'base64'), format: 'der', type: 'spki' });
  } catch (err) {
    throw fail('ERR_ARGUMENT', `${name}: not a base64 SubjectPublicKeyInfo: ${err.message}`);
  }
  if (key.asymmetricKeyType !== 'ed25519') {
    throw fail('ERR_ARGUMENT', `${name}: an ${key.asymmetricKeyType} key, not Ed25519`);
  }
  return key;
}

// folder gives the feed URL with the trailing slash that relative names need. Its query
// stays: a private store may take its token there, and at() puts it on every request.
function folder(feedURL) {
  const u = new URL(feedURL);
  if (!u.pathname.endsWith('/')) u.pathname += '/';
  u.hash = '';
  return u;
}

// at gives the URL of the feed's file name (a relative path) with the query of base.
function at(base, name) {
  const u = new URL(name, base);
  u.search = base.search;
  return u;
}

// platformOf is the platform key of the installer slice that a process of arch runs:
// an x64 app under Rosetta starts the x64 slice, so it keeps darwin-x64.
function platformOf(arch) {
  return arch === 'arm64' ? 'darwin-arm64' : PLATFORM;
}

// archiveName is the feed's file name of the archive for platform.
function archiveName(platform) {
  return platform === PLATFORM ? 'bundle.zip' : `bundle-${platform}.zip`;
}

// The documents are decoded by the installer's JSON rules (see json.js), so that what
// the library accepts is what the installer will.
// An index offers its newest release and, beside it, for the systems that release no longer
// runs on, the newest release of each older minimum system (Older, by version).
const OFFER = { Rollout: json.integer, MinimumSystemVersion: json.string };
const OLDER = Object.assign((v, name) => json.map(v, name, (o) => json.record(o, OFFER, 'Offer')), { onNull: () => new Map() });
const OFFERS = { Version: json.string, Rollout: json.integer, MinimumSystemVersion: json.string, Older: OLDER };
const INDEX = { ...OFFERS, Payload: json.string, Signature: json.string };
const SIGNED_INDEX = { ...OFFERS, Channel: json.string, Serial: json.integer, Expires: json.string };
const MAX_OLDER = 32;
// A signed index counts until its Expires, give or take the clocks of two machines; one
// that claims to count for longer than a publish can make it is refused too.
const SKEW_MS = 5 * 60 * 1000;
const LONGEST_MS = 366 * 24 * 3600 * 1000;
const ENVELOPE = { Payload: json.string, Signature: json.string };
const PACKAGE = { Size: json.integer, SHA256: json.string };
const files = Object.assign((v, name) => json.map(v, name, (p) => json.record(p, PACKAGE, 'Package')), { onNull: () => new Map() });
// What a release says about itself rides in the same payload: the installer skips these
// members, the library reads them by the same rules.
const RELEASE = { Version: json.string, Files: files, Notes: json.string, MinimumSystemVersion: json.string, Critical: json.boolean, Channel: json.string, Released: json.string };
const MAX_NOTES = 16 * 1024;
const PRODUCT = /^[1-9][0-9]{1,2}(?:\.(?:0|[1-9][0-9]{0,2})){0,2}$/;
// macOS went from 15 to 26: a major of 16 to 25 is a Darwin kernel version (Darwin 23 is
// macOS 14), the known trap of reading the system's version from os.release().
const SYSTEM = { test: (v) => typeof v === 'string' && PRODUCT.test(v) && !(Number(v.split('.')[0]) >= 16 && Number(v.split('.')[0]) <= 25) };
const CHANNEL = /^[a-z0-9][a-z0-9._-]{0,31}$/;
const RELEASED = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$/;

// decode reads a document from the feed into fields, in slices (see json.decode): nothing
// has vouched for its bytes yet.
async function decode(raw, fields, name) {
  return json.record((await json.decode(raw)).value, fields, name);
}

// readIndex fetches and checks latest.json: { version, rollout, minimumSystemVersion,
// older, channel, expires, serial } (older: [{ version, rollout, minimumSystemVersion }],
// newest first; serial a BigInt, null unless signed with one).
// signed ({ keys, channel }) asks for a signed index: its payload alone is trusted, and an
// index that is unsigned, signed by none of keys, expired, or for another channel is
// ERR_FEED, before anything else is fetched.
async function readIndex(base, net, signal, signed) {
  const url = at(base, 'latest.json');
  const raw = await net.document(url, INDEX_LIMIT, { signal });
  const bad = (what) => fail('ERR_FEED', `${url.href}: ${what}`, { url: url.href });
  let index;
  try {
    index = await decode(raw, INDEX, 'Index');
  } catch (err) {
    throw bad(err.message);
  }
  let channel = null;
  let expires = null;
  let serial = null;
  if (signed) {
    if (typeof index.Payload !== 'string' || typeof index.Signature !== 'string') throw bad('not signed, and this app takes a signed index only');
    const payload = Buffer.from(index.Payload, 'utf8');
    // During a key rotation the index may be signed by the key being replaced.
    let wrong = null;
    for (const key of signed.keys) {
      wrong = unsigned(payload, index.Signature, key);
      if (!wrong) break;
    }
    if (wrong) throw bad(signed.keys.length > 1 ? wrong.replace('the release key', 'any of the keys of publicKey') : wrong);
    let inner;
    try {
      inner = await decode(payload, SIGNED_INDEX, 'Index');
    } catch (err) {
      throw bad(`the signed index: ${err.message}`);
    }
    // The members beside the envelope are for hosts that read them alone: they must say
    // what the signed ones say.
    if ((index.Version !== undefined && index.Version !== inner.Version) || (index.Rollout !== undefined && index.Rollout !== inner.Rollout)) {
      throw bad('the index says other than what it is signed for');
    }
    const at = typeof inner.Expires === 'string' && /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$/.test(inner.Expires) ? Date.parse(inner.Expires) : NaN;
    if (!Number.isFinite(at)) throw bad(`the signed index has no valid Expires (${JSON.stringify(inner.Expires)})`);
    const now = Date.now();
    if (now > at + SKEW_MS) throw bad(`the signed index expired at ${inner.Expires}; the feed must be published again`);
    if (at > now + LONGEST_MS + SKEW_MS) throw bad(`the signed index claims to count until ${inner.Expires}, longer than an index is signed for`);
    if (signed.channel !== undefined && inner.Channel !== signed.channel) {
      throw bad(`the index is signed for ${inner.Channel === undefined ? 'no channel' : `channel ${inner.Channel}`}, not ${signed.channel}`);
    }
    if (inner.Serial !== undefined && inner.Serial < 0n) throw bad(`the signed index has a negative Serial (${inner.Serial})`);
    index = inner;
    serial = inner.Serial === undefined ? null : inner.Serial;
    channel = inner.Channel === undefined ? null : inner.Channel;
    expires = new Date(at);
  }
  const v = index.Version;
  if (typeof v !== 'string' || !version.parse(v) || v.includes('+')) {
    throw bad('no valid Version');
  }
  const share = (r, what) => {
    const n = r === undefined ? 100n : r;
    if (n < 0n || n > 100n) throw bad(`${what}Rollout ${n} is not 0 to 100`);
    return Number(n);
  };
  const system = (m, what) => {
    if (m === undefined) return null;
    if (!SYSTEM.test(m)) throw bad(`${what}MinimumSystemVersion ${JSON.stringify(m)} is not a macOS version`);
    return m;
  };
  const rollout = share(index.Rollout, '');
  const newest = version.parse(v);
  const older = [];
  for (const [ov, o] of index.Older || new Map()) {
    const where = `Older ${JSON.stringify(ov)}: `;
    const parsed = typeof ov === 'string' && !ov.includes('+') ? version.parse(ov) : null;
    if (!parsed) throw bad(`${where}not a version`);
    if (version.compare(parsed, newest) >= 0) throw bad(`${where}not older than ${v}`);
    older.push({ version: ov, rollout: share(o.Rollout, where), minimumSystemVersion: system(o.MinimumSystemVersion, where) });
  }
  if (older.length > MAX_OLDER) throw bad(`${older.length} older releases, more than ${MAX_OLDER}`);
  older.sort((a, b) => version.compare(version.parse(b.version), version.parse(a.version)));
  return { version: v, rollout, minimumSystemVersion: system(index.MinimumSystemVersion, ''), older, channel, expires, serial, url: url.href };
}

// unsigned tells what is wrong with signature (base64) of payload by key, or null when it
// verifies: the manifest and the signed index are signed alike.
function unsigned(payload, signature, key) {
  if (!/^[A-Za-z0-9+/]{86}==$/.test(signature)) return 'the signature is not 64 bytes of base64';
  if (!crypto.verify(null, payload, key, Buffer.from(signature, 'base64'))) return 'the signature does not verify with the release key';
  return null;
}

// verifyManifest checks the signature of manifest.json as received and decodes the
// signed release for platform: { version, size, sha256 }.
async function verifyManifest(raw, key, platform, where) {
  let envelope;
  try {
    envelope = await decode(raw, ENVELOPE, 'Envelope');
  } catch (err) {
    throw fail('ERR_SIGNATURE', `${where}: not a signed manifest: ${err.message}`);
  }
  if (typeof envelope.Payload !== 'string' || typeof envelope.Signature !== 'string') {
    throw fail('ERR_SIGNATURE', `${where}: not a signed manifest: want Payload and Signature strings`);
  }
  const payload = Buffer.from(envelope.Payload, 'utf8');
  const wrong = unsigned(payload, envelope.Signature, key);
  if (wrong) throw fail('ERR_SIGNATURE', `${where}: ${wrong}`);
  // Only now is the payload trusted enough to be looked at.
  let release;
  try {
    release = await decode(payload, RELEASE, 'Release');
  } catch (err) {
    throw fail('ERR_FEED', `${where}: the signed payload: ${err.message}`);
  }
  const v = release.Version;
  if (typeof v !== 'string' || !version.parse(v)) {
    throw fail('ERR_FEED', `${where}: the signed Version ${JSON.stringify(v)} is not a version`);
  }
  const pkg = release.Files ? release.Files.get(platform) : undefined;
  if (!pkg) throw fail('ERR_FEED', `${where}: release ${v} has no archive for ${platform}`);
  const size = pkg.Size;
  if (size === undefined || size < 0n || size > BigInt(Number.MAX_SAFE_INTEGER) || typeof pkg.SHA256 !== 'string' || !/^[0-9a-f]{64}$/.test(pkg.SHA256)) {
    throw fail('ERR_FEED', `${where}: release ${v} describes the ${platform} archive badly`);
  }
  const bad = (what) => fail('ERR_FEED', `${where}: release ${v}: ${what}`);
  if (release.Notes !== undefined && Buffer.byteLength(release.Notes) > MAX_NOTES) throw bad(`notes of ${Buffer.byteLength(release.Notes)} bytes, more than ${MAX_NOTES}`);
  if (release.MinimumSystemVersion !== undefined && !SYSTEM.test(release.MinimumSystemVersion)) throw bad(`MinimumSystemVersion ${JSON.stringify(release.MinimumSystemVersion)} is not a macOS version`);
  if (release.Channel !== undefined && !CHANNEL.test(release.Channel)) throw bad(`Channel ${JSON.stringify(release.Channel)} cannot name a channel`);
  if (release.Released !== undefined && !(RELEASED.test(release.Released) && Number.isFinite(Date.parse(release.Released)))) throw bad(`Released ${JSON.stringify(release.Released)} is not a UTC time`);
  return {
    version: v,
    size: Number(size),
    sha256: pkg.SHA256,
    notes: release.Notes === undefined ? null : release.Notes,
    minimumSystemVersion: release.MinimumSystemVersion === undefined ? null : release.MinimumSystemVersion,
    critical: release.Critical === true,
    channel: release.Channel === undefined ? null : release.Channel,
    released: release.Released === undefined ? null : new Date(release.Released),
  };
}

// systemOrder compares two macOS product versions ("12.0", "10.15.7"): -1, 0 or 1.
function systemOrder(a, b) {
  const pa = a.split('.').map(Number);
  const pb = b.split('.').map(Number);
  for (let i = 0; i < 3; i++) {
    const d = (pa[i] || 0) - (pb[i] || 0);
    if (d !== 0) return Math.sign(d);
  }
  return 0;
}

// fetchManifest downloads and verifies <version>/manifest.json. raw is kept byte for
// byte: the installer verifies the very same bytes.
async function fetchManifest(base, v, key, platform, net, signal) {
  const dir = `${encodeURIComponent(v)}/`;
  const url = at(base, `${dir}manifest.json`);
  const raw = await net.document(url, MANIFEST_LIMIT, { signal });
  const release = await verifyManifest(raw, key, platform, url.href);
  return { raw, release, url, bundleURL: at(base, dir + archiveName(platform)) };
}

// matches tells whether file is the archive pkg ({ size, sha256 }) describes: read a
// megabyte at a time, so a large archive never holds the event loop. signal cancels the
// check (ERR_CANCELLED).
async function matches(file, pkg, signal) {
  let fh;
  let cancelled = false;
  try {
    fh = await fsp.open(file, 'r');
    if ((await fh.stat()).size !== pkg.size) return false;
    const hash = crypto.createHash('sha256');
    const buf = Buffer.allocUnsafe(1 << 20);
    for (;;) {
      if (signal && signal.aborted) {
        cancelled = true;
        break;
      }
      const { bytesRead } = await fh.read(buf, 0, buf.length, null);
      if (bytesRead === 0) break;
      hash.update(buf.subarray(0, bytesRead));
    }
    if (!cancelled) return hash.digest('hex') === pkg.sha256;
  } catch {
    return false;
  } finally {
    if (fh) await fh.close();
  }
  throw fail('ERR_CANCELLED', 'download cancelled');
}

module.exports = {
  FIELDS: { INDEX, ENVELOPE, RELEASE },
  MANIFEST_LIMIT,
  matches,
  systemOrder,
  SYSTEM,
  CHANNEL,
  platformOf, publicKeys, folder, at, readIndex, fetchManifest, verifyManifest, PLATFORM, PLATFORMS };
