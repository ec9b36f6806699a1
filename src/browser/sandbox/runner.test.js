'use strict';
// runner.js as the sandbox runs it, with a stand-in test runner, the host's
// env socket and an echoing egress socket; and the two routines runner.js
// and reporter.js each carry a copy of.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { makeWork, serveEnv, runRunner, readJSON } = require('./test_host');
const runner = require('./runner');
const reporter = require('./reporter');

const kFake = path.join(__dirname, 'fake_test_runner.js');
const kRequest = { url: 'http://127.0.0.1:1/', max_steps: 20, timeout_ms: 60000 };

function echoEgress(work) {
  const server = net.createServer((conn) => {
    let got = '';
    conn.on('data', (b) => (got += b));
    conn.on('end', () => conn.end('pong: ' + got));
    conn.on('error', () => {});
  });
  return new Promise((resolve) => server.listen(path.join(work, 'egress.sock'), () => resolve(server)));
}

async function sandbox(t, { request = kRequest, env = '{}\n', fake = { kind: 'pass' } } = {}) {
  const work = makeWork({ request });
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  fs.writeFileSync(path.join(work, 'fake.json'), JSON.stringify(fake));
  if (env !== null) {
    const server = await serveEnv(work, env);
    t.after(() => server.close());
  }
  const egress = await echoEgress(work);
  t.after(() => egress.close());
  const exit = await runRunner(work, {
    BROWSERCHECK_PLAYWRIGHT_CLI: kFake,
    BROWSERCHECK_PLAYWRIGHT_TEST: '/opt/test-module',
    PLAYWRIGHT_BROWSERS_PATH: '/ms-browsers',
  });
  assert.strictEqual(exit.code, 0, exit.stderr);
  const read = (name) => {
    try {
      return readJSON(path.join(work, name));
    } catch {
      return undefined;
    }
  };
  return { work, answer: read('result.json'), seen: read('seen.json') };
}

test('shared routines', async (t) => {
  for (const [name, lib] of [['runner.js', runner], ['reporter.js', reporter]]) {
    await t.test(`${name} clips without splitting a character`, () => {
      const cases = [
        ['short', 10, 'short'],
        ['abcdef', 3, 'abc'],
        ['ab€', 4, 'ab'], // the euro sign takes bytes 3..5
        ['ab€', 5, 'ab€'],
        ['€€', 2, ''],
      ];
      for (const [text, n, want] of cases) assert.strictEqual(lib.clip(text, n), want, `${text} to ${n}`);
    });
    await t.test(`${name} hides every form of a value, longest first`, () => {
      const forms = lib.hiddenForms(['p@ss w/rd"', 'abc', 42, 'p@ss w/rd"']);
      assert.deepStrictEqual(new Set(forms), new Set([
        'p@ss w/rd"',
        'p@ss w/rd\\"',
        'p%40ss%20w%2Frd%22',
        'p@ss%20w/rd%22',
        // The host's query and path-segment escaping.
        'p%40ss+w%2Frd%22',
        'p@ss%20w%2Frd%22',
        // JSON-escaped again, as a quoted text quotes it once more.
        'p@ss w/rd\\\\\\"',
        'p@ss w/rd\\\\\\\\\\\\\\"',
      ]));
      const bytes = (s) => Buffer.byteLength(s, 'utf8');
      for (let i = 1; i < forms.length; i++) assert.ok(bytes(forms[i - 1]) >= bytes(forms[i]));
    });
    // What a WHATWG URL parser, as a browser has, makes of a URL that holds
    // the value, wherever it stands in it.
    await t.test(`${name} hides a value in a URL as a browser writes it`, () => {
      const values = ['hunter2-token\n', 'two\r\nlines', '  spaced out ', '\x01\tctl\x1f', 'dir\\to\\file`{}', 'sp ace"<q>'];
      const places = [
        [(v) => `http://h/?a=${v}&b=1`, 'http://h/?a=[redacted]&b=1'],
        [(v) => `http://h/?a=${v}`, 'http://h/?a=[redacted]'],
        [(v) => `http://h/p/${v}/z`, 'http://h/p/[redacted]/z'],
        [(v) => `http://h/p/${v}`, 'http://h/p/[redacted]'],
      ];
      for (const value of values) {
        const hide = lib.makeRedactor([value]);
        for (const [place, want] of places) {
          const href = new URL(place(value)).href;
          assert.strictEqual(hide(href), want, JSON.stringify([value, href]));
        }
        // The value starting a relative URL, as page.goto(value) takes it.
        const relative = new URL(value + '/z', 'http://h/').href;
        assert.strictEqual(hide(relative), 'http://h/[redacted]/z', JSON.stringify([value, relative]));
      }
    });
  }
});

