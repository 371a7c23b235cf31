// The console page and the server's rules for web pages, in headless Chromium.
//
// Two demo servers run the example component, one without CORS and one with
// it; the Java request listener of each prints "[request N] start ..." lines,
// which tell whether a function ran. Foreign pages come from a small server of
// the test's own, reached as http://evil.test:PORT (mapped to 127.0.0.1) and
// as http://localhost:PORT. Every console page is watched for console errors,
// uncaught exceptions and Content-Security-Policy violations.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

let puppeteer;
try {
  puppeteer = require('puppeteer-core');
} catch (e) {
  throw new Error('puppeteer-core is missing: run `npm ci` in tests/browser (./dev test does)');
}

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; run this test through ctest`);
  return value;
};

const ADD_BODY = JSON.stringify({ args: [[1, 2, 3], [10, 20, 30]], resultCount: 1 });
const WAIT_MS = 10000; // bound on every wait for something that should happen

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// ---- the demo servers ----

class Demo {
  constructor(cors) {
    this.cors = cors;
    this.lines = [];
    this.waiters = [];
  }

  start() {
    const args = ['-Xcheck:jni', `-Dcorvex.tarn.library=${env('CORVEX_LIBRARY')}`, '-cp', env('CORVEX_CLASSPATH'),
      'com.orvanti.toolbox.corvex.tarn.demo.Demo', '--component-dir', env('CORVEX_COMPONENT_DIR'), '--port', '0',
      '--seconds', '600'];
    if (this.cors) args.push('--cors');
    this.process = spawn(env('CORVEX_JAVA'), args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let rest = '';
    const take = (chunk) => {
      rest += chunk;
      let nl;
      while ((nl = rest.indexOf('\n')) >= 0) {
        this.lines.push(rest.slice(0, nl));
        rest = rest.slice(nl + 1);
      }
      for (const w of this.waiters.slice()) w();
    };
    this.process.stdout.setEncoding('utf8').on('data', take);
    this.process.stderr.setEncoding('utf8').on('data', take);
    return this.waitForLine(/^console: http:\/\/127\.0\.0\.1:(\d+)\//, 0, 30000).then((i) => {
      this.port = Number(/:(\d+)\//.exec(this.lines[i])[1]);
      this.origin = `http://127.0.0.1:${this.port}`;
    });
  }

  // Index of the first line at or after `from` that matches.
  waitForLine(pattern, from, timeout = WAIT_MS) {
    return new Promise((resolve, reject) => {
      const check = () => {
        for (let i = from; i < this.lines.length; i++) {
          if (pattern.test(this.lines[i])) {
            done();
            resolve(i);
            return;
          }
        }
        if (this.process.exitCode !== null) {
          done();
          reject(new Error(`the demo exited:\n${this.lines.join('\n')}`));
        }
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`no line matching ${pattern} within ${timeout} ms:\n${this.lines.slice(from).join('\n')}`));
      }, timeout);
      const done = () => {
        clearTimeout(timer);
        this.waiters = this.waiters.filter((w) => w !== check);
      };
      this.waiters.push(check);
      check();
    });
  }

  starts(from) {
    return this.lines.slice(from).filter((l) => /^\[request \d+\] start /.test(l));
  }

  // Runs `attempt`, then a call of greet from the test itself. Events arrive
  // in order, so once greet's start is heard, a function the attempt ran would
  // have been heard before it.
  async expectNoCall(attempt) {
    const mark = this.lines.length;
    const result = await attempt();
    const answer = await post(this.port, '/demo/greet', JSON.stringify({ args: ['marker'], resultCount: 1 }));
    assert.equal(answer.status, 200, answer.body);
    await this.waitForLine(/^\[request \d+\] start demo\/greet /, mark);
    const starts = this.starts(mark);
    assert.equal(starts.length, 1, `a function ran:\n${starts.join('\n')}`);
    return result;
  }

  stop() {
    if (this.process && this.process.exitCode === null) this.process.kill('SIGINT');
  }
}

function request(port, method, target, headers, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers, timeout: WAIT_MS }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on('timeout', () => req.destroy(new Error(`${method} ${target}: no answer`)));
    req.on('error', reject);
    req.end(body);
  });
}

