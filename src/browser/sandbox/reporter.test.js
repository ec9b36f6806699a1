'use strict';
// BrowsercheckReporter driven with the test runner's reporter events, in a
// work directory of its own, reading back the result.json it writes.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const BrowsercheckReporter = require('./reporter');

function makeReporter(t, { env = {}, redact } = {}) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'reporter-work-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  if (redact !== undefined) fs.writeFileSync(path.join(work, 'redact.json'), redact);
  const settings = { BROWSERCHECK_WORK: work, BROWSERCHECK_TIMEOUT_MS: '60000', BROWSERCHECK_HAS_ENV: '0', ...env };
  const saved = {};
  for (const [name, value] of Object.entries(settings)) {
    saved[name] = process.env[name];
    if (value === undefined) delete process.env[name];
    else process.env[name] = value;
  }
  const reporter = new BrowsercheckReporter();
  for (const [name, value] of Object.entries(saved)) {
    if (value === undefined) delete process.env[name];
    else process.env[name] = value;
  }
  const answer = () => JSON.parse(fs.readFileSync(path.join(work, 'result.json'), 'utf8'));
  return { reporter, work, answer };
}

let ids = 0;
const aTest = (title, outcome = 'expected') => ({ id: `t${++ids}`, title, outcome: () => outcome });
const aStep = (title, extra = {}) => ({ title, category: 'test.step', duration: 11, ...extra });
const aResult = (status, extra = {}) => ({ status, duration: 42, attachments: [], ...extra });

// Plays one test: its top-level steps, then its end.
function play(reporter, t, steps, result) {
  for (const s of steps) reporter.onStepEnd(t, result, s);
  reporter.onTestEnd(t, result);
}

test('tests and steps become the answer', async (t) => {
  const boom = { message: 'Error: expect(locator).toBeVisible() failed\n\nLocator: #basket' };
  const cases = [
    {
      name: 'three passing steps',
      run: (r) => {
        play(r, aTest('shop'), [aStep('one'), aStep('two'), aStep('three')], aResult('passed'));
        r.onEnd({ status: 'passed' });
      },
      steps: [['one', 'up', 11], ['two', 'up', 11], ['three', 'up', 11]],
      outcome: 'up',
    },
    {
      name: 'a passing test without steps',
      run: (r) => {
        play(r, aTest('just load'), [], aResult('passed'));
        r.onEnd({ status: 'passed' });
      },
      steps: [['just load', 'up', 42]],
      outcome: 'up',
    },
    {
      name: 'a failing second step ends the test',
      run: (r) => {
        const x = aTest('checkout', 'unexpected');
        play(r, x, [aStep('open'), aStep('basket', { error: boom })], aResult('failed', { error: boom }));
        r.onEnd({ status: 'failed' });
      },
      steps: [['open', 'up', 11], ['basket', 'down', 11, 'Error: expect(locator).toBeVisible() failed']],
      outcome: 'down',
    },
    {
      name: 'an expectation after the passing steps',
      run: (r) => {
        const x = aTest('checkout', 'unexpected');
        play(r, x, [aStep('open'), aStep('pay')], aResult('failed', { error: { message: 'expected 2, got 3' } }));
        r.onEnd({ status: 'failed' });
      },
      steps: [['open', 'up', 11], ['pay', 'up', 11], ['checkout', 'down', 42, 'expected 2, got 3']],
      outcome: 'down',
    },
    {
      name: 'a test the global timeout interrupts',
      run: (r) => {
        play(r, aTest('slow', 'unexpected'), [aStep('open')], aResult('interrupted'));
        r.onEnd({ status: 'timedout' });
      },
      steps: [['open', 'up', 11], ['slow', 'down', 42, 'script exceeded its 60s timeout']],
      outcome: 'down',
      error: 'script exceeded its 60s timeout',
    },
    {
      name: 'a test that times out without an error',
      run: (r) => {
        play(r, aTest('stuck', 'unexpected'), [], aResult('timedOut'));
        r.onEnd({ status: 'failed' });
      },
      steps: [['stuck', 'down', 42, 'test timed out']],
      outcome: 'down',
    },
    {
      name: 'a script that does not compile',
      run: (r) => {
        r.onError({ message: 'SyntaxError: Unexpected token (3:4)\n  at check.spec.ts' });
        r.onError({ message: 'a second error' });
        r.onEnd({ status: 'failed' });
      },
      steps: [['script', 'down', 0, 'SyntaxError: Unexpected token (3:4)']],
      outcome: 'down',
    },
    {
      name: 'a file without tests',
      run: (r) => r.onEnd({ status: 'passed' }),
      steps: [],
      outcome: 'down',
      error: 'the script ran no tests',
    },
    {
      name: 'skipped tests and steps, nested steps and other categories',
      run: (r) => {
        const x = aTest('with a skip');
        r.onStepEnd(x, {}, aStep('hook', { category: 'hook' }));
        r.onStepEnd(x, {}, aStep('inner', { parent: aStep('outer') }));
        r.onStepEnd(x, {}, aStep('later', { annotations: [{ type: 'skip' }] }));
        r.onTestEnd(x, aResult('passed'));
        play(r, aTest('not today', 'skipped'), [], aResult('skipped'));
        r.onEnd({ status: 'passed' });
      },
      steps: [['later', 'skipped', 0], ['not today', 'skipped', 0]],
      outcome: 'up',
    },
    {
      name: 'the step cap keeps the first steps and names the one it dropped',
      env: { BROWSERCHECK_MAX_STEPS: '3' },
      run: (r) => {
        const x = aTest('long', 'unexpected');
        const steps = ['one', 'two', 'three', 'four'].map((n) => aStep(n));
        play(r, x, [...steps, aStep('five', { error: { message: 'boom' } })], aResult('failed'));
        r.onEnd({ status: 'failed' });
      },
      steps: [['one', 'up', 11], ['two', 'up', 11], ['three', 'up', 11]],
      outcome: 'down',
      error: 'step limit (3) reached; five: boom',
    },
    {
      name: 'colour codes go and check values are hidden',
      redact: '["hunter2-token"]',
      run: (r) => {
        const err = { message: '\x1b[31mError:\x1b[39m typed \x1b[2mhunter2-token\x1b[22m into #pw' };
        play(r, aTest('log in', 'unexpected'), [aStep('log in as hunter2-token', { error: err })], aResult('failed'));
        r.onEnd({ status: 'failed' });
      },
      steps: [['log in as [redacted]', 'down', 11, 'Error: typed [redacted] into #pw']],
      outcome: 'down',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, (t) => {
      const { reporter, answer } = makeReporter(t, { env: c.env, redact: c.redact });
      c.run(reporter);
      const got = answer();
      assert.strictEqual(got.final, true);
      assert.strictEqual(got.outcome, c.outcome);
      assert.deepStrictEqual(got.steps.map((s) => [s.name, s.status, s.ms, ...(s.error ? [s.error] : [])]), c.steps);
      assert.strictEqual(got.error, c.error);
    });
  }
});

