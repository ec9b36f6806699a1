'use strict';
// The two real journeys against the stub shop of test_host.js, and what
// their answers must hold, shared by the runs outside and inside the sandbox.

const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');

// Opens the shop (whose page asks for an image at the loopback port
// `closed`), signs in with the check's SHOP_TOKEN when it has one, buys and
// skips a step.
function passingScript(closed) {
  return `
    import { test, expect } from '@playwright/test';
    test('buy', async ({ page }) => {
      await test.step('open the shop', async () => {
        await page.goto('/?${closed}');
        await expect(page.locator('#hero')).toBeVisible();
      });
      await test.step('sign in with ' + (process.env.SHOP_TOKEN || 'no token'), async () => {});
      await test.step('buy', async () => {
        await page.click('#buy');
        await expect(page.locator('#done')).toHaveText('Thank you');
      });
      await test.step.skip('pay later', async () => {});
    });
  `;
}

function checkPassing(answer, signedInAs) {
  const text = JSON.stringify(answer);
  assert.strictEqual(answer.final, true, text);
  assert.strictEqual(answer.outcome, 'up', text);
  assert.deepStrictEqual(answer.steps.map((s) => [s.name, s.status]), [
    ['open the shop', 'up'],
    [`sign in with ${signedInAs}`, 'up'],
    ['buy', 'up'],
    ['pay later', 'skipped'],
  ], text);
  assert.ok(answer.steps[0].ms > 0, text);
  assert.ok(answer.vitals, text);
  assert.ok(answer.vitals.lcp_ms > 0, text);
  assert.strictEqual(answer.vitals.cls, 0, text);
  assert.ok(answer.vitals.inp_ms === null || answer.vitals.inp_ms >= 0, text);
}

// Opens the shop and fails to find its basket.
const kFailingScript = `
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
`;

// A final down answer whose steps are `before` (name and status each), then
// `downStep`, failed with an error matching `error`, and of the artifacts
// only `files` in `work`; gives their paths.
function checkDown(work, answer, { before = [['open the shop', 'up']], downStep, error, files }) {
  const text = JSON.stringify(answer);
  assert.strictEqual(answer.final, true, text);
  assert.strictEqual(answer.outcome, 'down', text);
  assert.deepStrictEqual(answer.steps.map((s) => [s.name, s.status]), [...before, [downStep, 'down']], text);
  const down = answer.steps[before.length];
  assert.match(down.error, error, text);
  assert.doesNotMatch(down.error, /\x1b/);
  const present = fs.existsSync(path.join(work, 'artifacts')) ? fs.readdirSync(path.join(work, 'artifacts')) : [];
  assert.deepStrictEqual(present.sort(), [...files].sort(), text);
  return files.map((file) => {
    const kept = path.join(work, 'artifacts', file);
    assert.ok(fs.statSync(kept).size > 0, file);
    return kept;
  });
}

// The answer of the failing journey and the artifacts it left in `work`;
// gives their paths.
function checkFailing(work, answer) {
  return checkDown(work, answer, {
    downStep: 'see the basket',
    error: /toBeVisible/,
    files: ['screenshot.png', 'video.webm', 'trace.zip'],
  });
}

// Opens the shop when `shopFirst`, then a page that never answers: the test
// runner has to stop the script in the middle of a navigation. At a short
// budget the journey goes straight to the hung page: on a busy host the
// browser's start leaves a test only a few seconds there, and the hang must
// begin within them for the run to show how it is stopped.
function hungScript(shopFirst) {
  const shop = `
    await test.step('open the shop', async () => {
      await page.goto('/');
    });`;
  return `
    import { test } from '@playwright/test';
    test('stuck', async ({ page }) => {${shopFirst ? shop : ''}
      await test.step('open the hung page', async () => {
        await page.goto('/hang');
      });
      await test.step('never reached', async () => {});
    });
  `;
}

// The answer of the hung journey and the artifacts it left in `work`: the
// hung step down with the navigation's error, its video and trace kept;
// gives their paths. Chromium takes no screenshot of a page whose
// navigation is pending (the test runner's capture times out), so the run
// keeps none.
function checkHung(work, answer, shopFirst) {
  return checkDown(work, answer, {
    before: shopFirst ? [['open the shop', 'up']] : [],
    downStep: 'open the hung page',
    error: /page\.goto: /,
    files: ['video.webm', 'trace.zip'],
  });
}

// How long a run that began at `startedAt` took to reach `shop` (its first
// request there; undefined when it never did): the browser's start, which a
// busy host makes many seconds.
function reachedAfter(shop, startedAt) {
  const first = shop.seen.find((at) => at >= startedAt);
  return first === undefined ? undefined : first - startedAt;
}

// The hung journeys: at the checks' default budget (60 s), opening the shop
// first, and at a short one (30 s), each counted from the browser's start.
const kHungCases = [
  { shopFirst: true, afterStartMS: 60000 },
  { shopFirst: false, afterStartMS: 30000 },
].map((c) => ({ ...c, title: `a journey hung in a navigation at ${c.afterStartMS / 1000}s after the browser is up` }));

// The budget of a hung journey: its time once the browser is up, so that the
// test runner has to stop the hang itself with the margin the budget leaves
// for its video and trace, however long this host took to start a browser in
// the journeys before (`reached`, their times to reach the shop). A budget
// counted from the run's start would leave a loaded host no time to begin
// the hang: its sandboxed browsers took up to a minute there.
function hungBudget(t, hungCase, reached) {
  const kMaxTimeoutMS = 120000;  // the most a request may ask for
  const slowest = Math.max(0, ...reached.filter((ms) => ms !== undefined));
  const budget = Math.min(kMaxTimeoutMS, hungCase.afterStartMS + slowest);
  t.diagnostic(`budget ${budget} ms; browsers reached the shop after ${reached.join(', ')} ms`);
  return budget;
}

module.exports = {
  passingScript,
  checkPassing,
  kFailingScript,
  checkFailing,
  hungScript,
  checkHung,
  reachedAfter,
  kHungCases,
  hungBudget,
};
