'use strict';
// The host's side of a sandbox run, for the scripts' tests: a work directory
// laid out as the runner lays it out, the one-shot env socket, and an egress
// proxy on a unix socket that lets through only one destination.

const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

const kScripts = [
  ['runner.js', 'runner.js'],
  ['reporter.js', 'reporter.js'],
  ['playwright.config.js', 'playwright.config.js'],
  ['index.js', 'node_modules/@playwright/test/index.js'],
  ['package.json', 'node_modules/@playwright/test/package.json'],
];

function makeWork({ request, script = '' }) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'sandbox-work-'));
  for (const [from, to] of kScripts) {
    fs.mkdirSync(path.dirname(path.join(work, to)), { recursive: true });
    fs.copyFileSync(path.join(__dirname, from), path.join(work, to));
  }
  fs.mkdirSync(path.join(work, 'tests'));
  fs.writeFileSync(path.join(work, 'tests', 'check.spec.ts'), script);
  fs.writeFileSync(path.join(work, 'request.json'), typeof request === 'string' ? request : JSON.stringify(request));
  return work;
}

// Serves the given text once on env.sock, as the host does.
function serveEnv(work, text) {
  const server = net.createServer((conn) => {
    server.close();
    conn.end(text);
  });
  return new Promise((resolve) => server.listen(path.join(work, 'env.sock'), () => resolve(server)));
}

function splitAuthority(authority) {
  const at = authority.lastIndexOf(':');
  return { host: authority.slice(0, at).replace(/^\[|\]$/g, ''), port: Number(authority.slice(at + 1)) };
}

// A small HTTP proxy (CONNECT and absolute-form requests) that dials only
// `allowed` ("host:port") and answers 403 for anything else.
function serveEgress(work, allowed) {
  const seen = { allowed: 0, refused: [] };
  const server = net.createServer((conn) => {
    let head = Buffer.alloc(0);
    const onData = (chunk) => {
      head = Buffer.concat([head, chunk]);
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) return;
      conn.off('data', onData);
      conn.pause();
      const rest = head.subarray(end + 4);
      const [line, ...headers] = head.subarray(0, end).toString('latin1').split('\r\n');
      const [method, target, version] = line.split(' ');
      let authority;
      let forward = null;
      if (method === 'CONNECT') {
        authority = target;
      } else {
        let url;
        try {
          url = new URL(target);
        } catch {
          conn.end('HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n');
          return;
        }
        authority = url.host;
        const kept = headers.filter((h) => !/^(proxy-connection|connection|keep-alive):/i.test(h));
        forward = [`${method} ${url.pathname}${url.search} ${version}`, ...kept, 'Connection: close', '', ''].join('\r\n');
      }
      if (authority !== allowed) {
        seen.refused.push(authority);
        conn.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
        return;
      }
      seen.allowed++;
      const { host, port } = splitAuthority(authority);
      const up = net.connect(port, host, () => {
        if (forward === null) conn.write('HTTP/1.1 200 Connection Established\r\n\r\n');
        else up.write(forward);
        if (rest.length) up.write(rest);
        conn.pipe(up);
        up.pipe(conn);
        conn.resume();
      });
      const drop = () => {
        up.destroy();
        conn.destroy();
      };
      up.on('error', drop).on('close', drop);
      conn.on('error', drop).on('close', drop);
    };
    conn.on('data', onData);
    conn.on('error', () => conn.destroy());
  });
  return new Promise((resolve) => server.listen(path.join(work, 'egress.sock'), () => resolve({ server, seen })));
}

// Runs runner.js as the sandbox runs it and resolves with its exit.
function runRunner(work, env) {
  const child = spawn(process.execPath, [path.join(work, 'runner.js')], {
    cwd: work,
    env: { BROWSERCHECK_WORK: work, PATH: process.env.PATH, HOME: work, TMPDIR: os.tmpdir(), ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (b) => (stderr += b));
  return new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal, stderr })));
}

// The stub shop of the real journeys. Its page also asks for an image at a
// loopback port named by the query, which no egress proxy may let through.
// The click's answer comes last: on a busy machine the text can be painted
// after the half second a layout shift is forgiven for following an input,
// and nothing may move below it, so the page's layout shift stays 0.
const kShopPage = `<!doctype html>
<html><head><title>shop</title></head>
<body>
  <h1 id="hero" style="font-size:64px">Welcome to the shop</h1>
  <p>Some text that the page paints first.</p>
  <button id="buy" onclick="document.getElementById('done').textContent='Thank you'">Buy</button>
  <img id="elsewhere" alt="" width="1" height="1">
  <script>document.getElementById('elsewhere').src = 'http://127.0.0.1:' + location.search.slice(1) + '/pixel.png';</script>
  <p id="done"></p>
</body></html>`;

// A page of 500 images, each answered only after kSlowImageMS: a browser
// that fetches even a few dozen at once is still loading it a minute on.
const kSlowImageMS = 3000;
const kGalleryPage = `<!doctype html>
<html><head><title>gallery</title></head>
<body><h1 id="hero">Gallery</h1>
${Array.from({ length: 500 }, (_, i) => `<img alt="" width="16" height="16" src="/slow/${i}.gif">`).join('\n')}
</body></html>`;
const kPixel = Buffer.from('R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7', 'base64');

// "/hang" is a page that never answers: its request stays open until the
// shop closes. `server.seen` holds when each request came, for how long a
// run's browser took to reach the shop.
function startShop() {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push(Date.now());
    if (req.url === '/hang') return;
    if (req.url === '/gallery') {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end(kGalleryPage);
      return;
    }
    if (req.url.startsWith('/slow/')) {
      const timer = setTimeout(() => {
        res.writeHead(200, { 'content-type': 'image/gif', 'cache-control': 'no-store' });
        res.end(kPixel);
      }, kSlowImageMS);
      res.on('close', () => clearTimeout(timer));
      return;
    }
    if (req.url.startsWith('/?') || req.url === '/') {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end(kShopPage);
      return;
    }
    res.writeHead(404);
    res.end();
  });
  server.seen = seen;
  // The hung page's request too.
  const close = server.close.bind(server);
  server.close = (done) => {
    close(done);
    server.closeAllConnections();
  };
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// A loopback port that nothing listens on any more.
async function closedPort() {
  const other = await startShop();
  const { port } = other.address();
  await new Promise((resolve) => other.close(resolve));
  return port;
}

function readJSON(file) {
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

module.exports = { makeWork, serveEnv, serveEgress, runRunner, startShop, closedPort, readJSON };