test('result.json is rewritten after every kept step', (t) => {
  const { reporter, answer } = makeReporter(t);
  const x = aTest('shop');
  reporter.onStepEnd(x, {}, aStep('open'));
  assert.deepStrictEqual(Object.keys(answer()), ['final', 'outcome', 'steps', 'total_ms']);
  assert.deepStrictEqual({ ...answer(), total_ms: 0 }, {
    final: false, outcome: '', steps: [{ name: 'open', status: 'up', ms: 11 }], total_ms: 0,
  });
  assert.strictEqual(reporter.printsToStdio(), false);
});

test('Web Vitals are the worst over all tests', async (t) => {
  const vitals = (body) => ({ name: 'browsercheck-vitals', contentType: 'application/json', body: Buffer.from(body) });
  await t.test('each metric keeps its largest value; a missing one is null', (t) => {
    const { reporter, answer } = makeReporter(t);
    play(reporter, aTest('first'), [], aResult('passed', { attachments: [vitals('{"lcp_ms":1200,"cls":0}')] }));
    play(reporter, aTest('second'), [], aResult('passed', {
      attachments: [vitals('not json'), vitals('{"lcp_ms":1800,"cls":-1,"inp_ms":"fast"}')],
    }));
    reporter.onEnd({ status: 'passed' });
    const got = answer();
    assert.deepStrictEqual(got.vitals, { lcp_ms: 1800, cls: 0, inp_ms: null });
    assert.deepStrictEqual(Object.keys(got), ['final', 'outcome', 'steps', 'total_ms', 'vitals']);
  });
  await t.test('nothing measured leaves the vitals out', (t) => {
    const { reporter, answer } = makeReporter(t);
    play(reporter, aTest('first'), [], aResult('passed', { attachments: [vitals('oops')] }));
    reporter.onEnd({ status: 'passed' });
    assert.strictEqual(answer().vitals, undefined);
  });
});

