// The console's page, script and style, served by the server itself so that
// the page needs nothing from anywhere else.

namespace navo {
namespace in_vornak {
namespace console {

extern const char* const kPageHtml;
extern const char* const kConsoleJs;
extern const char* const kConsoleCss;

const char* const kPageHtml = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Console</title>
<link rel="icon" href="data:,">
<link rel="stylesheet" href="/~console/console.css">
<script src="/~console/console.js" defer></script>
</head>
<body>
<header>
  <h1>Console</h1>
  <span id="origin"></span>
</header>
<main>
  <section id="functions">
    <h2>Functions <button type="button" id="reload" title="Read the component list again">Reload</button></h2>
    <p class="hint">Arguments are a JSON array, one element per argument: <code>[[1,2,3],[10,20,30]]</code>,
      <code>["text"]</code>, <code>[true]</code>, <code>[]</code>. Ctrl+Enter calls.</p>
    <div id="components"><p class="hint">Loading&hellip;</p></div>
  </section>
  <section id="live">
    <h2>Live <span id="live-state" class="state">connecting</span>
      <button type="button" id="live-clear">Clear</button></h2>
    <ol id="events"></ol>
  </section>
</main>
</body>
</html>
)html";

const char* const kConsoleJs = R"js('use strict';
(() => {
  const MAX_ROWS = 200;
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

  function ms(value) {
    return typeof value === 'number' ? (value < 10 ? value.toFixed(2) : value.toFixed(1)) + ' ms' : '';
  }

  function clock() {
    const d = new Date();
    const p = (n, w) => String(n).padStart(w, '0');
    return p(d.getHours(), 2) + ':' + p(d.getMinutes(), 2) + ':' + p(d.getSeconds(), 2) + '.' + p(d.getMilliseconds(), 3);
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
      const res = await fetch('/' + path, {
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
      answer.className = 'answer failed';
      answer.append(el('div', 'error', el('div', 'message', String(e))));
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
      const res = await fetch('/', { headers: { 'Accept': 'application/json' } });
      const body = await res.json();
      if (!res.ok) throw new Error(body.error ? body.error.identifier + ': ' + body.error.message : 'HTTP ' + res.status);
      box.replaceChildren();
      if (body.components.length === 0) box.append(el('p', 'hint', 'No component is deployed.'));
      for (const c of body.components) {
        const section = el('section', 'component', el('h3', null, c.name));
        section.dataset.name = c.name;
        for (const f of c.functions) section.append(functionCard(c.name, f));
        box.append(section);
      }
    } catch (e) {
      box.replaceChildren(el('p', 'error', 'Cannot read the component list: ' + e.message));
    }
  }

  // ---- the live view ----

  const events = $('#events');

  function row(kind, className, ...parts) {
    const li = el('li', 'event ' + kind + (className ? ' ' + className : ''), el('span', 'time', clock()), ...parts);
    li.dataset.kind = kind;
    events.prepend(li);
    while (events.children.length > MAX_ROWS) events.lastElementChild.remove();
    return li;
  }

  const handlers = {
    start(d) {
      const li = row('start', null, el('span', 'tag', 'call'), el('span', 'id', '#' + d.id), el('span', 'path', d.path),
        el('code', null, format(d.args)), d.remote ? el('span', 'remote', d.remote) : null);
      li.dataset.id = d.id;
    },
    done(d) {
      const failed = Boolean(d.error);
      const li = row('done', failed ? 'failed' : 'ok', el('span', 'tag', failed ? 'failed' : 'done'),
        el('span', 'id', '#' + d.id), el('span', 'path', d.path ?? ''), el('span', 'status', ''),
        failed ? errorBlock(d.error) : el('code', null, format(d.results)));
      li.dataset.id = d.id;
    },
    answered(d) {
      const li = events.querySelector('li[data-kind="done"][data-id="' + Number(d.id) + '"]');
      if (li) li.querySelector('.status').textContent = 'HTTP ' + d.status + ' \u00b7 ' + ms(d.ms);
    },
    log(d) {
      const props = Object.entries(d.properties || {}).map(([k, v]) => k + '=' + v).join(' ');
      const li = row('log', d.level.toLowerCase(), el('span', 'tag', d.level), el('span', 'message', d.message),
        props ? el('span', 'props', props) : null);
      li.querySelector('.time').textContent = d.time || clock();
      if (d.message === 'component deployed' || d.message === 'component withdrawn') loadComponents();
    },
    dropped(d) {
      row('dropped', 'warn', el('span', 'tag', 'dropped'), el('span', 'message', d.count + ' events the page did not read in time'));
    },
  };

  function connect() {
    const state = $('#live-state');
    const source = new EventSource('/~console/events');
    source.addEventListener('open', () => { state.textContent = 'live'; state.className = 'state live'; });
    source.addEventListener('error', () => {
      const closed = source.readyState === EventSource.CLOSED;
      state.textContent = closed ? 'unavailable' : 'reconnecting';
      state.className = 'state down';
    });
    for (const [name, handle] of Object.entries(handlers)) {
      source.addEventListener(name, (e) => {
        try { handle(JSON.parse(e.data)); } catch (err) { /* one bad event must not stop the view */ }
      });
    }
  }

  $('#origin').textContent = location.host;
  $('#reload').addEventListener('click', loadComponents);
  $('#live-clear').addEventListener('click', () => events.replaceChildren());
  loadComponents();
  connect();
})();
)js";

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
main { display: grid; grid-template-columns: minmax(22em, 1fr) minmax(22em, 1fr); gap: 1.2em; padding: 1em 1.2em; }
@media (max-width: 900px) { main { grid-template-columns: 1fr; } }
code, pre, textarea, input { font-family: ui-monospace, "DejaVu Sans Mono", monospace; font-size: 13px; }
.hint { color: var(--muted); margin: 0 0 0.6em; }
.function { background: var(--card); border: 1px solid var(--line); border-radius: 6px; padding: 0.6em 0.8em; margin-bottom: 0.6em; }
.inputs { display: flex; gap: 0.6em; align-items: flex-start; }
.inputs textarea { flex: 1; min-height: 2.4em; resize: vertical; padding: 0.3em; border: 1px solid var(--line); border-radius: 4px; }
.inputs input { width: 4em; padding: 0.3em; }
.inputs label { color: var(--muted); white-space: nowrap; padding-top: 0.3em; }
button { font: inherit; padding: 0.25em 0.9em; border: 1px solid var(--line); border-radius: 4px; background: var(--bg); cursor: pointer; }
button.call { background: var(--accent); border-color: var(--accent); color: #fff; }
button:disabled { opacity: 0.6; cursor: default; }
.answer:empty { display: none; }
.answer { margin-top: 0.5em; border-left: 3px solid var(--line); padding: 0.2em 0 0.2em 0.6em; }
.answer.ok { border-color: var(--ok); }
.answer.failed { border-color: var(--bad); }
.meta { color: var(--muted); font-size: 0.9em; }
pre.json { margin: 0.2em 0 0; white-space: pre-wrap; word-break: break-word; }
.error .identifier { color: var(--bad); font-weight: 600; font-family: ui-monospace, "DejaVu Sans Mono", monospace; }
.error .message { margin: 0.1em 0 0.2em; }
table.stack { border-collapse: collapse; font-family: ui-monospace, "DejaVu Sans Mono", monospace; font-size: 12px; }
table.stack th { text-align: left; color: var(--muted); font-weight: normal; padding: 0 1em 0 0; }
table.stack td { padding: 0 1em 0 0; }
.state { font-size: 0.8em; font-weight: normal; padding: 0.05em 0.5em; border-radius: 1em; background: var(--line); }
.state.live { background: #d5f0dc; color: var(--ok); }
.state.down { background: #f6d8d5; color: var(--bad); }
#events { list-style: none; margin: 0; padding: 0; font-size: 13px; }
.event { display: flex; flex-wrap: wrap; gap: 0 0.6em; padding: 0.25em 0.4em; border-bottom: 1px solid var(--line); background: var(--card); }
.event .time, .event .remote, .event .props { color: var(--muted); }
.event .time, .event .id, .event .status { font-family: ui-monospace, "DejaVu Sans Mono", monospace; }
.event .tag { font-weight: 600; min-width: 3.5em; }
.event.start .tag { color: var(--accent); }
.event.ok .tag { color: var(--ok); }
.event.failed .tag, .event.error .tag { color: var(--bad); }
.event.warn .tag { color: var(--warn); }
.event.info .tag { color: var(--muted); }
.event .error { flex-basis: 100%; padding-left: 1em; }
.event code { word-break: break-all; }
)css";

}  // namespace console
}  // namespace in_vornak
}  // namespace navo
