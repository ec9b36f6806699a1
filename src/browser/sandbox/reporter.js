'use strict';
// The test runner's only reporter: it turns the check's tests and top-level
// steps into the answer's steps, folds the pages' Web Vitals, keeps the first
// failed test's screenshot, video and trace, and rewrites result.json after
// every kept step so that a run stopped from outside still reports them.

const fs = require('node:fs');
const path = require('node:path');

const kNameBytes = 128;
const kErrorBytes = 512;
const kMinHidden = 4;
const kHidden = '[redacted]';
const kVitals = ['lcp_ms', 'cls', 'inp_ms'];
// Shared with the wrapped test module.
const kTookAllMark = 'browsercheck-took-all: ';
const kStartedMark = 'browsercheck-script-started';
const kPassedMark = 'browsercheck-test-passed';
// How long before runner.js's deadline the reporter says that the browser's
// start took the budget, when no script has started by then: time for the
// answer to be written before runner.js reads it.
const kTookAllLeadMS = 1500;
const kArtifactFiles = { screenshot: 'screenshot.png', video: 'video.webm', trace: 'trace.zip' };

// Cuts text to at most n UTF-8 bytes without splitting a character.
function clip(text, n) {
  const bytes = Buffer.from(text, 'utf8');
  if (bytes.length <= n) return text;
  let cut = n;
  while (cut > 0 && (bytes[cut] & 0xc0) === 0x80) cut--;
  return bytes.subarray(0, cut).toString('utf8');
}

function hex2(b) {
  return b.toString(16).toUpperCase().padStart(2, '0');
}

// Each UTF-8 byte that escape(b) selects as "%" and two upper-case hex digits.
function percentEncode(text, escape) {
  let out = '';
  for (const b of Buffer.from(text, 'utf8')) out += escape(b) ? '%' + hex2(b) : String.fromCharCode(b);
  return out;
}

function isAlnum(b) {
  return (b >= 0x30 && b <= 0x39) || (b >= 0x41 && b <= 0x5a) || (b >= 0x61 && b <= 0x7a);
}

function keeps(chars) {
  return (b) => !isAlnum(b) && !chars.includes(String.fromCharCode(b));
}

function browserEscapes(chars) {
  return (b) => b <= 0x20 || b >= 0x7f || chars.includes(String.fromCharCode(b));
}

// A JSON string's content as one of the encoders in use writes it: markup
// escaped (html), backspace and form feed as \b and \f (short), the line
// separators escaped (lines).
function jsonEscape(text, html, short, lines) {
  let out = '';
  for (const ch of text) {
    const c = ch.codePointAt(0);
    if (ch === '"' || ch === '\\') out += '\\' + ch;
    else if (c === 0x0a) out += '\\n';
    else if (c === 0x0d) out += '\\r';
    else if (c === 0x09) out += '\\t';
    else if (short && c === 0x08) out += '\\b';
    else if (short && c === 0x0c) out += '\\f';
    else if (c < 0x20 || (html && (ch === '<' || ch === '>' || ch === '&'))) out += '\\u00' + c.toString(16).padStart(2, '0');
    else if (lines && (c === 0x2028 || c === 0x2029)) out += '\\u' + c.toString(16);
    else if (c >= 0xd800 && c <= 0xdfff) out += '\\ufffd';
    else out += ch;
  }
  return out;
}

// The escapings a JSON text in a detail can have gone through, and how
// often one is applied over another.
const kJsonEscapings = [[false, true, true], [true, true, true], [true, false, true], [false, true, false]];
const kJsonLevels = 2;

