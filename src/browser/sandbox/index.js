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
// The longest a failed test's screenshot may take. The test runner's own
// waits 5 s on a page that cannot paint, time the video and trace need.
const kScreenshotBound = 2000;
// Less than this left for the script once its page is up, and the script
// is not started at all: no step could finish in it.
const kLeastScriptMS = 1000;
// How a line of the worker's output that the reporter takes for the run's
// error begins.
const kTookAllMark = 'browsercheck-took-all: ';
// The line that tells the reporter the script has its page.
const kStartedMark = 'browsercheck-script-started';
// The line that tells the reporter a test passed, before its teardown.
const kPassedMark = 'browsercheck-test-passed';

// The pages of a context in the order they opened, with when each opened
// and closed, and which have a navigation of their top frame in flight:
// evaluating in such a page waits for the navigation, which may never end,
// and the browser cannot take its picture.
function trackPages(context) {
  const pages = [];
  const watch = (page) => {
    const seen = { page, opened: Date.now(), closed: 0, inFlight: new Set() };
    pages.push(seen);
    page.on('request', (request) => {
      if (request.isNavigationRequest() && request.frame() === page.mainFrame()) seen.inFlight.add(request);
    });
    const settled = (request) => seen.inFlight.delete(request);
    page.on('requestfinished', settled);
    page.on('requestfailed', settled);
    page.on('close', () => {
      seen.inFlight.clear();
      seen.closed = Date.now();
    });
  };
  for (const page of context.pages()) watch(page);
  context.on('page', watch);
  return {
    pages,
    settled: (seen) => !seen.page.isClosed() && seen.inFlight.size === 0,
    // The page a failed script was most likely on: the one open longest,
    // which is the test's own page rather than a popup it opened.
    longest: () => {
      const now = Date.now();
      const life = (seen) => (seen.closed || now) - seen.opened;
      return pages.reduce((best, seen) => (best === null || life(seen) > life(best) ? seen : best), null);
    },
  };
}

// Resolves when `work` settles or after `ms`, whichever is first; never fails.
async function bounded(work, ms) {
  let timer;
  const bound = new Promise((resolve) => {
    timer = setTimeout(resolve, ms);
  });
  try {
    await Promise.race([work.catch(() => {}), bound]);
  } finally {
    clearTimeout(timer);
  }
}

// Takes the page's last timings.
function flush(page) {
  return bounded(
    page.evaluate(() => (typeof window.__browsercheckFlush === 'function' ? window.__browsercheckFlush() : undefined)),
    kFlushBound,
  );
}

// A failed test's evidence beyond what the test runner keeps: which of its
// videos is the failing page's (the test runner names them by the order
// the pages opened), and that page's screenshot where the browser can take
// one.
async function keepFailure(tracked, testInfo) {
  const failing = tracked.longest();
  if (!failing) return;
  const ordinal = tracked.pages.indexOf(failing);
  const video = ordinal === 0 ? 'video.webm' : `video-${ordinal}.webm`;
  await testInfo.attach('browsercheck-page', { body: JSON.stringify({ video }), contentType: 'application/json' });
  if (!tracked.settled(failing)) return;
  const file = testInfo.outputPath('failed-page.png');
  let taken = false;
  await bounded(
    failing.page.screenshot({ path: file, timeout: kScreenshotBound, caret: 'initial' }).then(() => {
      taken = true;
    }),
    kScreenshotBound,
  );
  if (taken) await testInfo.attach('screenshot', { path: file, contentType: 'image/png' });
}

