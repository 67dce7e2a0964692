'use strict';
// Hand-over: the installer started so that it outlives the app (detached, in its own
// session, standard input from the null device, its output appended to install.log in
// the update directory), then "commit" once it wrote "ready", then quit().
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { fail } = require('./errors');
const updatedir = require('./updatedir');

const POLL_MS = 50;
// The failures of installers stopped because they were not ready in time: the update
// itself may be sound.
const stopped = new WeakSet();
const notReady = (err) => stopped.has(err);

// handover runs the installer of the update in dir and resolves once "commit" is
// written (the caller then quits), with { pid, ended }: ended resolves with
// { code, signal } when the installer ends, which it does while the app still runs only
// if the app did not quit in time. If the installer ends first it rejects with
// ERR_INSTALLER carrying the installer's message and step.
function handover({ dir, id, appPath, pid, from, to, readyTimeout }) {
  const installer = path.join(dir, 'vorn-install');
  const logPath = path.join(dir, updatedir.LOG);
  const log = fs.openSync(logPath, 'a', 0o600);
  let child;
  try {
    child = spawn(installer, [appPath, id, String(pid)], {
      cwd: dir,
      detached: true,
      stdio: ['ignore', log, log],
    });
  } finally {
    fs.closeSync(log);
  }
  let ended;
  const end = new Promise((r) => (ended = r));
  return new Promise((resolve, reject) => {
    let settled = false;
    const started = Date.now();
    let timer;
    const finish = (err) => {
      if (settled) return;
      settled = true;
      clearInterval(timer);
      child.removeAllListeners();
      child.on('error', () => {});
      // Watched still, without keeping the app alive: the app is meant to quit now.
      child.on('exit', (code, signal) => ended({ code, signal }));
      child.unref();
      if (err) reject(err);
      else resolve({ pid: child.pid, ended: end });
    };
    const failed = (what) => {
      const r = updatedir.result(dir);
      const message = r && r.message ? `vorn-install failed while ${r.step || 'starting'}: ${r.message}` : `vorn-install ${what} before it was ready (log: ${logPath})`;
      finish(fail('ERR_INSTALLER', message, { installerMessage: r && r.message, step: r && r.step, log: logPath }));
    };
    child.on('error', (err) => finish(fail('ERR_INSTALLER', `cannot start ${installer}: ${err.message}`, { cause: err })));
    child.on('exit', (code, signal) => failed(signal ? `was ended by ${signal}` : `exited with status ${code}`));
    if (child.pid !== undefined) {
      try {
        fs.writeFileSync(
          path.join(dir, updatedir.HANDOVER),
          `${JSON.stringify({ Id: id, Pid: child.pid, From: from, To: to, Started: Date.now(), Uptime: os.uptime(), ReadyTimeout: readyTimeout })}\n`,
          { mode: 0o600 },
        );
      } catch (err) {
        // Without handover.json lastUpdate() cannot tell this run apart; stop the
        // installer before it is approved, so nothing is installed.
        try {
          process.kill(child.pid, 'SIGTERM');
        } catch {}
        finish(fail('ERR_INSTALLER', `cannot record the hand-over: ${err.message}`, { cause: err }));
        return;
      }
    }
    timer = setInterval(() => {
      if (settled) return;
      if (fs.existsSync(path.join(dir, 'ready'))) {
        try {
          fs.writeFileSync(path.join(dir, 'commit'), '', { mode: 0o600 });
        } catch (err) {
          finish(fail('ERR_INSTALLER', `cannot approve the update: ${err.message}`, { cause: err }));
          return;
        }
        finish();
      } else if (readyTimeout && Date.now() - started > readyTimeout) {
        // Without "commit" the installer installs nothing once we are gone; stop it now.
        try {
          process.kill(child.pid, 'SIGTERM');
        } catch {}
        const err = fail('ERR_INSTALLER', `vorn-install was not ready after ${readyTimeout} ms (log: ${logPath})`, { log: logPath });
        stopped.add(err);
        finish(err);
      }
    }, POLL_MS);
  });
}

module.exports = { handover, notReady };
