'use strict';
// The module a check's script imports as "@playwright/test": the real one,
// with one more automatic fixture that measures Core Web Vitals on every
// page a test opens and attaches the worst values to the test's result.

const real = require(process.env.BROWSERCHECK_PLAYWRIGHT_TEST || '/opt/playwright/node_modules/@playwright/test');

const kVitals = new Set(['lcp_ms', 'cls', 'inp_ms']);

// Runs in every page before the page's own scripts. Each observer reports
// through the binding; the flush exists because a test can end right after
// an interaction, before the browser has delivered its timings.
function pageScript() {
  if (window.top !== window || typeof window.__browsercheckFlush === 'function') return;
  const pending = new Set();
  const report = (name, value) => {
    try {
      const sent = window.__browsercheckVital(name, value);
      if (sent && typeof sent.then === 'function') {
        pending.add(sent);
        const done = () => pending.delete(sent);
        sent.then(done, done);
      }
    } catch {
      // A page that cannot report has nothing to measure.
    }
  };
  const supported = (typeof PerformanceObserver !== 'undefined' && PerformanceObserver.supportedEntryTypes) || [];
  const observers = [];
  const observe = (type, handler, extra) => {
    if (!supported.includes(type)) return false;
    try {
      const observer = new PerformanceObserver((list) => handler(list.getEntries()));
      observer.observe(Object.assign({ type, buffered: true }, extra));
      observers.push({ observer, handler });
      return true;
    } catch {
      return false;
    }
  };

  observe('largest-contentful-paint', (entries) => {
    const last = entries[entries.length - 1];
    if (last) report('lcp_ms', last.renderTime || last.startTime);
  });
  let shift = 0;
  const shifts = observe('layout-shift', (entries) => {
    for (const entry of entries) if (!entry.hadRecentInput) shift += entry.value;
    report('cls', shift);
  });
  // A page that never shifts still reports its 0.
  if (shifts) window.addEventListener('load', () => report('cls', shift), { once: true });
  observe('event', (entries) => {
    for (const entry of entries) if (entry.interactionId) report('inp_ms', entry.duration);
  }, { durationThreshold: 16 });
  observe('first-input', (entries) => {
    for (const entry of entries) report('inp_ms', entry.duration);
  });

  Object.defineProperty(window, '__browsercheckFlush', {
    value: async () => {
      await new Promise((resolve) => {
        const cap = setTimeout(resolve, 500);
        requestAnimationFrame(() => setTimeout(() => {
          clearTimeout(cap);
          resolve();
        }, 50));
      });
      for (const { observer, handler } of observers) {
        try {
          const entries = observer.takeRecords();
          if (entries.length > 0) handler(entries);
        } catch {
          // An observer that cannot be read adds nothing.
        }
      }
      await Promise.allSettled([...pending]);
    },
  });
}

function keepWorst(kept, name, value) {
  if (!kVitals.has(name) || typeof value !== 'number' || !Number.isFinite(value) || value < 0) return;
  if (kept[name] === undefined || value > kept[name]) kept[name] = value;
}

// The longest the teardown gives the pages' flushes (taken all at once). A
// page whose flush does not come back by then has nothing the answer needs,
// and waiting on it would take the time the test runner needs to write the
// video and trace.
const kFlushBound = 1000;

// Which pages have a navigation of their top frame in flight: evaluating in
// such a page waits for the navigation, which may never end.
function trackNavigations(context) {
  const pending = new Map();
  const watch = (page) => {
    const inFlight = new Set();
    pending.set(page, inFlight);
    page.on('request', (request) => {
      if (request.isNavigationRequest() && request.frame() === page.mainFrame()) inFlight.add(request);
    });
    const settled = (request) => inFlight.delete(request);
    page.on('requestfinished', settled);
    page.on('requestfailed', settled);
    page.on('close', () => inFlight.clear());
  };
  for (const page of context.pages()) watch(page);
  context.on('page', watch);
  return (page) => (pending.get(page) || new Set()).size > 0;
}

// Takes the page's last timings, at most kFlushBound long; never fails.
async function flush(page) {
  let timer;
  const bound = new Promise((resolve) => {
    timer = setTimeout(resolve, kFlushBound);
  });
  const flushed = page
    .evaluate(() => (typeof window.__browsercheckFlush === 'function' ? window.__browsercheckFlush() : undefined))
    .catch(() => {
      // A page that closed or navigated away has nothing more to give.
    });
  try {
    await Promise.race([flushed, bound]);
  } finally {
    clearTimeout(timer);
  }
}

const test = real.test.extend({
  // A test's clock starts once its worker is up, and leaves out the
  // browser's launch, which on a busy host can take many seconds after
  // runner.js started; runner.js's deadline does not wait. So the test ends
  // where the configuration's margin before that deadline begins (the margin
  // is what the budget leaves beyond the configured test timeout), and the
  // test runner still has that margin to stop it and write its video and
  // trace. Set up right after the browser, before the test's own fixtures.
  _browsercheckDeadline: [
    async ({ browser }, use, testInfo) => {
      const deadline = Number(process.env.BROWSERCHECK_DEADLINE_MS);
      const budget = Number(process.env.BROWSERCHECK_BUDGET_MS);
      if (browser && deadline > 0 && budget > 0 && testInfo.timeout > 0) {
        const margin = Math.max(0, budget - testInfo.project.timeout);
        const left = Math.floor(deadline - margin - Date.now());
        if (left <= 0) {
          const ready = Math.max(0, Math.round((deadline - Date.now()) / 1000));
          throw new Error(`no time left to run the script: the browser was ready ${ready}s before the run's deadline`);
        }
        if (left < testInfo.timeout) testInfo.setTimeout(left);
      }
      await use();
    },
    { auto: true },
  ],
  _browsercheckVitals: [
    async ({ context }, use, testInfo) => {
      const kept = {};
      const navigating = trackNavigations(context);
      await context.exposeBinding('__browsercheckVital', (_source, name, value) => keepWorst(kept, name, value));
      await context.addInitScript(pageScript);
      await use();
      await Promise.all(context.pages().filter((page) => !page.isClosed() && !navigating(page)).map(flush));
      await testInfo.attach('browsercheck-vitals', { body: JSON.stringify(kept), contentType: 'application/json' });
    },
    { auto: true },
  ],
});

// Like the real module, the export is the test function carrying every other
// export; the real test's own methods stay bound to the extended test.
const rest = Object.fromEntries(Object.entries(real).filter(([name]) => !(name in test)));
module.exports = Object.assign(test, rest, { test, default: test });