test('the test runner is started with the run and the check variables', async (t) => {
  const before = Date.now();
  const { work, answer, seen } = await sandbox(t, {
    env: '{"API_TOKEN":"s3cret-value","BROWSERCHECK_WORK":"/elsewhere","PIN":"12"}\n',
  });
  const after = Date.now();
  assert.deepStrictEqual(seen.argv, ['test', '--config', path.join(work, 'playwright.config.js')]);
  const env = { ...seen.env };
  const budget = Number(env.BROWSERCHECK_BUDGET_MS);
  assert.ok(budget >= 1000 && budget <= 60000, env.BROWSERCHECK_BUDGET_MS);
  assert.match(env.BROWSERCHECK_PROXY_PORT, /^[1-9][0-9]*$/);
  // runner.js's own deadline, timeout_ms after it started.
  const deadline = Number(env.BROWSERCHECK_DEADLINE_MS);
  assert.ok(deadline >= before + 60000 && deadline <= after + 60000, env.BROWSERCHECK_DEADLINE_MS);
  delete env.BROWSERCHECK_BUDGET_MS;
  delete env.BROWSERCHECK_DEADLINE_MS;
  delete env.BROWSERCHECK_PROXY_PORT;
  assert.deepStrictEqual(env, {
    API_TOKEN: 's3cret-value',
    BROWSERCHECK_WORK: work,
    PIN: '12',
    PATH: process.env.PATH,
    HOME: work,
    TMPDIR: require('node:os').tmpdir(),
    PLAYWRIGHT_BROWSERS_PATH: '/ms-browsers',
    BROWSERCHECK_PLAYWRIGHT_TEST: '/opt/test-module',
    BROWSERCHECK_URL: 'http://127.0.0.1:1/',
    BROWSERCHECK_MAX_STEPS: '20',
    BROWSERCHECK_TIMEOUT_MS: '60000',
    BROWSERCHECK_HAS_ENV: '1',
    PLAYWRIGHT_NO_COPY_PROMPT: '1',
  });
  assert.deepStrictEqual(readJSON(path.join(work, 'redact.json')), ['s3cret-value', '/elsewhere', '12']);
  assert.strictEqual(fs.statSync(path.join(work, 'redact.json')).mode & 0o777, 0o600);
  // The reporter's final answer stands as it was written.
  assert.deepStrictEqual(answer, {
    final: true, outcome: 'up', steps: [{ name: 'one', status: 'up', ms: 3 }], total_ms: 5,
    vitals: { lcp_ms: 900, cls: 0, inp_ms: null },
  });
});

test('a check without variables', async (t) => {
  for (const [label, text] of [['an empty object', '{}\n'], ['an empty text', ''], ['a list', '[1, 2]']]) {
    await t.test(label, async (t) => {
      const { work, seen } = await sandbox(t, { env: text });
      assert.strictEqual(fs.readFileSync(path.join(work, 'redact.json'), 'utf8'), '[]');
      assert.strictEqual(seen.env.BROWSERCHECK_HAS_ENV, '0');
    });
  }
});

