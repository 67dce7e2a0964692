// Types of vorn-host: the application's side of the vorn update installer.
import { EventEmitter } from 'events';

export type ErrorCode =
  | 'ERR_ARGUMENT' // an option is missing or wrong
  | 'ERR_STATE' // a call out of order (download before check, install before download)
  | 'ERR_URL' // not an http(s) URL
  | 'ERR_INSECURE' // plain HTTP to a host that is not a loopback address, or a redirect to it
  | 'ERR_NETWORK' // connection failure, an HTTP status other than the one expected (see status), redirects
  | 'ERR_TIMEOUT' // no data for the timeout option, a small document not complete within it, an archive (or all its attempts together) slower than 1 KiB/s
  | 'ERR_CANCELLED' // the download was cancelled (its signal, or cancelDownload())
  | 'ERR_LOCATION' // the app runs where it cannot be replaced (see reason)
  | 'ERR_FEED' // a malformed index or signed release description
  | 'ERR_SIGNATURE' // manifest.json is not signed by the release key
  | 'ERR_DOWNGRADE' // the feed offers a version not newer than the running one
  | 'ERR_SIZE' // the archive is not the signed Size
  | 'ERR_DIGEST' // the archive's SHA-256 is not the signed one
  | 'ERR_INSTALLER' // vorn-install could not be started or failed before it was ready
  | 'ERR_FILE' // a file operation in the updates directory failed, or updatesDir is not this user's alone
  | 'ERR_BUSY' // quitAndInstall, installOnQuit: another process of the app runs with the same updatesDir (see pids); it must quit first
  | 'ERR_INTERNAL'; // a fault of the library itself: please report it

export class VornError extends Error {
  name: 'VornError';
  code: ErrorCode;
  /** HTTP status, for ERR_NETWORK from an unexpected answer. */
  status?: number;
  /** The URL that failed, where one did. */
  url?: string;
  /** ERR_INSTALLER: the installer's own message ("invalid package", ...) and step. */
  installerMessage?: string | null;
  step?: string | null;
  /** ERR_INSTALLER: the installer's log in the update directory. */
  log?: string;
  /** ERR_LOCATION: why the app cannot be replaced where it runs. */
  reason?: LocationReason;
  /** ERR_BUSY: the other live processes of the installation. */
  pids?: number[];
  /** options: the cause, and the fields above that the error carries. */
  constructor(
    code: ErrorCode,
    message: string,
    options?: { cause?: unknown } & Partial<Pick<VornError, 'status' | 'url' | 'installerMessage' | 'step' | 'log'>>,
  );
}

/** Why an app cannot be updated where it runs. */
/**
 * Why the app cannot be replaced where it runs, for the app to tell its user:
 * "translocated" (launched from Downloads with the quarantine flag) and "read-only" (a disk
 * image or another read-only volume): move the app to the Applications folder and open it
 * from there; "not-writable": this user cannot change the app's folder (an administrator
 * installed it), and an administrator can update it.
 */
export type LocationReason = 'translocated' | 'read-only' | 'not-writable';

/** What the library asks of a fetch: the WHATWG fetch of Node or Electron's net.fetch. */
export type Fetch = (
  url: string,
  init: { method: 'GET'; headers: Record<string, string>; redirect: 'manual'; signal: AbortSignal },
) => Promise<Response>;

