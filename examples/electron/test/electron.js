'use strict';
// A small stand-in for the `electron` module, so that the example's main.js runs under Node
// as the executable of a MyApp.app bundle: `launch` reads the app from the bundle's
// app.asar as Electron does, and answers main.js's calls to app, BrowserWindow, dialog,
// net.fetch and powerMonitor. What the app shows and does is appended as JSON lines to
// conf.record, for the test to read: { pid, version, trial, event, ... }.
const { EventEmitter } = require('events');
const fs = require('fs');
const Module = require('module');
const os = require('os');
const path = require('path');
const asar = require('../../../host/node_modules/@electron/asar');

// launch runs the app of the bundle whose executable is exe. conf: { record, userData,
// systemVersion, answer: the button label the user clicks in a dialog with buttons }.
function launch(exe, conf) {
  const resources = path.resolve(path.dirname(exe), '../Resources');
  // Electron reads app.asar in place; Node reads a copy of it.
  const appDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-example-app-'));
  asar.extractAll(path.join(resources, 'app.asar'), appDir);
  process.on('exit', () => fs.rmSync(appDir, { recursive: true, force: true }));
  const pkg = JSON.parse(fs.readFileSync(path.join(appDir, 'package.json'), 'utf8'));

  const record = (event, fields) =>
    fs.appendFileSync(conf.record, JSON.stringify({ pid: process.pid, version: pkg.version, trial: process.env.VORN_TRIAL || null, event, ...fields }) + '\n');

  // What Electron's main process has that Node's lacks.
  process.execPath = exe;
  process.resourcesPath = resources;
  process.getSystemVersion = () => conf.systemVersion;

  const app = new EventEmitter();
  // Electron keeps the process until the app quits.
  const alive = setInterval(() => {}, 1 << 30);
  let quitting = false;
  Object.assign(app, {
    getVersion: () => pkg.version,
    getName: () => pkg.productName || pkg.name,
    getPath(name) {
      if (name !== 'userData') throw new Error(`the stand-in has no path ${name}`);
      return conf.userData;
    },
    whenReady: () => new Promise((resolve) => setImmediate(resolve)),
    dock: { hide: () => record('dock-hidden') },
    // One lock per userData folder, held by a live process.
    requestSingleInstanceLock() {
      fs.mkdirSync(conf.userData, { recursive: true });
      const lock = path.join(conf.userData, 'SingletonLock');
      let held = false;
      try {
        fs.writeFileSync(lock, String(process.pid), { flag: 'wx' });
      } catch (err) {
        if (err.code !== 'EEXIST') throw err;
        held = running(Number(fs.readFileSync(lock, 'utf8')));
        if (!held) fs.writeFileSync(lock, String(process.pid));
      }
      record('lock', { got: !held });
      return !held;
    },
    // Quit as Electron does: before-quit and will-quit may each be vetoed.
    quit() {
      if (quitting) return;
      quitting = true;
      setImmediate(() => {
        quitting = false;
        const event = vetoable();
        app.emit('before-quit', event);
        if (event.vetoed) return record('quit-vetoed');
        const last = vetoable();
        app.emit('will-quit', last);
        if (last.vetoed) return record('quit-vetoed');
        record('quit');
        clearInterval(alive);
        process.exit(0);
      });
    },
  });

  class BrowserWindow extends EventEmitter {
    constructor(options) {
      super();
      this.options = options;
      record('window');
    }
    loadFile(file) {
      if (!fs.existsSync(path.join(appDir, file))) throw new Error(`no ${file} in the app`);
      return Promise.resolve();
    }
    setProgressBar(value) {
      record('progress', { value });
    }
    show() {}
  }

  const dialog = {
    async showMessageBox(win, options) {
      const o = options || win;
      const buttons = o.buttons || ['OK'];
      const response = Math.max(0, buttons.indexOf(conf.answer));
      record('dialog', { message: o.message, detail: o.detail, buttons, clicked: buttons[response] });
      return { response, checkboxChecked: false };
    },
  };

  // Chromium's fetch, as far as the library uses it.
  const net = {
    fetch(url, init) {
      record('fetch', { url: String(url) });
      return fetch(url, init);
    },
  };

  // The test quits the app as its user does (Cmd-Q) with SIGINT, and wakes the machine
  // from sleep with SIGUSR2.
  process.on('SIGINT', () => app.quit());
  const powerMonitor = new EventEmitter();
  process.on('SIGUSR2', () => powerMonitor.emit('resume'));

  const electron = { app, BrowserWindow, dialog, net, powerMonitor };
  const load = Module._load;
  Module._load = function (request, ...rest) {
    return request === 'electron' ? electron : load.call(this, request, ...rest);
  };
  require(path.join(appDir, pkg.main || 'index.js'));
}

function vetoable() {
  const event = { vetoed: false, preventDefault: () => (event.vetoed = true) };
  return event;
}

function running(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (err) {
    return err.code === 'EPERM';
  }
}

module.exports = { launch };
