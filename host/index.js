'use strict';
// vorn-host: the application's side of vorn. The running version checks a feed for a
// signed release, downloads it into an update directory and hands it to vorn-install;
// the new version confirms that it works and reads what became of the update.
const { execFile } = require('child_process');
const { EventEmitter } = require('events');
const fs = require('fs');
const fsp = require('fs/promises');
const path = require('path');
const { VornError, fail, shown } = require('./lib/errors');
const feed = require('./lib/feed');
const { Net, parseURL, checkHeaders } = require('./lib/net');
const cache = require('./lib/cache');
const { differential } = require('./lib/differential');
const { download } = require('./lib/download');
const { handover, notReady } = require('./lib/handover');
const location = require('./lib/location');
const processes = require('./lib/processes');
const { Progress } = require('./lib/progress');
const rollout = require('./lib/rollout');
const serials = require('./lib/serials');
const trial = require('./lib/trial');
const updatedir = require('./lib/updatedir');
const version = require('./lib/version');
const waiting = require('./lib/waiting');

const QUIET = { info() {}, warn() {}, error() {} };
// The options an Updater takes (index.d.ts says what each is); any other name is a mistake,
// such as a misspelt signedIndex that leaves an app believing its index signed.
const OPTIONS = ['version', 'updatesDir', 'feedURL', 'publicKey', 'appPath', 'bundleName', 'installerPath', 'quit', 'allowDowngrade', 'retryRolledBack', 'retryRefused', 'signedIndex', 'channel', 'systemVersion', 'platform', 'fetch', 'headers', 'timeout', 'maxRedirects', 'ca', 'retries', 'retryDelay', 'differential', 'readyTimeout', 'confirmTimeout', 'pid', 'env', 'report', 'logger', 'alwaysInRollout'];
// The longest a Node timer waits: a longer one fires at once.
const MAX_MS = 2 ** 31 - 1;
// How long installOnQuit() waits for the installer to be ready, by default: an app that
// is quitting can afford some seconds, not minutes.
const QUIT_TIMEOUT_MS = 20000;

class Updater extends EventEmitter {
  // The options, as checked by the constructor.
  #currentVersion;
  #feedURL;
  #key;
  #indexKeys; // the keys a signed index may be signed by: #key, and during a rotation the old one
  #appPath;
  #installerPath;
  #updatesDir;
  #quit;
  #allowDowngrade;
  #retryRolledBack;
  #retryRefused;
  #channel;
  #signedIndex;
  #reportTo;
  #system; // a promise of the macOS version, once asked
  #platform;
  #pid;
  #env;
  #alwaysInRollout;
  #logger;
  #net;
  #differential;
  #readyTimeout;
  #confirmTimeout;
  // What this updater did so far.
  #available = null; // the verified release that checkForUpdates found
  #downloaded = null; // { id, dir, version } once its files are in place
  #inUse = new Set(); // update directories this updater made, spared by cleanup
  #installing = false;
  #installs = 0; // installers this updater started, for cleanup to notice a new one
  #downloading = null; // the AbortController of the download under way
  #handed = null; // the download handed to an installer that may still run
  #handing = null; // settles once the hand-over under way is done, either way
  #downloadEnded = null; // settles once the download under way is done, either way
  #quitting = null; // installOnQuit() while it runs