function post(port, target, body) {
  return request(port, 'POST', target, { 'Content-Type': 'application/json' }, body);
}

// ---- the foreign pages' server ----

function startForeignServer() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end('<!doctype html><html><head><title>elsewhere</title></head><body><p>a page of another site</p></body></html>');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// ---- the browser ----

let plain; // no CORS
let cors;  // CORS on
let foreign;
let foreignPort;
let browser;
let userDataDir;

before(async () => {
  plain = new Demo(false);
  cors = new Demo(true);
  await Promise.all([plain.start(), cors.start()]);
  foreign = await startForeignServer();
  foreignPort = foreign.address().port;
  userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvex-browser-'));
  browser = await puppeteer.launch({
    executablePath: env('CORVEX_CHROMIUM'),
    headless: true,
    userDataDir,
    args: [
      ...(process.getuid() === 0 ? ['--no-sandbox'] : []), // Chromium's sandbox refuses to run as root
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-extensions',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable',
      '--host-resolver-rules=MAP evil.test 127.0.0.1',
    ],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (foreign) foreign.close();
  for (const d of [plain, cors]) if (d) d.stop();
  if (userDataDir) fs.rmSync(userDataDir, { recursive: true, force: true });
});

async function newPage() {
  const page = await browser.newPage();
  page.setDefaultTimeout(WAIT_MS);
  return page;
}

// A console page whose problems are collected: console errors (with the URL
// they are about), uncaught exceptions, and policy violations, which the page
// reports to the test before any of its own resources load.
async function consolePage(demo) {
  const page = await newPage();
  const problems = [];
  const requested = [];
  page.on('request', (r) => requested.push(r.url()));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push({ kind: 'console', text: m.text(), url: m.location().url || '' });
  });
  page.on('pageerror', (e) => problems.push({ kind: 'pageerror', text: String(e) }));
  await page.exposeFunction('reportViolation', (text) => problems.push({ kind: 'csp', text }));
  await page.evaluateOnNewDocument(() => {
    document.addEventListener('securitypolicyviolation',
      (e) => window.reportViolation(e.violatedDirective + ' ' + e.blockedURI));
  });
  await page.setViewport({ width: 1280, height: 900 });
  const res = await page.goto(`${demo.origin}/`);
  // Answers the page expects: the error statuses of calls made to fail.
  const expected = (p) => p.kind === 'console' && /status of 5\d\d/.test(p.text) && p.url === `${demo.origin}/demo/fail`;
  return { page, res, problems, requested, unexpected: () => problems.filter((p) => !expected(p)) };
}

const isClock = (t) => /^\d\d:\d\d:\d\d\.\d\d\d$/.test(t);
const clockMs = (t) => {
  const [h, m, rest] = t.split(':');
  return ((Number(h) * 60 + Number(m)) * 60 + Number(rest)) * 1000;
};
const clockNow = () => {
  const d = new Date();
  return ((d.getHours() * 60 + d.getMinutes()) * 60 + d.getSeconds()) * 1000 + d.getMilliseconds();
};
// Milliseconds from clock time a to b, across midnight too.
const clockDiff = (a, b) => ((b - a) % 86400000 + 86400000 + 43200000) % 86400000 - 43200000;

// The live list's rows as the page shows them.
const readRows = (page) => page.$$eval('#events > li', (items) => items.map((li) => ({
  kind: li.dataset.kind,
  id: li.dataset.id,
  state: li.dataset.state,
  level: li.dataset.level,
  component: li.dataset.component,
  fn: li.dataset.function,
  time: li.dataset.time,
  hidden: li.hidden,
  text: li.textContent,
})));

// A page at `origin` with the status of every response it sees, by URL.
async function pageAt(origin) {
  const page = await newPage();
  const statuses = [];
  page.on('response', (r) => statuses.push({ url: r.url(), status: r.status() }));
  const res = await page.goto(`${origin}/`);
  return { page, statuses, status: res.status() };
}

const evil = () => `http://evil.test:${foreignPort}`;
const localPage = () => `http://localhost:${foreignPort}`;

// ---- the console ----

