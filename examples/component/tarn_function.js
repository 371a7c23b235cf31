// Serves a Node function over the server's line protocol (no packages needed).
//
// A function file ends with
//
//     require('./tarn_function.js').serve(myFunction);
//
// and is made executable. serve() keeps reading requests, one JSON line each, until its
// standard input ends; one process answers every call (a warm function).
//
// The function is called with one TarnArray per argument, and `this.resultCount` set to the
// number of results the caller asked for. Its return value (or what its promise resolves to)
// is its result; `new Results(a, b)` holds several. A result may be a TarnArray or a plain
// value: a number, a boolean, a string, null (the empty array) or nested arrays of numbers or
// booleans.
//
// A thrown error becomes the error answer: its `identifier` if it has one, else
// "Node:<error name>", its message, and the frames of its stack, innermost first.
//
// console.log and process.stdout.write go to the standard error, so diagnostics never break
// the protocol.
'use strict';

const readline = require('readline');

class TarnArray {
  // kind is 'double', 'logical' or 'char'; dims the sizes (at least two); data the elements
  // in row-major order: an array of numbers or booleans, or a string for char.
  constructor(kind, dims, data) {
    if (!['double', 'logical', 'char'].includes(kind)) {
      throw new TypeError(`an array's kind is double, logical or char, not ${kind}`);
    }
    if (dims.length < 2 || dims.some((d) => !Number.isInteger(d) || d < 0)) {
      throw new RangeError(`an array has at least two dimensions, none negative: ${JSON.stringify(dims)}`);
    }
    if (dims.reduce((a, b) => a * b, 1) !== data.length) {
      throw new RangeError(`${data.length} elements do not fill a ${dims.join('x')} array`);
    }
    this.kind = kind;
    this.dims = dims;
    this.data = data;
  }

  get length() {
    return this.data.length;
  }

  // All characters of a char array, row after row.
  text() {
    if (this.kind !== 'char') throw new TypeError(`a ${this.kind} array is not text`);
    return this.data;
  }

  // The array a JSON value stands for, with the server's shapes: a lone value is 1 x 1, a
  // flat array 1 x n, each further level of nesting one more dimension, [] and null the
  // empty 0 x 0 double array, a string a 1 x n char row.
  static of(value) {
    return value instanceof TarnArray ? value : fromJson(value);
  }

  // The JSON value the server reads back as this array.
  toJSON() {
    return toJson(this);
  }
}

function reject(why) {
  throw new TypeError(`not an array: ${why}`);
}

function fromJson(value) {
  if (value === null || value === undefined) return new TarnArray('double', [0, 0], []);
  if (typeof value === 'boolean') return new TarnArray('logical', [1, 1], [value]);
  if (typeof value === 'number') return new TarnArray('double', [1, 1], [value]);
  if (typeof value === 'string') return new TarnArray('char', [1, value.length], value);
  if (!Array.isArray(value)) reject(`a ${typeof value}`);

  let dims = [];
  let probe = value;
  while (Array.isArray(probe)) {
    dims.push(probe.length);
    if (probe.length === 0) break;
    probe = probe[0];
  }
  const charRows = typeof probe === 'string';
  if (charRows) dims.push(probe.length);

  const leaves = [];
  const walk = (v, depth) => {
    if (charRows && depth === dims.length - 1) {
      if (typeof v !== 'string' || v.length !== dims[depth]) reject('rows of a char array must be strings of one length');
      leaves.push(v);
      return;
    }
    if (depth === dims.length) {
      leaves.push(v);
      return;
    }
    if (!Array.isArray(v)) reject(`ragged nesting: a value at depth ${depth} where a list was expected`);
    if (v.length !== dims[depth]) reject(`ragged nesting: lists at depth ${depth} have lengths ${dims[depth]} and ${v.length}`);
    for (const e of v) walk(e, depth + 1);
  };
  walk(value, 0);
  if (dims.length === 1) dims = dims[0] === 0 ? [0, 0] : [1, dims[0]];
  if (charRows) return new TarnArray('char', dims, leaves.join(''));

  let kind = null;
  const data = leaves.map((leaf) => {
    let k;
    if (typeof leaf === 'boolean') {
      k = 'logical';
    } else if (leaf === null) {
      reject('a null inside a list');
    } else if (typeof leaf === 'number') {
      k = 'double';
    } else if (Array.isArray(leaf)) {
      reject('ragged nesting: a list where a value was expected');
    } else {
      reject(`a ${typeof leaf} inside a list`);
    }
    if (kind !== null && kind !== k) reject('list mixes booleans with numbers');
    kind = k;
    return leaf;
  });
  return new TarnArray(kind || 'double', dims, data);
}