test('set-up and request failures end in a final error answer', async (t) => {
  const cases = [
    ['variables over 1 MiB', { env: '"' + 'x'.repeat(1048576) + '"' }, /^runner setup: environment larger than its cap$/],
    ['variables that do not decode', { env: '{nope' }, /^runner setup: .*JSON/],
    ['no env socket', { env: null }, /^runner setup: connect ENOENT/],
    ['a request that does not decode', { request: 'not json' }, /^runner: .*JSON/],
    ['a request without a timeout', { request: { url: 'http://h/' } }, /^runner: request.json: timeout_ms/],
  ];
  for (const [label, opts, error] of cases) {
    await t.test(label, async (t) => {
      const { answer, seen } = await sandbox(t, opts);
      assert.strictEqual(answer.final, true);
      assert.strictEqual(answer.outcome, 'error');
      assert.deepStrictEqual(answer.steps, []);
      assert.match(answer.error, error);
      assert.strictEqual(seen, undefined, 'the test runner must not start');
    });
  }
});

test('a test runner that exits without a final answer', async (t) => {
  const down = { name: 'pay', status: 'down', ms: 7, error: 'button missing' };
  const cases = [
    ['crashes after two steps', { kind: 'steps-then-crash', steps: [{ name: 'open', status: 'up', ms: 4 }, down], lastLine: '  the last words  ' },
      'down', 'test runner exited (code 1) without a result: the last words', 2],
    ['crashes before any step', { kind: 'steps-then-crash', steps: [], lastLine: 'early' },
      'error', 'test runner exited (code 1) without a result: early', 0],
    ['dies by a signal', { kind: 'signal', signal: 'SIGTERM' },
      'error', 'test runner exited (signal SIGTERM) without a result: ', 0],
  ];
  for (const [label, fake, outcome, error, steps] of cases) {
    await t.test(label, async (t) => {
      const { answer } = await sandbox(t, { fake });
      assert.strictEqual(answer.final, true);
      assert.strictEqual(answer.outcome, outcome);
      assert.strictEqual(answer.error, error);
      assert.strictEqual(answer.steps.length, steps);
    });
  }

  await t.test('keeps the vitals the reporter wrote', async (t) => {
    const vitals = { lcp_ms: 1200, cls: 0.1, inp_ms: null };
    const { answer } = await sandbox(t, { fake: { kind: 'steps-then-crash', steps: [down], lastLine: 'x', vitals } });
    assert.deepStrictEqual(answer.vitals, vitals);
  });

  await t.test('hides the check values again in steps and error', async (t) => {
    const { answer } = await sandbox(t, {
      env: '{"PASSWORD":"p@ss w/rd"}\n',
      fake: {
        kind: 'steps-then-crash',
        steps: [{ name: 'log in as p@ss w/rd', status: 'down', ms: 1, error: 'sent pw=p%40ss%20w%2Frd' }],
        lastLine: 'GET /?q=p@ss%20w/rd failed',
      },
    });
    assert.deepStrictEqual(answer.steps, [{ name: 'log in as [redacted]', status: 'down', ms: 1, error: 'sent pw=[redacted]' }]);
    assert.strictEqual(answer.error, 'test runner exited (code 1) without a result: GET /?q=[redacted] failed');
  });

  await t.test('a final answer is left untouched', async (t) => {
    const { answer } = await sandbox(t, { fake: { kind: 'final-then-fail' } });
    assert.deepStrictEqual(answer, { final: true, outcome: 'up', steps: [{ name: 'one', status: 'up', ms: 3 }], total_ms: 5 });
  });

  await t.test('killed from outside, the answer stays not final for the host', async (t) => {
    const { answer } = await sandbox(t, { fake: { kind: 'signal', signal: 'SIGKILL' } });
    assert.strictEqual(answer.final, false);
    assert.strictEqual(answer.outcome, '');
  });
});