test('the console shows the example component, calls add and fail, and shows them live and in its figures', { timeout: 60000 }, async () => {
  const { page, res, requested, unexpected } = await consolePage(plain);
  assert.equal(res.status(), 200);
  assert.match(res.headers()['content-type'], /^text\/html/);
  assert.equal(res.headers()['content-security-policy'].split(';')[0], "default-src 'self'");

  // A client that does not ask for HTML keeps the JSON listing, from the page as from anywhere.
  const direct = await request(plain.port, 'GET', '/', {});
  assert.equal(direct.headers['content-type'], 'application/json');
  const components = JSON.parse(direct.body).components;
  assert.deepEqual(components.map((c) => c.name), ['demo']);
  for (const f of ['add', 'fail', 'greet']) assert.ok(components[0].functions.includes(f), direct.body);
  const listing = await page.evaluate(async () => {
    const r = await fetch('/');
    return { type: r.headers.get('content-type'), body: await r.text() };
  });
  assert.deepEqual(listing, { type: 'application/json', body: direct.body });

  await page.waitForSelector('.component[data-name="demo"]');
  const functions = await page.$$eval('.component[data-name="demo"] .function', (cards) => cards.map((c) => c.dataset.path));
  assert.deepEqual(functions, components[0].functions.map((f) => 'demo/' + f));
  await page.waitForFunction(() => document.querySelector('#live-state').textContent === 'live');

  const add = '.function[data-path="demo/add"]';
  await page.$eval(`${add} textarea.args`, (t) => { t.value = '[[1,2,3],[10,20,30]]'; });
  await page.click(`${add} button.call`);
  // The live view has the call within a second of the click.
  await page.waitForFunction(() => [...document.querySelectorAll('#events li[data-kind="request"]')]
    .some((li) => li.textContent.includes('demo/add') && li.textContent.includes('[[1,2,3],[10,20,30]]')), { timeout: 1000 });
  const answer = await page.waitForSelector(`${add} .answer.ok pre.json`);
  assert.equal(await answer.evaluate((e) => e.textContent), '[[11,22,33]]');
  await page.waitForFunction(() => [...document.querySelectorAll('#events li[data-kind="request"][data-state="ok"]')]
    .some((li) => li.textContent.includes('[[11,22,33]]') && li.textContent.includes('HTTP 200')));
  await plain.waitForLine(/^\[request \d+\] start demo\/add /, 0);

  const fail = '.function[data-path="demo/fail"]';
  await page.$eval(`${fail} input.count`, (i) => { i.value = '0'; });
  await page.click(`${fail} button.call`);
  await page.waitForSelector(`${fail} .answer.failed .error`);
  const error = await page.$eval(`${fail} .answer`, (a) => ({
    meta: a.querySelector('.meta').textContent,
    identifier: a.querySelector('.identifier').textContent,
    message: a.querySelector('.message').textContent,
    stack: [...a.querySelectorAll('table.stack tr')].slice(1).map((tr) => [...tr.cells].map((c) => c.textContent)),
  }));
  await page.waitForFunction((identifier) => [...document.querySelectorAll('#events li[data-kind="request"][data-state="failed"]')]
    .some((li) => li.textContent.includes(identifier) && li.textContent.includes('HTTP 500')
      && li.querySelectorAll('table.stack tr').length > 1), {}, error.identifier);

  // Two more calls of add, so that its line and fail's part somewhere.
  for (let i = 0; i < 2; i++) assert.equal((await post(plain.port, '/demo/add', ADD_BODY)).status, 200);

  // The figures: the table has both functions' calls, errors and times, and
  // the charts have drawn a point for them.
  const figures = await page.waitForFunction(() => {
    const cells = (path) => {
      const tr = document.querySelector(`#stats tr[data-path="${path}"]`);
      return tr && Object.fromEntries([...tr.cells].map((td) => [td.classList[1] || td.className, td.textContent]));
    };
    const add = cells('demo/add');
    const fail = cells('demo/fail');
    const series = (id) => JSON.parse(document.querySelector(id).dataset.series || '[]');
    const rate = series('#chart-rate');
    const latency = series('#chart-latency');
    const drawn = (name) => rate.some((s) => s.name === name && s.max > 0);
    if (!add || !fail || Number(add.calls) < 3 || Number(fail.calls) < 1 || !drawn('demo/add') || !drawn('demo/fail')
      || !latency.some((s) => s.name === 'p99' && s.points > 0)) return null;
    return { add, fail, rate, latency };
  }, { timeout: WAIT_MS, polling: 250 }).then((h) => h.jsonValue());
  assert.equal(figures.add.calls, '3');
  assert.equal(figures.fail.calls, '1');
  assert.equal(figures.add.errors, '0');
  // Functions that were not called in the window are not charted.
  assert.deepEqual(figures.rate.map((s) => s.name), ['demo/add', 'demo/fail']);
  assert.match(figures.fail.errors, /^[1-9]\d*/);
  assert.ok(figures.fail.errors.includes(error.identifier), figures.fail.errors);
  for (const row of [figures.add, figures.fail]) {
    assert.match(row.p50, /^\d[\d.]* (µs|ms|s)$/, JSON.stringify(row));
    assert.match(row.p99, /^\d[\d.]* (µs|ms|s)$/, JSON.stringify(row));
    assert.equal(row.running, '0');
    assert.equal(row.waiting, '0');
  }
  // Drawn, not only computed: the rate chart has pixels of each series' colour.
  const colours = await page.$eval('#chart-rate', (canvas) => {
    const g = canvas.getContext('2d');
    const { data } = g.getImageData(0, 0, canvas.width, canvas.height);
    const wanted = JSON.parse(canvas.dataset.series).map((s) => [s.name, s.color]);
    const found = {};
    for (const [name, color] of wanted) {
      const [r, gr, b] = [1, 3, 5].map((i) => parseInt(color.slice(i, i + 2), 16));
      let n = 0;
      const near = (i) => Math.abs(data[i] - r) + Math.abs(data[i + 1] - gr) + Math.abs(data[i + 2] - b) < 24;
      for (let i = 0; i < data.length; i += 4) if (data[i + 3] === 255 && near(i)) n++;
      found[name] = n;
    }
    return found;
  });
  assert.ok(colours['demo/add'] > 0 && colours['demo/fail'] > 0, JSON.stringify(colours));

  // The README's picture: a few readings, the call of add, and the failed call opened.
  await page.waitForFunction(() => JSON.parse(document.querySelector('#chart-rate').dataset.series)
    .every((s) => s.points >= 3), { timeout: WAIT_MS, polling: 250 });
  await page.$$eval('#events li[data-kind="request"][data-state="failed"] details', (d) => { d[0].open = true; });
  await sleep(200); // let the new layout paint
  await page.screenshot({ path: env('CORVEX_SCREENSHOT') });

  // The page showed exactly the error the server answers.
  const expected = JSON.parse((await post(plain.port, '/demo/fail', JSON.stringify({ args: [], resultCount: 0 }))).body).error;
  assert.ok(expected.stack.length >= 1, JSON.stringify(expected));
  assert.match(error.meta, /^HTTP 500 /);
  assert.equal(error.identifier, expected.identifier);
  assert.equal(error.message, expected.message);
  assert.deepEqual(error.stack, expected.stack.map((f) => [f.name, f.file, String(f.line)]));

  // Nothing came from anywhere but the server itself, its icon included.
  assert.ok(requested.length >= 3, requested.join('\n'));
  for (const url of requested) assert.ok(url.startsWith(`${plain.origin}/`), url);
  assert.ok(requested.includes(`${plain.origin}/~console/favicon.svg`), requested.join('\n'));
  assert.deepEqual(unexpected(), []);
  await page.close();
});