  constructor(options) {
    // A listener that returns a rejected promise is heard by the rejection handler below,
    // not by the process as an unhandled rejection.
    super({ captureRejections: true });
    if (options !== undefined && (options === null || typeof options !== 'object')) throw fail('ERR_ARGUMENT', 'options: want an object');
    const o = options || {};
    for (const name of Object.keys(o)) {
      if (OPTIONS.includes(name)) continue;
      const like = OPTIONS.find((n) => n.toLowerCase() === name.toLowerCase());
      throw fail('ERR_ARGUMENT', `${name}: not an option of Updater${like ? ` (did you mean ${like}?)` : ''}`);
    }
    if (typeof o.version !== 'string' || !version.parse(o.version)) {
      throw fail('ERR_ARGUMENT', `version: ${JSON.stringify(o.version)} is not a version`);
    }
    if (typeof o.updatesDir !== 'string' || !path.isAbsolute(o.updatesDir)) {
      throw fail('ERR_ARGUMENT', 'updatesDir: want an absolute path');
    }
    for (const name of ['appPath', 'installerPath']) {
      if (o[name] !== undefined && (typeof o[name] !== 'string' || !path.isAbsolute(o[name]))) {
        throw fail('ERR_ARGUMENT', `${name}: want an absolute path`);
      }
    }
    // The installer is built for one bundle name and refuses any other ("invalid
    // package"); bundleName, when given, is that name, so a mismatch is told here.
    if (o.bundleName !== undefined && (typeof o.bundleName !== 'string' || !/^[^/]+\.app$/.test(o.bundleName))) {
      throw fail('ERR_ARGUMENT', 'bundleName: want the name of an app bundle, such as "MyApp.app"');
    }
    if (o.appPath !== undefined) {
      const name = path.basename(o.appPath);
      if (!name.endsWith('.app')) throw fail('ERR_ARGUMENT', `appPath: ${o.appPath} is not an app bundle`);
      if (o.bundleName !== undefined && name !== o.bundleName) {
        throw fail('ERR_ARGUMENT', `appPath: ${o.appPath} is not a ${o.bundleName} bundle`);
      }
    }
    if (o.quit !== undefined && typeof o.quit !== 'function') throw fail('ERR_ARGUMENT', 'quit: want a function');
    if (o.report !== undefined && typeof o.report !== 'function') throw fail('ERR_ARGUMENT', 'report: want a function');
    if (o.channel !== undefined && (typeof o.channel !== 'string' || !feed.CHANNEL.test(o.channel))) {
      throw fail('ERR_ARGUMENT', `channel: ${JSON.stringify(o.channel)} cannot name a channel (lower-case letters, digits, . _ -)`);
    }
    if (o.systemVersion !== undefined && (typeof o.systemVersion !== 'string' || !feed.SYSTEM.test(o.systemVersion))) {
      throw fail('ERR_ARGUMENT', `systemVersion: ${JSON.stringify(o.systemVersion)} is not a macOS version such as 14.2.1 (in Electron: process.getSystemVersion())`);
    }
    // Numbers are checked here, where a mistake is the caller's, not deep in a transfer.
    const number = (name, { integer = false, min = 0, max = MAX_MS, why = '' } = {}) => {
      const v = o[name];
      if (v === undefined) return;
      if (typeof v !== 'number' || !Number.isFinite(v) || v < min || (integer && !Number.isInteger(v))) {
        const shown = typeof v === 'number' ? String(v) : JSON.stringify(v);
        throw fail('ERR_ARGUMENT', `${name}: ${shown} is not ${integer ? 'a whole number' : 'a number'} of at least ${min}`);
      }
      if (v > max) throw fail('ERR_ARGUMENT', `${name}: ${v} is more than ${max}${why}`);
    };
    const timer = ' (about 24.8 days, the longest a timer waits)';
    number('timeout', { min: 1, why: timer });
    number('readyTimeout', { min: 1, why: timer });
    number('confirmTimeout', { min: 1, why: timer });
    number('retries', { integer: true, max: 100 });
    number('retryDelay', { min: 0, why: timer });
    number('maxRedirects', { integer: true, max: 20 });
    number('pid', { integer: true, min: 1, max: 2 ** 31 - 1 });
    // A flag that is not a boolean is a mistake: 'false' would read as true.
    for (const name of ['allowDowngrade', 'retryRolledBack', 'retryRefused', 'signedIndex', 'differential']) {
      if (o[name] !== undefined && typeof o[name] !== 'boolean') throw fail('ERR_ARGUMENT', `${name}: ${JSON.stringify(o[name])} is not true or false`);
    }
    if (o.platform !== undefined && !feed.PLATFORMS.includes(o.platform)) {
      throw fail('ERR_ARGUMENT', `platform: ${JSON.stringify(o.platform)} is not one of ${feed.PLATFORMS.join(', ')}`);
    }
    if (o.env !== undefined && (o.env === null || typeof o.env !== 'object')) throw fail('ERR_ARGUMENT', 'env: want an object of environment variables');
    // The logger is called where nothing can catch for it (a listener that failed): each of
    // its methods must be there.
    if (o.logger !== undefined && (o.logger === null || !['info', 'warn', 'error'].every((m) => typeof o.logger[m] === 'function'))) {
      throw fail('ERR_ARGUMENT', 'logger: want an object with info(), warn() and error() methods, such as console');
    }
    if (o.fetch !== undefined && typeof o.fetch !== 'function') throw fail('ERR_ARGUMENT', 'fetch: want a WHATWG fetch function, such as Electron\'s net.fetch');
    if (o.headers !== undefined && typeof o.headers !== 'function') checkHeaders(o.headers, 'headers');
    // ca is what Node's TLS takes: PEM text or its bytes, or a list of them.
    const pem = (v) => typeof v === 'string' || v instanceof Uint8Array;
    if (o.ca !== undefined && !(pem(o.ca) || (Array.isArray(o.ca) && o.ca.every(pem)))) {
      throw fail('ERR_ARGUMENT', 'ca: want PEM certificates: a string or Buffer, or a list of them');
    }
    if (o.alwaysInRollout !== undefined && typeof o.alwaysInRollout !== 'boolean') {
      throw fail('ERR_ARGUMENT', 'alwaysInRollout: want true or false');
    }
    if (o.ca !== undefined && o.fetch !== undefined) {
      throw fail('ERR_ARGUMENT', 'ca: applies to Node\'s own fetch only; a fetch passed in trusts what it trusts');
    }
    this.#currentVersion = o.version;
    this.#feedURL = o.feedURL === undefined ? undefined : parseURL(o.feedURL, 'feedURL').href;
    if (o.publicKey !== undefined) ({ key: this.#key, indexKeys: this.#indexKeys } = feed.publicKeys(o.publicKey));
    this.#appPath = o.appPath;
    this.#installerPath = o.installerPath;
    this.#updatesDir = o.updatesDir;
    this.#quit = o.quit;
    this.#allowDowngrade = o.allowDowngrade === true;
    this.#retryRolledBack = o.retryRolledBack === true;
    this.#retryRefused = o.retryRefused === true;
    this.#channel = o.channel;
    this.#signedIndex = o.signedIndex === true;
    this.#reportTo = o.report;
    this.#system = o.systemVersion === undefined ? null : Promise.resolve(o.systemVersion);
    this.#platform = o.platform || feed.platformOf(process.arch);
    this.#pid = o.pid === undefined ? process.pid : o.pid;
    this.#env = o.env || process.env;
    // A machine of the team's QA is inside every rollout on purpose: by the option, or,
    // when the app leaves it unset, by VORN_ALWAYS_IN_ROLLOUT=1 in the environment. It
    // never leaves a machine out, and never reads or changes the machine's own draw.
    this.#alwaysInRollout = o.alwaysInRollout === undefined ? this.#env.VORN_ALWAYS_IN_ROLLOUT === '1' : o.alwaysInRollout;
    const logger = o.logger || QUIET;
    // Every line the app's logger gets shows URLs without their query (see shown).
    this.#logger = { info: (m) => logger.info(shown(m)), warn: (m) => logger.warn(shown(m)), error: (m) => logger.error(shown(m)) };
    this.#net = new Net({
      fetch: o.fetch,
      headers: o.headers,
      timeout: o.timeout === undefined ? 30000 : o.timeout,
      retries: o.retries === undefined ? 3 : o.retries,
      retryDelay: o.retryDelay === undefined ? 1000 : o.retryDelay,
      maxRedirects: o.maxRedirects === undefined ? 5 : o.maxRedirects,
      ca: o.ca === undefined ? undefined : [o.ca].flat().map((c) => (typeof c === 'string' ? c : Buffer.from(c.buffer, c.byteOffset, c.byteLength))),
      origin: this.#feedURL === undefined ? undefined : new URL(this.#feedURL).origin,
    });
    this.#differential = o.differential !== false;
    this.#readyTimeout = o.readyTimeout === undefined ? 10 * 60 * 1000 : o.readyTimeout;
    // The installer looks for "healthy" for about 90 s; past that it cannot see it anymore.
    this.#confirmTimeout = o.confirmTimeout === undefined ? 2 * 60 * 1000 : o.confirmTimeout;
  }

