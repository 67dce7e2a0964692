'use strict';
// main.js of MyApp, in every version: the main process, with its updates from vorn.
const { app, BrowserWindow, dialog, net, powerMonitor } = require('electron');
const path = require('path');
const { Updater } = require('vorn-host');
const { vorn } = require('./package.json'); // the feed and the release key

const CHECK_EVERY = 4 * 60 * 60 * 1000;

// One instance at a time: a second one would check and download beside the first, and
// keep the app running while the installer waits for it to quit.
if (!app.requestSingleInstanceLock()) {
  app.quit();
} else {
  const updater = new Updater({
    version: app.getVersion(),
    fetch: net.fetch, // Chromium's network: the system's proxies, PAC, proxy logins, the keychain
    feedURL: vorn.feedURL,
    publicKey: vorn.publicKey, // the VORN_RELEASE_KEY the shipped vorn-install carries
    systemVersion: process.getSystemVersion(),
    bundleName: 'MyApp.app', // the name the installer was built for
    appPath: path.resolve(process.execPath, '../../..'), // .../MyApp.app
    installerPath: path.join(process.resourcesPath, 'vorn-install'),
    updatesDir: path.join(app.getPath('userData'), 'Updates'),
    quit: () => app.quit(),
    logger: console,
  });
  updater.on('error', (err) => console.error(`update: ${err.code}: ${err.message}`));

  // The trial after an install on quit is quiet: the user had quit the app, so nothing of
  // it is seen, unless the user opens the app meanwhile.
  const trial = updater.trialInfo(); // null, or { id, quiet }; id "rollback" after a rollback
  const quiet = trial !== null && trial.quiet;
  if (quiet) app.dock.hide();
  let opened = !quiet;
  let win = null;
  let shuttingDown = false;
  let restarting = false; // an update is handed over for its visible trial
  let handedOver = false;
  app.on('second-instance', () => {
    opened = true;
    if (win) win.show();
  });
  const openWindow = async () => {
    win = new BrowserWindow({ width: 800, height: 600 });
    await win.loadFile('index.html');
  };

  app.whenReady().then(async () => {
    // macOS tells the app of a shutdown, restart or log out before it asks it to quit.
    powerMonitor.on('shutdown', () => (shuttingDown = true));
    // An update a quit kept (a shutdown came with it) is installed now, before any window:
    // the app quits, and the new version opens on its trial.
    restarting = true;
    if (await updater.installAtLaunch().catch(() => false)) return;
    restarting = false;
    if (opened) await openWindow();

    // The new version on its trial launch: confirm once the app really works (window up,
    // data migrated). confirmHealthy() resolves once vorn has seen it: keep running until
    // then, or vorn rolls back. After a quiet trial vorn launches nothing: quit.
    if (trial !== null && trial.id !== 'rollback') {
      const confirmed = await updater.confirmHealthy().catch(() => false);
      if (!opened) return app.quit();
      if (!confirmed) return; // vorn puts the previous version back
      if (!win) await openWindow(); // opened during its quiet trial
    }

    const last = await updater.lastUpdate(); // what became of the last update, if any
    if (last && !last.seen) {
      // Told once: seen is true on every later launch of this version.
      if (last.outcome === 'rolled-back') {
        dialog.showMessageBox(win, { type: 'warning', message: `MyApp ${last.to} could not start`, detail: `MyApp ${last.from} was put back (${last.reason}).` });
      }
      if (last.outcome === 'failed' || last.outcome === 'interrupted') console.error(`update ${last.outcome} while ${last.step}: ${last.message}`);
    }
    await updater.cleanup();

    const where = await updater.canUpdate();
    if (!where.ok) {
      // An administrator installed the app for this user, or it runs from where it cannot change.
      const message = where.reason === 'not-writable'
        ? 'MyApp cannot update itself for this user. An administrator can update it.'
        : 'Move MyApp to the Applications folder and open it from there to get updates.';
      return dialog.showMessageBox(win, { message });
    }

    // Check now and then, download once, and install when the user agrees. A quit the
    // user cancels is fine: asking again approves the same installer again.
    const notes = new Map(); // version: its signed release notes
    updater.on('update-available', (u) => notes.set(u.version, u.notes));
    updater.on('download-progress', (p) => win.setProgressBar(p.percent / 100));
    let asking = false; // one question at a time, whatever the checks find meanwhile
    updater.on('update-downloaded', async (u) => {
      win.setProgressBar(-1);
      if (asking) return;
      asking = true;
      const { response } = await dialog.showMessageBox(win, {
        type: 'info',
        buttons: ['Restart', 'Later'],
        defaultId: 0,
        cancelId: 1,
        message: `MyApp ${u.version} is ready to install`,
        detail: notes.get(u.version) || '',
      });
      asking = false;
      if (response !== 0) return;
      restarting = true; // the new version opens: no quiet trial
      await updater.quitAndInstall().catch(() => (restarting = false)); // told by 'error'
    });
    let checking = false;
    const check = async () => {
      if (checking) return;
      checking = true;
      try {
        if (await updater.checkForUpdates()) await updater.downloadUpdate();
      } catch {
        // told by 'error'
      } finally {
        checking = false;
      }
    };
    check();
    setInterval(check, CHECK_EVERY);
    powerMonitor.on('resume', check); // after a night asleep, before the timer comes round
  });

  // The user quits with an update downloaded: it installs now, and the new version checks
  // itself on a quiet trial. A quit that comes with a shutdown, restart or log out installs
  // nothing (the system would end the installer midway): installAtLaunch() does, next time.
  app.on('will-quit', (event) => {
    if (restarting || handedOver) return; // quitAndInstall() approved it, or the second quit below
    event.preventDefault(); // Electron waits while the handler holds the quit
    updater
      .installOnQuit({ shuttingDown }) // within its timeout, 20 s by default; rejects only for a wrong option
      .then((r) => r.error && console.error(`update on quit: ${r.reason}: ${r.error.message}`))
      .finally(() => {
        handedOver = true;
        app.quit();
      });
  });
}