test('calls made with curl show up in an open console', { timeout: 30000 }, async () => {
  const { page, unexpected } = await consolePage(plain);
  await page.waitForFunction(() => document.querySelector('#live-state').textContent === 'live');
  const answer = await post(plain.port, '/demo/greet', JSON.stringify({ args: ['console'], resultCount: 1 }));
  assert.equal(answer.status, 200);
  await page.waitForFunction(() => [...document.querySelectorAll('#events li[data-kind="request"][data-state="ok"]')]
    .some((li) => li.textContent.includes('demo/greet') && li.textContent.includes('Hello, console!')
      && li.textContent.includes('HTTP 200')));
  // Its answer is part of its row, not a row of its own.
  const rows = await readRows(page);
  assert.deepEqual(rows.filter((r) => r.kind === 'log' && r.text.includes('request answered')
    && r.text.includes('path=/demo/greet')), []);
  assert.deepEqual(unexpected(), []);
  await page.close();
});

test('one row per request, stamped by the server, and a page opened later gets the backlog', { timeout: 30000 }, async () => {
  const before = clockNow();
  const calls = [
    ['/demo/add', { args: [[1, 2], [10, 20]], resultCount: 1 }, 200],
    ['/demo/fail', { args: [], resultCount: 0 }, 500],
    ['/demo/greet', { args: ['backlog'], resultCount: 1 }, 200],
  ];
  for (const [target, body, status] of calls) assert.equal((await post(plain.port, target, JSON.stringify(body))).status, status);
  const after = clockNow();
  await sleep(300); // what the page would stamp if it used its own clock is later than this

  const { page, unexpected } = await consolePage(plain);
  await page.waitForFunction(() => document.querySelector('#events').dataset.backlog !== undefined);
  const rows = await page.waitForFunction(() => [...document.querySelectorAll('#events li[data-kind="request"]')]
    .some((li) => li.textContent.includes('Hello, backlog!') && li.textContent.includes('HTTP 200')))
    .then(() => readRows(page));
  const requests = rows.filter((r) => r.kind === 'request');
  const mine = calls.map(([target]) => requests.filter((r) => r.text.includes(target.slice(1))).shift());
  for (const [i, row] of mine.entries()) {
    assert.ok(row, `no row for ${calls[i][0]}:\n${rows.map((r) => r.text).join('\n')}`);
    // Each request is one row: its call, end and answer together.
    assert.equal(requests.filter((r) => r.id === row.id).length, 1, row.text);
    assert.equal(row.state, calls[i][2] === 200 ? 'ok' : 'failed', row.text);
    assert.ok(row.text.includes(`HTTP ${calls[i][2]}`), row.text);
    assert.ok(isClock(row.time), row.time);
    assert.ok(clockDiff(before, clockMs(row.time)) >= -50 && clockDiff(clockMs(row.time), after) >= -50,
      `${row.time} is not between the calls' ${before} and ${after}`);
  }
  // Newest first by the server's clock, log rows among them.
  const times = rows.filter((r) => r.time).map((r) => clockMs(r.time));
  for (let i = 1; i < times.length; i++) assert.ok(clockDiff(times[i], times[i - 1]) >= 0, rows.map((r) => r.time).join(' '));
  assert.ok(rows.some((r) => r.kind === 'log' && r.text.includes('server started')), 'the backlog has the start');

  // A row opens to show the arguments, the results and the error.
  const opened = async (id) => {
    await page.click(`#events li[data-id="${id}"] summary .path`);
    return page.$eval(`#events li[data-id="${id}"] details`, (d) => ({
      open: d.open,
      args: d.querySelector('pre.args')?.textContent,
      results: d.querySelector('pre.results')?.textContent,
      identifier: d.querySelector('.error .identifier')?.textContent,
      frames: d.querySelectorAll('.error table.stack tr').length - 1,
    }));
  };
  assert.deepEqual(await opened(mine[0].id), { open: true, args: '[[1,2],[10,20]]', results: '[[11,22]]', frames: -1 });
  const failed = await opened(mine[1].id);
  assert.equal(failed.open, true);
  assert.equal(failed.args, '[]');
  assert.equal(failed.results, undefined);
  assert.match(failed.identifier, /\S:\S/);
  assert.ok(failed.frames >= 1, JSON.stringify(failed));
  assert.deepEqual(unexpected(), []);
  await page.close();
});

