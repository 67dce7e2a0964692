'use strict';
// The types an app compiles against: what the wiring of docs/adopting.md uses compiles, and a
// listener of the wrong shape for its event does not.
const assert = require('assert/strict');
const { spawnSync } = require('child_process');
const path = require('path');
const test = require('node:test');

const dir = path.join(__dirname, 'fixtures/types');
const tsc = path.join(__dirname, '../node_modules/typescript/bin/tsc');

test('index.d.ts types the wiring of an app and refuses listeners of the wrong shape', () => {
  const good = spawnSync(process.execPath, [tsc, '-p', path.join(dir, 'tsconfig.json')], { encoding: 'utf8' });
  assert.equal(good.status, 0, good.stdout + good.stderr);
  const bad = spawnSync(process.execPath, [tsc, '--noEmit', '--strict', '--types', 'node', '--typeRoots', path.join(__dirname, '../node_modules/@types'), '--lib', 'es2022,dom', path.join(dir, 'wrong.ts')], { encoding: 'utf8', cwd: dir });
  assert.notEqual(bad.status, 0);
  const errors = bad.stdout.split('\n').filter((l) => /error TS/.test(l));
  assert.equal(errors.length, 3, bad.stdout);
});