export interface UpdaterOptions {
  /** The running version, app.getVersion() in Electron. */
  version: string;
  /** Absolute directory for update directories, the same in every version of the app. */
  updatesDir: string;
  /**
   * The feed folder's URL: HTTPS, or HTTP to a loopback address. A channel is another feed.
   * Its query (a private store's token) is kept on every request of the feed.
   */
  feedURL?: string;
  /**
   * The release key as built into vorn-install: base64 DER SubjectPublicKeyInfo. While the
   * release key is replaced, a list: the installer's own key first (the only one a manifest
   * may be signed by), then the key being replaced, which may still sign the index.
   */
  publicKey?: string | string[];
  /** Absolute path of the installed app bundle (any `*.app`). */
  appPath?: string;
  /**
   * The bundle name vorn-install was built for (its `VORN_BUNDLE_NAME`, "Fenly.app" by
   * default). When given, an `appPath` with another name is `ERR_ARGUMENT` at once.
   */
  bundleName?: string;
  /** Absolute path of the vorn-install shipped inside the app. */
  installerPath?: string;
  /** Called once the installer is ready and approved: app.quit in Electron. */
  quit?: () => void;
  /** Offer versions older than the running one. Default false. */
  allowDowngrade?: boolean;
  /** Offer again a version that rolled back on this installation. Default false. */
  retryRolledBack?: boolean;
  /**
   * Offer again a version whose release the installer refused on this installation (an
   * invalid package, an installer built for other names). Default false.
   */
  retryRefused?: boolean;
  /**
   * Put this installation inside every staged rollout, 0 % included (a QA machine); it never
   * leaves one out, and the draw of every other installation stays as it is. When not given,
   * VORN_ALWAYS_IN_ROLLOUT=1 in env sets it. Default false.
   */
  alwaysInRollout?: boolean;
  /**
   * Take a signed latest.json only (vorn-release publish --key --expires): unsigned,
   * expired, another key's or another channel's is ERR_FEED. Default false.
   */
  signedIndex?: boolean;
  /** The channel this app follows ("stable", "beta"): a release signed for another is ERR_FEED. */
  channel?: string;
  /**
   * The macOS product version, process.getSystemVersion() in Electron ("14.2.1"); read
   * with sw_vers when not given. A release that needs a newer one is not offered.
   */
  systemVersion?: string;
  /**
   * Platform key of the archive: "darwin-arm64" when `process.arch` is "arm64", else
   * "darwin-x64" (an x64 app under Rosetta starts the installer's x64 slice).
   */
  platform?: string;
  /**
   * The fetch for every request: Electron's `net.fetch`, which uses the system's proxy
   * settings, PAC files and keychain. Default: Node's global fetch.
   */
  fetch?: Fetch;
  /**
   * Headers for the feed's requests (a private feed's token), or a function giving them
   * per request, for tokens that expire. Sent to the feed's origin only.
   */
  headers?: Record<string, string> | ((url: string) => Record<string, string> | Promise<Record<string, string>>);
  /**
   * Milliseconds without data after which a request fails with ERR_TIMEOUT; a small
   * document (index, manifest, block map) must also be complete within it. At most
   * 2147483647 (the longest a timer waits). Default 30000.
   */
  timeout?: number;
  /** Redirects followed per request, at most 20. Default 5. */
  maxRedirects?: number;
  /**
   * Certificates (PEM) that Node's own fetch trusts for the feed in place of its bundled
   * list, e.g. a company CA. Not with `fetch`: Electron's trusts the keychain.
   */
  ca?: string | Uint8Array | Array<string | Uint8Array>;
  /** A failed request is tried again up to this many times, at most 100. Default 3. */
  retries?: number;
  /** Milliseconds before the first retry, doubled for each one after it (at most 30 s, with jitter). Default 1000. */
  retryDelay?: number;
  /**
   * Fetch only the records of the archive that changed since the running version's,
   * by the block map published beside it, and keep the running version's archive in
   * updatesDir/vorn-cache for it (one archive, about the size of a download). Falls back to
   * the whole archive by itself. Default true; false downloads whole and keeps no cache.
   */
  differential?: boolean;
  /** Milliseconds to wait for the installer's "ready". Default 600000. */
  readyTimeout?: number;
  /** Milliseconds confirmHealthy() waits for the installer to see "healthy". Default 120000. */
  confirmTimeout?: number;
  /** Process id the installer waits for. Default process.pid. */
  pid?: number;
  /** Environment holding VORN_TRIAL and VORN_ALWAYS_IN_ROLLOUT. Default process.env. */
  env?: Record<string, string | undefined>;
  /** Called once per outcome of an update on this installation, with a record free of personal data. */
  report?: (record: OutcomeRecord) => void | Promise<void>;
  /** Receives the library's few log lines; nothing is logged without one. */
  logger?: { info(message: string): void; warn(message: string): void; error(message: string): void };
}

/** What a signed release says about itself. */
export interface ReleaseDetails {
  /** Release notes, as signed: text to show before restarting. */
  notes: string | null;
  /** To be installed without waiting. */
  critical: boolean;
  /** When it was signed. */
  released: Date | null;
  /** The oldest macOS it runs on. */
  minimumSystemVersion: string | null;
  /** The channel it was signed for. */
  channel: string | null;
}