  // #emitLater emits an event from a fresh turn of the event loop, outside any transfer or
  // cleanup: a listener that throws is logged, and never aborts a download, deletes a
  // verified update or ends the process. It resolves once the listeners ran.
  #emitLater(event, ...args) {
    return new Promise((resolve) => {
      setImmediate(() => {
        try {
          this.emit(event, ...args);
        } catch (err) {
          this.#onListenerError(err, event);
        }
        resolve();
      });
    });
  }

  // #onListenerError logs a listener's failure (or the report function's): the app's fault,
  // never the update's.
  #onListenerError(err, event) {
    this.#logger.error(`vorn: a listener of ${event} failed: ${err && err.stack ? err.stack : err}`);
  }

  [Symbol.for('nodejs.rejection')](err, event) {
    this.#onListenerError(err, event);
  }

  // #reportError emits an error for listeners (never an unhandled "error" event) and
  // resolves with it, once they ran, for the caller to throw: the event comes before the
  // call that failed rejects.
  async #reportError(err) {
    // Anything not ours is a failed file operation (it names its path) or a fault.
    const code = err && err.syscall ? 'ERR_FILE' : 'ERR_INTERNAL';
    const e = err instanceof VornError ? err : fail(code, err && err.message ? err.message : String(err), { cause: err });
    this.#logger.error(`vorn: ${e.message}`);
    if (this.listenerCount('error') > 0) await this.#emitLater('error', e);
    return e;
  }

  // #missingOption is the refusal of a call that needs an option the constructor was not
  // given, or null.
  #missingOption(what, given) {
    for (const [name, value] of Object.entries(given)) {
      if (value === undefined) return fail('ERR_ARGUMENT', `${what} needs the option ${name}`);
    }
    return null;
  }

  // #macOSVersion gives the macOS product version ("14.2.1"): the systemVersion option, or
  // what sw_vers says, never derived from the Darwin kernel's version; null elsewhere.
  #macOSVersion() {
    if (!this.#system) {
      this.#system =
        process.platform !== 'darwin'
          ? Promise.resolve(null)
          : new Promise((resolve) => {
              execFile('/usr/bin/sw_vers', ['-productVersion'], { timeout: 5000 }, (err, out) => {
                const v = err ? '' : String(out).trim();
                resolve(feed.SYSTEM.test(v) ? v : null);
              });
            });
    }
    return this.#system;
  }

  // canUpdate tells whether vorn can replace the app where it runs: { ok: true }, or
  // { ok: false, reason, message } when it runs translocated, from a read-only volume or
  // from a folder this user cannot change.
  async canUpdate() {
    if (this.#appPath === undefined) return { ok: true };
    return location.check(this.#appPath);
  }

  // checkForUpdates resolves with the release on offer ({ version, rollout, size }) or null.
  async checkForUpdates() {
    const missing = this.#missingOption('checkForUpdates', { feedURL: this.#feedURL, publicKey: this.#key });
    if (missing) throw await this.#reportError(missing);
    this.#emitLater('checking-for-update');
    try {
      const where = await this.canUpdate();
      if (!where.ok) throw fail('ERR_LOCATION', where.message, { reason: where.reason });
      const base = feed.folder(this.#feedURL);
      const listed = await feed.readIndex(base, this.#net, undefined, this.#signedIndex ? { keys: this.#indexKeys, channel: this.#channel } : null);
      // The serials are kept by the feed's place, not its query: a signed URL's token changes.
      if (this.#signedIndex) await serials.accept(this.#updatesDir, base.origin + base.pathname, listed.url, listed.serial);
      // An index that keeps releases for older systems: this Mac takes the newest whose
      // minimum it meets, and when none fits nothing past the index is fetched.
      let index = listed;
      const here = listed.older.length > 0 ? await this.#macOSVersion() : null;
      if (here !== null) {
        const offers = [listed, ...listed.older];
        const fits = offers.find((o) => o.minimumSystemVersion === null || feed.systemOrder(here, o.minimumSystemVersion) >= 0);
        if (!fits) {
          const lowest = offers.map((o) => o.minimumSystemVersion).reduce((a, b) => (feed.systemOrder(a, b) <= 0 ? a : b));
          this.#logger.warn(`vorn: every release the feed offers needs macOS ${lowest} or later; this is macOS ${here}`);
          this.#available = null;
          await this.#emitLater('update-not-available', { version: listed.version, rollout: listed.rollout, reason: 'system', minimumSystemVersion: lowest });
          return null;
        }
        if (fits !== listed) this.#logger.info(`vorn: ${listed.version} needs macOS ${listed.minimumSystemVersion} or later; ${fits.version} is offered to macOS ${here}`);
        index = fits;
      }
      // Noted whatever its order: after a pull, cleanup() keeps this version's download
      // and removes the pulled one's.
      await updatedir.offer(this.#updatesDir, index.version);
      const current = version.parse(this.#currentVersion);
      const order = version.compare(version.parse(index.version), current);
      const none = (reason) => {
        const info = { version: index.version, rollout: index.rollout, reason };
        this.#logger.info(`vorn: no update (${reason})`);
        this.#available = null;
        return this.#emitLater('update-not-available', info).then(() => null);
      };
      if (order === 0) return none('current');
      // A feed moved back to an older release is how a bad one is pulled: no error for
      // the installations that already run the newer one.
      if (order < 0 && !this.#allowDowngrade) {
        this.#logger.warn(`vorn: the feed offers ${index.version}, older than the running ${this.#currentVersion}`);
        return none('older');
      }
      // A version that rolled back here is not offered again: its next install would roll
      // back as well, and the app would loop. A newer version is offered as usual.
      if (!this.#retryRolledBack && (await trial.rolledBack(this.#updatesDir, this.#currentVersion)).has(index.version)) {
        this.#logger.warn(`vorn: ${index.version} rolled back on this installation; it is not offered again`);
        return none('rolled-back');
      }
      // Nor is a release the installer refused here (built for other names, an invalid
      // package): it would be downloaded and refused again at every launch.
      if (!this.#retryRefused && (await trial.refused(this.#updatesDir, this.#currentVersion)).has(index.version)) {
        this.#logger.warn(`vorn: the installer refused ${index.version} on this installation; it is not offered again`);
        return none('refused');
      }
      await updatedir.secure(this.#updatesDir); // before the rollout seed is kept in it
      await this.#register();
      if (this.#alwaysInRollout) {
        if (index.rollout < 100) this.#logger.info(`vorn: inside the ${index.rollout}% rollout of ${index.version} on purpose (alwaysInRollout)`);
      } else if (!(await rollout.included(this.#updatesDir, index.rollout))) {
        return none('rollout');
      }
      const m = await feed.fetchManifest(base, index.version, this.#key, this.#platform, this.#net);
      const signed = m.release.version;
      // A release signed for another channel is never taken from this feed: a beta
      // manifest served on the stable feed is a mix-up or an attack.
      if (this.#channel !== undefined && m.release.channel !== this.#channel) {
        throw fail('ERR_FEED', `${m.url.href}: release ${signed} is signed for ${m.release.channel === null ? 'no channel' : `channel ${m.release.channel}`}, not ${this.#channel}`);
      }
      const signedOrder = version.compare(version.parse(signed), current);
      // The index only says where to look: a manifest signed for another version than it
      // names is a broken or tampered feed, whatever the versions. An old signed manifest
      // served under a newer name is what a downgrade attack looks like.
      if (signed !== index.version) {
        const named = `${feed.at(base, 'latest.json').href} names ${index.version}, but its manifest is signed for ${signed}`;
        if (signedOrder < 0 && !this.#allowDowngrade) throw fail('ERR_DOWNGRADE', `${named}, older than the running ${this.#currentVersion}`);
        throw fail('ERR_FEED', named);
      }
      if (signedOrder < 0 && !this.#allowDowngrade) throw this.#downgradeError(signed);
      // A release for a newer macOS would install, fail its trial and roll back: it is not
      // offered, and nothing past its manifest is fetched.
      const needs = m.release.minimumSystemVersion;
      const system = needs ? await this.#macOSVersion() : null;
      if (needs && system && feed.systemOrder(system, needs) < 0) {
        this.#logger.warn(`vorn: ${signed} needs macOS ${needs} or later; this is macOS ${system}`);
        this.#available = null;
        await this.#emitLater('update-not-available', { version: signed, rollout: index.rollout, reason: 'system', minimumSystemVersion: needs });
        return null;
      }
      this.#available = { ...m, version: signed };
      const info = { version: signed, rollout: index.rollout, size: m.release.size, ...about(m.release) };
      this.#logger.info(`vorn: update ${info.version} available`);
      await this.#emitLater('update-available', info);
      return info;
    } catch (err) {
      throw await this.#reportError(err);
    }
  }

  // #downgradeError is the refusal of a signed release older than the running version.
  #downgradeError(v) {
    return fail('ERR_DOWNGRADE', `the feed offers ${v}, not newer than the running ${this.#currentVersion}; set allowDowngrade to install it`);
  }

  // downloadUpdate fetches the release that checkForUpdates found into a new update
  // directory and resolves with { id, dir, version, differential, fetched } once it is
  // complete and verified. options.signal (an AbortSignal) or cancelDownload() cancels it.
  async downloadUpdate(options) {
    const missing = this.#missingOption('downloadUpdate', { installerPath: this.#installerPath });
    if (missing) throw await this.#reportError(missing);
    const signal = options && options.signal;
    if (signal !== undefined && !(signal instanceof AbortSignal)) throw await this.#reportError(fail('ERR_ARGUMENT', 'downloadUpdate: signal: want an AbortSignal'));
    if (!this.#available) throw await this.#reportError(fail('ERR_STATE', 'downloadUpdate: no update available; call checkForUpdates first'));
    if (this.#downloading) throw await this.#reportError(fail('ERR_STATE', 'downloadUpdate: a download is under way'));
    const release = this.#available;
    const controller = new AbortController();
    const cancel = () => controller.abort();
    if (signal) {
      if (signal.aborted) cancel();
      else signal.addEventListener('abort', cancel, { once: true });
    }
    this.#downloading = controller;
    let ended;
    this.#downloadEnded = new Promise((r) => (ended = r));
    let made = null;
    try {
      await updatedir.secure(this.#updatesDir);
      await this.#register();
      const kept = await this.#reuseDownload(release, controller.signal);
      if (kept) {
        const result = { ...kept };
        await this.#emitLater('update-downloaded', { ...result });
        return result;
      }
      made = await updatedir.make(this.#updatesDir);
      this.#inUse.add(made.dir);
      await fsp.writeFile(path.join(made.dir, 'manifest.json'), release.raw, { flag: 'wx', mode: 0o600 });
      const meter = new Progress(release.release.size, (p) => this.#emitLater('download-progress', p));
      const io = { net: this.#net, meter, signal: controller.signal };
      if (controller.signal.aborted) throw fail('ERR_CANCELLED', 'download cancelled');
      // The differential download first; whenever it cannot be done, the whole archive.
      let diff = null;
      if (this.#differential) {
        const r = await differential({ url: release.bundleURL, pkg: release.release, dir: made.dir, updatesDir: this.#updatesDir, logger: this.#logger, ...io });
        if (r.archive) {
          diff = r;
          meter.done();
        } else if (meter.differential) meter.fallback();
      }
      if (!diff) await download(this.#net, release.bundleURL, release.release, made.dir, meter, controller.signal);
      await this.#copyInstaller(made.dir);
      // fetched counts every byte read from the network, a failed differential attempt's too.
      this.#downloaded = { id: made.id, dir: made.dir, version: release.version, differential: Boolean(diff), fetched: diff ? diff.fetched : meter.fetchedBytes, ...about(release.release) };
      await this.#removeOlderDownloads(release.version, made.dir);
      this.#logger.info(
        `vorn: ${release.version} downloaded to ${made.dir}` +
          (diff ? `, differentially: ${diff.fetched} bytes fetched for an archive of ${release.release.size}` : ''),
      );
      const result = { ...this.#downloaded };
      await this.#emitLater('update-downloaded', { ...result });
      return result;
    } catch (err) {
      if (made) {
        await fsp.rm(made.dir, { recursive: true, force: true }).catch(() => {});
        await this.#release(made.dir);
      }
      if (err && err.code === 'ERR_CANCELLED') {
        this.#logger.info(`vorn: download of ${release.version} cancelled`);
        await this.#emitLater('update-cancelled', { version: release.version });
        throw err;
      }
      throw await this.#reportError(err);
    } finally {
      this.#downloading = null;
      ended();
      if (signal) signal.removeEventListener('abort', cancel);
    }
  }

  // #reuseDownload gives the download of release already in updatesDir (made by this process or
  // another), once its archive was checked again by size and SHA-256, with a fresh copy of
  // the installer; null when there is none. A copy that fails the check is removed; signal
  // cancels the check (ERR_CANCELLED), leaving the copy.
  async #reuseDownload(release, signal) {
    const same = (await updatedir.downloads(this.#updatesDir)).filter((d) => d.complete && d.manifest.equals(release.raw));
    for (const d of same) {
      const archive = path.join(d.dir, 'bundle.zip');
      if (await feed.matches(archive, release.release, signal)) {
        await this.#copyInstaller(d.dir);
        // Cancelled while it was checked: the download stays for a later call.
        if (signal.aborted) throw fail('ERR_CANCELLED', 'download cancelled');
        await this.#use(d.dir);
        this.#downloaded = { id: d.id, dir: d.dir, version: release.version, differential: false, fetched: 0, ...about(release.release) };
        this.#logger.info(`vorn: ${release.version} was downloaded already, to ${d.dir}`);
        return this.#downloaded;
      }
      await fsp.rm(d.dir, { recursive: true, force: true });
    }
    return null;
  }

  // #copyInstaller puts a copy of the app's own vorn-install in the update directory dir,
  // in place of whatever is there.
  async #copyInstaller(dir) {
    const installer = path.join(dir, 'vorn-install');
    await fsp.rm(installer, { force: true });
    await fsp.copyFile(this.#installerPath, installer, fs.constants.COPYFILE_EXCL);
    // This user's alone, like everything else the library makes.
    await fsp.chmod(installer, 0o700);
  }

  // #use notes that this updater uses the update directory dir, which another process
  // made: no other process's cleanup removes it from now on.
  async #use(dir) {
    this.#inUse.add(dir);
    await processes.use(this.#updatesDir, path.basename(dir).slice(updatedir.PREFIX.length));
  }

  // #release notes that this updater no longer uses dir.
  async #release(dir) {
    if (!this.#inUse.delete(dir)) return;
    await processes.release(this.#updatesDir, path.basename(dir).slice(updatedir.PREFIX.length)).catch((err) => {
      this.#logger.warn(`vorn: cannot note that ${dir} is no longer in use: ${err.message}`);
    });
  }

  // #register makes this process known to the others of the installation (see
  // quitAndInstall); a failure costs only that, and is logged.
  async #register() {
    try {
      await processes.register(this.#updatesDir);
    } catch (err) {
      this.#logger.warn(`vorn: cannot register this process in ${this.#updatesDir}: ${err.message}`);
    }
  }

  // #removeOlderDownloads removes the complete downloads of versions older than v, never handed over.
  async #removeOlderDownloads(v, except) {
    const parsed = version.parse(v);
    const found = await updatedir.downloads(this.#updatesDir);
    const used = await processes.owned(this.#updatesDir);
    for (const d of found) {
      const other = d.version && version.parse(d.version);
      if (d.dir === except || !d.complete || !other || version.compare(other, parsed) >= 0 || used.has(d.id.toLowerCase())) continue;
      await fsp.rm(d.dir, { recursive: true, force: true });
      await this.#release(d.dir);
    }
  }

  // cancelDownload cancels the download under way, if any: downloadUpdate() then rejects
  // with ERR_CANCELLED and its update directory is gone. It tells whether there was one.
  cancelDownload() {
    if (!this.#downloading) return false;
    this.#downloading.abort();
    return true;
  }

  // quitAndInstall starts the installer on the downloaded update and, once it is
  // ready, approves it and calls quit(). If the installer ends first, the app keeps
  // running and the promise rejects with ERR_INSTALLER. An update directory is handed to
  // one installer only: called again while that installer waits for the app to quit (a
  // quit the user or the app vetoed), it approves again and calls quit() again. The trial
  // is the visible one, even after an installOnQuit(): the user asked for the app back.
  async quitAndInstall() {
    const missing = this.#missingOption('quitAndInstall', { appPath: this.#appPath, quit: this.#quit });
    if (missing) throw await this.#reportError(missing);
    const busy = await this.#othersRunning('quitAndInstall');
    if (busy) throw await this.#reportError(busy);
    if (this.#handed) {
      const h = this.#handed;
      try {
        await this.#approveAgain(h, false);
        h.restart = true;
      } catch (err) {
        throw await this.#reportError(err);
      }
      this.#logger.info(`vorn: ${h.version} approved again; quitting`);
      this.#quit();
      return;
    }
    if (!this.#downloaded) throw await this.#reportError(fail('ERR_STATE', 'quitAndInstall: no update downloaded; call downloadUpdate first'));
    if (this.#installing) throw await this.#reportError(fail('ERR_STATE', 'quitAndInstall: the installer is already at work'));
    const d = this.#downloaded;
    try {
      await this.#handOver(d, { quiet: false, readyTimeout: this.#readyTimeout });
    } catch (err) {
      throw await this.#reportError(err);
    }
    this.#logger.info(`vorn: ${d.version} staged and approved; quitting`);
    this.#quit();
  }

  // #othersRunning is the refusal of a hand-over while another process of the installation
  // runs, or null: it would go on running from the bundle moved away, beside the new
  // version and its trial, on the same data, so it must quit first.
  async #othersRunning(what) {
    await this.#register();
    let others;
    try {
      others = await processes.others(this.#updatesDir);
    } catch (err) {
      return err;
    }
    if (others.length === 0) return null;
    const pids = others.join(', ');
    return fail('ERR_BUSY', `${what}: another process of this app runs with updatesDir ${this.#updatesDir} (pid ${pids}); it must quit before the update is installed (app.requestSingleInstanceLock() keeps an app to one process)`, { pids: others });
  }

  // #handOver starts the installer on the download d and resolves once it is ready and
  // approved, for a quiet trial or the visible one; the download is then the installer's.
  // It rejects as handover() does, and d is then no longer the download to install.
  #handOver(d, { quiet, readyTimeout }) {
    this.#installing = true;
    this.#installs++;
    const run = (async () => {
      // The installer run is a fresh copy of the app's own, whatever the folder held since;
      // the quiet marker is there, or not, before anything can approve.
      await this.#copyInstaller(d.dir);
      await updatedir.askQuiet(d.dir, quiet);
      return handover({
        dir: d.dir,
        id: d.id,
        appPath: this.#appPath,
        pid: this.#pid,
        from: this.#currentVersion,
        to: d.version,
        readyTimeout,
      });
    })().then(
      (r) => {
        // restart: handed over for the visible trial, as the user asked for the app back.
        const handed = { ...d, restart: !quiet };
        this.#downloaded = null;
        this.#handed = handed;
        r.ended.then((how) => this.#onInstallerGaveUp(handed, how));
      },
      async (err) => {
        this.#downloaded = null;
        // What the installer refused is an outcome of this installation, reported as the
        // others are, and remembered (see checkForUpdates); one we stopped refused nothing.
        if (err && err.code === 'ERR_INSTALLER' && !notReady(err)) await this.#noteRefusal(d);
        throw err;
      },
    );
    this.#handing = run.then(
      () => {},
      () => {},
    );
    return run.finally(() => {
      this.#installing = false;
      this.#handing = null;
    });
  }

  // #approveAgain approves the installer that has h again, quiet or not: the last request
  // before the app exits is the one the installer sees.
  async #approveAgain(h, quiet) {
    try {
      await updatedir.askQuiet(h.dir, quiet);
      await fsp.writeFile(path.join(h.dir, 'commit'), '', { mode: 0o600 });
    } catch (err) {
      throw fail('ERR_INSTALLER', `cannot approve the update again: ${err.message}`, { cause: err });
    }
  }

  // installOnQuit, for the app's will-quit handler, installs the downloaded update once the
  // app has quit, on a quiet trial: it hands the update over as quitAndInstall() does, but
  // calls no quit(), and the new version is told to check itself without a window. It
  // resolves, never rejects but for a wrong option, with { installing: true, version } once
  // the installer is ready and approved, or { installing: false, reason, error? }:
  //   none           nothing downloaded
  //   downloading    nothing downloaded yet; the download under way is cancelled
  //   shutting-down  options.shuttingDown: nothing handed over, the download kept for
  //                  installAtLaunch(), since the system would cut the install short
  //   not-ready      the installer was not ready within options.timeout ms (20000): it is
  //                  stopped, the download kept for the next quit or launch
  //   busy           another process of the installation runs (ERR_BUSY): the download
  //                  is kept for its quit
  //   failed         the installer could not be started or refused the update (error)
  // A download under way is cancelled in any case: an update downloaded before it is still
  // installed. Called again while it runs, it gives the same answer; called once the update
  // was handed over here, it approves that installer again; after a hand-over for the
  // visible trial (quitAndInstall(), installAtLaunch()) it leaves that trial visible.
  async installOnQuit(options) {
    const o = options === undefined ? {} : options;
    if (o === null || typeof o !== 'object') throw await this.#reportError(fail('ERR_ARGUMENT', 'installOnQuit: want an object of options'));
    if (o.shuttingDown !== undefined && typeof o.shuttingDown !== 'boolean') throw await this.#reportError(fail('ERR_ARGUMENT', 'installOnQuit: shuttingDown: want true or false'));
    if (o.timeout !== undefined && !(typeof o.timeout === 'number' && o.timeout >= 1 && o.timeout <= MAX_MS)) {
      throw await this.#reportError(fail('ERR_ARGUMENT', `installOnQuit: timeout: ${String(o.timeout)} is not a number from 1 to ${MAX_MS}`));
    }
    const missing = this.#missingOption('installOnQuit', { appPath: this.#appPath });
    if (missing) throw await this.#reportError(missing);
    if (!this.#quitting) {
      this.#quitting = this.#installOnQuit(o.shuttingDown === true, o.timeout === undefined ? QUIT_TIMEOUT_MS : o.timeout).finally(() => {
        this.#quitting = null;
      });
    }
    return this.#quitting;
  }

  async #installOnQuit(shuttingDown, timeout) {
    const end = Date.now() + timeout;
    let cancelled = false;
    if (this.#downloading) {
      cancelled = true;
      this.#downloading.abort();
      await this.#downloadEnded;
    }
    // A quitAndInstall() under way: its hand-over is the one, with the user's quit last.
    if (this.#installing) {
      let timer;
      await Promise.race([this.#handing, new Promise((r) => (timer = setTimeout(r, Math.max(0, end - Date.now()))))]);
      clearTimeout(timer);
      if (this.#installing) return { installing: false, reason: 'not-ready' };
    }
    const d = this.#downloaded;
    if (!this.#handed && !d) return { installing: false, reason: cancelled ? 'downloading' : 'none' };
    if (!shuttingDown) {
      // The update waits for the last process of the installation to quit.
      const busy = await this.#othersRunning('installOnQuit');
      if (busy) return { installing: false, reason: 'busy', error: await this.#reportError(busy) };
    }
    if (this.#handed) {
      const h = this.#handed;
      try {
        if (!shuttingDown) {
          // The user asked for the app back (quitAndInstall(), installAtLaunch()), and the
          // quit() that follows runs this will-quit handler too: the new version opens.
          if (h.restart) return { installing: true, version: h.version };
          await this.#approveAgain(h, true);
          this.#logger.info(`vorn: ${h.version} approved again, for a quiet trial`);
          return { installing: true, version: h.version };
        }
        // Withdrawn: without "commit" the installer installs nothing once the app is gone.
        await fsp.rm(path.join(h.dir, 'commit'), { force: true });
        h.withdrawn = true;
        this.#handed = null;
        await this.#keepForAnotherTry(h);
        await this.#release(h.dir);
        return { installing: false, reason: 'shutting-down' };
      } catch (err) {
        return { installing: false, reason: 'failed', error: await this.#reportError(err) };
      }
    }
    if (shuttingDown) {
      this.#logger.info(`vorn: ${d.version} kept for installAtLaunch(): the system is shutting down`);
      return { installing: false, reason: 'shutting-down' };
    }
    try {
      await this.#handOver(d, { quiet: true, readyTimeout: Math.max(1, end - Date.now()) });
      this.#logger.info(`vorn: ${d.version} staged and approved, for a quiet trial once the app has quit`);
      return { installing: true, version: d.version };
    } catch (err) {
      if (!notReady(err)) return { installing: false, reason: 'failed', error: await this.#reportError(err) };
      // Stopped before anything was approved: the update is as good as before, for the next
      // quit or launch, and the directory of the stopped installer tells of no outcome.
      const h = updatedir.readHandover(d.dir);
      for (let i = 0; i < 40 && h && updatedir.alive(h.Pid); i++) await new Promise((r) => setTimeout(r, 50));
      await this.#keepForAnotherTry(d);
      await fsp.rm(d.dir, { recursive: true, force: true }).catch(() => {});
      await this.#release(d.dir);
      this.#logger.warn(`vorn: ${err.message}; ${d.version} is kept for the next quit or launch`);
      return { installing: false, reason: 'not-ready', error: err };
    }
  }

  // installAtLaunch, at the start of the app before any window, hands over the update
  // that a quit kept (a quit during a shutdown, or one that could not wait for the
  // installer): the newest complete download of a newer version, its manifest and archive
  // checked again, that did not roll back here. It then calls quit(), and the new version
  // runs its visible trial. It resolves false at once when no update waits, and on a trial
  // or rollback launch; it rejects as quitAndInstall() does.
  async installAtLaunch() {
    const missing = this.#missingOption('installAtLaunch', { publicKey: this.#key, appPath: this.#appPath, installerPath: this.#installerPath, quit: this.#quit });
    if (missing) throw await this.#reportError(missing);
    if (trial.trial(this.#env, this.#updatesDir) !== null || this.#handed || this.#installing) return false;
    let w;
    try {
      w = await waiting.find({
        updatesDir: this.#updatesDir,
        key: this.#key,
        platform: this.#platform,
        channel: this.#channel,
        current: this.#currentVersion,
        retryRolledBack: this.#retryRolledBack,
      });
      if (w) await updatedir.secure(this.#updatesDir);
    } catch (err) {
      throw await this.#reportError(err);
    }
    if (!w) return false;
    await this.#use(w.dir);
    this.#downloaded = { id: w.id, dir: w.dir, version: w.release.version, differential: false, fetched: 0, ...about(w.release) };
    this.#logger.info(`vorn: ${w.release.version} was waiting in ${w.dir}; installing it now`);
    await this.quitAndInstall();
    return true;
  }

  // #onInstallerGaveUp hears of an installer that ended while this app still runs: it waited for
  // the app to quit and gave up, installing nothing. The update's files move to a fresh
  // update directory, so that the next quitAndInstall() starts a new installer on them.
  async #onInstallerGaveUp(d, how) {
    if (d.withdrawn) return; // its files were moved on already
    this.#handed = null;
    const r = updatedir.result(d.dir);
    if (r && r.finished) return; // it installed, with this process not the host it waited for
    await this.#keepForAnotherTry(d);
    const said = r && r.message ? ` (vorn-install: ${r.message})` : how.signal ? ` (vorn-install was ended by ${how.signal})` : '';
    this.#release(d.dir); // after the news, which the app may be waiting for
    this.#reportError(
      fail('ERR_INSTALLER', `the app did not quit in time after approving ${d.version}, so nothing was installed${said}; ` + (this.#downloaded ? 'call quitAndInstall() again' : 'download the update again'), {
        installerMessage: r && r.message,
        step: r && r.step,
        log: path.join(d.dir, updatedir.LOG),
      }),
    );
  }

  // #keepForAnotherTry moves the files of the download d, handed to an installer that
  // installs nothing, to a fresh update directory, which becomes the download to install.
  async #keepForAnotherTry(d) {
    let again = null;
    try {
      again = await updatedir.make(this.#updatesDir);
      for (const name of ['manifest.json', 'bundle.zip', 'bundle.zip.blockmap', 'vorn-install']) {
        await fsp.rename(path.join(d.dir, name), path.join(again.dir, name)).catch((err) => {
          if (err.code !== 'ENOENT' || name !== 'bundle.zip.blockmap') throw err;
        });
      }
      this.#inUse.add(again.dir);
      this.#downloaded = { ...d, id: again.id, dir: again.dir };
    } catch (err) {
      if (again) await fsp.rm(again.dir, { recursive: true, force: true }).catch(() => {});
      this.#logger.warn(`vorn: cannot keep the download of ${d.version} for another try: ${err.message}`);
    }
  }

  // #noteRefusal reports and remembers a hand-over of d that the installer refused.
  async #noteRefusal(d) {
    try {
      const last = await trial.lastUpdate(this.#updatesDir, this.#currentVersion, null, { note: false });
      if (last && last.id === d.id) {
        await this.#sendReport(last);
        await trial.refused(this.#updatesDir, this.#currentVersion);
      }
    } catch (e) {
      this.#logger.warn(`vorn: cannot note the refusal of ${d.version}: ${e.message}`);
    }
  }

  // trial gives the update id on a trial launch, "rollback" after a rollback, or null.
  trial() {
    const t = trial.trial(this.#env, this.#updatesDir);
    if (t !== null && t !== 'rollback') trial.started(this.#updatesDir, t);
    return t;
  }

  // trialInfo gives { id, quiet } where trial() gives an id or "rollback", else null.
  // quiet is true on the trial that follows installOnQuit(): the user had quit the app,
  // so it shows no window, confirms its health and quits.
  trialInfo() {
    const id = this.trial();
    return id === null ? null : { id, quiet: trial.quiet(this.#env, this.#updatesDir) };
  }

  // confirmHealthy tells the installer that this new version works. Call it once the
  // app really works, and keep running. Resolves false when this is no trial.
  async confirmHealthy() {
    let confirmed;
    try {
      await this.#register();
      confirmed = await trial.confirmHealthy(this.#updatesDir, this.#env, this.#currentVersion, this.#confirmTimeout);
    } catch (err) {
      throw await this.#reportError(err);
    }
    // This version works: its archive becomes the base of the next differential update.
    if (confirmed) await this.#cacheArchive(updatedir.dirOf(this.#updatesDir, this.trial()));
    return confirmed;
  }

  // #cacheArchive moves the archive of an installed update into the cache; a failure
  // costs the next update its differential download, nothing else.
  async #cacheArchive(dir) {
    if (!this.#differential) return;
    try {
      await cache.keep(this.#updatesDir, dir);
    } catch (err) {
      this.#logger.warn(`vorn: cannot keep the archive of ${dir} for the next update: ${err.message}`);
    }
  }

  // lastUpdate reports the most recent update handed to the installer, or null.
  async lastUpdate() {
    let last;
    try {
      await this.#register();
      const t = trial.trial(this.#env, this.#updatesDir);
      last = await trial.lastUpdate(this.#updatesDir, this.#currentVersion, t !== 'rollback' ? t : null);
    } catch (err) {
      throw await this.#reportError(err);
    }
    await this.#sendReport(last);
    return last;
  }

  // #sendReport hands the record of an outcome to the report option, once per installation, from
  // a fresh turn of the event loop: what the app's function does cannot fail ours.
  async #sendReport(last) {
    if (!this.#reportTo || !last) return;
    let r = null;
    try {
      r = await trial.reportable(this.#updatesDir, last, this.#platform);
    } catch (err) {
      this.#logger.warn(`vorn: cannot note the report of update ${last.id}: ${err.message}`);
    }
    if (!r) return;
    setImmediate(() => {
      try {
        Promise.resolve(this.#reportTo(r)).catch((err) => this.#onListenerError(err, 'report'));
      } catch (err) {
        this.#onListenerError(err, 'report');
      }
    });
  }

  // cleanup removes what finished updates left; it resolves with the removed paths.
  async cleanup() {
    // What this updater may still use: the download it is making or has made, and the one
    // its installer has.
    const keep = new Set([...this.#inUse, this.#handed && this.#handed.dir].filter(Boolean));
    const installs = this.#installs;
    try {
      await this.#register();
      // The archive of the running version, if confirmHealthy could not keep it.
      const last = await trial.lastUpdate(this.#updatesDir, this.#currentVersion, null, { note: false });
      await this.#sendReport(last);
      if (last && last.outcome === 'installed') await this.#cacheArchive(updatedir.dirOf(this.#updatesDir, last.id));
      const removed = await trial.cleanup({ updatesDir: this.#updatesDir, appPath: this.#appPath, runningVersion: this.#currentVersion, keep, installed: () => this.#installs !== installs, offered: await updatedir.offered(this.#updatesDir) });
      if (this.#differential) removed.push(...(await cache.prune(this.#updatesDir)));
      else if (fs.existsSync(cache.dirOf(this.#updatesDir))) {
        await cache.drop(this.#updatesDir);
        removed.push(cache.dirOf(this.#updatesDir));
      }
      return removed;
    } catch (err) {
      throw await this.#reportError(err);
    }
  }
}

// about is what a signed release says about itself, for the app to show.
function about(r) {
  return { notes: r.notes, critical: r.critical, released: r.released, minimumSystemVersion: r.minimumSystemVersion, channel: r.channel };
}

// compareVersions orders two release versions as the updater does: -1, 0 or 1.
function compareVersions(a, b) {
  const pa = version.parse(a);
  const pb = version.parse(b);
  if (!pa || !pb) throw fail('ERR_ARGUMENT', `compareVersions: ${JSON.stringify(pa ? b : a)} is not a version`);
  return version.compare(pa, pb);
}

module.exports = { Updater, VornError, compareVersions };
