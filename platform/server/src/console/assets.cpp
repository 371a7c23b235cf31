// The console's page, script, style and icon, served by the server itself so
// that the page needs nothing from anywhere else.

namespace navo {
namespace in_vornak {
namespace console {

// A const object at namespace scope has internal linkage in C++, so these extern declarations must
// come before the definitions below: each definition then takes external linkage, and another
// source file can declare the same name and link to it. Drop one and the text becomes private to
// this file, and such a use no longer links. The type has to match on both sides, the second const
// included. Each pointer refers to a string literal that lives as long as the process and ends in
// a null byte, so nobody frees it and its length can be found by scanning.
extern const char* const kPageHtml;
// In this script, poll() reads /~metrics and sets its next timer only once a reading ends; the
// polling flag keeps a second caller from overlapping it. Counters are cumulative, so series()
// charts differences: 100 calls, then 110 two seconds later, is 5/s. A function whose count fell
// is skipped for that interval, or its rate would be negative. quantile() wants buckets sorted by
// bound with running totals: for [[0.1, 4], [0.2, 10]] and q = 0.5 the rank is 5, inside the
// second bucket, giving 0.1 + 0.1 * 1 / 6, about 0.117 s. An infinite last bucket yields the last
// finite bound instead.
extern const char* const kConsoleJs;
// The sheet's class names are a contract with the script, which builds them at run time: "state
// live" or "state down", "event request" plus pending, ok or failed, and "event log" plus the
// lowercased level. A class renamed on one side only loses its styling with no error. Colours are
// held twice as well: canvas drawing does not resolve var(), so the script repeats values such as
// #d9dde2 (--line) for grid lines and #66707a (--muted) for tick labels. Change a colour here and
// the charts keep the old one until the script's copy changes too.
extern const char* const kConsoleCss;
// The page links to this icon as image/svg+xml, and a browser then parses it as a standalone XML
// document: the xmlns attribute is required and every element must be closed, where HTML would
// forgive either. It gives a viewBox but no width or height, so the 16-unit drawing scales to
// whatever size the browser asks for. Its background repeats the stylesheet's --accent colour as a
// literal, because an image loaded through a link does not see the page's custom properties.
extern const char* const kFaviconSvg;

// The script finds these elements by id and does not check for null, so an id renamed only here
// throws there, and at the script's top level that can stop the page before it loads anything. The
// defer attribute matters for the same reason: lookups such as #events run as soon as the script
// does and need the body parsed. The eight headings of #stats must keep the order in which
// renderTable() appends its cells. The values of #filter-level are compared with the script's
// LEVELS, so 30 shows WARN and ERROR. The empty "any" option must stay first in #filter-component,
// since knowFunction() sorts only what follows it.
const char* const kPageHtml = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Console</title>
<link rel="icon" type="image/svg+xml" href="/~console/favicon.svg">
<link rel="stylesheet" href="/~console/console.css">
<script src="/~console/console.js" defer></script>
</head>
<body>
<header>
  <h1>Console</h1>
  <span id="origin"></span>
  <span id="server-state" class="state">connecting</span>
</header>
<div id="down" class="banner" role="alert" hidden>
  <strong>Server not running.</strong> Nothing answers at <span class="where"></span>: the server was stopped,
  or the program that ran it has ended. This page reconnects by itself once it is back.
</div>
<main>
  <section id="figures">
    <h2>Figures <span id="figures-state" class="state">reading</span></h2>
    <div class="charts">
      <figure>
        <figcaption>Calls per second, by function</figcaption>
        <canvas id="chart-rate" role="img" aria-label="calls per second over the last minutes"></canvas>
        <ul class="legend" id="legend-rate"></ul>
      </figure>
      <figure>
        <figcaption>Latency of the calls answered, all functions (log scale)</figcaption>
        <canvas id="chart-latency" role="img" aria-label="latency percentiles over the last minutes"></canvas>
        <ul class="legend" id="legend-latency"></ul>
      </figure>
    </div>
    <table id="stats">
      <thead><tr>
        <th>function</th>
        <th title="calls handed to the function since the server started">calls</th>
        <th title="calls answered with an error, by identifier">errors</th>
        <th title="median time to the answer, all calls since the server started">p50</th>
        <th title="99th percentile of the time to the answer">p99</th>
        <th title="calls a process is working on now">running</th>
        <th title="calls queued for a process now">waiting</th>
        <th title="processes of the function alive now; started and ended since the server started">processes</th>
      </tr></thead>
      <tbody></tbody>
    </table>
    <p id="server-figures" class="hint"></p>
  </section>
  <section id="functions">
    <h2>Functions <button type="button" id="reload" title="Read the component list again">Reload</button></h2>
    <p class="hint">Arguments are a JSON array, one element per argument: <code>[[1,2,3],[10,20,30]]</code>,
      <code>["text"]</code>, <code>[true]</code>, <code>[]</code>. Ctrl+Enter calls.</p>
    <div id="components"><p class="hint">Loading&hellip;</p></div>
  </section>
  <section id="live">
    <h2>Live <span id="live-state" class="state">connecting</span>
      <button type="button" id="live-pause" aria-pressed="false">Pause</button>
      <button type="button" id="live-clear">Clear</button></h2>
    <div class="filters">
      <label>component <select id="filter-component"><option value="">any</option></select></label>
      <label>function <select id="filter-function"><option value="">any</option></select></label>
      <label>level <select id="filter-level">
        <option value="0">any</option>
        <option value="20">INFO and above</option>
        <option value="30">WARN and above</option>
        <option value="40">ERROR</option>
      </select></label>
    </div>
    <p id="held" class="hint" hidden></p>
    <ol id="events"></ol>
  </section>
</main>
</body>
</html>
)html";

const char* const kConsoleJs = R"js('use strict';
(() => {
  const MAX_ROWS = 500;       // as many as the server's backlog holds
  const HELD_LIMIT = 2000;    // events kept while paused; the oldest go first
  const POLL_MS = 2000;       // how often the figures are read
  const WINDOW_MS = 5 * 60 * 1000;  // what the charts show
  const LEVELS = { DEBUG: 10, INFO: 20, WARN: 30, ERROR: 40 };
  const COLORS = ['#2457c5', '#1f7a3a', '#b3261e', '#8a5a00', '#6a3ab2', '#00838f'];
  const $ = (selector) => document.querySelector(selector);

  // Builds an element; strings become text nodes, so nothing a function
  // answers is ever read as markup.
  function el(tag, className, ...children) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    for (const c of children) if (c !== null && c !== undefined) e.append(c);
    return e;
  }

  // JSON that stays on one line while it is short, indented otherwise.
  function format(value, indent = '') {
    const compact = JSON.stringify(value);
    if (compact === undefined) return String(value);
    if (compact.length <= 72 || value === null || typeof value !== 'object') return compact;
    const inner = indent + '  ';
    if (Array.isArray(value))
      return '[\n' + value.map((v) => inner + format(v, inner)).join(',\n') + '\n' + indent + ']';
    return '{\n' + Object.entries(value).map(([k, v]) => inner + JSON.stringify(k) + ': ' + format(v, inner))
      .join(',\n') + '\n' + indent + '}';
  }

  function short(value, limit = 100) {
    const text = typeof value === 'string' ? value : JSON.stringify(value) ?? String(value);
    return text.length <= limit ? text : text.slice(0, limit - 1) + '\u2026';
  }

  function ms(value) {
    return typeof value === 'number' ? (value < 10 ? value.toFixed(2) : value.toFixed(1)) + ' ms' : '';
  }

  // Seconds as the shortest readable duration.
  function duration(seconds) {
    if (typeof seconds !== 'number' || !isFinite(seconds)) return '\u2013';
    if (seconds < 1e-3) return (seconds * 1e6).toPrecision(3) + ' \u00b5s';
    if (seconds < 1) return (seconds * 1e3).toPrecision(3) + ' ms';
    return seconds.toPrecision(3) + ' s';
  }

  function stackTable(stack) {
    if (!Array.isArray(stack) || stack.length === 0) return null;
    const table = el('table', 'stack', el('tr', null, el('th', null, 'function'), el('th', null, 'file'), el('th', null, 'line')));
    for (const f of stack)
      table.append(el('tr', null, el('td', null, String(f.name ?? '')), el('td', null, String(f.file ?? '')),
        el('td', null, String(f.line ?? ''))));
    return table;
  }

  function errorBlock(error) {
    return el('div', 'error',
      el('div', 'identifier', String(error.identifier ?? '')),
      el('div', 'message', String(error.message ?? '')),
      stackTable(error.stack));
  }

  // ---- is the server there ----

  // A fetch that got no answer at all: the server is not running.
  class NoAnswer extends Error {}

  let serverUp = null;

  function setServer(up) {
    if (serverUp === up) return;
    const was = serverUp;
    serverUp = up;
    const state = $('#server-state');
    state.textContent = up ? 'running' : 'not running';
    state.className = 'state ' + (up ? 'live' : 'down');
    $('#down').hidden = up;
    document.body.classList.toggle('server-down', !up);
    if (up && was === false) {
      loadComponents();
      poll();
    }
  }

  async function send(url, options) {
    let res;
    try {
      res = await fetch(url, options);
    } catch (e) {
      setServer(false);
      throw new NoAnswer('the server is not running: nothing answers at ' + location.host);
    }
    setServer(true);
    return res;
  }

  // ---- calling functions ----

  const storageKey = (path) => 'console.args.' + path;

  async function call(path, argsText, count, answer, button) {
    answer.replaceChildren();
    answer.className = 'answer';
    let args;
    try {
      args = JSON.parse(argsText);
    } catch (e) {
      answer.classList.add('failed');
      answer.append(el('div', 'error', el('div', 'message', 'The arguments are not JSON: ' + e.message)));
      return;
    }
    if (!Array.isArray(args)) {
      answer.classList.add('failed');
      answer.append(el('div', 'error', el('div', 'message', 'The arguments must be a JSON array, one element per argument.')));
      return;
    }
    try { localStorage.setItem(storageKey(path), argsText); } catch (e) { /* storage may be off */ }
    button.disabled = true;
    answer.classList.add('waiting');
    answer.append(el('div', 'meta', 'calling\u2026'));
    const started = performance.now();
    try {
      const res = await send('/' + path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'Accept': 'application/json' },
        body: JSON.stringify({ args, resultCount: count }),
      });
      const text = await res.text();
      const elapsed = performance.now() - started;
      let body = null;
      try { body = JSON.parse(text); } catch (e) { /* shown raw below */ }
      answer.replaceChildren(el('div', 'meta', 'HTTP ' + res.status + ' \u00b7 ' + ms(elapsed)));
      answer.classList.remove('waiting');
      if (res.ok && body && Array.isArray(body.results)) {
        answer.classList.add('ok');
        answer.append(el('pre', 'json', format(body.results)));
      } else {
        answer.classList.add('failed');
        answer.append(body && body.error ? errorBlock(body.error) : el('pre', 'json', text));
      }
    } catch (e) {
      answer.replaceChildren(el('div', 'meta', 'no answer'));
      answer.className = 'answer failed' + (e instanceof NoAnswer ? ' down' : '');
      answer.append(el('div', 'error', el('div', 'message',
        e instanceof NoAnswer ? 'Server not running: nothing answers at ' + location.host + '.' : String(e))));
    } finally {
      button.disabled = false;
    }
  }

