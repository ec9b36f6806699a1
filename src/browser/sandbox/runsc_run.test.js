'use strict';
// The scripts inside a real gVisor sandbox, as the runner starts one: the
// root file system laid out by scripts/browser-rootfs (read-only), the work
// directory bound at /work and owned by the sandbox user, no network, and
// the env socket and the egress proxy (a stand-in that lets through nothing
// but the stub shop) reached through the host's unix sockets. Real journeys
// with headless chromium run inside it.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawn } = require('node:child_process');
const { makeWork, serveEnv, serveEgress, startShop, closedPort, readJSON } = require('./test_host');
const {
  passingScript, checkPassing, kFailingScript, checkFailing, hungScript, checkHung, reachedAfter, kHungCases,
  kOneStepScript, checkOneStep, kGalleryScript, checkGallery, kPopupScript, checkPopup,
} = require('./journeys');

const rootfsScript = path.join(__dirname, '..', '..', '..', 'scripts', 'browser-rootfs');
const runsc = process.env.RUNSC || '/usr/bin/runsc';
const kSandboxUser = 65534;

function platform() {
  const flags = execFileSync(runsc, ['flags'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  return /systrap/.test(flags) ? 'systrap' : 'ptrace';
}

function spec(rootfs, work) {
  const tmpfs = (destination, options) => ({ destination, type: 'tmpfs', source: 'tmpfs', options });
  return {
    ociVersion: '1.0.0',
    process: {
      user: { uid: kSandboxUser, gid: kSandboxUser },
      args: ['/usr/bin/node', '/work/runner.js'],
      env: [
        'PATH=/usr/local/bin:/usr/bin:/bin',
        'HOME=/tmp',
        'TMPDIR=/tmp',
        'PLAYWRIGHT_BROWSERS_PATH=/ms-playwright',
        'BROWSERCHECK_PLAYWRIGHT_CLI=/opt/playwright/node_modules/playwright/cli.js',
        'BROWSERCHECK_PLAYWRIGHT_TEST=/opt/playwright/node_modules/@playwright/test',
        'BROWSERCHECK_WORK=/work',
      ],
      cwd: '/work',
      capabilities: { bounding: [], effective: [], inheritable: [], permitted: [], ambient: [] },
      rlimits: [{ type: 'RLIMIT_NOFILE', hard: 4096, soft: 4096 }],
      noNewPrivileges: true,
    },
    root: { path: rootfs, readonly: true },
    hostname: 'browsercheck',
    mounts: [
      { destination: '/proc', type: 'proc', source: 'proc' },
      { destination: '/dev', type: 'tmpfs', source: 'tmpfs' },
      { destination: '/sys', type: 'sysfs', source: 'sysfs', options: ['nosuid', 'noexec', 'nodev', 'ro'] },
      tmpfs('/tmp', ['nosuid', 'nodev', 'size=256m', 'mode=1777']),
      tmpfs('/dev/shm', ['nosuid', 'nodev', 'noexec', 'size=256m', 'mode=1777']),
      { destination: '/work', type: 'bind', source: work, options: ['rbind', 'rw', 'nosuid', 'nodev'] },
    ],
    linux: {
      namespaces: [{ type: 'pid' }, { type: 'network' }, { type: 'ipc' }, { type: 'uts' }, { type: 'mount' }],
    },
  };
}

function run(file, args) {
  const child = spawn(file, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (b) => (stderr += b));
  return new Promise((resolve) => child.on('close', (code) => resolve({ code, stderr })));
}

// One sandbox run of `script` against the shop, laid out as the runner lays
// it out; resolves with the work directory, the answer, what the egress
// stand-in saw and how long the run took to reach the shop.
async function sandboxRun(t, { rootfs, site, script, env, timeoutMS = 60000 }) {
  const { port } = site.address();
  const work = makeWork({
    request: { url: `http://127.0.0.1:${port}/`, max_steps: 20, timeout_ms: timeoutMS },
    script,
  });
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  const envServer = await serveEnv(work, JSON.stringify(env) + '\n');
  t.after(() => envServer.close());
  const egress = await serveEgress(work, `127.0.0.1:${port}`);
  t.after(() => egress.server.close());
  execFileSync('chown', ['-R', `${kSandboxUser}:${kSandboxUser}`, work]);
  fs.chmodSync(work, 0o700);
  for (const sock of ['env.sock', 'egress.sock']) fs.chmodSync(path.join(work, sock), 0o600);

  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'sandbox-bundle-'));
  t.after(() => fs.rmSync(base, { recursive: true, force: true }));
  const bundle = path.join(base, 'bundle');
  fs.mkdirSync(bundle, { mode: 0o700 });
  fs.writeFileSync(path.join(bundle, 'config.json'), JSON.stringify(spec(rootfs, work)), { mode: 0o600 });
  const root = path.join(base, 'runsc-root');
  fs.mkdirSync(root, { mode: 0o700 });
  const id = 'bc-' + require('node:crypto').randomBytes(12).toString('hex');
  t.after(() => run(runsc, ['--root', root, 'delete', '--force', id]));

  const startedAt = Date.now();
  const exit = await run(runsc, [
    '--root', root, `--platform=${platform()}`, '--network=none', '--host-uds=open', '--overlay2=none',
    'run', '--bundle', bundle, id,
  ]);
  assert.strictEqual(exit.code, 0, exit.stderr);
  return {
    work,
    answer: readJSON(path.join(work, 'result.json')),
    egress: egress.seen,
    reached: reachedAfter(site, startedAt),
  };
}