export interface UpdateInfo extends ReleaseDetails {
  version: string;
  /** Percentage of installations the release is offered to. */
  rollout: number;
  /** Bytes of the archive. */
  size: number;
}

export interface NoUpdateInfo {
  version: string;
  rollout: number;
  /**
   * "current": the feed offers the running version; "rollout": not yet for this
   * installation; "older": the feed was moved back; "rolled-back": this version rolled back
   * here before (see retryRolledBack); "refused": the installer refused this release here
   * before (see retryRefused); "system": no release the feed offers runs on this macOS
   * (minimumSystemVersion: the lowest minimum among them).
   */
  reason: 'current' | 'rollout' | 'older' | 'rolled-back' | 'refused' | 'system';
  minimumSystemVersion?: string;
}

/**
 * total is the archive's signed size; transferred (and so percent) only rises, even when a
 * differential download gives up and the whole archive follows.
 */
export interface ProgressInfo {
  percent: number;
  /** Bytes of the archive in place, fetched or copied from the cache. */
  transferred: number;
  total: number;
  /** Bytes read from the network so far, a failed differential attempt's included. */
  fetched: number;
  /** Whether the bytes come by the differential download; false after it gave up. */
  differential: boolean;
  bytesPerSecond: number;
}

export interface DownloadedUpdate extends ReleaseDetails {
  /** The update id: 32 hexadecimal digits. */
  id: string;
  /** The update directory, vorn-<id> in updatesDir. */
  dir: string;
  version: string;
  /** Whether bundle.zip was assembled from the cache and the changed ranges. */
  differential: boolean;
  /** Bytes read from the network for it: the ranges and the block map, or everything a fallback cost. */
  fetched: number;
}

export interface LastUpdate {
  id: string;
  from: string;
  to: string;
  /** When the installer was started. */
  date: Date;
  /**
   * installed: the new version runs; rolled-back: it failed its trial and the previous one
   * is back (reason says why); failed: the installer stopped (message and step say why);
   * interrupted: the installer was ended midway, by a logout or shutdown (step says where;
   * installed says which version the app runs now); pending: it is still at work.
   */
  outcome: 'installed' | 'rolled-back' | 'failed' | 'interrupted' | 'pending';
  /**
   * rolled-back: vorn-install could not start the new version (not-launched: look at the
   * bundle, its signature and Gatekeeper), it exited or crashed before it confirmed
   * (exited-early: look at its start-up), or it ran without confirming in time
   * (no-health-in-time: look at when it calls confirmHealthy()).
   */
  reason?: 'not-launched' | 'exited-early' | 'no-health-in-time';
  message?: string;
  step?: string | null;
  /** interrupted: the version installed now, the running one. */
  installed?: string;
  /** Whether this version was told of this outcome before: false once, to notify once. */
  seen: boolean;
}

/** What report() is given: ids, versions, platform and timings only. */
export interface OutcomeRecord {
  schema: 'vorn-outcome/1';
  outcome: 'installed' | 'rolled-back' | 'failed' | 'interrupted';
  reason?: 'not-launched' | 'exited-early' | 'no-health-in-time';
  step?: string;
  message?: string;
  id: string;
  from: string;
  to: string;
  platform: string;
  startedAt: string;
  endedAt?: string;
  seconds?: number;
}

/** What installOnQuit() resolves with. */
export type QuitInstall =
  /** The installer is ready and approved: it installs once the app has exited, on a quiet trial. */
  | { installing: true; version: string }
  | {
      installing: false;
      /**
       * none: nothing downloaded; downloading: nothing downloaded yet (the download under
       * way was cancelled); shutting-down: nothing handed over, the download kept for
       * installAtLaunch(); not-ready: the installer was not ready within the timeout and was
       * stopped, the download kept; busy: another process of the installation runs
       * (ERR_BUSY), the download kept; failed: the installer could not start or refused it.
       */
      reason: 'none' | 'downloading' | 'shutting-down' | 'not-ready' | 'busy' | 'failed';
      /** not-ready, busy and failed: what went wrong (also emitted as error). */
      error?: VornError;
    };

