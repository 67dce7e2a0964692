'use strict';
// The parts of the end-to-end tests: the real test installer and release tool from the
// CMake build, feeds made with vorn-release, an HTTP server on 127.0.0.1 whose
// answers a test can bend, and Fenly.app bundles whose executable is a Node script
// using this library.
const { execFileSync, spawn } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const https = require('https');
const os = require('os');
const path = require('path');

const root = path.resolve(__dirname, '../..');
const build = process.env.VORN_BUILD || path.join(root, 'BUILD');
const installer = path.join(build, 'tests/vorn-install-test');
// emulated: the installer is an aarch64 build run under qemu-user on another machine,
// whose posix_spawn cannot report a failed exec to the installer.
const emulated = (() => {
  try {
    const head = Buffer.alloc(20);
    const fd = fs.openSync(installer, 'r');
    fs.readSync(fd, head, 0, 20, 0);
    fs.closeSync(fd);
    return head.readUInt16LE(18) === 183 && process.arch !== 'arm64'; // EM_AARCH64
  } catch {
    return false;
  }
})();
const tool = path.join(build, 'vorn-release');
const defaultTool = tool;
const signingKey = path.join(root, 'tests/testdata/test-key.pem');
const publicKey = fs.readFileSync(path.join(root, 'tests/testdata/test-key.pub'), 'utf8').trim();
const library = path.join(root, 'host/index.js');
// A self-signed certificate for 127.0.0.1, trusted by the tests through the ca option.
const tlsFiles = {
  key: fs.readFileSync(path.join(__dirname, 'fixtures/tls-key.pem')),
  cert: fs.readFileSync(path.join(__dirname, 'fixtures/tls-cert.pem')),
};

