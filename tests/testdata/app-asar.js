// Makes app.asar, the archive fixture of the asar reader's tests, with Electron's own
// packer (host/'s dev dependency): node tests/testdata/app-asar.js
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const asar = require(require.resolve('@electron/asar', { paths: [path.join(__dirname, '../../host')] }));

const src = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-asar-'));
fs.mkdirSync(path.join(src, 'lib'));
fs.writeFileSync(path.join(src, 'package.json'), '{"name":"fenly","version":"2.0.0","main":"main.js"}\n');
fs.writeFileSync(path.join(src, 'main.js'), 'console.log(1)\n', { mode: 0o755 });
fs.writeFileSync(path.join(src, 'lib/util.js'), 'module.exports=2\n');
asar.createPackage(src, path.join(__dirname, 'app.asar')).finally(() => fs.rmSync(src, { recursive: true }));