test('failed tests supply the artifacts', async (t) => {
  function file(dir, name, text) {
    const p = path.join(dir, name);
    fs.writeFileSync(p, text);
    return p;
  }
  const cases = [
    { name: 'without variables the trace is kept', hasEnv: '0', want: ['screenshot.png', 'trace.zip', 'video.webm'] },
    { name: 'with variables the trace is not kept', hasEnv: '1', want: ['screenshot.png', 'video.webm'] },
  ];
  for (const c of cases) {
    await t.test(c.name, (t) => {
      const { reporter, work } = makeReporter(t, { env: { BROWSERCHECK_HAS_ENV: c.hasEnv } });
      const out = fs.mkdtempSync(path.join(os.tmpdir(), 'reporter-out-'));
      t.after(() => fs.rmSync(out, { recursive: true, force: true }));
      // The first failed test has no video and a screenshot that vanished;
      // the second fills in what the first lacked.
      play(reporter, aTest('first', 'unexpected'), [], aResult('failed', {
        attachments: [
          { name: 'screenshot', path: path.join(out, 'gone.png') },
          { name: 'trace', path: file(out, 'first.zip', 'first trace') },
          { name: 'screenshot', path: file(out, 'first.png', 'first shot') },
          { name: 'browsercheck-vitals', body: Buffer.from('{}') },
        ],
      }));
      play(reporter, aTest('passes'), [], aResult('passed', {
        attachments: [{ name: 'video', path: file(out, 'passing.webm', 'not a failure') }],
      }));
      play(reporter, aTest('second', 'unexpected'), [], aResult('failed', {
        attachments: [
          { name: 'screenshot', path: file(out, 'second.png', 'second shot') },
          { name: 'video', path: file(out, 'second.webm', 'second video') },
          { name: 'trace', path: file(out, 'second.zip', 'second trace') },
        ],
      }));
      const dir = path.join(work, 'artifacts');
      assert.deepStrictEqual(fs.readdirSync(dir).sort(), c.want);
      assert.strictEqual(fs.readFileSync(path.join(dir, 'screenshot.png'), 'utf8'), 'first shot');
      assert.strictEqual(fs.readFileSync(path.join(dir, 'video.webm'), 'utf8'), 'second video');
      if (c.hasEnv === '0') assert.strictEqual(fs.readFileSync(path.join(dir, 'trace.zip'), 'utf8'), 'first trace');
    });
  }
});

// The test runner attaches a video per page, a popup's short clip first
// when it was saved first: the kept one is the failing page's.
test('the kept video is the failing page\'s', async (t) => {
  const page = (video) => ({ name: 'browsercheck-page', body: Buffer.from(JSON.stringify({ video })) });
  const cases = [
    { name: 'named by the test module', named: 'video.webm', want: 'main page' },
    { name: 'named, a popup that outlived the test', named: 'video-1.webm', want: 'popup' },
    { name: 'not named: the longest', named: undefined, want: 'main page' },
    { name: 'named but missing: the longest', named: 'video-7.webm', want: 'main page' },
  ];
  for (const c of cases) {
    await t.test(c.name, (t) => {
      const { reporter, work } = makeReporter(t);
      const out = fs.mkdtempSync(path.join(os.tmpdir(), 'reporter-out-'));
      t.after(() => fs.rmSync(out, { recursive: true, force: true }));
      fs.writeFileSync(path.join(out, 'video-1.webm'), 'popup');
      fs.writeFileSync(path.join(out, 'video.webm'), 'main page');
      const attachments = [
        { name: 'video', path: path.join(out, 'video-1.webm') },
        { name: 'video', path: path.join(out, 'video.webm') },
      ];
      if (c.named !== undefined) attachments.push(page(c.named));
      play(reporter, aTest('checkout', 'unexpected'), [], aResult('failed', { attachments }));
      assert.strictEqual(fs.readFileSync(path.join(work, 'artifacts', 'video.webm'), 'utf8'), c.want);
    });
  }
});