function tempDir(t) {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-host-')));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// The script every test bundle runs as Contents/MacOS/Electron. On a trial launch it
// crashes, hangs, or confirms health (and stays a while, or exits at once: quick, and
// any quiet trial, as an app the user had quit) as its behaviour file says; on every
// launch it appends one JSON line (version, VORN_TRIAL, lastUpdate once it is settled) to
// the record, and, as it starts, one (version, trial, quiet, pid) to the record's .starts.
// A packed app (app.asar) carries its version and behaviour in the script itself, as an
// Electron app would ask app.getVersion().
const APP_FILES = `
const here = path.resolve(__dirname, '../Resources/app');
const version = JSON.parse(fs.readFileSync(path.join(here, 'package.json'), 'utf8')).version;
const conf = JSON.parse(fs.readFileSync(path.join(here, 'behaviour.json'), 'utf8'));
`;
const appScript = (head) => `
const fs = require('fs');
const path = require('path');
const { Updater } = require(${JSON.stringify(library)});
${head}
// A start-up that fails before the app makes its Updater.
if (conf.trial === 'crash-at-start' && process.env.VORN_TRIAL && process.env.VORN_TRIAL !== 'rollback') process.exit(3);
const u = new Updater({ version, updatesDir: conf.updatesDir, appPath: path.resolve(__dirname, '../..'), bundleName: conf.bundleName });
const trial = u.trial();
const info = u.trialInfo();
fs.appendFileSync(conf.record + '.starts', JSON.stringify({ version, trial, quiet: Boolean(info && info.quiet), pid: process.pid }) + '\\n');
(async () => {
  if (trial !== null && trial !== 'rollback') {
    if (conf.trial === 'crash') process.exit(3);
    if (conf.trial === 'hang') return setInterval(() => {}, 1000);
    // Fails its trial once the test says so: until then, what else runs can be watched.
    if (conf.trial === 'crash-on-go') return setInterval(() => fs.existsSync(conf.go) && process.exit(3), 20);
    await u.confirmHealthy();
    // Confirmed, and gone at once: as an app that quits right after its check.
    if (conf.trial === 'quick' || info.quiet) {
      fs.appendFileSync(conf.record, JSON.stringify({ version, trial, last: null }) + '\\n');
      process.exit(0);
    }
  }
  let last = await u.lastUpdate();
  for (let i = 0; i < 400 && last && last.outcome === 'pending'; i++) {
    await new Promise((r) => setTimeout(r, 25));
    last = await u.lastUpdate();
  }
  fs.appendFileSync(conf.record, JSON.stringify({ version, trial, last }) + '\\n');
})();
`;
const APP = appScript(APP_FILES);

// app writes a Fenly.app of version at dir (the bundle path), whose trial behaviour is
// 'healthy' or 'crash', recording its launches in record.
function app(bundle, version, { trial = 'healthy', record, updatesDir, packageVersion = version, installer: shipped, go }) {
  const macos = path.join(bundle, 'Contents/MacOS');
  const res = path.join(bundle, 'Contents/Resources/app');
  fs.mkdirSync(macos, { recursive: true });
  fs.mkdirSync(res, { recursive: true });
  fs.writeFileSync(path.join(res, 'package.json'), JSON.stringify({ name: 'fenly', version: packageVersion }));
  fs.writeFileSync(path.join(res, 'behaviour.json'), JSON.stringify({ trial, record, updatesDir, go }));
  // not-startable: an executable the system cannot start (its interpreter is missing).
  const interpreter = trial === 'not-startable' ? '/nonexistent/node' : process.execPath;
  fs.writeFileSync(path.join(macos, 'Electron'), `#!${interpreter}\n${APP}`, { mode: 0o755 });
  // The vorn-install the app ships, where the next update's installer comes from.
  if (shipped) fs.copyFileSync(shipped, path.join(bundle, 'Contents/Resources/vorn-install'));
  return bundle;
}

// signByHand writes manifest for zip as version, describing it for each platform, signed
// with the tests' key by Node's crypto: vorn-release sign refuses a release the installer
// would refuse, and one signed by other means must still be refused where it arrives.
function signByHand(zip, version, manifest, platforms = ['darwin-x64']) {
  const pkg = { Size: fs.statSync(zip).size, SHA256: sha256(zip) };
  const payload = JSON.stringify({ Version: version, Files: Object.fromEntries(platforms.map((p) => [p, pkg])) });
  const key = crypto.createPrivateKey(fs.readFileSync(signingKey));
  const signature = crypto.sign(null, Buffer.from(payload), key).toString('base64');
  fs.writeFileSync(manifest, JSON.stringify({ Payload: payload, Signature: signature }) + '\n');
}

// asarPack packs the folder src into the asar archive dest. @electron/asar's createPackage
// resolves once it has asked for the last write, not once it is done: this waits until the
// file holds the header and every member the header places.
async function asarPack(src, dest) {
  const asar = require('@electron/asar');
  await asar.createPackage(src, dest);
  const end = (dir) => Object.values(dir.files || {}).reduce((n, e) => Math.max(n, e.files ? end(e) : e.offset === undefined ? 0 : Number(e.offset) + e.size), 0);
  for (let i = 0; i < 500; i++) {
    try {
      const { headerSize, header } = asar.getRawHeader(dest);
      if (fs.statSync(dest).size >= 8 + headerSize + end(header)) return;
    } catch {}
    await new Promise((r) => setTimeout(r, 10));
  }
  throw new Error(`${dest}: not complete`);
}

// packedApp writes a bundle as Electron's packagers make it by default: the executable
// named after the product and the app folder, package.json and code (main.js), packed
// into Contents/Resources/app.asar.
async function packedApp(bundle, version, { executable, trial = 'healthy', record, updatesDir, code = '// the app\n' }) {
  const conf = { trial, record, updatesDir, bundleName: path.basename(bundle) };
  const src = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-app-'));
  try {
    fs.writeFileSync(path.join(src, 'package.json'), JSON.stringify({ name: 'myapp', version, main: 'main.js' }));
    fs.writeFileSync(path.join(src, 'main.js'), code);
    fs.mkdirSync(path.join(bundle, 'Contents/Resources'), { recursive: true });
    await asarPack(src, path.join(bundle, 'Contents/Resources/app.asar'));
  } finally {
    fs.rmSync(src, { recursive: true, force: true });
  }
  const head = `const version = ${JSON.stringify(version)};\nconst conf = ${JSON.stringify(conf)};`;
  fs.mkdirSync(path.join(bundle, 'Contents/MacOS'), { recursive: true });
  fs.writeFileSync(path.join(bundle, 'Contents/MacOS', executable), `#!${process.execPath}\n${appScript(head)}`, { mode: 0o755 });
  return bundle;
}

// release packs, signs and publishes a bundle into the feed folder, with the release
// tool of the build given (the default build's unless named).
// Unless single, the archive is published for both architectures (see below).
function release(work, feedDir, bundle, version, { rollout, byHand = false, tool = defaultTool, single = false, signArgs = [] } = {}) {
  const dir = fs.mkdtempSync(path.join(work, 'release-'));
  const zip = path.join(dir, 'bundle.zip');
  const manifest = path.join(dir, 'manifest.json');
  execFileSync(tool, ['pack', bundle, zip], { stdio: 'pipe' });
  // The same archive for both architectures: the library fetches the darwin-x64 one
  // (options() names it), and the test installer, built for the machine the tests run
  // on, selects its own.
  const both = single ? [zip] : ['--platform', `darwin-x64=${zip}`, '--platform', `darwin-arm64=${zip}`];
  if (byHand) {
    signByHand(zip, version, manifest, single ? ['darwin-x64'] : ['darwin-x64', 'darwin-arm64']);
  } else {
    execFileSync(tool, ['sign', '--key', signingKey, '--version', version, ...both, ...signArgs, '-o', manifest], { stdio: 'pipe' });
  }
  // The first release into a folder starts the feed.
  const start = fs.existsSync(path.join(feedDir, 'latest.json')) ? [] : ['--new-feed'];
  const args = ['publish', '--public-key', publicKey, '--feed', feedDir, ...start, manifest, ...both];
  if (rollout !== undefined) args.push('--rollout', String(rollout));
  execFileSync(tool, args, { stdio: 'pipe' });
  return { zip, manifest };
}

// serve runs a static server for root on 127.0.0.1, with single-range requests and a
// strong ETag. bend(req, res, file) may answer a request itself: it returns true then.
// The server ends with the test; requests lists what was asked.
async function serve(t, dir, bend, { secure = false } = {}) {
  const requests = [];
  const sockets = new Set();
  const handler = (req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = path.join(dir, rel);
    requests.push({ path: rel, range: req.headers.range, headers: req.headers });
    if (bend && bend(req, res, file, rel)) return;
    sendFile(req, res, file);
  };
  const server = secure ? https.createServer(tlsFiles, handler) : http.createServer(handler);
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => {
    for (const s of sockets) s.destroy();
    return new Promise((r) => server.close(r));
  });
  return { url: `${secure ? 'https' : 'http'}://127.0.0.1:${server.address().port}/`, requests };
}

