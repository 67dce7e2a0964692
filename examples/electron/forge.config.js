// Electron Forge's settings for the same bundle as package.json's "build" (electron-builder):
// MyApp.app, its executable Contents/MacOS/MyApp, the app folder in app.asar, and the
// vorn-install of build-installer.sh in Contents/Resources.
module.exports = {
  packagerConfig: {
    name: 'MyApp',
    executableName: 'MyApp',
    asar: true,
    extraResource: ['vorn/vorn-install'],
  },
  makers: [{ name: '@electron-forge/maker-zip', platforms: ['darwin'] }],
};