test('the live list filters by component, function and level, and holds events while paused', { timeout: 30000 }, async () => {
  const { page, unexpected } = await consolePage(plain);
  await page.waitForFunction(() => document.querySelector('#live-state').textContent === 'live');
  for (const [target, body] of [['/demo/greet', { args: ['filter'], resultCount: 1 }], ['/demo/fail', { args: [], resultCount: 0 }],
    ['/demo/add', { args: [[1], [1]], resultCount: 1 }]])
    await post(plain.port, target, JSON.stringify(body));
  await page.waitForFunction(() => [...document.querySelectorAll('#events li[data-kind="request"]')]
    .some((li) => li.dataset.function === 'add' && li.dataset.state === 'ok'));

  const visible = async () => (await readRows(page)).filter((r) => !r.hidden);
  const choose = async (selector, value) => {
    await page.select(selector, value);
    return visible();
  };
  assert.ok((await visible()).some((r) => r.kind === 'log' && r.text.includes('server started')));
  let rows = await choose('#filter-component', 'demo');
  assert.ok(rows.length >= 3 && rows.every((r) => r.component === 'demo'), JSON.stringify(rows));
  const functions = await page.$$eval('#filter-function option', (o) => o.map((x) => x.value));
  for (const f of ['', 'add', 'fail', 'greet']) assert.ok(functions.includes(f), functions.join());
  rows = await choose('#filter-function', 'greet');
  assert.ok(rows.length >= 1 && rows.every((r) => r.fn === 'greet'), JSON.stringify(rows));
  rows = await choose('#filter-function', '');
  rows = await choose('#filter-level', '40');
  assert.ok(rows.length >= 1, 'the failed call is shown');
  assert.ok(rows.every((r) => r.level === 'ERROR'), JSON.stringify(rows));
  assert.ok(rows.some((r) => r.kind === 'request' && r.fn === 'fail' && r.state === 'failed'));
  rows = await choose('#filter-component', '');
  rows = await choose('#filter-level', '0');
  assert.ok(rows.some((r) => r.fn === 'greet') && rows.some((r) => r.kind === 'log'));

  // Paused: calls go on and are held, not shown; resumed: they show.
  await page.click('#live-pause');
  assert.equal(await page.$eval('#live-pause', (b) => b.getAttribute('aria-pressed')), 'true');
  const shownBefore = (await readRows(page)).length;
  const answer = await post(plain.port, '/demo/greet', JSON.stringify({ args: ['paused'], resultCount: 1 }));
  assert.equal(answer.status, 200);
  await page.waitForFunction(() => /Paused: [1-9]\d* new events held/.test(document.querySelector('#held').textContent));
  await sleep(300);
  rows = await readRows(page);
  assert.equal(rows.length, shownBefore);
  assert.ok(!rows.some((r) => r.text.includes('Hello, paused!')));
  await page.click('#live-pause');
  await page.waitForFunction(() => [...document.querySelectorAll('#events li[data-kind="request"][data-state="ok"]')]
    .some((li) => li.textContent.includes('Hello, paused!') && li.textContent.includes('HTTP 200')), { timeout: 1000 });
  assert.equal(await page.$eval('#held', (p) => p.hidden), true);
  assert.deepEqual(unexpected(), []);
  await page.close();
});