// What the test runner does once the last test has ended (closing the
// browser, running into its own timeout, reporting an error of its
// teardown) does not change the answer.
test('the answer is final when the last test ends', async (t) => {
  const boom = { message: 'page.goto: Timeout 30000ms exceeded.' };
  const cases = [
    {
      name: 'passed, then the run timed out',
      tests: [['open', 'passed']],
      after: (r) => {
        r.onError({ message: 'Error: browser.close: Target closed' });
        r.onEnd({ status: 'timedout' });
      },
      outcome: 'up',
      steps: [['open', 'up']],
    },
    {
      name: 'failed at its step, then the run was interrupted',
      tests: [['open', 'failed', boom]],
      after: (r) => r.onEnd({ status: 'interrupted' }),
      outcome: 'down',
      steps: [['open', 'down']],
    },
    {
      name: 'a failed try the test runner retries, then the retry passes',
      tests: [['open', 'failed', boom, { retries: 1 }, { retry: 0 }], ['open', 'passed', undefined, { retries: 1 }, { retry: 1 }]],
      after: (r) => r.onEnd({ status: 'passed' }),
      testCount: 1,
      outcome: 'down',
      steps: [['open', 'down'], ['open', 'up']],
    },
    {
      name: 'two tests, the run timed out in the second',
      tests: [['first', 'passed']],
      after: (r) => r.onEnd({ status: 'timedout' }),
      testCount: 2,
      outcome: 'down',
      steps: [['first', 'up']],
      error: 'script exceeded its 60s timeout',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, (t) => {
      const { reporter, answer } = makeReporter(t);
      reporter.onBegin({}, { allTests: () => new Array(c.testCount || c.tests.length).fill(null) });
      let x;
      for (const [title, status, error, testExtra = {}, resultExtra = {}] of c.tests) {
        // A retry is the same test again.
        if (!x || !testExtra.retries) x = { ...aTest(title, status === 'passed' ? 'expected' : 'unexpected'), ...testExtra };
        else x.outcome = () => (status === 'passed' ? 'flaky' : 'unexpected');
        const extra = { ...(error ? { error } : {}), ...resultExtra };
        play(reporter, x, [aStep(title, error ? { error } : {})], aResult(status, extra));
        // Not final while a retry is to come.
        if (resultExtra.retry === 0) assert.strictEqual(answer().final, false);
      }
      if (c.testCount === undefined) {
        assert.strictEqual(answer().final, true);
      }
      c.after(reporter);
      const got = answer();
      assert.strictEqual(got.final, true);
      assert.strictEqual(got.outcome, c.outcome, JSON.stringify(got));
      assert.deepStrictEqual(got.steps.map((s) => [s.name, s.status]), c.steps);
      assert.strictEqual(got.error, c.error, JSON.stringify(got));
    });
  }
});

// The wrapped module's word that the browser's start took the budget is
// in the answer before the test ends, for a run stopped before then; a
// script's own output is not, nor the word once a step ran.
test('the browser\'s start that took the budget is said at once', async (t) => {
  const said = 'the browser took 25 s to start; no time was left for the script';
  const cases = [
    { name: 'said', chunks: [`browsercheck-took-all: ${said}\n`], error: said },
    { name: 'among other output', chunks: ['hello\n', Buffer.from(`x\nbrowsercheck-took-all: ${said}\n`)], error: said },
    { name: 'not said', chunks: ['took all: nothing\n'], error: undefined },
    { name: 'after a step', step: true, chunks: [`browsercheck-took-all: ${said}\n`], error: undefined },
  ];
  for (const c of cases) {
    await t.test(c.name, (t) => {
      const { reporter, answer } = makeReporter(t);
      const x = aTest('look');
      if (c.step) reporter.onStepEnd(x, aResult('passed'), aStep('open'));
      for (const chunk of c.chunks) reporter.onStdOut(chunk, x);
      if (!c.step && c.error === undefined) {
        assert.ok(!require('node:fs').existsSync(require('node:path').join(reporter.work, 'result.json')));
        return;
      }
      assert.strictEqual(answer().final, false);
      assert.strictEqual(answer().error, c.error);
    });
  }
});

// A browser that has not launched by shortly before runner.js's deadline
// says nothing through the test runner: the reporter says it then, unless
// the script has started.
test('a start that is still going near the deadline is said', async (t) => {
  const cases = [
    { name: 'nothing started', play: () => {}, error: /^the browser took 2[89] s to start; no time was left for the script$/ },
    { name: 'the script has its page', play: (r) => r.onStdOut('browsercheck-script-started\n'), error: null },
    { name: 'a step began', play: (r, x) => r.onStepBegin(x, aResult('passed'), aStep('open')), error: null },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const env = { BROWSERCHECK_TIMEOUT_MS: '30000', BROWSERCHECK_DEADLINE_MS: String(Date.now() + 1800) };
      const { reporter, work } = makeReporter(t, { env });
      reporter.onBegin({}, { allTests: () => [null] });
      c.play(reporter, aTest('look'));
      const file = path.join(work, 'result.json');
      const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
      if (c.error === null) {
        // Well past when the reporter would have said it.
        await sleep(1300);
        assert.ok(!fs.existsSync(file));
        return;
      }
      for (const until = Date.now() + 10000; !fs.existsSync(file) && Date.now() < until;) await sleep(50);
      const got = JSON.parse(fs.readFileSync(file, 'utf8'));
      assert.strictEqual(got.final, false);
      assert.match(got.error, c.error);
    });
  }
});

