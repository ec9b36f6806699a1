'use strict';
// The two real journeys against the stub shop of test_host.js, and what
// their answers must hold, shared by the runs outside and inside the sandbox.

const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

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

// The hung journeys at the budgets an operator gives: the checks' default
// (60 s), opening the shop first, and a short one (30 s). The budget counts
// from the request, the browser's start included.
const kHungCases = [
  { shopFirst: true, timeoutMS: 60000 },
  { shopFirst: false, timeoutMS: 30000 },
].map((c) => ({ ...c, title: `a journey hung in a navigation at ${c.timeoutMS / 1000}s` }));

// One step against the healthy shop, at the short budget.
const kOneStepScript = `
  import { test, expect } from '@playwright/test';
  test('look', async ({ page }) => {
    await test.step('open the shop', async () => {
      await page.goto('/');
      await expect(page.locator('#hero')).toBeVisible();
    });
  });
`;

function checkOneStep(answer) {
  const text = JSON.stringify(answer);
  assert.strictEqual(answer.final, true, text);
  assert.strictEqual(answer.outcome, 'up', text);
  assert.deepStrictEqual(answer.steps.map((s) => [s.name, s.status]), [['open the shop', 'up']], text);
}

// A page still loading its many slow images when the time runs out.
const kGalleryScript = `
  import { test } from '@playwright/test';
  test('gallery', async ({ page }) => {
    await test.step('open the gallery', async () => {
      await page.goto('/gallery');
    });
    await test.step('never reached', async () => {});
  });
`;

function checkGallery(work, answer) {
  return checkDown(work, answer, {
    before: [],
    downStep: 'open the gallery',
    error: /page\.goto: /,
    files: ['screenshot.png', 'video.webm', 'trace.zip'],
  });
}

// Opens a popup and closes it, then fails on the shop's page seconds later:
// the test runner saves the popup's clip too.
const kPopupWaitMS = 4000;
const kPopupScript = `
  import { test, expect } from '@playwright/test';
  test('popup', async ({ page }) => {
    await test.step('open the shop', async () => {
      await page.goto('/');
    });
    await test.step('open and close a popup', async () => {
      const [popup] = await Promise.all([page.waitForEvent('popup'), page.evaluate(() => window.open('/?0', '_blank'))]);
      await popup.waitForLoadState();
      await popup.close();
    });
    await test.step('stay on the shop', async () => {
      await page.waitForTimeout(${kPopupWaitMS});
    });
    await test.step('see the basket', async () => {
      await expect(page.locator('#basket')).toBeVisible({ timeout: 500 });
    });
  });
`;

// The kept video's length in seconds, as ffprobe reads it.
function videoSeconds(file) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', file], {
    encoding: 'utf8',
  });
  return Number(out.trim());
}

// The popup journey's answer: down at its last step, and the kept video the
// shop page's, which lived through the wait, not the popup's clip; gives
// the paths of what was kept and the video's length.
function checkPopup(work, answer) {
  const kept = checkDown(work, answer, {
    before: [['open the shop', 'up'], ['open and close a popup', 'up'], ['stay on the shop', 'up']],
    downStep: 'see the basket',
    error: /toBeVisible/,
    files: ['screenshot.png', 'video.webm', 'trace.zip'],
  });
  const seconds = videoSeconds(path.join(work, 'artifacts', 'video.webm'));
  assert.ok(seconds > kPopupWaitMS / 1000, `the kept video is ${seconds} s long`);
  return { kept, seconds };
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
  kOneStepScript,
  checkOneStep,
  kGalleryScript,
  checkGallery,
  kPopupScript,
  checkPopup,
};