test('copy as curl gives a command that makes the same call', { timeout: 30000 }, async () => {
  await browser.defaultBrowserContext().overridePermissions(plain.origin, ['clipboard-read', 'clipboard-write', 'clipboard-sanitized-write']);
  const { page, unexpected } = await consolePage(plain);
  await page.waitForFunction(() => document.querySelector('#live-state').textContent === 'live');
  // Arguments a shell would mangle if they were quoted carelessly.
  const args = ['it\'s $HOME `x` a\\b"c'];
  const expected = await post(plain.port, '/demo/greet', JSON.stringify({ args, resultCount: 1 }));
  assert.equal(expected.status, 200);
  const row = await page.waitForFunction(() => [...document.querySelectorAll('#events li[data-kind="request"][data-state="ok"]')]
    .find((li) => li.textContent.includes('demo/greet') && li.textContent.includes('HOME')));
  const id = await row.evaluate((li) => li.dataset.id);
  await page.click(`#events li[data-id="${id}"] button.curl-copy`);
  const command = await page.waitForSelector(`#events li[data-id="${id}"] pre.curl`).then((e) => e.evaluate((p) => p.textContent));
  assert.match(command, /^curl /);
  const label = await page.$eval(`#events li[data-id="${id}"] .detail`, (d) => d.textContent);
  assert.ok(label.includes('copied to the clipboard'), label);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), command);
  const mark = plain.lines.length;
  const out = require('node:child_process').execFileSync('sh', ['-c', command], { encoding: 'utf8', timeout: WAIT_MS });
  assert.equal(out, expected.body);
  const line = plain.lines[await plain.waitForLine(/^\[request \d+\] start demo\/greet /, mark)];
  assert.ok(line.includes('HOME'), line);
  assert.deepEqual(unexpected(), []);
  await page.close();
});

