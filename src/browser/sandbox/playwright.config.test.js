'use strict';
// The test runner's configuration as the variables of one run make it.

const test = require('node:test');
const assert = require('node:assert');

function load(env) {
  const names = ['BROWSERCHECK_WORK', 'BROWSERCHECK_BUDGET_MS', 'BROWSERCHECK_HAS_ENV', 'BROWSERCHECK_URL', 'BROWSERCHECK_PROXY_PORT'];
  const saved = Object.fromEntries(names.map((n) => [n, process.env[n]]));
  for (const n of names) {
    if (env[n] === undefined) delete process.env[n];
    else process.env[n] = env[n];
  }
  const file = require.resolve('./playwright.config.js');
  delete require.cache[file];
  try {
    return require(file);
  } finally {
    for (const n of names) {
      if (saved[n] === undefined) delete process.env[n];
      else process.env[n] = saved[n];
    }
  }
}

test('the timeouts leave a slow test room to write its video and trace', () => {
  const cases = [
    [undefined, 60000, 50000],
    ['0', 60000, 50000],
    ['120000', 120000, 100000],
    ['30000', 30000, 24000],
    ['16000', 16000, 10000],
    ['8000', 8000, 4000],
    ['1000', 1000, 1000],
  ];
  for (const [budget, whole, one] of cases) {
    const config = load({ BROWSERCHECK_BUDGET_MS: budget });
    assert.deepStrictEqual([config.globalTimeout, config.timeout], [whole, one], `budget ${budget}`);
  }
});

test('one run in the work directory, through the forwarder', () => {
  const config = load({
    BROWSERCHECK_WORK: '/w',
    BROWSERCHECK_URL: 'https://shop.example/',
    BROWSERCHECK_PROXY_PORT: '40123',
    BROWSERCHECK_HAS_ENV: '0',
  });
  assert.strictEqual(config.testDir, '/w/tests');
  assert.ok(config.testMatch.test('/w/tests/check.spec.ts'));
  assert.ok(!config.testMatch.test('/w/tests/other.spec.ts'));
  assert.strictEqual(config.outputDir, '/w/test-results');
  assert.deepStrictEqual(config.reporter, [['/w/reporter.js']]);
  assert.deepStrictEqual([config.workers, config.retries, config.fullyParallel], [1, 0, false]);
  assert.strictEqual(config.use.baseURL, 'https://shop.example/');
  assert.deepStrictEqual(config.use.proxy, { server: 'http://127.0.0.1:40123', bypass: '<-loopback>' });
  assert.strictEqual(config.use.trace, 'retain-on-failure');
  assert.strictEqual(config.use.ignoreHTTPSErrors, false);
});

test('a check with variables records no trace', () => {
  assert.strictEqual(load({ BROWSERCHECK_HAS_ENV: '1' }).use.trace, 'off');
});
