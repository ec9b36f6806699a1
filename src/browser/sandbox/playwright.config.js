'use strict';
// The test runner's configuration for one browser run. Every value comes
// from the variables that runner.js set for the test runner.

const path = require('node:path');

const work = process.env.BROWSERCHECK_WORK || '/work';
const budget = Number(process.env.BROWSERCHECK_BUDGET_MS) || 60000;
// What the test runner needs, once a test has run out of time, to stop it
// and write its video and trace: it closes the page, the browser and the
// trace before the reporter sees the test's end. Measured under gVisor's
// ptrace platform at one CPU on a host at load 20 on 16 cores: 2 to 5 s for
// a page hung in its navigation, 6 s for a page still loading 500 images
// (its trace the largest) at 60 s and 6.5 s at 120 s; at load 35 the same
// page took more than 10 s. The margin is a sixth of the budget and at
// least 6 s (6 s at 30 s, 10 s at 60 s, 20 s at 120 s), a short run's video
// and trace being small; a short budget keeps at least half for the script.
const margin = Math.min(budget / 2, Math.max(6000, budget / 6));
const testTimeout = Math.max(1000, Math.round(budget - margin));
// A trace records every value the script typed or sent.
const trace = process.env.BROWSERCHECK_HAS_ENV === '1' ? 'off' : 'retain-on-failure';

module.exports = {
  testDir: path.join(work, 'tests'),
  testMatch: /(^|\/)check\.spec\.ts$/,
  outputDir: path.join(work, 'test-results'),
  workers: 1,
  retries: 0,
  fullyParallel: false,
  timeout: testTimeout,
  globalTimeout: budget,
  reporter: [[path.join(work, 'reporter.js')]],
  updateSnapshots: 'none',
  use: {
    browserName: 'chromium',
    headless: true,
    baseURL: process.env.BROWSERCHECK_URL,
    ignoreHTTPSErrors: false,
    // The wrapped test module takes a failed test's screenshot itself, of
    // the failing page only and within a bound: the test runner's own waits
    // 5 s on a page whose navigation is pending, which never paints.
    screenshot: 'off',
    video: 'retain-on-failure',
    trace,
    // runner.js's forwarder; "<-loopback>" takes back the browser's own
    // bypass of loopback addresses, so every request goes through the host.
    proxy: { server: `http://127.0.0.1:${process.env.BROWSERCHECK_PROXY_PORT}`, bypass: '<-loopback>' },
    launchOptions: {
      // The gVisor sandbox is the isolation.
      args: ['--no-sandbox'],
      timeout: 30000,
    },
  },
};