test('a console whose server has stopped says so', { timeout: 60000 }, async () => {
  const doomed = new Demo(false);
  await doomed.start();
  let page;
  let problems;
  try {
    ({ page, problems } = await consolePage(doomed));
    await page.waitForFunction(() => document.querySelector('#live-state').textContent === 'live');
    await page.waitForSelector('.function[data-path="demo/add"] button.call');
    assert.equal(await page.$eval('#down', (d) => d.hidden), true);
    assert.equal(await page.$eval('#server-state', (s) => s.textContent), 'running');
  } finally {
    doomed.stop();
  }
  await new Promise((resolve) => (doomed.process.exitCode !== null ? resolve() : doomed.process.once('exit', resolve)));

  await page.waitForFunction(() => !document.querySelector('#down').hidden);
  assert.equal(await page.$eval('#server-state', (s) => s.textContent), 'not running');
  assert.match(await page.$eval('#down', (d) => d.textContent), /Server not running\..*127\.0\.0\.1:\d+/s);
  await page.click('.function[data-path="demo/add"] button.call');
  const answer = await page.waitForSelector('.function[data-path="demo/add"] .answer.failed .message')
    .then((e) => e.evaluate((m) => m.textContent));
  assert.match(answer, /^Server not running/);
  assert.ok(!answer.includes('TypeError'), answer);
  await page.waitForFunction(() => /server not running/.test(document.querySelector('#figures-state').textContent));
  // Refused connections are logged by the browser; nothing else may be.
  assert.deepEqual(problems.filter((p) => p.kind !== 'console' || !/ERR_CONNECTION_REFUSED|status of 5\d\d/.test(p.text)), []);
  await page.close();
});

// ---- foreign pages ----

for (const demo of [() => plain, () => cors]) {
  test(`a foreign page cannot call a function with a JSON POST (${demo().cors ? 'CORS on' : 'CORS off'})`, { timeout: 30000 }, async () => {
    const server = demo();
    const { page } = await pageAt(evil());
    const outcome = await server.expectNoCall(() => page.evaluate(async (url, body) => {
      try {
        const r = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
        return 'read ' + r.status + ' ' + (await r.text());
      } catch (e) {
        return 'blocked: ' + e.name;
      }
    }, `${server.origin}/demo/add`, ADD_BODY));
    assert.equal(outcome, 'blocked: TypeError');
    await page.close();
  });

  test(`a foreign page's simple POST is answered 415 (${demo().cors ? 'CORS on' : 'CORS off'})`, { timeout: 30000 }, async () => {
    const server = demo();
    const { page, statuses } = await pageAt(evil());
    const url = `${server.origin}/demo/add`;
    const outcome = await server.expectNoCall(() => page.evaluate(async (url, body) => {
      const r = await fetch(url, { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body });
      return r.type;
    }, url, ADD_BODY));
    assert.equal(outcome, 'opaque');
    assert.deepEqual(statuses.filter((s) => s.url === url).map((s) => s.status), [415]);

    // A form that posts JSON-looking text/plain, the classic way around a JSON-only API.
    const navigation = await server.expectNoCall(async () => {
      const [response] = await Promise.all([
        page.waitForNavigation(),
        page.evaluate((url) => {
          const form = document.createElement('form');
          form.method = 'POST';
          form.action = url;
          form.enctype = 'text/plain';
          const input = document.createElement('input');
          input.name = '{"args":[[1],[2]],"resultCount":1,"pad":"';
          input.value = '"}';
          form.append(input);
          document.body.append(form);
          form.submit();
        }, url),
      ]);
      return response;
    });
    assert.equal(navigation.status(), 415);
    assert.equal(JSON.parse(await navigation.text()).error.identifier, 'InVornak:unsupportedMediaType');
    await page.close();
  });
}

