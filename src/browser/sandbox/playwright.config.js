'use strict';
// The test runner's configuration for one browser run. Every value comes
// from the variables that runner.js set for the test runner.

const path = require('node:path');

const work = process.env.BROWSERCHECK_WORK || '/work';
const budget = Number(process.env.BROWSERCHECK_BUDGET_MS) || 60000;
// A test that runs out of time still stops early enough for its video and
// trace to be written before the whole run's timeout. Stopping a test hung
// in a navigation, the test runner gives its failure screenshot (which times
// out while the navigation is pending) up to 5 s, then closes the context
// and the browser before the reporter sees the end: 14 to 15 s measured
// under gVisor's ptrace platform on a busy host (19 s while runner.js still
// let it take a page snapshot as well). The wrapped test module also ends
// each test that margin before runner.js's deadline, however late its clock
// started.
const margin = Math.min(20000, budget / 2);
const testTimeout = Math.max(1000, budget - margin);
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
    screenshot: 'only-on-failure',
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