// The reporter said why no step ran: that, not the overrun, is the error.
// Once a step ran, the overrun is.
test('a budget the browser\'s start took whole is answered so at the deadline', async (t) => {
  const cases = [
    { steps: [], error: 'the browser took 29 s to start; no time was left for the script' },
    { steps: [{ name: 'open', status: 'up', ms: 3 }], error: 'script exceeded its 2s timeout' },
  ];
  for (const c of cases) {
    const { answer } = await sandbox(t, {
      request: { ...kRequest, timeout_ms: 2000 },
      fake: { kind: 'said-then-hang', steps: c.steps },
    });
    assert.strictEqual(answer.final, true);
    assert.strictEqual(answer.outcome, 'down');
    assert.deepStrictEqual([answer.steps, answer.error], [c.steps, c.error]);
  }
});

// The reporter said the last test passed; the test runner's teardown
// outlasting the run does not make the journey down.
test('a journey that passed is up though its teardown outlasts the deadline', async (t) => {
  const { answer } = await sandbox(t, { request: { ...kRequest, timeout_ms: 2000 }, fake: { kind: 'passed-then-hang' } });
  assert.strictEqual(answer.final, true);
  assert.strictEqual(answer.outcome, 'up');
  assert.deepStrictEqual(answer.steps, [{ name: 'one', status: 'up', ms: 3 }]);
  assert.strictEqual(answer.error, undefined);
});

test('a script that hangs is killed with its group at the deadline', async (t) => {
  const { work, answer } = await sandbox(t, { request: { ...kRequest, timeout_ms: 5000 }, fake: { kind: 'hang' } });
  assert.strictEqual(answer.final, true);
  assert.strictEqual(answer.outcome, 'down');
  assert.strictEqual(answer.error, 'script exceeded its 5s timeout');
  assert.deepStrictEqual(answer.steps, [{ name: 'before the hang', status: 'up', ms: 3 }]);
  const pid = Number(fs.readFileSync(path.join(work, 'grandchild.pid'), 'utf8'));
  // The group was sent SIGKILL; wait for the grandchild to die of it. A
  // zombie left to an init that does not reap counts as dead.
  const state = () => {
    try {
      return /^State:\s+(\S)/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1];
    } catch {
      return 'gone';
    }
  };
  const until = Date.now() + 60000;
  while (!['gone', 'Z', 'X'].includes(state()) && Date.now() < until) {
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  assert.ok(['gone', 'Z', 'X'].includes(state()), `grandchild ${pid} is ${state()}`);
});

test('the forwarder carries the browser connections to the egress socket', async (t) => {
  const { work, answer } = await sandbox(t, { fake: { kind: 'forward' } });
  assert.strictEqual(answer.outcome, 'up');
  assert.strictEqual(fs.readFileSync(path.join(work, 'forwarded.txt'), 'utf8'), 'pong: ping through the forwarder');
});

// The answer's error is hidden before it is cut at 512 bytes, and a line the
// 4096-character tail of the error output begins inside is not quoted: no
// piece of any form of a value is left in the answer.
test('a cut never leaves a piece of a hidden value', async (t) => {
  const { kSecrets, pieceShown, padToCut } = require('./secret_cases');
  const prefix = 'test runner exited (code 1) without a result: ';
  for (const secret of kSecrets) {
    const forms = runner.hiddenForms([secret]);
    await t.test(JSON.stringify(secret), async (t) => {
      const eight = [...new Set(runner.eightForms(secret))];
      const lines = eight.map((form) => padToCut(prefix, form, 512) + form + ' tail');
      // The tail of the error output starts inside the form.
      const form = forms[0];
      lines.push(form + 'y'.repeat(4096 - 2 - Math.floor(form.length / 2)));
      for (const lastLine of lines) {
        const { answer } = await sandbox(t, {
          env: JSON.stringify({ SECRET: secret }),
          fake: { kind: 'steps-then-crash', steps: [], lastLine },
        });
        assert.strictEqual(answer.outcome, 'error');
        assert.ok(answer.error.startsWith(prefix), answer.error);
        assert.strictEqual(pieceShown(answer.error, forms), '', answer.error);
        assert.strictEqual(pieceShown(JSON.stringify(answer), forms), '', answer.error);
      }
    });
  }
});
