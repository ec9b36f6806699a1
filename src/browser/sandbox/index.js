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

const test = real.test.extend({
  _browsercheckVitals: [
    async ({ context }, use, testInfo) => {
      const kept = {};
      await context.exposeBinding('__browsercheckVital', (_source, name, value) => keepWorst(kept, name, value));
      await context.addInitScript(pageScript);
      await use();
      for (const page of context.pages()) {
        try {
          await page.evaluate(() => (typeof window.__browsercheckFlush === 'function' ? window.__browsercheckFlush() : undefined));
        } catch {
          // A closed page has nothing more to give.
        }
      }
      await testInfo.attach('browsercheck-vitals', { body: JSON.stringify(kept), contentType: 'application/json' });
    },
    { auto: true },
  ],
});

// Like the real module, the export is the test function carrying every other
// export; the real test's own methods stay bound to the extended test.
const rest = Object.fromEntries(Object.entries(real).filter(([name]) => !(name in test)));
module.exports = Object.assign(test, rest, { test, default: test });
