'use strict';
// Stands in for the test runner's command-line script in runner.js's tests:
// it plays the behaviour named in the work directory's fake.json and leaves
// what it was given in seen.json.

const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { spawn } = require('node:child_process');

const work = process.cwd();
const mode = JSON.parse(fs.readFileSync(path.join(work, 'fake.json'), 'utf8'));

function answer(final, outcome, steps, extra = {}) {
  const file = path.join(work, 'result.json');
  fs.writeFileSync(file + '.reporter.tmp', JSON.stringify({ final, outcome, steps, total_ms: 5, ...extra }));
  fs.renameSync(file + '.reporter.tmp', file);
}

fs.writeFileSync(path.join(work, 'seen.json'), JSON.stringify({ argv: process.argv.slice(2), env: process.env }));

const up = (name) => ({ name, status: 'up', ms: 3 });

switch (mode.kind) {
  case 'pass':
    answer(true, 'up', [up('one')], { vitals: { lcp_ms: 900, cls: 0, inp_ms: null } });
    break;
  case 'final-then-fail':
    answer(true, 'up', [up('one')]);
    process.stderr.write('late trouble\n');
    process.exit(3);
    break;
  case 'steps-then-crash':
    answer(false, '', mode.steps, mode.vitals ? { vitals: mode.vitals } : {});
    process.stderr.write('first line\n' + 'x'.repeat(5000) + '\n' + mode.lastLine + '\n\n');
    process.exit(1);
    break;
  case 'signal':
    process.kill(process.pid, mode.signal);
    break;
  case 'hang': {
    answer(false, '', [up('before the hang')]);
    // A grandchild in the same group, which the overrun must take too.
    const sleeper = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], { stdio: 'ignore' });
    fs.writeFileSync(path.join(work, 'grandchild.pid'), String(sleeper.pid));
    setInterval(() => {}, 1000);
    break;
  }
  case 'passed-then-hang':
    // What the reporter writes once the last test passed, before the test
    // runner's teardown, which then outlasts the run.
    answer(false, 'up', [up('one')]);
    setInterval(() => {}, 1000);
    break;
  case 'said-then-hang':
    // What the reporter writes when the browser's start took the budget,
    // steps too when asked; then nothing more.
    answer(false, '', mode.steps || [], { error: 'the browser took 29 s to start; no time was left for the script' });
    setInterval(() => {}, 1000);
    break;
  case 'forward': {
    // Talks through runner.js's forwarder to the host's egress socket.
    const conn = net.connect(Number(process.env.BROWSERCHECK_PROXY_PORT), '127.0.0.1');
    let got = '';
    conn.on('data', (b) => (got += b));
    conn.on('end', () => {
      fs.writeFileSync(path.join(work, 'forwarded.txt'), got);
      answer(true, 'up', [up('forwarded')]);
      process.exit(0);
    });
    conn.end('ping through the forwarder');
    break;
  }
  default:
    throw new Error('unknown mode ' + mode.kind);
}