function sendFile(req, res, file) {
  let st;
  try {
    st = fs.statSync(file);
    if (!st.isFile()) throw new Error('not a file');
  } catch {
    res.writeHead(404).end('not found');
    return;
  }
  const etag = `"${st.size}-${st.mtimeMs}"`;
  const m = /^bytes=(\d+)-$/.exec(req.headers.range || '');
  const ifRange = req.headers['if-range'];
  if (m && (!ifRange || ifRange === etag) && Number(m[1]) < st.size) {
    const start = Number(m[1]);
    res.writeHead(206, {
      'content-length': st.size - start,
      'content-range': `bytes ${start}-${st.size - 1}/${st.size}`,
      etag,
    });
    fs.createReadStream(file, { start }).pipe(res);
    return;
  }
  res.writeHead(200, { 'content-length': st.size, etag, 'accept-ranges': 'bytes' });
  fs.createReadStream(file).pipe(res);
}

// scene sets up a user's machine with 1.0.0 installed and a feed with 2.0.0 on it.
async function scene(t, { trial = 'healthy', packageVersion, newVersion = '2.0.0', bend, go } = {}) {
  const work = tempDir(t);
  const updatesDir = path.join(work, 'Updates');
  const record = path.join(work, 'launches.jsonl');
  const installed = app(path.join(work, 'Applications/Fenly.app'), '1.0.0', { record, updatesDir });
  const feedDir = path.join(work, 'feed');
  const next = app(path.join(work, 'build', newVersion, 'Fenly.app'), newVersion, { trial, record, updatesDir, packageVersion, go });
  // vorn-release sign refuses a package.json that is not the signed version, so that
  // release is signed by hand with the same key.
  const published = release(work, feedDir, next, newVersion, { byHand: packageVersion !== undefined && packageVersion !== newVersion });
  const server = await serve(t, feedDir, bend);
  return { work, updatesDir, record, installed, feedDir, server, published };
}

