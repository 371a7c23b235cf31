// The console page and the server's rules for web pages, in headless Chromium.
//
// Two demo servers run the example component, one without CORS and one with
// it; the Java request listener of each prints "[request N] start ..." lines,
// which tell whether a function ran. Foreign pages come from a small server of
// the test's own, reached as http://evil.test:PORT (mapped to 127.0.0.1) and
// as http://localhost:PORT.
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
      '--no-sandbox', // tests may run as root
      '--disable-gpu',
      '--no-first-run',
      '--disable-extensions',
      '--disable-background-networking',
      '--disable-component-update',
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

test('the console shows the example component, calls add and fail, and shows them live', { timeout: 60000 }, async () => {
  const page = await newPage();
  const requested = [];
  page.on('request', (r) => requested.push(r.url()));
  const res = await page.goto(`${plain.origin}/`);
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
  await page.waitForFunction(() => [...document.querySelectorAll('#events li[data-kind="start"]')]
    .some((li) => li.textContent.includes('demo/add') && li.textContent.includes('[[1,2,3],[10,20,30]]')), { timeout: 1000 });
  const answer = await page.waitForSelector(`${add} .answer.ok pre.json`);
  assert.equal(await answer.evaluate((e) => e.textContent), '[[11,22,33]]');
  await page.waitForFunction(() => [...document.querySelectorAll('#events li[data-kind="done"].ok')]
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
  await page.waitForFunction((identifier) => [...document.querySelectorAll('#events li[data-kind="done"].failed')]
    .some((li) => li.textContent.includes(identifier) && li.textContent.includes('HTTP 500')
      && li.querySelectorAll('table.stack tr').length > 1), {}, error.identifier);

  await page.setViewport({ width: 1200, height: 720 });
  await sleep(200); // let the new layout paint
  await page.screenshot({ path: env('CORVEX_SCREENSHOT') });

  // The page showed exactly the error the server answers.
  const expected = JSON.parse((await post(plain.port, '/demo/fail', JSON.stringify({ args: [], resultCount: 0 }))).body).error;
  assert.ok(expected.stack.length >= 1, JSON.stringify(expected));
  assert.match(error.meta, /^HTTP 500 /);
  assert.equal(error.identifier, expected.identifier);
  assert.equal(error.message, expected.message);
  assert.deepEqual(error.stack, expected.stack.map((f) => [f.name, f.file, String(f.line)]));

  // Nothing came from anywhere but the server itself.
  assert.ok(requested.length >= 3, requested.join('\n'));
  for (const url of requested) assert.ok(url.startsWith(`${plain.origin}/`), url);
  await page.close();
});

test('calls made with curl show up in an open console', { timeout: 30000 }, async () => {
  const page = await newPage();
  await page.goto(`${plain.origin}/`);
  await page.waitForFunction(() => document.querySelector('#live-state').textContent === 'live');
  const answer = await post(plain.port, '/demo/greet', JSON.stringify({ args: ['console'], resultCount: 1 }));
  assert.equal(answer.status, 200);
  await page.waitForFunction(() => [...document.querySelectorAll('#events li[data-kind="done"].ok')]
    .some((li) => li.textContent.includes('demo/greet') && li.textContent.includes('Hello, console!')));
  await page.waitForFunction(() => [...document.querySelectorAll('#events li[data-kind="log"]')]
    .some((li) => li.textContent.includes('request answered') && li.textContent.includes('path=/demo/greet')));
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