// The forms under which a value can show up in what a page or the test
// runner prints, the same as the host hides: as it is, JSON-escaped without
// and with markup escapes, encodeURIComponent, query escaping (space as
// "+"), path-segment escaping, a browser's query and path forms; then each
// of them JSON-escaped once and twice by every escaping in use.
function eightForms(value) {
  return [
    value,
    jsonEscape(value, false, true, true),
    jsonEscape(value, true, true, true),
    percentEncode(value, keeps("-_.!~*'()")),
    percentEncode(value, keeps('-_.~ ')).replace(/ /g, '+'),
    percentEncode(value, keeps('-_.~$&+:=@')),
    percentEncode(value, browserEscapes('"#<>\'')),
    percentEncode(value, browserEscapes('"#<>?`{}')),
  ];
}

// A browser's form encoding (URLSearchParams, a submitted form): "*" kept,
// "~" escaped, a space as "+".
function formEncode(value) {
  return percentEncode(value, keeps('*-._ ')).replace(/ /g, '+');
}

// The texts a browser's URL parser goes on with when a value is (part of)
// its input: tabs and newlines are removed wherever they stand, and C0
// controls and spaces at either end of the whole input, which the value may
// start, end or both.
function browserURLInputs(value) {
  const kept = value.replace(/[\t\n\r]/g, '');
  const leading = kept.replace(/^[\x00-\x20]+/, '');
  const trailing = kept.replace(/[\x00-\x20]+$/, '');
  return [kept, leading, trailing, leading.replace(/[\x00-\x20]+$/, '')];
}

// What a browser shows of a URL it parsed with the value in its query or
// path; in the path of an http(s) URL a backslash is a slash.
function browserURLForms(value) {
  return browserURLInputs(value).flatMap((input) => [
    percentEncode(input, browserEscapes('"#<>\'')),
    percentEncode(input.replace(/\\/g, '/'), browserEscapes('"#<>?`{}')),
  ]);
}

function valueForms(value) {
  const forms = [...eightForms(value), formEncode(value), ...browserURLForms(value)];
  const seen = new Set();
  const out = [];
  const add = (form) => {
    if (form !== '' && !seen.has(form)) {
      seen.add(form);
      out.push(form);
    }
  };
  forms.forEach(add);
  let start = 0;
  for (let level = 0; level < kJsonLevels; level++) {
    const end = out.length;
    for (let i = start; i < end; i++) {
      for (const [html, short, lines] of kJsonEscapings) add(jsonEscape(out[i], html, short, lines));
    }
    start = end;
  }
  return out;
}

function hiddenForms(values) {
  const forms = new Set();
  for (const value of values) {
    if (typeof value !== 'string' || Buffer.byteLength(value, 'utf8') < kMinHidden) continue;
    for (const form of valueForms(value)) {
      if (Buffer.byteLength(form, 'utf8') >= kMinHidden) forms.add(form);
    }
  }
  const bytes = (s) => Buffer.byteLength(s, 'utf8');
  return [...forms].sort((a, b) => bytes(b) - bytes(a));
}

// Returns a function that replaces every form of every value by "[redacted]"
// in one pass from the left: where several forms start, the longest goes,
// and replaced text is not looked at again, so a value inside a longer one
// goes with it.
function makeRedactor(values) {
  const forms = hiddenForms(values);
  const byFirst = new Map();
  for (const form of forms) {
    const first = form[0];
    if (!byFirst.has(first)) byFirst.set(first, []);
    byFirst.get(first).push(form);
  }
  return (input) => {
    const text = String(input);
    if (forms.length === 0) return text;
    let out = '';
    let i = 0;
    while (i < text.length) {
      const found = (byFirst.get(text[i]) || []).find((form) => text.startsWith(form, i));
      if (found) {
        out += kHidden;
        i += found.length;
      } else {
        out += text[i++];
      }
    }
    return out;
  };
}

function loadValues(file) {
  try {
    const values = JSON.parse(fs.readFileSync(file, 'utf8'));
    return Array.isArray(values) ? values.filter((v) => typeof v === 'string') : [];
  } catch {
    return [];
  }
}

