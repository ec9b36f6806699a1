'use strict';
// The sandbox's only process. It takes the check's variables from the host,
// opens the way out through the host's egress proxy, runs the test runner
// under the run's deadline and makes sure a final answer is in result.json
// whenever the test runner left none.

const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { spawn } = require('node:child_process');

const kErrorBytes = 512;
const kEnvCap = 1048576;
const kMinHidden = 4;
const kHidden = '[redacted]';
const kStderrKeep = 4096;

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

function messageOf(err) {
  if (err instanceof Error) return err.message;
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

// The first line of a failure's message; finish cuts it for the answer
// once it is hidden, so the cut cannot split a value's form.
function firstLine(err) {
  const text = messageOf(err);
  const nl = text.indexOf('\n');
  return nl < 0 ? text : text.slice(0, nl);
}

// The last non-empty line. A tail that was cut at its start begins inside a
// line, which may hold a piece of a value no form matches: that line goes.
function lastLine(text, cut = false) {
  if (cut) {
    const nl = text.indexOf('\n');
    text = nl < 0 ? '' : text.slice(nl + 1);
  }
  const lines = text.split('\n').map((l) => l.trim()).filter((l) => l !== '');
  return lines.length ? lines[lines.length - 1] : '';
}

function exitText(code, signal, stderrTail, cut = false) {
  const how = signal ? `signal ${signal}` : `code ${code}`;
  return `test runner exited (${how}) without a result: ${lastLine(stderrTail, cut)}`;
}

function overrunText(timeoutMS) {
  return `script exceeded its ${Math.round(timeoutMS / 1000)}s timeout`;
}

// The answer's JSON with its keys in the order the host reads them.
function encodeAnswer(answer) {
  const out = {
    final: answer.final,
    outcome: answer.outcome,
    steps: answer.steps,
    total_ms: answer.total_ms,
  };
  if (answer.vitals !== undefined) out.vitals = answer.vitals;
  if (answer.error) out.error = answer.error;
  return JSON.stringify(out);
}

// Replaces the answer by a rename, so the host never reads half of one.
function writeAnswer(file, suffix, answer) {
  const tmp = file + suffix;
  fs.writeFileSync(tmp, encodeAnswer(answer));
  fs.renameSync(tmp, file);
}

function readAnswer(file) {
  try {
    const answer = JSON.parse(fs.readFileSync(file, 'utf8'));
    return answer && typeof answer === 'object' && !Array.isArray(answer) ? answer : null;
  } catch {
    return null;
  }
}

function readEnvSocket(sockPath) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    let done = false;
    const fail = (err) => {
      if (done) return;
      done = true;
      conn.destroy();
      reject(err);
    };
    const conn = net.connect(sockPath);
    conn.on('data', (chunk) => {
      size += chunk.length;
      if (size > kEnvCap) return fail(new Error('environment larger than its cap'));
      chunks.push(chunk);
    });
    conn.on('error', fail);
    conn.on('end', () => {
      if (done) return;
      done = true;
      conn.destroy();
      resolve(Buffer.concat(chunks).toString('utf8'));
    });
  });
}

function decodeVariables(text) {
  if (text.trim() === '') return {};
  const value = JSON.parse(text);
  return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
}

// A local TCP listener that the browser uses as its HTTP proxy: each
// connection is spliced onto a fresh connection to the host's egress proxy.
function startForwarder(egressPath) {
  return new Promise((resolve, reject) => {
    // Half-open on both sides, so that a peer that has finished sending still
    // gets its answer.
    const server = net.createServer({ allowHalfOpen: true }, (local) => {
      const remote = net.connect({ path: egressPath, allowHalfOpen: true });
      const drop = () => {
        local.destroy();
        remote.destroy();
      };
      local.on('error', drop).on('close', drop);
      remote.on('error', drop).on('close', drop);
      local.pipe(remote);
      remote.pipe(local);
    });
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      server.unref();
      resolve(server);
    });
  });
}

