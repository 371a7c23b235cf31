#!/usr/bin/env node
// The number of words in its text argument and, as a second result, the
// longest of them. Warm: one process serves every call.
//   {"args":["to be or not"],"resultCount":2} -> {"results":[4,"not"]}
// An argument that is not text throws a TypeError: 500, with the
// JavaScript stack.
'use strict';

const { Results, serve } = require('./tarn_function.js');

function words(x) {
  if (x.kind !== 'char') {
    throw new TypeError(`wordcount takes text, not a ${x.dims.join('x')} ${x.kind} array`);
  }
  return x.text().split(/\s+/).filter((w) => w.length > 0);
}

function wordcount(x) {
  const found = words(x);
  if (this.resultCount < 2) return found.length;
  const longest = found.reduce((a, b) => (b.length > a.length ? b : a), '');
  return new Results(found.length, longest);
}

serve(wordcount);