function options(s, extra) {
  return {
    version: '1.0.0',
    feedURL: s.server.url,
    publicKey,
    appPath: s.installed,
    installerPath: installer,
    updatesDir: s.updatesDir,
    platform: 'darwin-x64',
    retryDelay: 10, // the tests' servers fail on purpose; no need to wait a second for them
    quit() {},
    ...extra,
  };
}

// HOST is the host process: the running version, using the library as an app would.
const HOST = `
const { Updater } = require(${JSON.stringify(library)});
const say = (o) => process.stdout.write(JSON.stringify(o) + '\\n');
const o = JSON.parse(process.argv[1]);
// The app's own network stack, as Electron's net.fetch would be: here undici's fetch
// through an HTTP proxy.
if (o.proxy) {
  const { fetch, ProxyAgent } = require(${JSON.stringify(path.join(root, 'host/node_modules/undici'))});
  const dispatcher = new ProxyAgent(o.proxy);
  o.fetch = (url, init) => fetch(url, { ...init, dispatcher });
  delete o.proxy;
}
const u = new Updater({ ...o, quit: () => { say({ event: 'quit' }); process.exit(0); } });
for (const e of ['checking-for-update', 'update-available', 'update-not-available', 'update-downloaded'])
  u.on(e, (info) => say({ event: e, info }));
u.on('download-progress', (p) => say({ event: 'download-progress', info: p }));
u.on('error', (err) => say({ event: 'error', code: err.code, message: err.message }));
(async () => {
  try {
    if (!(await u.checkForUpdates())) return;
    await u.downloadUpdate();
    await u.quitAndInstall();
  } catch (err) {
    await new Promise((r) => setTimeout(r, 200));
    say({ event: 'still-running', code: err.code });
  }
})();
`;

// host runs the host process to its end and gives its events.
function host(s, extra) {
  const o = options(s, extra);
  delete o.quit;
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['-e', HOST, JSON.stringify(o)], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (c) => (out += c));
    child.stderr.on('data', (c) => (err += c));
    child.on('error', reject);
    child.on('exit', (code) => {
      const events = out.split('\n').filter(Boolean).map((l) => JSON.parse(l));
      resolve({ code, events, stderr: err, pid: child.pid });
    });
  });
}

// launches waits until the record holds n launches (the installer works on after the
// host quit) and gives them.
async function launches(s, n, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    let lines = [];
    try {
      lines = fs.readFileSync(s.record, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    } catch {}
    if (lines.length >= n || Date.now() > end) return lines;
    await new Promise((r) => setTimeout(r, 25));
  }
}

// starts gives the launches recorded as they started: { version, trial, quiet, pid }.
function starts(s) {
  try {
    return fs.readFileSync(`${s.record}.starts`, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  } catch {
    return [];
  }
}

function versionAt(bundle) {
  try {
    const packed = path.join(bundle, 'Contents/Resources/app.asar');
    const text = fs.existsSync(packed)
      ? require('@electron/asar').extractFile(packed, 'package.json')
      : fs.readFileSync(path.join(bundle, 'Contents/Resources/app/package.json'), 'utf8');
    return JSON.parse(text).version;
  } catch {
    return null;
  }
}

// readableLibrary copies the library to a folder that every user can read: the checkout
// may sit in a home folder of mode 0700, which the user nobody cannot enter.
function readableLibrary(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-library-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const host = path.dirname(library);
  // What the package ships (its "files"), readable by all whatever the clone's umask.
  for (const name of ['package.json', 'index.js', 'lib']) fs.cpSync(path.join(host, name), path.join(dir, name), { recursive: true });
  execFileSync('chmod', ['-R', 'a+rX', dir]);
  return path.join(dir, 'index.js');
}

// leave ends the test process's part in the installation at updatesDir: an Updater made
// here to look at its state is no app process that the app's quitAndInstall() waits for.
function leave(updatesDir) {
  return require('../lib/processes').unregister(updatesDir);
}

function sha256(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

module.exports = { asarPack, emulated, signingKey, tlsFiles, build, installer, tool, packedApp, signByHand, publicKey, library, tempDir, app, release, serve, scene, options, host, launches, starts, versionAt, sha256, leave, readableLibrary };