// One line of an error for the answer. Hiding comes before cutting, so a cut
// never leaves part of a value behind.
function describeError(error, hide) {
  if (error === undefined || error === null) return '';
  let text;
  if (typeof error.message === 'string' && error.message !== '') text = error.message;
  else if (error.value !== undefined) text = String(error.value);
  else text = String(error);
  text = hide(text.replace(/\x1b\[[0-9;]*m/g, ''));
  const line = text.split('\n').map((l) => l.trim()).find((l) => l !== '');
  return clip(line || '', kErrorBytes);
}

function overrunText(timeoutSetting) {
  const seconds = Math.round(Number(timeoutSetting) / 1000);
  return Number.isFinite(seconds) && seconds !== 0
    ? `script exceeded its ${seconds}s timeout`
    : 'script exceeded its timeout';
}

// The test runner attaches one video per page, in the order they were
// saved, so a popup's short clip can come first. The wrapped test module
// names the failing page's (the attachment "browsercheck-page"); without
// that, the largest is the longest.
function withFailingVideoFirst(attachments) {
  let named = '';
  for (const attachment of attachments) {
    if (attachment.name !== 'browsercheck-page' || !attachment.body) continue;
    try {
      const page = JSON.parse(Buffer.from(attachment.body).toString('utf8'));
      if (page && typeof page.video === 'string') named = page.video;
    } catch {
      // Then the sizes decide.
    }
  }
  const size = (attachment) => {
    try {
      return fs.statSync(attachment.path).size;
    } catch {
      return -1;
    }
  };
  const videos = attachments.filter((a) => a.name === 'video' && a.path);
  const failing = videos.find((a) => named !== '' && path.basename(a.path) === named) ||
    videos.reduce((best, a) => (best === null || size(a) > size(best) ? a : best), null);
  return failing ? [failing, ...attachments.filter((a) => a !== failing)] : attachments;
}

function measurement(value) {
  return typeof value === 'number' && Number.isFinite(value) && value >= 0;
}

class BrowsercheckReporter {
  constructor() {
    const env = process.env;
    this.start = Date.now();
    this.work = env.BROWSERCHECK_WORK || '/work';
    this.maxSteps = Number(env.BROWSERCHECK_MAX_STEPS) || 20;
    this.overrun = overrunText(env.BROWSERCHECK_TIMEOUT_MS);
    this.clock = { deadline: Number(env.BROWSERCHECK_DEADLINE_MS), timeout: Number(env.BROWSERCHECK_TIMEOUT_MS) };
    this.hasEnv = env.BROWSERCHECK_HAS_ENV === '1';
    this.hide = makeRedactor(loadValues(path.join(this.work, 'redact.json')));
    this.steps = [];
    this.failed = false;
    this.runError = '';
    this.vitals = {};
    this.measured = false;
    this.kept = new Set();
    this.tests = new Map();
    this.scriptErrorSeen = false;
    this.testsToEnd = Infinity;
    this.final = false;
    this.scriptStarted = false;
    this.tookAllSaid = false;
    this.tearingDown = false;
  }

  onBegin(_config, suite) {
    this.testsToEnd = suite.allTests().length;
    // A browser that has not even launched by the end tells nothing through
    // the test runner: the answer would say only that the time ran out.
    const { deadline, timeout } = this.clock;
    if (deadline > 0 && timeout > 0) {
      const watch = setTimeout(() => {
        if (this.scriptStarted) return;
        this.tookAll(`the browser took ${Math.round((Date.now() - (deadline - timeout)) / 1000)} s to start; ` +
          'no time was left for the script');
      }, Math.max(0, deadline - kTookAllLeadMS - Date.now()));
      watch.unref();
    }
  }

  // While no step ran, the answer's error says why.
  tookAll(text) {
    if (this.steps.length > 0 || this.runError !== '') return;
    this.runError = text;
    this.tookAllSaid = true;
    this.write(false, '');
  }

  // A script that started after all was not left without time.
  started() {
    this.scriptStarted = true;
    if (this.tookAllSaid && !this.final) {
      this.tookAllSaid = false;
      this.runError = '';
    }
  }

  // A test's own function passed and only its teardown is left, which
  // cannot make it fail. When it is the last test the answer, not yet
  // final, says "up", which runner.js keeps should its deadline come first.
  bodyPassed(test) {
    this.testState(test).bodyPassed = true;
    if (this.final || this.failed || this.testsToEnd !== 1 || this.steps.length === 0) return;
    this.tearingDown = true;
    this.write(false, '');
  }

  onStepBegin(_test, _result, step) {
    if (step.category === 'test.step' && !step.parent) this.started();
  }

  printsToStdio() {
    return false;
  }

  // The wrapped test module says at once when the browser's start left the
  // script no time, so that should the run be stopped before the test ends,
  // the answer still says why no step ran; and it says when the script has
  // its page.
  onStdOut(chunk, test) {
    const text = Buffer.isBuffer(chunk) ? chunk.toString('utf8') : String(chunk);
    for (const line of text.split('\n')) {
      if (line.startsWith(kTookAllMark)) this.tookAll(line.slice(kTookAllMark.length).trim());
      else if (line.trim() === kStartedMark) this.started();
      else if (line.trim() === kPassedMark && test) this.bodyPassed(test);
    }
  }

  testState(test) {
    let state = this.tests.get(test.id);
    if (!state) {
      state = { steps: 0, down: false, bodyPassed: false };
      this.tests.set(test.id, state);
    }
    return state;
  }

  push(step) {
    const name = this.hide(step.name);
    const error = step.error ? this.hide(step.error) : '';
    if (step.status === 'down') this.failed = true;
    if (this.steps.length >= this.maxSteps) {
      if (step.status === 'down' && this.runError === '') {
        this.runError = `step limit (${this.maxSteps}) reached; ${name}: ${error || 'failed'}`;
      }
      return;
    }
    const kept = {
      name: clip(name, kNameBytes) || `step ${this.steps.length + 1}`,
      status: step.status,
      ms: step.ms,
    };
    if (step.status === 'down' && error) kept.error = clip(error, kErrorBytes);
    this.steps.push(kept);
    this.write(false, '');
  }

  onStepEnd(test, result, step) {
    if (step.category !== 'test.step' || step.parent) return;
    const state = this.testState(test);
    state.steps++;
    const ms = Math.max(0, Math.round(step.duration));
    if ((step.annotations || []).some((a) => a.type === 'skip')) {
      this.push({ name: step.title, status: 'skipped', ms: 0 });
    } else if (step.error) {
      state.down = true;
      this.push({ name: step.title, status: 'down', ms, error: describeError(step.error, this.hide) });
    } else {
      this.push({ name: step.title, status: 'up', ms });
    }
  }

  onTestEnd(test, result) {
    const state = this.testState(test);
    this.foldVitals(result.attachments || []);
    const outcome = typeof test.outcome === 'function' ? test.outcome() : '';
    const ms = Math.max(0, Math.round(result.duration || 0));
    const skipped = result.status === 'skipped' || outcome === 'skipped';
    const passed = outcome === 'expected' || outcome === 'flaky' || (state.bodyPassed && !state.down);
    if (skipped) {
      if (state.steps === 0) this.push({ name: test.title, status: 'skipped', ms: 0 });
    } else if (passed) {
      if (state.steps === 0) this.push({ name: test.title, status: 'up', ms });
    } else {
      this.failed = true;
      this.keepArtifacts(result.attachments || []);
      if (state.steps === 0 || !state.down) {
        this.push({ name: test.title, status: 'down', ms, error: this.testError(result) });
      }
    }
    // Once the last test has ended the answer is whole: what the test
    // runner does after it (closing the browser, its run's own timeout)
    // cannot make a journey whose steps passed down, nor keep one that
    // failed from its answer.
    // A failed try that the test runner retries is not the test's end.
    const retried = !skipped && !passed && (result.retry || 0) < (test.retries || 0);
    if (!retried && --this.testsToEnd === 0) this.finish();
  }

  testError(result) {
    if (result.status === 'interrupted') return this.overrun;
    const described = describeError(result.error, this.hide);
    if (described) return described;
    return result.status === 'timedOut' ? 'test timed out' : 'test failed';
  }

  onError(error) {
    if (this.scriptErrorSeen) return;
    this.scriptErrorSeen = true;
    this.push({ name: 'script', status: 'down', ms: 0, error: describeError(error, this.hide) || 'script failed' });
  }

  onEnd(result) {
    if (this.final) return;
    const status = result && result.status;
    if (status === 'timedout') {
      this.failed = true;
      if (this.runError === '') this.runError = this.overrun;
    } else if (status !== 'passed') {
      this.failed = true;
    }
    this.finish();
  }

  finish() {
    let outcome = this.failed ? 'down' : 'up';
    if (this.steps.length === 0 && outcome === 'up') {
      outcome = 'down';
      this.runError = 'the script ran no tests';
    }
    this.final = true;
    this.write(true, outcome);
  }

  // Each metric keeps the worst value any test measured.
  foldVitals(attachments) {
    for (const attachment of attachments) {
      if (attachment.name !== 'browsercheck-vitals' || !attachment.body) continue;
      let decoded;
      try {
        decoded = JSON.parse(Buffer.from(attachment.body).toString('utf8'));
      } catch {
        continue;
      }
      if (!decoded || typeof decoded !== 'object') continue;
      this.measured = true;
      for (const name of kVitals) {
        const value = decoded[name];
        if (measurement(value) && (this.vitals[name] === undefined || value > this.vitals[name])) {
          this.vitals[name] = value;
        }
      }
    }
  }

  // The first failed test supplies each kind; later ones fill only the kinds
  // still missing. A copy that fails leaves the kind missing, nothing more.
  keepArtifacts(attachments) {
    for (const attachment of withFailingVideoFirst(attachments)) {
      const file = kArtifactFiles[attachment.name];
      if (!file || !attachment.path || this.kept.has(attachment.name)) continue;
      if (attachment.name === 'trace' && this.hasEnv) continue;
      try {
        const dir = path.join(this.work, 'artifacts');
        fs.mkdirSync(dir, { recursive: true });
        const target = path.join(dir, file);
        fs.copyFileSync(attachment.path, target + '.tmp');
        fs.renameSync(target + '.tmp', target);
        this.kept.add(attachment.name);
      } catch {
        // Reported as a missing artifact by the host.
      }
    }
  }

  answer(final, outcome) {
    const out = {
      final,
      outcome: final ? outcome : this.tearingDown && !this.failed ? 'up' : '',
      steps: this.steps,
      total_ms: Math.max(0, Date.now() - this.start),
    };
    if (this.measured) {
      out.vitals = {};
      for (const name of kVitals) out.vitals[name] = this.vitals[name] === undefined ? null : this.vitals[name];
    }
    const error = clip(this.hide(this.runError), kErrorBytes);
    if (error) out.error = error;
    return out;
  }

  write(final, outcome) {
    if (this.final && !final) return;
    const file = path.join(this.work, 'result.json');
    try {
      fs.writeFileSync(file + '.reporter.tmp', JSON.stringify(this.answer(final, outcome)));
      fs.renameSync(file + '.reporter.tmp', file);
    } catch {
      // runner.js finishes the answer from what is there.
    }
  }
}

module.exports = BrowsercheckReporter;
module.exports.BrowsercheckReporter = BrowsercheckReporter;
module.exports.clip = clip;
module.exports.hiddenForms = hiddenForms;
module.exports.makeRedactor = makeRedactor;
module.exports.eightForms = eightForms;
module.exports.describeError = describeError;
module.exports.overrunText = overrunText;