/** What trialInfo() gives on a trial or rollback launch. */
export interface TrialInfo {
  /** The update id on a trial launch, "rollback" after a rollback: what trial() gives. */
  id: string | 'rollback';
  /**
   * True on the trial that follows installOnQuit(): the user had quit the app, so show no
   * window, hide the Dock icon, confirm health and quit. Nothing is launched after it.
   */
  quiet: boolean;
}

/** The events of an Updater and their listeners. */
export interface UpdaterEvents {
  'checking-for-update': () => void;
  'update-available': (info: UpdateInfo) => void;
  'update-not-available': (info: NoUpdateInfo) => void;
  'download-progress': (progress: ProgressInfo) => void;
  'update-downloaded': (update: DownloadedUpdate) => void;
  'update-cancelled': (info: { version: string }) => void;
  error: (error: VornError) => void;
}

export class Updater extends EventEmitter {
  constructor(options: UpdaterOptions);
  /** Whether vorn can replace the app where it runs (see LocationReason). */
  canUpdate(): Promise<{ ok: true } | { ok: false; reason: LocationReason; message: string }>;
  /** Resolves with the newer signed release on offer, or null. ERR_LOCATION first when the app cannot be replaced. */
  checkForUpdates(): Promise<UpdateInfo | null>;
  /** Downloads and verifies the release found by checkForUpdates; signal cancels it (ERR_CANCELLED). */
  downloadUpdate(options?: { signal?: AbortSignal }): Promise<DownloadedUpdate>;
  /** Cancels the download under way; false when there is none. */
  cancelDownload(): boolean;
  /**
   * Hands the update to vorn-install and calls quit() once it is ready. Called again after
   * a vetoed quit, it approves the same installer again and calls quit() again.
   */
  quitAndInstall(): Promise<void>;
  /**
   * For the app's will-quit handler: hands the downloaded update to vorn-install as
   * quitAndInstall() does, without calling quit(), for a quiet trial once the app has
   * exited. Cancels a download under way. shuttingDown (a shutdown, restart or logout)
   * hands nothing over and keeps the update for installAtLaunch(). timeout: milliseconds
   * to wait for the installer, default 20000. After a hand-over for the visible trial
   * (quitAndInstall(), installAtLaunch()) the trial stays visible. Rejects only for a
   * wrong option.
   */
  installOnQuit(options?: { shuttingDown?: boolean; timeout?: number }): Promise<QuitInstall>;
  /**
   * At the start of the app, before any window: hands over an update a quit kept, checked
   * again, and calls quit(); the new version runs its visible trial. Resolves false at once
   * when none waits, and on a trial or rollback launch.
   */
  installAtLaunch(): Promise<boolean>;
  /**
   * The update id on a trial launch, "rollback" after a rollback, null otherwise: also when
   * VORN_TRIAL names an update whose installer has ended or whose directory is gone (a
   * process started later with the trial's environment). VORN_TRIAL is left as it is.
   */
  trial(): string | 'rollback' | null;
  /** trial() with whether this trial is quiet; null when trial() is. */
  trialInfo(): TrialInfo | null;
  /**
   * Creates "healthy" for this trial and resolves true once the installer has seen it:
   * keep running until then. false when this launch is no trial.
   */
  confirmHealthy(): Promise<boolean>;
  /** The outcome of the most recent update (on a trial launch: of this trial), read from disk; null when there was none. */
  lastUpdate(): Promise<LastUpdate | null>;
  /** Removes what finished updates left (see docs/host-library.md); resolves with the paths removed. */
  cleanup(): Promise<string[]>;

  on<E extends keyof UpdaterEvents>(event: E, listener: UpdaterEvents[E]): this;
  once<E extends keyof UpdaterEvents>(event: E, listener: UpdaterEvents[E]): this;
  off<E extends keyof UpdaterEvents>(event: E, listener: UpdaterEvents[E]): this;
  addListener<E extends keyof UpdaterEvents>(event: E, listener: UpdaterEvents[E]): this;
  removeListener<E extends keyof UpdaterEvents>(event: E, listener: UpdaterEvents[E]): this;
  prependListener<E extends keyof UpdaterEvents>(event: E, listener: UpdaterEvents[E]): this;
  prependOnceListener<E extends keyof UpdaterEvents>(event: E, listener: UpdaterEvents[E]): this;
}

/** Orders two versions as the updater does: -1, 0 or 1. */
export function compareVersions(a: string, b: string): -1 | 0 | 1;
