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

test('an Updater shows an app what index.d.ts declares, and nothing of its inside', () => {
  const ts = require('typescript');
  const { EventEmitter } = require('events');
  const { Updater } = require('..');
  const file = path.join(__dirname, '../index.d.ts');
  const source = ts.createSourceFile(file, require('fs').readFileSync(file, 'utf8'), ts.ScriptTarget.Latest);
  const declared = new Set();
  ts.forEachChild(source, (node) => {
    if (!ts.isClassDeclaration(node) || node.name.text !== 'Updater') return;
    for (const m of node.members) if (m.name) declared.add(m.name.getText(source));
  });
  // Its own methods are declared; the EventEmitter's are Node's, retyped for the events.
  const own = Object.getOwnPropertyNames(Updater.prototype).filter((n) => n !== 'constructor');
  assert.deepEqual(own.filter((n) => !declared.has(n)), []);
  assert.deepEqual([...declared].filter((n) => !own.includes(n) && !(n in EventEmitter.prototype)), []);
  // An instance holds no more than any EventEmitter does.
  const u = new Updater({ version: '1.0.0', updatesDir: '/nowhere' });
  const bare = new EventEmitter({ captureRejections: true });
  assert.deepEqual(Reflect.ownKeys(u).map(String).sort(), Reflect.ownKeys(bare).map(String).sort());
});

test('the constructor takes every option index.d.ts declares, and no other', () => {
  const ts = require('typescript');
  const { Updater } = require('..');
  const file = path.join(__dirname, '../index.d.ts');
  const source = ts.createSourceFile(file, require('fs').readFileSync(file, 'utf8'), ts.ScriptTarget.Latest);
  const names = [];
  ts.forEachChild(source, (node) => {
    if (ts.isInterfaceDeclaration(node) && node.name.text === 'UpdaterOptions') for (const m of node.members) names.push(m.name.getText(source));
  });
  assert.ok(names.includes('signedIndex') && names.includes('logger'));
  const base = { version: '1.0.0', updatesDir: '/nowhere' };
  for (const name of names) assert.doesNotThrow(() => new Updater({ ...base, [name]: base[name] }), name);
  assert.throws(() => new Updater({ ...base, updatesdir: '/nowhere' }), { code: 'ERR_ARGUMENT', message: /^updatesdir: not an option of Updater/ });
});