// The test runner's environment: the check's variables first, then ours,
// so that none of ours can be replaced by a check variable.
function childEnv(own, variables, run) {
  const env = {};
  for (const [name, value] of Object.entries(variables)) {
    if (typeof value === 'string') env[name] = value;
  }
  const set = (name, value) => {
    if (value !== undefined) env[name] = String(value);
  };
  for (const name of ['PATH', 'HOME', 'TMPDIR', 'PLAYWRIGHT_BROWSERS_PATH', 'BROWSERCHECK_PLAYWRIGHT_TEST']) {
    set(name, own[name]);
  }
  set('BROWSERCHECK_WORK', run.work);
  set('BROWSERCHECK_URL', run.url);
  set('BROWSERCHECK_MAX_STEPS', run.maxSteps);
  set('BROWSERCHECK_BUDGET_MS', run.budgetMS);
  set('BROWSERCHECK_DEADLINE_MS', run.deadlineMS);
  set('BROWSERCHECK_TIMEOUT_MS', run.timeoutMS);
  set('BROWSERCHECK_PROXY_PORT', run.proxyPort);
  set('BROWSERCHECK_HAS_ENV', Object.keys(variables).length > 0 ? '1' : '0');
  // Without it the test runner takes a page snapshot of a failed test for
  // an error-context file that nothing keeps, and on a page whose navigation
  // is pending that snapshot waits out its 5 s, time the video and trace
  // need before the deadline.
  set('PLAYWRIGHT_NO_COPY_PROMPT', '1');
  return env;
}

function readRequest(file) {
  const request = JSON.parse(fs.readFileSync(file, 'utf8'));
  if (!request || typeof request !== 'object' || Array.isArray(request)) {
    throw new Error('request.json: not an object');
  }
  if (typeof request.timeout_ms !== 'number' || !Number.isFinite(request.timeout_ms)) {
    throw new Error('request.json: timeout_ms is not a number');
  }
  return request;
}

class Run {
  constructor(own) {
    this.own = own;
    this.start = Date.now();
    this.work = own.BROWSERCHECK_WORK || '/work';
    this.resultFile = path.join(this.work, 'result.json');
    this.hide = (text) => String(text);
    this.finished = false;
    this.child = null;
    this.timer = null;
    this.killedByUs = false;
    this.stderrTail = '';
    this.stderrCut = false;
  }

  sinceStart() {
    return Math.max(0, Date.now() - this.start);
  }

  // Makes the answer final unless it already is, then ends the process.
  finish(outcome, error) {
    if (this.finished) process.exit(0);
    this.finished = true;
    const current = readAnswer(this.resultFile);
    if (!current || current.final !== true) {
      const steps = Array.isArray(current && current.steps) ? current.steps : [];
      const answer = {
        final: true,
        outcome,
        steps: steps.map((step) => this.rehide(step)),
        total_ms: this.sinceStart(),
        error: clip(this.hide(error || (current && typeof current.error === 'string' ? current.error : '')), kErrorBytes),
      };
      if (current && current.vitals !== undefined) answer.vitals = current.vitals;
      try {
        writeAnswer(this.resultFile, '.runner.tmp', answer);
      } catch {
        // Nothing left to report through: the host sees an answer that is not final.
      }
    }
    process.exit(0);
  }

  rehide(step) {
    if (!step || typeof step !== 'object') return step;
    const out = { ...step };
    if (typeof out.name === 'string') out.name = this.hide(out.name);
    if (typeof out.error === 'string') out.error = this.hide(out.error);
    return out;
  }