  function functionCard(component, fn) {
    const path = encodeURIComponent(component) + '/' + encodeURIComponent(fn);
    const args = el('textarea', 'args');
    args.spellcheck = false;
    args.rows = 2;
    args.setAttribute('aria-label', 'arguments of ' + fn);
    let saved = null;
    try { saved = localStorage.getItem(storageKey(path)); } catch (e) { /* storage may be off */ }
    args.value = saved ?? '[]';
    const count = el('input', 'count');
    count.type = 'number';
    count.min = '0';
    count.value = '1';
    count.setAttribute('aria-label', 'result count of ' + fn);
    const button = el('button', 'call', 'Call');
    button.type = 'button';
    const answer = el('div', 'answer');
    const run = () => call(path, args.value, Math.max(0, parseInt(count.value, 10) || 0), answer, button);
    button.addEventListener('click', run);
    args.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) { e.preventDefault(); run(); }
    });
    const card = el('div', 'function',
      el('h4', null, fn),
      el('div', 'inputs', args, el('label', null, 'results ', count), button),
      answer);
    card.dataset.path = component + '/' + fn;
    return card;
  }

  async function loadComponents() {
    const box = $('#components');
    try {
      const res = await send('/', { headers: { 'Accept': 'application/json' } });
      const body = await res.json();
      if (!res.ok) throw new Error(body.error ? body.error.identifier + ': ' + body.error.message : 'HTTP ' + res.status);
      box.replaceChildren();
      if (body.components.length === 0) box.append(el('p', 'hint', 'No component is deployed.'));
      for (const c of body.components) {
        const section = el('section', 'component', el('h3', null, c.name));
        section.dataset.name = c.name;
        for (const f of c.functions) {
          section.append(functionCard(c.name, f));
          knowFunction(c.name, f);
        }
        box.append(section);
      }
    } catch (e) {
      box.replaceChildren(el('p', 'error', e instanceof NoAnswer ? 'Server not running: the component list cannot be read.'
        : 'Cannot read the component list: ' + e.message));
    }
  }

  // ---- figures ----

  // The Prometheus text format: "# ..." lines, and samples
  // `name{label="value",...} value [timestamp]`.
  function parseMetrics(text) {
    const samples = [];
    for (const raw of text.split('\n')) {
      const line = raw.trim();
      if (line === '' || line[0] === '#') continue;
      let i = 0;
      while (i < line.length && /[A-Za-z0-9_:]/.test(line[i])) i++;
      const name = line.slice(0, i);
      const labels = {};
      if (line[i] === '{') {
        i++;
        while (i < line.length && line[i] !== '}') {
          while (line[i] === ' ' || line[i] === ',') i++;
          if (line[i] === '}') break;
          const eq = line.indexOf('=', i);
          if (eq < 0) break;
          const key = line.slice(i, eq).trim();
          i = eq + 1;
          if (line[i] !== '"') break;
          i++;
          let value = '';
          while (i < line.length && line[i] !== '"') {
            if (line[i] === '\\' && i + 1 < line.length) {
              i++;
              value += line[i] === 'n' ? '\n' : line[i];
            } else {
              value += line[i];
            }
            i++;
          }
          i++;
          labels[key] = value;
        }
        i++;
      }
      const rest = line.slice(i).trim().split(/\s+/);
      const value = parseNumber(rest[0]);
      if (name && !Number.isNaN(value)) samples.push({ name, labels, value });
    }
    return samples;
  }

  function parseNumber(text) {
    if (text === '+Inf' || text === 'Inf') return Infinity;
    if (text === '-Inf') return -Infinity;
    return text === undefined || text === '' ? NaN : Number(text);
  }

  // Per function "component/function": what the table and charts need.
  function figuresOf(samples) {
    const fns = new Map();
    const server = { connections: 0, refused: 0, dropped: 0, responses: {} };
    const fig = (l) => {
      const key = l.component + '/' + l.function;
      let f = fns.get(key);
      if (!f) {
        f = { key, component: l.component, function: l.function, calls: 0, errors: 0, byId: {}, running: 0,
          waiting: 0, processes: 0, started: 0, ended: {}, buckets: [], count: 0, sum: 0 };
        fns.set(key, f);
      }
      return f;
    };
    for (const s of samples) {
      const l = s.labels;
      switch (s.name) {
        case 'tarn_function_calls_total': fig(l).calls = s.value; break;
        case 'tarn_function_errors_total': { const f = fig(l); f.errors += s.value; f.byId[l.identifier] = s.value; break; }
        case 'tarn_function_calls_running': fig(l).running = s.value; break;
        case 'tarn_function_calls_waiting': fig(l).waiting = s.value; break;
        case 'tarn_function_processes_running': fig(l).processes = s.value; break;
        case 'tarn_function_processes_started_total': fig(l).started = s.value; break;
        case 'tarn_function_processes_ended_total': fig(l).ended[l.reason] = s.value; break;
        case 'tarn_function_call_duration_seconds_bucket': fig(l).buckets.push([parseNumber(l.le), s.value]); break;
        case 'tarn_function_call_duration_seconds_count': fig(l).count = s.value; break;
        case 'tarn_function_call_duration_seconds_sum': fig(l).sum = s.value; break;
        case 'tarn_connections_open': server.connections = s.value; break;
        case 'tarn_connections_refused_total': server.refused = s.value; break;
        case 'tarn_events_dropped_total': server.dropped += s.value; break;
        case 'tarn_http_responses_total': server.responses[l.code] = s.value; break;
        default: break;
      }
    }
    for (const f of fns.values()) f.buckets.sort((a, b) => a[0] - b[0]);
    return { fns, server };
  }

  // The q-quantile of cumulative buckets [[le, count], ...], interpolated
  // within its bucket; past the last finite bound, that bound.
  function quantile(q, buckets) {
    if (buckets.length === 0) return NaN;
    const total = buckets[buckets.length - 1][1];
    if (!(total > 0)) return NaN;
    const rank = q * total;
    let lower = 0;
    let below = 0;
    for (const [le, count] of buckets) {
      if (count >= rank && count > below) {
        if (!isFinite(le)) return lower;
        return lower + (le - lower) * (rank - below) / (count - below);
      }
      lower = isFinite(le) ? le : lower;
      below = count;
    }
    return lower;
  }

  const samples = [];  // {t, fns}, the last WINDOW_MS of them

  function figuresState(text, ok) {
    const state = $('#figures-state');
    state.textContent = text;
    state.className = 'state ' + (ok ? 'live' : 'down');
    $('#figures').classList.toggle('unavailable', !ok);
  }

  function renderTable(fns) {
    const body = $('#stats tbody');
    body.replaceChildren();
    if (fns.size === 0) {
      body.append(el('tr', 'empty', el('td', null, 'No function is deployed.')));
      return;
    }
    for (const f of [...fns.values()].sort((a, b) => a.key.localeCompare(b.key))) {
      const ids = Object.entries(f.byId).filter(([, n]) => n > 0).sort((a, b) => b[1] - a[1]);
      const ended = Object.entries(f.ended).filter(([, n]) => n > 0).map(([r, n]) => n + ' ' + r).join(', ');
      const errors = el('td', 'num errors' + (f.errors > 0 ? ' bad' : ''), String(f.errors));
      if (ids.length) errors.append(el('span', 'ids', ids.map(([id, n]) => id + ' ' + n).join(', ')));
      const processes = el('td', 'num', String(f.processes));
      processes.title = f.started + ' started' + (ended ? '; ended: ' + ended : '');
      const tr = el('tr', null,
        el('td', 'path', f.key),
        el('td', 'num calls', String(f.calls)),
        errors,
        el('td', 'num p50', duration(quantile(0.5, f.buckets))),
        el('td', 'num p99', duration(quantile(0.99, f.buckets))),
        el('td', 'num running', String(f.running)),
        el('td', 'num waiting', String(f.waiting)),
        processes);
      tr.dataset.path = f.key;
      body.append(tr);
    }
  }

  function renderServer(server) {
    const codes = Object.entries(server.responses).filter(([, n]) => n > 0).map(([c, n]) => c + ': ' + n).join(', ');
    $('#server-figures').textContent = 'Connections open: ' + server.connections + ' \u00b7 refused at the cap: ' +
      server.refused + ' \u00b7 events dropped: ' + server.dropped + (codes ? ' \u00b7 answers by status: ' + codes : '');
  }

  // Series for the charts, one point per interval between two readings.
  function series() {
    const rate = new Map();
    const p50 = { name: 'p50', color: COLORS[0], points: [] };
    const p99 = { name: 'p99', color: COLORS[2], points: [] };
    for (let i = 1; i < samples.length; i++) {
      const a = samples[i - 1];
      const b = samples[i];
      const dt = (b.t - a.t) / 1000;
      if (dt <= 0) continue;
      const merged = new Map();
      for (const f of b.fns.values()) {
        const before = a.fns.get(f.key);
        if (!before || f.calls < before.calls) continue;  // new, or deployed again
        if (!rate.has(f.key)) rate.set(f.key, { name: f.key, points: [], total: 0 });
        const s = rate.get(f.key);
        s.points.push([b.t, (f.calls - before.calls) / dt]);
        s.total += f.calls - before.calls;
        f.buckets.forEach(([le, count], j) => {
          const was = before.buckets[j] && before.buckets[j][0] === le ? before.buckets[j][1] : 0;
          merged.set(le, (merged.get(le) || 0) + Math.max(0, count - was));
        });
      }
      const buckets = [...merged.entries()].sort((x, y) => x[0] - y[0]);
      if (buckets.length && buckets[buckets.length - 1][1] > 0) {
        p50.points.push([b.t, quantile(0.5, buckets)]);
        p99.points.push([b.t, quantile(0.99, buckets)]);
      }
    }
    const busiest = [...rate.values()].filter((s) => s.total > 0)
      .sort((x, y) => y.total - x.total || x.name.localeCompare(y.name))
      .slice(0, COLORS.length);
    busiest.sort((x, y) => x.name.localeCompare(y.name)).forEach((s, i) => { s.color = COLORS[i]; });
    return { rate: busiest, latency: [p50, p99] };
  }

  function niceMax(v) {
    if (!(v > 0)) return 1;
    const p = Math.pow(10, Math.floor(Math.log10(v)));
    for (const m of [1, 2, 5, 10]) if (v <= m * p) return m * p;
    return 10 * p;
  }

  // Draws `list` over the last WINDOW_MS; `log` gives a log scale whose
  // ticks are decades. What is drawn is also left in data-series.
  function drawChart(canvas, legend, list, { log = false, label = String } = {}) {
    const dpr = window.devicePixelRatio || 1;
    const width = canvas.clientWidth || 300;
    const height = canvas.clientHeight || 150;
    canvas.width = Math.round(width * dpr);
    canvas.height = Math.round(height * dpr);
    const g = canvas.getContext('2d');
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    g.clearRect(0, 0, width, height);
    const left = 56;
    const right = 24;
    const top = 8;
    const bottom = 20;
    const w = width - left - right;
    const h = height - top - bottom;
    const now = Date.now();
    const t0 = now - WINDOW_MS;
    const values = list.flatMap((s) => s.points.map((p) => p[1])).filter((v) => isFinite(v) && (!log || v > 0));
    let lo = 0;
    let hi = niceMax(Math.max(0, ...values));
    const ticks = [];
    if (log) {
      lo = values.length ? Math.floor(Math.log10(Math.min(...values))) : -4;
      hi = values.length ? Math.ceil(Math.log10(Math.max(...values))) : -1;
      if (hi <= lo) hi = lo + 1;
      for (let d = lo; d <= hi; d++) ticks.push(d);
    } else {
      for (let k = 0; k <= 4; k++) ticks.push(hi * k / 4);
    }
    const y = (v) => top + h - (h * ((log ? Math.log10(v) : v) - lo)) / (hi - lo);
    const x = (t) => left + (w * (t - t0)) / WINDOW_MS;

    g.font = '11px system-ui, sans-serif';
    g.lineWidth = 1;
    g.strokeStyle = '#d9dde2';
    g.fillStyle = '#66707a';
    g.textAlign = 'right';
    g.textBaseline = 'middle';
    for (const tick of ticks) {
      const ty = Math.round(y(log ? Math.pow(10, tick) : tick)) + 0.5;
      g.beginPath();
      g.moveTo(left, ty);
      g.lineTo(left + w, ty);
      g.stroke();
      g.fillText(log ? label(Math.pow(10, tick)) : label(tick), left - 6, ty);
    }
    g.textAlign = 'center';
    g.textBaseline = 'top';
    for (let m = 0; m <= WINDOW_MS / 60000; m++) {
      const tx = x(now - m * 60000);
      g.fillText(m === 0 ? 'now' : '\u2212' + m + ' min', tx, top + h + 5);
    }
    g.lineWidth = 2;
    g.lineJoin = 'round';
    for (const s of list) {
      g.strokeStyle = s.color;
      g.fillStyle = s.color;
      g.beginPath();
      let open = false;
      let previous = null;
      for (const [t, v] of s.points) {
        if (t < t0 || !isFinite(v) || (log && v <= 0)) { open = false; continue; }
        // A gap of more than two readings is drawn as one.
        if (open && previous !== null && t - previous > 2.5 * POLL_MS) open = false;
        const px = x(t);
        const py = y(v);
        if (open) g.lineTo(px, py); else g.moveTo(px, py);
        open = true;
        previous = t;
      }
      g.stroke();
      const last = s.points[s.points.length - 1];
      if (last && isFinite(last[1]) && (!log || last[1] > 0)) {
        g.beginPath();
        g.arc(x(last[0]), y(last[1]), 2.5, 0, 2 * Math.PI);
        g.fill();
      }
    }
    legend.replaceChildren(...list.map((s) => {
      const swatch = el('span', 'swatch');
      swatch.style.backgroundColor = s.color;
      const last = s.points.length ? s.points[s.points.length - 1][1] : NaN;
      const item = el('li', null, swatch, s.name + (isFinite(last) ? ' ' + label(last) : ''));
      item.dataset.name = s.name;
      return item;
    }));
    canvas.dataset.series = JSON.stringify(list.map((s) => ({
      name: s.name, color: s.color, points: s.points.length,
      last: s.points.length ? s.points[s.points.length - 1][1] : null,
      max: s.points.reduce((m, p) => Math.max(m, p[1]), 0),
    })));
  }

  function rateLabel(v) {
    return v >= 100 ? v.toFixed(0) : v >= 10 ? v.toFixed(1) : v >= 1 || v === 0 ? v.toFixed(2).replace(/\.?0+$/, '') : v.toPrecision(2);
  }

  function drawCharts() {
    const { rate, latency } = series();
    drawChart($('#chart-rate'), $('#legend-rate'), rate, { label: (v) => rateLabel(v) + '/s' });
    drawChart($('#chart-latency'), $('#legend-latency'), latency, { log: true, label: duration });
  }

  async function refreshFigures() {
    let res;
    try {
      res = await send('/~metrics', { headers: { 'Accept': 'text/plain' } });
    } catch (e) {
      figuresState(e instanceof NoAnswer ? 'unavailable: server not running' : 'unavailable', false);
      return;
    }
    if (!res.ok) {
      figuresState('unavailable: the server has no figures (HTTP ' + res.status + ')', false);
      return;
    }
    const { fns, server } = figuresOf(parseMetrics(await res.text()));
    const now = Date.now();
    samples.push({ t: now, fns });
    while (samples.length > 2 && samples[0].t < now - WINDOW_MS - 2 * POLL_MS) samples.shift();
    figuresState('every ' + POLL_MS / 1000 + ' s', true);
    renderTable(fns);
    renderServer(server);
    drawCharts();
  }

  let pollTimer = null;
  let polling = false;
  async function poll() {
    if (polling) return;
    polling = true;
    clearTimeout(pollTimer);
    try {
      await refreshFigures();
    } finally {
      polling = false;
      pollTimer = setTimeout(poll, POLL_MS);
    }
  }

  // ---- the live view ----

  const events = $('#events');
  const rows = new Map();  // request key -> row
  const known = new Map(); // component -> Set of functions, for the filter

  function knowFunction(component, fn) {
    if (!component) return;
    if (!known.has(component)) {
      known.set(component, new Set());
      const select = $('#filter-component');
      const option = el('option', null, component);
      option.value = component;
      const after = [...select.options].slice(1).find((o) => o.value > component);
      select.insertBefore(option, after || null);
    }
    if (fn && !known.get(component).has(fn)) {
      known.get(component).add(fn);
      if ($('#filter-component').value === component) fillFunctions();
    }
  }

  function fillFunctions() {
    const select = $('#filter-function');
    const keep = select.value;
    const component = $('#filter-component').value;
    const fns = component && known.has(component) ? [...known.get(component)].sort() : [];
    select.replaceChildren(el('option', null, 'any'), ...fns.map((f) => el('option', null, f)));
    select.options[0].value = '';
    select.value = fns.includes(keep) ? keep : '';
  }

  function shown(li) {
    const component = $('#filter-component').value;
    const fn = $('#filter-function').value;
    const level = Number($('#filter-level').value);
    if (component && li.dataset.component !== component) return false;
    if (fn && li.dataset.function !== fn) return false;
    return (LEVELS[li.dataset.level] ?? LEVELS.INFO) >= level;
  }

  function applyFilter(li) {
    li.hidden = !shown(li);
  }

  function insert(li) {
    applyFilter(li);
    events.prepend(li);
    while (events.children.length > MAX_ROWS) {
      const gone = events.lastElementChild;
      if (gone.dataset.key) rows.delete(gone.dataset.key);
      gone.remove();
    }
  }

  function where(li, path) {
    const slash = (path || '').indexOf('/');
    if (slash < 0) return;
    li.dataset.component = path.slice(0, slash);
    li.dataset.function = path.slice(slash + 1);
    knowFunction(li.dataset.component, li.dataset.function);
  }

  function shellQuote(text) {
    return "'" + text.replace(/'/g, "'\\''") + "'";
  }

  function curlOf(r) {
    const path = r.path.split('/').map(encodeURIComponent).join('/');
    const body = JSON.stringify({ args: r.start.args, resultCount: r.start.resultCount });
    return 'curl -sS -X POST ' + shellQuote(location.origin + '/' + path) +
      " -H 'Content-Type: application/json' --data-raw " + shellQuote(body);
  }

  async function copyCurl(r) {
    const command = curlOf(r);
    r.curl = command;
    let copied = false;
    try {
      await navigator.clipboard.writeText(command);
      copied = true;
    } catch (e) { /* no clipboard here: the command is shown to copy by hand */ }
    r.copied = copied;
    r.li.open = true;
    render(r);
  }

  // One row per request: its call, its end and its answer.
  function requestRow(key, d) {
    let r = rows.get(key);
    if (r) return r;
    const li = el('details', 'call');
    const item = el('li', null, li);
    r = { key, id: d.id, path: d.path || '', start: null, done: null, answered: null, li, item, curl: null };
    item.dataset.kind = 'request';
    item.dataset.key = key;
    item.dataset.id = d.id;
    where(item, r.path);
    rows.set(key, r);
    insert(item);
    return r;
  }

  function render(r) {
    const { start, done, answered, item } = r;
    const failed = Boolean(done && done.error) || Boolean(answered && answered.status >= 400);
    const state = !done && !answered ? 'pending' : failed ? 'failed' : 'ok';
    item.dataset.state = state;
    // A failed call is an error whatever level its answer was logged at.
    item.dataset.level = failed ? 'ERROR' : answered && answered.level ? answered.level : 'INFO';
    item.dataset.time = start ? start.time : done ? done.time : answered ? answered.time : '';
    item.className = 'event request ' + state;
    if (!r.path && done && done.path) { r.path = done.path; where(item, r.path); }

    const status = answered ? 'HTTP ' + answered.status + (typeof answered.ms === 'number' ? ' \u00b7 ' + ms(answered.ms) : '') : '';
    let gist = '';
    if (done && done.error) gist = String(done.error.identifier ?? 'error');
    else if (done) gist = '\u2192 ' + short(done.results);
    else if (start) gist = short(start.args);
    const canCopy = Boolean(start && Array.isArray(start.args) && r.path);
    const button = el('button', 'curl-copy', 'copy as curl');
    button.type = 'button';
    button.disabled = !canCopy;
    button.title = canCopy ? 'Copy a curl command that makes this call again'
      : 'The arguments were too large to show, or the call was not seen';
    button.addEventListener('click', (e) => { e.preventDefault(); e.stopPropagation(); copyCurl(r); });
    const summary = el('summary', null,
      el('span', 'time', item.dataset.time),
      el('span', 'tag', state === 'pending' ? 'call' : state === 'failed' ? 'failed' : 'done'),
      el('span', 'id', '#' + r.id),
      el('span', 'path', r.path),
      el('code', 'gist', gist),
      el('span', 'status', status),
      button);

    const body = el('div', 'detail');
    if (start) body.append(el('div', 'label', 'arguments'), el('pre', 'json args', format(start.args)));
    if (done && done.error) body.append(el('div', 'label', 'error'), errorBlock(done.error));
    else if (done) body.append(el('div', 'label', 'results'), el('pre', 'json results', format(done.results)));
    const times = [];
    if (start) times.push('called ' + start.time + (start.remote ? ' by ' + start.remote : ''));
    if (done) times.push('ended ' + done.time);
    if (answered) times.push('answered ' + answered.time + ' ' + status + (answered.writeError ? ' (' + answered.writeError + ')' : ''));
    body.append(el('div', 'meta', times.join(' \u00b7 ')));
    if (r.curl) {
      body.append(el('div', 'label', r.copied ? 'copied to the clipboard' : 'copy this command'),
        el('pre', 'curl', r.curl));
    }
    r.li.replaceChildren(summary, body);
    applyFilter(item);
  }

  function logRow(d) {
    const props = d.properties || {};
    const text = Object.entries(props).map(([k, v]) => k + '=' + v).join(' ');
    const li = el('li', 'event log ' + String(d.level).toLowerCase(),
      el('span', 'time', d.time || ''), el('span', 'tag', d.level), el('span', 'message', d.message),
      text ? el('span', 'props', text) : null);
    li.dataset.kind = 'log';
    li.dataset.level = d.level;
    li.dataset.time = d.time || '';
    if (props.component) {
      li.dataset.component = props.component;
      if (props.function) li.dataset.function = props.function;
      knowFunction(props.component, props.function);
    } else if (props.path) {
      where(li, props.path.replace(/^\//, '').split('?')[0]);
    }
    insert(li);
  }

  const handlers = {
    start(d, run) {
      const r = requestRow(run + ':' + d.id, d);
      r.start = d;
      r.path = d.path;
      render(r);
    },
    done(d, run) {
      const r = requestRow(run + ':' + d.id, d);
      r.done = d;
      render(r);
    },
    answered(d, run) {
      const r = requestRow(run + ':' + d.id, d);
      r.answered = d;
      render(r);
    },
    log(d) {
      logRow(d);
      if (d.message === 'component deployed' || d.message === 'component withdrawn') loadComponents();
    },
    dropped(d) {
      const li = el('li', 'event dropped warn', el('span', 'time', ''), el('span', 'tag', 'dropped'),
        el('span', 'message', d.count + ' events the page did not read in time'));
      li.dataset.kind = 'dropped';
      li.dataset.level = 'WARN';
      insert(li);
    },
    backlog(d) {
      events.dataset.backlog = String(d.events);
    },
  };

  // ---- pause ----

  let paused = false;
  let held = [];
  let heldDropped = 0;

  function showHeld() {
    const note = $('#held');
    note.hidden = !paused;
    note.textContent = 'Paused: ' + held.length + ' new events held' +
      (heldDropped ? ', ' + heldDropped + ' older ones let go' : '') + '; they show on resume.';
  }

  function take(name, d, run) {
    if (paused) {
      held.push([name, d, run]);
      if (held.length > HELD_LIMIT) { held.shift(); heldDropped++; }
      showHeld();
      return;
    }
    try { handlers[name](d, run); } catch (err) { /* one bad event must not stop the view */ }
  }

  function setPaused(on) {
    paused = on;
    const button = $('#live-pause');
    button.textContent = on ? 'Resume' : 'Pause';
    button.setAttribute('aria-pressed', String(on));
    if (!on) {
      const queue = held;
      held = [];
      heldDropped = 0;
      for (const [name, d, run] of queue) take(name, d, run);
    }
    showHeld();
  }

  function connect() {
    const state = $('#live-state');
    const source = new EventSource('/~console/events');
    source.addEventListener('open', () => {
      state.textContent = 'live';
      state.className = 'state live';
      setServer(true);
    });
    source.addEventListener('error', () => {
      if (source.readyState === EventSource.CLOSED) {
        // Refused outright: try again later, as the browser would not.
        state.textContent = 'unavailable';
        state.className = 'state down';
        source.close();
        setTimeout(connect, 5000);
      } else {
        state.textContent = 'reconnecting';
        state.className = 'state down';
      }
      poll();  // tells whether the server is there at all
    });
    for (const name of Object.keys(handlers)) {
      source.addEventListener(name, (e) => {
        let data;
        try { data = JSON.parse(e.data); } catch (err) { return; }
        take(name, data, String(e.lastEventId || '').split('.')[0]);
      });
    }
  }

  $('#origin').textContent = location.host;
  $('#down .where').textContent = location.host;
  $('#reload').addEventListener('click', loadComponents);
  $('#live-clear').addEventListener('click', () => {
    events.replaceChildren();
    rows.clear();
  });
  $('#live-pause').addEventListener('click', () => setPaused(!paused));
  $('#filter-component').addEventListener('change', () => {
    fillFunctions();
    for (const li of events.children) applyFilter(li);
  });
  for (const id of ['#filter-function', '#filter-level'])
    $(id).addEventListener('change', () => { for (const li of events.children) applyFilter(li); });
  window.addEventListener('resize', drawCharts);
  loadComponents();
  connect();
  poll();
})();
)js";