// JSON has no literal for NaN or the infinities (JSON.stringify would write null), and the
// server takes no stand-in.
function element(a, i) {
  if (a.kind === 'logical') return Boolean(a.data[i]);
  const d = Number(a.data[i]);
  if (!Number.isFinite(d)) throw new RangeError(`not a finite number (${d}): JSON cannot carry it`);
  return d;
}

function toJson(a) {
  const dims = a.dims;
  const row = dims.length === 2 && dims[0] === 1;
  if (a.kind === 'char') {
    if (row || (dims.length === 2 && dims[0] === 0)) return a.data;
  } else if (dims.length === 2 && dims[0] === 1 && dims[1] === 1) {
    return element(a, 0);
  } else if (row) {
    return Array.from({ length: a.data.length }, (_, i) => element(a, i));
  }
  const nested = (depth, offset) => {
    const stride = dims.slice(depth + 1).reduce((x, y) => x * y, 1);
    if (a.kind === 'char' && depth + 1 === dims.length) return a.data.slice(offset, offset + dims[depth]);
    if (depth + 1 === dims.length) return Array.from({ length: dims[depth] }, (_, k) => element(a, offset + k));
    return Array.from({ length: dims[depth] }, (_, k) => nested(depth + 1, offset + k * stride));
  };
  return nested(0, 0);
}

// V8 stack lines: "    at name (file:line:column)" or "    at file:line:column".
const FRAME = /^\s*at (?:(.*?) \()?(.*?):(\d+):\d+\)?$/;

function stackOf(error) {
  const frames = [];
  const text = error && typeof error.stack === 'string' ? error.stack : '';
  for (const line of text.split('\n')) {
    const m = FRAME.exec(line);
    if (!m) continue;
    let file = m[2];
    if (file.startsWith('file://')) file = decodeURIComponent(file.slice('file://'.length));
    // The loop that called the function and Node's own internals are not the author's code.
    if (file === __filename || file.startsWith('node:') || file.startsWith('internal/')) continue;
    // V8 names a function called with a plain object as `this` "Object.<name>".
    const name = (m[1] || '').replace(/^async /, '').replace(/^Object\./, '');
    frames.push({ file, name: name || '<anonymous>', line: Number(m[3]) });
  }
  return frames;
}

function errorAnswer(error) {
  const isError = error instanceof Error;
  const identifier = (error && typeof error.identifier === 'string' && error.identifier) ||
    `Node:${isError ? error.name : 'thrown'}`;
  const message = isError ? error.message || error.name : String(error);
  return { error: { identifier, message, stack: stackOf(error) } };
}

async function answerOne(fn, line) {
  let args;
  let resultCount;
  try {
    const request = JSON.parse(line);
    args = (request.args || []).map(TarnArray.of);
    resultCount = Number.isInteger(request.resultCount) ? request.resultCount : 1;
  } catch (e) {
    return { error: { identifier: 'Node:badRequest', message: `cannot read the request: ${e.message}`, stack: [] } };
  }
  try {
    const value = await fn.apply({ resultCount }, args);
    const results = value instanceof Results ? value.values : [value];
    return { results: results.map((r) => TarnArray.of(r).toJSON()) };
  } catch (e) {
    return errorAnswer(e);
  }
}

// Answers requests with `fn` until standard input ends.
async function serve(fn) {
  const answer = process.stdout.write.bind(process.stdout);
  process.stdout.write = process.stderr.write.bind(process.stderr);
  console.log = console.error;
  console.info = console.error;
  const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity, terminal: false });
  for await (const line of lines) {
    if (line.trim() === '') continue;
    answer(`${JSON.stringify(await answerOne(fn, line))}\n`);
  }
}

// Several results of one call, in order.
class Results {
  constructor(...values) {
    this.values = values;
  }
}

class FunctionError extends Error {
  // An error with an identifier of the function's own choosing, e.g. "wordcount:empty".
  constructor(identifier, message) {
    super(message);
    this.name = 'FunctionError';
    this.identifier = identifier;
  }
}

module.exports = { TarnArray, Results, FunctionError, serve };