// The end of the script's time: the run's deadline less the margin that the
// configuration keeps for the test runner to stop a test and write its
// video and trace (what the budget leaves beyond the configured test
// timeout). A test's clock starts once its worker is up and leaves out the
// browser's launch, which on a busy host takes many seconds after
// runner.js started; runner.js's deadline does not wait, so each test is
// ended on that deadline's clock rather than its own.
class ScriptClock {
  constructor(testInfo, env) {
    this.testInfo = testInfo;
    // A little after the test's own clock started, so a test ends a little
    // early rather than late.
    this.started = Date.now();
    const deadline = Number(env.BROWSERCHECK_DEADLINE_MS);
    const budget = Number(env.BROWSERCHECK_BUDGET_MS);
    const timeout = Number(env.BROWSERCHECK_TIMEOUT_MS);
    this.active = deadline > 0 && budget > 0 && testInfo.timeout > 0;
    const margin = Math.max(0, budget - testInfo.project.timeout);
    this.runStart = timeout > 0 ? deadline - timeout : this.started;
    this.end = deadline - margin;
    // Making a context and its page is part of a test, yet no script runs
    // before they are up: they may take half the margin beyond the end.
    this.setupEnd = deadline - margin / 2;
  }

  endAt(at) {
    if (this.active) this.testInfo.setTimeout(Math.max(1, Math.floor(at - this.started)));
  }

  // Throws when the browser's start left the script no time.
  mustHaveRoom() {
    if (this.active && Date.now() + kLeastScriptMS >= this.end) throw this.tookAll();
  }

  // The error that says so. The reporter hears it at once, so that the
  // answer says it even when the test runner is stopped before it ends
  // the test.
  tookAll() {
    const took = Math.round((Date.now() - this.runStart) / 1000);
    const text = `the browser took ${took} s to start; no time was left for the script`;
    process.stdout.write(`${kTookAllMark}${text}\n`);
    return new Error(text);
  }

  // The page, or this clock's error once making it has taken the time
  // that making it may take.
  async newPage(context) {
    let timer;
    const late = new Promise((_, reject) => {
      timer = setTimeout(() => reject(this.tookAll()), Math.max(0, this.setupEnd - Date.now()));
    });
    try {
      return this.active ? await Promise.race([context.newPage(), late]) : await context.newPage();
    } finally {
      clearTimeout(timer);
    }
  }
}

const test = real.test.extend({
  // Set up right after the browser (which it names for that alone), before
  // the test's own fixtures.
  _browsercheckClock: [
    async ({ browser }, use, testInfo) => {
      const clock = new ScriptClock(testInfo, process.env);
      clock.mustHaveRoom();
      clock.endAt(clock.setupEnd);
      await use(clock);
    },
    { auto: true },
  ],
  _browsercheckVitals: [
    async ({ context, _browsercheckClock: clock }, use, testInfo) => {
      const kept = {};
      const tracked = trackPages(context);
      await context.exposeBinding('__browsercheckVital', (_source, name, value) => keepWorst(kept, name, value));
      await context.addInitScript(pageScript);
      // A script that opens its own pages starts here. The room is checked
      // first: a timeout set below the time already taken would fail the
      // test at once with the test runner's own text.
      clock.mustHaveRoom();
      clock.endAt(clock.end);
      await use();
      const failed = testInfo.status !== testInfo.expectedStatus;
      // What comes now (closing the pages, the context, the browser) is no
      // part of the journey; should it outlast the run, the run still passed.
      if (!failed) process.stdout.write(`${kPassedMark}\n`);
      await Promise.all([
        ...tracked.pages.filter(tracked.settled).map((seen) => flush(seen.page)),
        failed ? keepFailure(tracked, testInfo) : Promise.resolve(),
      ]);
      await testInfo.attach('browsercheck-vitals', { body: JSON.stringify(kept), contentType: 'application/json' });
    },
    { auto: true },
  ],
  page: async ({ context, _browsercheckClock: clock }, use) => {
    // A little beyond the clock's own bound, so the clock's plain error
    // comes before the test runner's timeout.
    clock.endAt(clock.setupEnd + kLeastScriptMS);
    const page = await clock.newPage(context);
    clock.mustHaveRoom();
    clock.endAt(clock.end);
    process.stdout.write(`${kStartedMark}\n`);
    await use(page);
  },
});

// Like the real module, the export is the test function carrying every other
// export; the real test's own methods stay bound to the extended test.
const rest = Object.fromEntries(Object.entries(real).filter(([name]) => !(name in test)));
module.exports = Object.assign(test, rest, { test, default: test });
