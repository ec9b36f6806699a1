'use strict';
// Real browser journeys: runner.js, the test runner and Debian's headless
// chromium against a stub site on loopback, reached only through the host's
// egress proxy (here a stand-in that lets through nothing but the site).

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { makeWork, serveEnv, serveEgress, runRunner, readJSON } = require('./test_host');

const playwright = process.env.PLAYWRIGHT_DIR || '/opt/playwright';
const rootfsScript = path.join(__dirname, '..', '..', '..', 'scripts', 'browser-rootfs');

const kPage = `<!doctype html>
<html><head><title>shop</title></head>
<body>
  <h1 id="hero" style="font-size:64px">Welcome to the shop</h1>
  <p>Some text that the page paints first.</p>
  <button id="buy" onclick="document.getElementById('done').textContent='Thank you'">Buy</button>
  <p id="done"></p>
  <img id="elsewhere" alt="" width="1" height="1">
  <script>document.getElementById('elsewhere').src = 'http://127.0.0.1:' + location.search.slice(1) + '/pixel.png';</script>
</body></html>`;

function startSite() {
  const server = http.createServer((req, res) => {
    if (req.url.startsWith('/?') || req.url === '/') {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end(kPage);
      return;
    }
    res.writeHead(404);
    res.end();
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function journey(t, site, script) {
  const browsers = fs.mkdtempSync(path.join(os.tmpdir(), 'sandbox-browsers-'));
  t.after(() => fs.rmSync(browsers, { recursive: true, force: true }));
  execFileSync(rootfsScript, ['browsers', browsers], { env: { ...process.env, PLAYWRIGHT_DIR: playwright } });

  const { port } = site.address();
  const work = makeWork({
    request: { url: `http://127.0.0.1:${port}/`, max_steps: 20, timeout_ms: 60000 },
    script,
  });
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  await serveEnv(work, '{}\n');
  const egress = await serveEgress(work, `127.0.0.1:${port}`);
  t.after(() => egress.server.close());

  const exit = await runRunner(work, {
    PLAYWRIGHT_BROWSERS_PATH: browsers,
    BROWSERCHECK_PLAYWRIGHT_CLI: path.join(playwright, 'node_modules/playwright/cli.js'),
    BROWSERCHECK_PLAYWRIGHT_TEST: path.join(playwright, 'node_modules/@playwright/test'),
  });
  assert.strictEqual(exit.code, 0, exit.stderr);
  return { work, answer: readJSON(path.join(work, 'result.json')), egress: egress.seen };
}

test('real browser journeys', async (t) => {
  const site = await startSite();
  t.after(() => site.close());
  // A loopback port that nothing is allowed to reach: the page's image there
  // must be refused by the egress proxy, not fetched around it.
  const other = await startSite();
  const closed = other.address().port;
  other.close();

  await t.test('a passing journey reports its steps and Web Vitals', async (t) => {
    const { answer, egress } = await journey(t, site, `
      import { test, expect } from '@playwright/test';
      test('buy', async ({ page }) => {
        await test.step('open the shop', async () => {
          await page.goto('/?${closed}');
          await expect(page.locator('#hero')).toBeVisible();
        });
        await test.step('buy', async () => {
          await page.click('#buy');
          await expect(page.locator('#done')).toHaveText('Thank you');
        });
        await test.step.skip('pay later', async () => {});
      });
    `);
    assert.strictEqual(answer.final, true);
    assert.strictEqual(answer.outcome, 'up', JSON.stringify(answer));
    assert.deepStrictEqual(answer.steps.map((s) => [s.name, s.status]), [
      ['open the shop', 'up'],
      ['buy', 'up'],
      ['pay later', 'skipped'],
    ]);
    assert.ok(answer.vitals, JSON.stringify(answer));
    assert.ok(answer.vitals.lcp_ms > 0, JSON.stringify(answer.vitals));
    assert.strictEqual(answer.vitals.cls, 0);
    assert.ok(answer.vitals.inp_ms === null || answer.vitals.inp_ms >= 0);
    assert.ok(egress.allowed > 0);
    assert.ok(egress.refused.includes(`127.0.0.1:${closed}`), JSON.stringify(egress));
  });

  await t.test('a failing journey keeps its screenshot, video and trace', async (t) => {
    const { work, answer } = await journey(t, site, `
      import { test, expect } from '@playwright/test';
      test('checkout', async ({ page }) => {
        await test.step('open the shop', async () => {
          await page.goto('/');
        });
        await test.step('see the basket', async () => {
          await expect(page.locator('#basket')).toBeVisible({ timeout: 500 });
        });
        await test.step('never reached', async () => {});
      });
    `);
    assert.strictEqual(answer.final, true);
    assert.strictEqual(answer.outcome, 'down', JSON.stringify(answer));
    assert.deepStrictEqual(answer.steps.map((s) => [s.name, s.status]), [
      ['open the shop', 'up'],
      ['see the basket', 'down'],
    ]);
    assert.match(answer.steps[1].error, /toBeVisible/);
    assert.doesNotMatch(answer.steps[1].error, /\x1b/);
    for (const file of ['screenshot.png', 'video.webm', 'trace.zip']) {
      const stat = fs.statSync(path.join(work, 'artifacts', file));
      assert.ok(stat.size > 0, file);
    }
  });
});