// The module's word that the last test passed, before its teardown: the
// answer, not yet final, says "up" for runner.js; not for an earlier test,
// nor after a failure.
test('a last test that passed is up before its teardown ends', async (t) => {
  const mark = 'browsercheck-test-passed\n';
  const cases = [
    { name: 'the only test', tests: 1, play: (r, x) => r.onStepEnd(x, aResult('passed'), aStep('open')), outcome: 'up' },
    { name: 'the first of two', tests: 2, play: (r, x) => r.onStepEnd(x, aResult('passed'), aStep('open')), outcome: '' },
    {
      name: 'after a failed step',
      tests: 1,
      play: (r, x) => r.onStepEnd(x, aResult('failed'), aStep('open', { error: { message: 'boom' } })),
      outcome: '',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, (t) => {
      const { reporter, answer } = makeReporter(t);
      reporter.onBegin({}, { allTests: () => new Array(c.tests).fill(null) });
      const x = aTest('look');
      c.play(reporter, x);
      reporter.onStdOut(mark, x);
      assert.deepStrictEqual([answer().final, answer().outcome], [false, c.outcome]);
    });
  }
  // Its teardown then timing out does not make it down.
  await t.test('a teardown that times out', (t) => {
    const { reporter, answer } = makeReporter(t);
    reporter.onBegin({}, { allTests: () => [null] });
    const x = aTest('look', 'unexpected');
    reporter.onStepEnd(x, aResult('timedOut'), aStep('open'));
    reporter.onStdOut(Buffer.from(mark), x);
    reporter.onTestEnd(x, aResult('timedOut', { error: { message: 'Tearing down "context" exceeded the test timeout' } }));
    const got = answer();
    assert.deepStrictEqual([got.final, got.outcome, got.steps.map((s) => s.status)], [true, 'up', ['up']], JSON.stringify(got));
  });
});

test('an unreadable redact.json hides nothing and fails nothing', (t) => {
  const { reporter, answer } = makeReporter(t, { redact: '{broken' });
  play(reporter, aTest('open hunter2-token'), [], aResult('passed'));
  reporter.onEnd({ status: 'passed' });
  assert.strictEqual(answer().steps[0].name, 'open hunter2-token');
});

test('the overrun text without a usable timeout', () => {
  for (const [setting, want] of [
    ['60000', 'script exceeded its 60s timeout'],
    ['1500', 'script exceeded its 2s timeout'],
    ['400', 'script exceeded its timeout'],
    [undefined, 'script exceeded its timeout'],
  ]) {
    assert.strictEqual(BrowsercheckReporter.overrunText(setting), want, String(setting));
  }
});

// Hiding comes before every cut: with a value's form placed across the cut
// of a step's name, a step's error and the run's error, no piece of any of
// its forms is left in the answer.
test('a cut never leaves a piece of a hidden value', async (t) => {
  const { kSecrets, pieceShown, padToCut } = require('./secret_cases');
  const places = [
    {
      where: 'step name',
      play: (r, text) => play(r, aTest('t'), [aStep(text)], aResult('passed')),
      text: (form) => padToCut('', form, 128) + form + ' tail',
    },
    {
      where: 'step error',
      play: (r, text) => play(r, aTest('t'), [aStep('s', { error: { message: text } })], aResult('failed')),
      text: (form) => padToCut('', form, 512) + form + ' tail',
    },
    {
      where: 'run error',
      play: (r, text) => play(r, aTest('t'), [aStep('s'), aStep('s', { error: { message: text } })], aResult('failed')),
      text: (form) => padToCut('step limit (1) reached; s: ', form, 512) + form + ' tail',
      env: { BROWSERCHECK_MAX_STEPS: '1' },
    },
  ];
  for (const secret of kSecrets) {
    const forms = BrowsercheckReporter.hiddenForms([secret]);
    for (const place of places) {
      await t.test(`${JSON.stringify(secret)} in the ${place.where}`, (t) => {
        for (const form of forms) {
          const { reporter, answer } = makeReporter(t, { redact: JSON.stringify([secret]), env: place.env });
          place.play(reporter, place.text(form));
          reporter.onEnd({ status: 'failed' });
          const a = answer();
          const written = JSON.stringify(a);
          const texts = [a.error || '', ...a.steps.flatMap((s) => [s.name, s.error || ''])].join('\n');
          assert.strictEqual(pieceShown(written, forms), '', `form ${JSON.stringify(form)}: ${written}`);
          assert.strictEqual(pieceShown(texts, forms), '', `form ${JSON.stringify(form)}: ${texts}`);
          assert.match(written, /\[redacted\]|\[redact/);
        }
      });
    }
  }
});