test('DNS rebinding: the server under a foreign name refuses the page, the listing, the stream and every call', { timeout: 30000 }, async () => {
  for (const server of [plain, cors]) {
    const rebound = `http://evil.test:${server.port}`;
    const { page, status } = await pageAt(rebound);
    assert.equal(status, 403, `${rebound}/`);
    const outcome = await server.expectNoCall(() => page.evaluate(async () => {
      const statuses = {};
      const get = async (target, accept) => (await fetch(target, { headers: { Accept: accept } })).status;
      statuses.page = await get('/', 'text/html');
      statuses.listing = await get('/', 'application/json');
      statuses.events = await get('/~console/events', 'text/event-stream');
      statuses.script = await get('/~console/console.js', '*/*');
      for (const f of ['add', 'fail', 'greet']) {
        const r = await fetch('/demo/' + f, { method: 'POST', headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ args: [], resultCount: 1 }) });
        statuses[f] = r.status;
      }
      statuses.eventSource = await new Promise((resolve) => {
        const source = new EventSource('/~console/events');
        let heard = 0;
        source.addEventListener('log', () => { heard++; });
        source.onerror = () => { source.close(); resolve(heard === 0 ? 'refused' : 'heard ' + heard); };
        source.onopen = () => { source.close(); resolve('opened'); };
      });
      return statuses;
    }));
    assert.deepEqual(outcome, { page: 403, listing: 403, events: 403, script: 403, add: 403, fail: 403, greet: 403,
      eventSource: 'refused' }, rebound);
    await page.close();
  }
});

test('with CORS on a loopback page reads a call\'s result; with CORS off it cannot', { timeout: 30000 }, async () => {
  const read = (page, server) => page.evaluate(async (url, body) => {
    try {
      const r = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
      return 'read ' + r.status + ' ' + (await r.text());
    } catch (e) {
      return 'blocked: ' + e.name;
    }
  }, `${server.origin}/demo/add`, ADD_BODY);

  const { page } = await pageAt(localPage());
  const mark = cors.lines.length;
  assert.equal(await read(page, cors), 'read 200 {"results":[[11,22,33]]}');
  await cors.waitForLine(/^\[request \d+\] start demo\/add /, mark);
  // The preflight is refused, so the call itself is never sent.
  assert.equal(await plain.expectNoCall(() => read(page, plain)), 'blocked: TypeError');
  await page.close();
});

test('the event stream is never given to a foreign page', { timeout: 60000 }, async () => {
  for (const server of [plain, cors]) {
    for (const origin of [evil(), localPage()]) {
      const { page } = await pageAt(origin);
      const url = `${server.origin}/~console/events`;
      const mark = server.lines.length;
      const listening = page.evaluate((url) => new Promise((resolve) => {
        const source = new EventSource(url);
        const heard = [];
        for (const name of ['start', 'done', 'log', 'message']) source.addEventListener(name, (e) => heard.push(e.data));
        source.onopen = () => heard.push('open');
        source.onerror = () => { source.close(); resolve(heard); };
      }), url);
      // Traffic while the page listens, for it to hear if it could.
      const answer = await post(server.port, '/demo/greet', JSON.stringify({ args: ['listener'], resultCount: 1 }));
      assert.equal(answer.status, 200);
      assert.deepEqual(await listening, [], `${origin} -> ${url}`);
      // The server itself refused it; the browser did not merely hide an answer.
      await server.waitForLine(/^\[log .*\] request answered \{.*path=\/~console\/events, .*status=403/, mark);
      await page.close();
    }
    // Whatever the CORS switch says, the stream names no other origin.
    const direct = await request(server.port, 'GET', '/~console/events', { Origin: `http://localhost:${foreignPort}` });
    assert.equal(direct.status, 403);
    assert.equal(direct.headers['access-control-allow-origin'], undefined);
  }
});