test('real browser journeys inside a gVisor sandbox', async (t) => {
  assert.strictEqual(process.getuid(), 0, 'runsc and the root file system need root');
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'sandbox-runsc-'));
  const rootfs = path.join(base, 'rootfs');
  t.after(() => {
    execFileSync(rootfsScript, ['teardown', rootfs]);
    fs.rmSync(base, { recursive: true, force: true });
  });
  execFileSync(rootfsScript, ['setup', rootfs], { stdio: ['ignore', 'ignore', 'inherit'] });
  const site = await startShop();
  t.after(() => site.close());
  // The page's image at this loopback port must be refused by the egress
  // proxy: the sandbox has no other way out.
  const closed = await closedPort();

  const reached = [];
  await t.test('a passing journey reports its steps and Web Vitals', async (t) => {
    const { work, answer, egress, reached: after } = await sandboxRun(t, {
      rootfs,
      site,
      script: passingScript(closed),
      env: { SHOP_TOKEN: 'hunter2-token' },
    });
    reached.push(after);
    // The check's value reached the script, and the answer hides it.
    checkPassing(answer, '[redacted]');
    assert.ok(egress.allowed > 0);
    assert.ok(egress.refused.includes(`127.0.0.1:${closed}`), JSON.stringify(egress));
    // The value came over the env socket, and only through it: the sandbox
    // wrote it for the reporter and nowhere else.
    assert.deepStrictEqual(readJSON(path.join(work, 'redact.json')), ['hunter2-token']);
    assert.strictEqual(fs.statSync(path.join(work, 'result.json')).uid, kSandboxUser);
    assert.ok(!fs.existsSync(path.join(work, 'artifacts')), 'a passing run keeps no artifacts');
  });

  // A form-encoded value in a step title across the 128-byte cut, and what a
  // script can read of /etc: the few files the root file system binds and
  // writes, nothing else of the host's.
  await t.test('a journey sees only the sandbox\'s /etc and shows no piece of a value', async (t) => {
    const { kSecrets, pieceShown } = require('./secret_cases');
    const secret = 'p@ss w\u00f6rd&<T>!';
    const script = `
      import { test, expect } from '@playwright/test';
      import * as fs from 'node:fs';
      test('look around', async ({ page }) => {
        const form = new URLSearchParams({ p: process.env.SHOP_SECRET }).toString();
        await test.step('x'.repeat(128 - 16) + form + ' end', async () => {
          await page.goto('/');
          await expect(page.locator('#hero')).toBeVisible();
        });
        // A value saved with its newline, in a query: the browser drops the
        // newline, and the step's title shows what it made of the URL.
        await page.goto('/?k=' + process.env.SHOP_LINE);
        await test.step('at ' + page.url(), async () => {});
        await test.step('list /etc', async () => {
          const readable = [];
          const walk = (dir) => {
            for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
              const file = dir + '/' + entry.name;
              if (entry.isDirectory()) walk(file);
              else {
                try {
                  fs.readFileSync(file);
                  readable.push(file);
                } catch {}
              }
            }
          };
          walk('/etc');
          fs.writeFileSync('/work/etc-readable.json', JSON.stringify(readable.sort()));
        });
      });
    `;
    const line = 'hunter2-line\n';
    const { work, answer } = await sandboxRun(t, { rootfs, site, script, env: { SHOP_SECRET: secret, SHOP_LINE: line } });
    const text = JSON.stringify(answer);
    assert.strictEqual(answer.outcome, 'up', text);
    assert.ok(answer.steps[0].name.includes('[redacted]') || answer.steps[0].name.endsWith('[redac'), text);
    assert.strictEqual(answer.steps[1].name, `at http://127.0.0.1:${site.address().port}/?k=[redacted]`, text);
    const forms = [...kSecrets, secret, line].flatMap((s) => require('./runner').hiddenForms([s]));
    assert.strictEqual(pieceShown(text, forms), '', text);

    const readable = readJSON(path.join(work, 'etc-readable.json'));
    const top = [...new Set(readable.map((f) => f.split('/')[2]))].sort();
    assert.deepStrictEqual(top, ['alternatives', 'fonts', 'group', 'hosts', 'ld.so.cache', 'localtime', 'nsswitch.conf', 'passwd', 'ssl']);
    assert.ok(readable.includes('/etc/ssl/certs/ca-certificates.crt'), JSON.stringify(readable));
    assert.ok(readable.includes('/etc/fonts/fonts.conf'), JSON.stringify(readable));
    for (const secretFile of ['/etc/machine-id', '/etc/hostname', '/etc/resolv.conf', '/etc/shadow']) {
      assert.ok(!readable.includes(secretFile), secretFile);
    }
    t.diagnostic(`a script reads ${readable.length} files of /etc: ${top.join(' ')}`);
    const host = execFileSync('find', ['/etc', '-type', 'f'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] })
      .split('\n').filter((l) => l !== '');
    t.diagnostic(`of the host's ${host.length} files of /etc`);
    // The list itself, for whoever reviews what the sandbox is given; the
    // link farms, whose links lead into /usr, by their count.
    const farms = ['/etc/alternatives/', '/etc/ssl/certs/'];
    for (const farm of farms) {
      t.diagnostic(`readable: ${readable.filter((f) => f.startsWith(farm)).length} entries of ${farm}`);
    }
    for (const file of readable.filter((f) => !farms.some((farm) => f.startsWith(farm)))) {
      t.diagnostic(`readable: ${file}`);
    }
  });

  await t.test('a failing journey keeps its screenshot, video and trace', async (t) => {
    const { work, answer, reached: after } = await sandboxRun(t, { rootfs, site, script: kFailingScript, env: {} });
    reached.push(after);
    for (const kept of checkFailing(work, answer)) {
      assert.strictEqual(fs.statSync(kept).uid, kSandboxUser, kept);
    }
    assert.deepStrictEqual(readJSON(path.join(work, 'redact.json')), []);
  });

  // At the budgets an operator gives, counted from the request as the host
  // counts them: a short one still holds the browser's start and a step.
  await t.test('a one-step journey is up at 30s', async (t) => {
    const { answer, reached: after } = await sandboxRun(t, { rootfs, site, script: kOneStepScript, env: {}, timeoutMS: 30000 });
    t.diagnostic(`the browser reached the shop after ${after} ms`);
    checkOneStep(answer);
  });

  // A page that never answers: the test runner stops the script in the
  // middle of its navigation and still has the time to write what it kept.
  for (const hung of kHungCases) {
    await t.test(`${hung.title} keeps its step, video and trace`, async (t) => {
      const script = hungScript(hung.shopFirst);
      const { work, answer, reached: after } = await sandboxRun(t, { rootfs, site, script, env: {}, timeoutMS: hung.timeoutMS });
      t.diagnostic(`the browser reached the shop after ${after} ms; earlier runs: ${reached.join(', ')} ms`);
      for (const kept of checkHung(work, answer, hung.shopFirst)) {
        assert.strictEqual(fs.statSync(kept).uid, kSandboxUser, kept);
      }
      assert.ok(answer.total_ms < hung.timeoutMS, JSON.stringify(answer));
    });
  }

  await t.test('a page still loading at the default budget keeps its step and evidence', async (t) => {
    const { work, answer } = await sandboxRun(t, { rootfs, site, script: kGalleryScript, env: {}, timeoutMS: 60000 });
    checkGallery(work, answer);
  });

  await t.test('a failure after a popup keeps the failing page\'s video', async (t) => {
    // The longest budget a check may have: the journey is about which video
    // is kept, and a popup costs a busy sandbox many seconds.
    const { work, answer } = await sandboxRun(t, { rootfs, site, script: kPopupScript, env: {}, timeoutMS: 120000 });
    const { seconds } = checkPopup(work, answer);
    t.diagnostic(`the kept video is ${seconds} s long`);
  });
});