  async main() {
    writeAnswer(this.resultFile, '.runner.tmp', { final: false, outcome: '', steps: [], total_ms: 0 });
    const request = readRequest(path.join(this.work, 'request.json'));
    this.timeoutMS = request.timeout_ms;
    this.deadline = this.start + request.timeout_ms;

    let variables;
    let forwarder;
    try {
      variables = decodeVariables(await readEnvSocket(path.join(this.work, 'env.sock')));
      const values = Object.values(variables).filter((v) => typeof v === 'string');
      this.hide = makeRedactor(values);
      fs.writeFileSync(path.join(this.work, 'redact.json'), JSON.stringify(values), { mode: 0o600 });
      forwarder = await startForwarder(path.join(this.work, 'egress.sock'));
    } catch (err) {
      return this.finish('error', 'runner setup: ' + firstLine(err));
    }

    const env = childEnv(this.own, variables, {
      work: this.work,
      url: request.url,
      maxSteps: request.max_steps,
      budgetMS: Math.max(1000, this.deadline - Date.now()),
      deadlineMS: this.deadline,
      timeoutMS: request.timeout_ms,
      proxyPort: forwarder.address().port,
    });
    this.startTestRunner(env);
  }

  startTestRunner(env) {
    const args = [this.own.BROWSERCHECK_PLAYWRIGHT_CLI, 'test', '--config', path.join(this.work, 'playwright.config.js')];
    let child;
    try {
      child = spawn(process.execPath, args, {
        cwd: this.work,
        env,
        stdio: ['ignore', 'ignore', 'pipe'],
        detached: true,
      });
    } catch (err) {
      return this.finish('error', 'test runner: ' + firstLine(err));
    }
    this.child = child;
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => {
      const all = this.stderrTail + text;
      if (all.length > kStderrKeep) this.stderrCut = true;
      this.stderrTail = all.slice(-kStderrKeep);
    });

    this.timer = setTimeout(() => this.overrun(), Math.max(0, this.deadline - Date.now()));
    this.timer.unref();

    child.on('error', (err) => {
      if (child.pid === undefined) this.finish('error', 'test runner: ' + firstLine(err));
    });
    child.on('exit', (code, signal) => this.exited(code, signal));
  }

  killGroup() {
    if (!this.child || this.child.pid === undefined) return;
    try {
      process.kill(-this.child.pid, 'SIGKILL');
    } catch {
      // The group is gone already.
    }
  }

  overrun() {
    this.killedByUs = true;
    this.killGroup();
    // No step ran, and the reporter said why (the browser's start took the
    // budget): that is the answer's error, not the overrun.
    const current = readAnswer(this.resultFile);
    // The reporter said the script passed and only the test runner's
    // teardown was left: the journey is up.
    if (current && current.final !== true && current.outcome === 'up') return this.finish('up');
    const noSteps = !current || !Array.isArray(current.steps) || current.steps.length === 0;
    const said = noSteps && current && typeof current.error === 'string' ? current.error : '';
    this.finish('down', said || overrunText(this.timeoutMS));
  }

  exited(code, signal) {
    clearTimeout(this.timer);
    const killedOutside = signal === 'SIGKILL' && !this.killedByUs;
    this.killGroup();
    // The error output may still hold its last lines; the group is dead, so
    // the pipe closes promptly unless something escaped the group.
    let settled = false;
    const settle = () => {
      if (settled) return;
      settled = true;
      this.afterExit(code, signal, killedOutside);
    };
    this.child.stderr.on('close', settle);
    setTimeout(settle, 2000);
    if (this.child.stderr.closed || this.child.stderr.destroyed) settle();
  }

  afterExit(code, signal, killedOutside) {
    const current = readAnswer(this.resultFile);
    if (current && current.final === true) return this.finish(current.outcome);
    // Killed by the sandbox's memory limit: the host explains it from its
    // own accounting, so the answer stays as the reporter left it.
    if (killedOutside) process.exit(0);
    const hasSteps = Array.isArray(current && current.steps) && current.steps.length > 0;
    this.finish(hasSteps ? 'down' : 'error', exitText(code, signal, this.stderrTail, this.stderrCut));
  }
}

function main() {
  const run = new Run(process.env);
  const failed = (err) => run.finish('error', 'runner: ' + firstLine(err));
  process.on('uncaughtException', failed);
  run.main().catch(failed);
}

module.exports = {
  clip,
  hiddenForms,
  makeRedactor,
  eightForms,
  firstLine,
  lastLine,
  exitText,
  overrunText,
  encodeAnswer,
  decodeVariables,
  childEnv,
};

if (require.main === module) main();
