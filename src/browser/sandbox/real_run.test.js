'use strict';
// Real browser journeys: runner.js, the test runner and Debian's headless
// chromium against a stub site on loopback, reached only through the host's
// egress proxy (here a stand-in that lets through nothing but the site).

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { makeWork, serveEnv, serveEgress, runRunner, startShop, closedPort, readJSON } = require('./test_host');
const {
  passingScript, checkPassing, kFailingScript, checkFailing, hungScript, checkHung, reachedAfter, kHungCases,
  kOneStepScript, checkOneStep, kGalleryScript, checkGallery, kPopupScript, checkPopup,
} = require('./journeys');

const playwright = process.env.PLAYWRIGHT_DIR || '/opt/playwright';
const rootfsScript = path.join(__dirname, '..', '..', '..', 'scripts', 'browser-rootfs');

async function journey(t, site, script, timeoutMS = 60000) {
  const browsers = fs.mkdtempSync(path.join(os.tmpdir(), 'sandbox-browsers-'));
  t.after(() => fs.rmSync(browsers, { recursive: true, force: true }));
  execFileSync(rootfsScript, ['browsers', browsers], { env: { ...process.env, PLAYWRIGHT_DIR: playwright } });

  const { port } = site.address();
  const work = makeWork({
    request: { url: `http://127.0.0.1:${port}/`, max_steps: 20, timeout_ms: timeoutMS },
    script,
  });
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  await serveEnv(work, '{}\n');
  const egress = await serveEgress(work, `127.0.0.1:${port}`);
  t.after(() => egress.server.close());

  const startedAt = Date.now();
  const exit = await runRunner(work, {
    PLAYWRIGHT_BROWSERS_PATH: browsers,
    BROWSERCHECK_PLAYWRIGHT_CLI: path.join(playwright, 'node_modules/playwright/cli.js'),
    BROWSERCHECK_PLAYWRIGHT_TEST: path.join(playwright, 'node_modules/@playwright/test'),
  });
  assert.strictEqual(exit.code, 0, exit.stderr);
  return {
    work,
    answer: readJSON(path.join(work, 'result.json')),
    egress: egress.seen,
    reached: reachedAfter(site, startedAt),
  };
}

test('real browser journeys', async (t) => {
  const site = await startShop();
  t.after(() => site.close());
  // A loopback port that nothing is allowed to reach: the page's image there
  // must be refused by the egress proxy, not fetched around it.
  const closed = await closedPort();

  const reached = [];
  await t.test('a passing journey reports its steps and Web Vitals', async (t) => {
    const { answer, egress, reached: after } = await journey(t, site, passingScript(closed));
    reached.push(after);
    checkPassing(answer, 'no token');
    assert.ok(egress.allowed > 0);
    assert.ok(egress.refused.includes(`127.0.0.1:${closed}`), JSON.stringify(egress));
  });

  await t.test('a failing journey keeps its screenshot, video and trace', async (t) => {
    const { work, answer, reached: after } = await journey(t, site, kFailingScript);
    reached.push(after);
    checkFailing(work, answer);
  });

  for (const hung of kHungCases) {
    await t.test(`${hung.title} keeps its step, video and trace`, async (t) => {
      const { work, answer, reached: after } = await journey(t, site, hungScript(hung.shopFirst), hung.timeoutMS);
      t.diagnostic(`the browser reached the shop after ${after} ms; earlier runs: ${reached.join(', ')} ms`);
      checkHung(work, answer, hung.shopFirst);
    });
  }

  // Whatever holds the test up before its page is there (here a hook; in a
  // loaded sandbox the browser's start) can leave the script no time: the
  // answer says so rather than quoting the test runner's timeout.
  await t.test('a budget the start took whole says so', async (t) => {
    const script = `
      import { test } from '@playwright/test';
      // Held to within a second of the test's end, counted from the run's
      // deadline less the 6 s margin of a 24 s budget, so that no time is
      // left however quickly this host started the browser.
      test.beforeAll(async () => {
        const end = Number(process.env.BROWSERCHECK_DEADLINE_MS) - 6000;
        await new Promise((resolve) => setTimeout(resolve, Math.max(0, end - 500 - Date.now())));
      });
      test('look', async ({ page }) => {
        await test.step('open the shop', async () => {
          await page.goto('/');
        });
      });
    `;
    const { answer } = await journey(t, site, script, 24000);
    const text = JSON.stringify(answer);
    assert.strictEqual(answer.outcome, 'down', text);
    // The test ends with it when the host is quick enough to end the test;
    // on a busy one the run may be stopped first, and the answer says it.
    const said = /^(Error: )?the browser took ([0-9]+) s to start; no time was left for the script$/;
    const shown = answer.steps.length > 0 ? answer.steps[0].error : answer.error;
    assert.ok(answer.steps.length <= 1, text);
    if (answer.steps.length === 1) assert.deepStrictEqual([answer.steps[0].name, answer.steps[0].status], ['look', 'down']);
    const match = said.exec(shown);
    assert.ok(match, text);
    assert.ok(Number(match[2]) >= 13 && Number(match[2]) <= 24, text);
  });

  await t.test('a failure after a popup keeps the failing page\'s video', async (t) => {
    const { work, answer } = await journey(t, site, kPopupScript);
    const { seconds } = checkPopup(work, answer);
    t.diagnostic(`the kept video is ${seconds} s long`);
  });
});
