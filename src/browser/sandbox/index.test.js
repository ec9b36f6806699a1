'use strict';
// The wrapped test module: the real one, with only its test replaced by one
// that carries the Web Vitals fixture.

const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');

const realPath = path.join(process.env.PLAYWRIGHT_DIR || '/opt/playwright', 'node_modules/@playwright/test');
process.env.BROWSERCHECK_PLAYWRIGHT_TEST = realPath;
const real = require(realPath);
const wrapped = require('./index');

test('every export but test is the real one', () => {
  // The test function's own API (describe, step, extend, ...) belongs to the
  // extended test; everything else is shared with the real module.
  const testAPI = new Set(Object.keys(real.test.extend({})));
  const shared = Object.keys(real).filter((name) => name !== 'test' && !testAPI.has(name));
  for (const name of ['devices', 'chromium', 'defineConfig']) assert.ok(shared.includes(name), name);
  for (const name of shared) assert.strictEqual(wrapped[name], real[name], name);
  assert.notStrictEqual(wrapped.test, real.test);
  assert.strictEqual(wrapped.default, wrapped.test);
  // Like the real module, the module itself is the test function.
  assert.strictEqual(wrapped, wrapped.test);
  assert.strictEqual(typeof wrapped.test.extend, 'function');
  assert.notStrictEqual(wrapped.test.extend, real.test.extend);
});