// Author rules that set display override the browser's own handling of the hidden attribute. Rows
// get display: flex or block from .event, so without "#events > li[hidden]" the filters would set
// hidden and the row would still show. Order counts too: each max-width: 900px block must follow
// the grid rule it overrides, because both have equal specificity and the later one wins. The
// canvas size set here is what drawChart() reads back and multiplies by the device pixel ratio:
// 300 by 150 at a ratio of 2 gives a 600 by 300 bitmap. In this raw literal "\25B8" reaches the
// CSS parser intact, which turns it into the marker.
const char* const kConsoleCss = R"css(:root {
  --fg: #1d2126; --muted: #66707a; --line: #d9dde2; --bg: #f6f7f9; --card: #fff;
  --ok: #1f7a3a; --bad: #b3261e; --warn: #8a5a00; --accent: #2457c5;
  font: 14px/1.4 system-ui, -apple-system, "Segoe UI", sans-serif;
  color: var(--fg); background: var(--bg);
}
* { box-sizing: border-box; }
body { margin: 0; }
header { display: flex; align-items: baseline; gap: 1em; padding: 0.6em 1.2em; background: var(--card);
  border-bottom: 1px solid var(--line); }
h1 { font-size: 1.25em; margin: 0; }
h2 { font-size: 1.05em; margin: 0 0 0.6em; display: flex; align-items: center; gap: 0.6em; }
h3 { font-size: 1em; margin: 0.8em 0 0.4em; }
h4 { font-size: 0.95em; margin: 0 0 0.4em; font-family: ui-monospace, "DejaVu Sans Mono", monospace; }
#origin { color: var(--muted); font-family: ui-monospace, "DejaVu Sans Mono", monospace; }
.banner { margin: 0.8em 1.2em 0; padding: 0.6em 0.9em; border: 1px solid var(--bad); border-radius: 6px;
  background: #fbeceb; color: var(--bad); }
.banner[hidden] { display: none; }
main { display: grid; grid-template-columns: minmax(22em, 1fr) minmax(22em, 1fr); gap: 1.2em; padding: 1em 1.2em; }
#figures { grid-column: 1 / -1; }
@media (max-width: 900px) { main { grid-template-columns: 1fr; } }
code, pre, textarea, input, select { font-family: ui-monospace, "DejaVu Sans Mono", monospace; font-size: 13px; }
.hint { color: var(--muted); margin: 0 0 0.6em; }
.function { background: var(--card); border: 1px solid var(--line); border-radius: 6px; padding: 0.6em 0.8em; margin-bottom: 0.6em; }
.inputs { display: flex; gap: 0.6em; align-items: flex-start; }
.inputs textarea { flex: 1; min-height: 2.4em; resize: vertical; padding: 0.3em; border: 1px solid var(--line); border-radius: 4px; }
.inputs input { width: 4em; padding: 0.3em; }
.inputs label { color: var(--muted); white-space: nowrap; padding-top: 0.3em; }
button { font: inherit; padding: 0.25em 0.9em; border: 1px solid var(--line); border-radius: 4px; background: var(--bg); cursor: pointer; }
button.call { background: var(--accent); border-color: var(--accent); color: #fff; }
button:disabled { opacity: 0.6; cursor: default; }
button[aria-pressed="true"] { background: #fff3d6; border-color: var(--warn); }
.answer:empty { display: none; }
.answer { margin-top: 0.5em; border-left: 3px solid var(--line); padding: 0.2em 0 0.2em 0.6em; }
.answer.ok { border-color: var(--ok); }
.answer.failed { border-color: var(--bad); }
.meta { color: var(--muted); font-size: 0.9em; }
pre.json, pre.curl { margin: 0.2em 0 0; white-space: pre-wrap; word-break: break-word; }
pre.curl { background: var(--bg); padding: 0.3em 0.5em; border-radius: 4px; user-select: all; }
.error .identifier { color: var(--bad); font-weight: 600; font-family: ui-monospace, "DejaVu Sans Mono", monospace; }
.error .message { margin: 0.1em 0 0.2em; }
table.stack { border-collapse: collapse; font-family: ui-monospace, "DejaVu Sans Mono", monospace; font-size: 12px; }
table.stack th { text-align: left; color: var(--muted); font-weight: normal; padding: 0 1em 0 0; }
table.stack td { padding: 0 1em 0 0; }
.state { font-size: 0.8em; font-weight: normal; padding: 0.05em 0.5em; border-radius: 1em; background: var(--line); }
.state.live { background: #d5f0dc; color: var(--ok); }
.state.down { background: #f6d8d5; color: var(--bad); }
/* figures */
.charts { display: grid; grid-template-columns: 1fr 1fr; gap: 1.2em; }
@media (max-width: 900px) { .charts { grid-template-columns: 1fr; } }
figure { margin: 0; background: var(--card); border: 1px solid var(--line); border-radius: 6px; padding: 0.5em 0.7em; }
figcaption { color: var(--muted); font-size: 0.9em; margin-bottom: 0.3em; }
canvas { display: block; width: 100%; height: 150px; }
.legend { list-style: none; margin: 0.3em 0 0; padding: 0; display: flex; flex-wrap: wrap; gap: 0.2em 1em; font-size: 12px;
  font-family: ui-monospace, "DejaVu Sans Mono", monospace; }
.legend .swatch { display: inline-block; width: 0.9em; height: 0.9em; border-radius: 2px; margin-right: 0.35em; vertical-align: -0.1em; }
#stats { border-collapse: collapse; width: 100%; margin-top: 0.8em; background: var(--card); border: 1px solid var(--line); font-size: 13px; }
#stats th { text-align: right; color: var(--muted); font-weight: normal; padding: 0.25em 0.7em; border-bottom: 1px solid var(--line); }
#stats th:first-child, #stats td.path { text-align: left; }
#stats td { padding: 0.25em 0.7em; border-bottom: 1px solid var(--line); }
#stats td.num { text-align: right; font-family: ui-monospace, "DejaVu Sans Mono", monospace; }
#stats td.path { font-family: ui-monospace, "DejaVu Sans Mono", monospace; }
#stats td.bad { color: var(--bad); }
#stats .ids { display: block; font-size: 11px; color: var(--muted); }
#server-figures { margin-top: 0.4em; font-size: 12px; }
#figures.unavailable .charts, #figures.unavailable #stats { opacity: 0.45; }
/* the live list */
.filters { display: flex; flex-wrap: wrap; gap: 0.4em 1em; margin-bottom: 0.5em; color: var(--muted); }
#held[hidden] { display: none; }
#held { color: var(--warn); }
#events { list-style: none; margin: 0; padding: 0; font-size: 13px; }
#events > li[hidden] { display: none; }
.event { display: flex; flex-wrap: wrap; gap: 0 0.6em; padding: 0.25em 0.4em; border-bottom: 1px solid var(--line); background: var(--card); }
.event.request { display: block; }
.event summary { display: flex; gap: 0 0.6em; align-items: baseline; cursor: pointer; list-style: none; white-space: nowrap; }
.event summary::-webkit-details-marker { display: none; }
.event summary::before { content: "\25B8"; color: var(--muted); }
.event details[open] > summary::before { content: "\25BE"; }
.event .detail { padding: 0.3em 0 0.2em 1.2em; }
.event .detail .label { color: var(--muted); font-size: 0.85em; margin-top: 0.3em; }
.event .time, .event .remote, .event .props, .event .status { color: var(--muted); }
.event .time, .event .id, .event .status { font-family: ui-monospace, "DejaVu Sans Mono", monospace; }
.event .tag { font-weight: 600; min-width: 3.5em; }
.event .gist { flex: 1 1 0; min-width: 0; overflow: hidden; text-overflow: ellipsis; }
.event .curl-copy { font-size: 11px; padding: 0 0.5em; }
.event.pending .tag { color: var(--accent); }
.event.ok .tag { color: var(--ok); }
.event.failed .tag, .event.error .tag { color: var(--bad); }
.event.warn .tag { color: var(--warn); }
.event.info .tag, .event.debug .tag { color: var(--muted); }
.event .error { flex-basis: 100%; }
.event code { word-break: break-all; }
)css";

// Its own file: a data: URL would be refused by the page's own policy.
const char* const kFaviconSvg = R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><rect width="16" height="16" rx="3" fill="#2457c5"/><path d="M3 11.5 6 7l3 2.5L13 4" fill="none" stroke="#fff" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"/></svg>
)svg";

}  // namespace console
}  // namespace in_vornak
}  // namespace navo
