"""Serves a Python function over the server's line protocol (standard library only).

A function file ends with

    import tarn_function
    tarn_function.serve(my_function)

and is made executable. serve() keeps reading requests, one JSON line each, until its
standard input ends; one process answers every call (a warm function).

The function is called with one Array per argument. Its return value is its result; a tuple
holds several results. A result may be an Array or a plain value: a number, a bool, a str,
None (the empty array) or nested lists of numbers or bools. A function with a keyword
parameter ``result_count`` gets the number of results the caller asked for.

An exception becomes the error answer: ``Python:<class name>`` as identifier (or the
``identifier`` of a FunctionError), its text as message, and the traceback, innermost frame
first, as the stack.

Once serve() runs, sys.stdout is the standard error, so print() output shows up as
diagnostics (log events of the server) instead of breaking the protocol.
"""

import inspect
import json
import math
import os
import sys
import traceback

__all__ = ["Array", "FunctionError", "serve"]


class FunctionError(Exception):
    """An error with an identifier of the function's own choosing, e.g. "stats:empty"."""

    def __init__(self, identifier, message):
        super().__init__(message)
        self.identifier = identifier


class Array:
    """A host array: kind is "double", "logical" or "char"; dims a tuple of sizes;
    data the elements in row-major order (a list of floats or bools, or a str for char).

    Arguments arrive as Arrays. Array.of() builds one from plain Python values.
    """

    __slots__ = ("kind", "dims", "data")

    def __init__(self, kind, dims, data):
        if kind not in ("double", "logical", "char"):
            raise ValueError("an array's kind is double, logical or char, not " + repr(kind))
        dims = tuple(int(d) for d in dims)
        if len(dims) < 2 or any(d < 0 for d in dims):
            raise ValueError("an array has at least two dimensions, none negative: " + repr(dims))
        if math.prod(dims) != len(data):
            raise ValueError("%d elements do not fill a %s array" % (len(data), "x".join(map(str, dims))))
        self.kind = kind
        self.dims = dims
        self.data = data

    def __len__(self):
        return len(self.data)

    def __repr__(self):
        return "Array(%r, %r, %r)" % (self.kind, self.dims, self.data)

    def __eq__(self, other):
        return isinstance(other, Array) and (self.kind, self.dims, self.data) == (other.kind, other.dims, other.data)

    @property
    def is_empty(self):
        return len(self.data) == 0

    def text(self):
        """All characters of a char array, row after row."""
        if self.kind != "char":
            raise TypeError("a %s array is not text" % self.kind)
        return self.data

    @staticmethod
    def of(value):
        """The array a JSON value stands for, with the server's shapes: a lone value is
        1 x 1, a flat list 1 x n, each further level of nesting one more dimension,
        [] and None the empty 0 x 0 double array, a str a 1 x n char row."""
        if isinstance(value, Array):
            return value
        return _from_json(value)

    def to_json(self):
        """The JSON value the server reads back as this array."""
        return _to_json(self)


def _reject(why):
    raise ValueError("not an array: " + why)


def _from_json(value):
    if value is None:
        return Array("double", (0, 0), [])
    if isinstance(value, bool):
        return Array("logical", (1, 1), [value])
    if isinstance(value, (int, float)):
        return Array("double", (1, 1), [float(value)])
    if isinstance(value, str):
        return Array("char", (1, len(value)), value)
    if not isinstance(value, (list, tuple)):
        _reject("a " + type(value).__name__)

    dims = []
    probe = value
    while isinstance(probe, (list, tuple)):
        dims.append(len(probe))
        if not probe:
            break
        probe = probe[0]
    char_rows = isinstance(probe, str)
    if char_rows:
        dims.append(len(probe))

    leaves = []

    def walk(v, depth):
        if char_rows and depth == len(dims) - 1:
            if not isinstance(v, str) or len(v) != dims[-1]:
                _reject("rows of a char array must be strings of one length")
            leaves.append(v)
            return
        if depth == len(dims):
            leaves.append(v)
            return
        if not isinstance(v, (list, tuple)):
            _reject("ragged nesting: a value at depth %d where a list was expected" % depth)
        if len(v) != dims[depth]:
            _reject("ragged nesting: lists at depth %d have lengths %d and %d" % (depth, dims[depth], len(v)))
        for e in v:
            walk(e, depth + 1)

    walk(value, 0)
    if len(dims) == 1:
        dims = [0, 0] if dims[0] == 0 else [1, dims[0]]
    if char_rows:
        return Array("char", dims, "".join(leaves))
    kind = None
    data = []
    for leaf in leaves:
        if isinstance(leaf, bool):
            this = "logical"
        elif leaf is None:
            _reject("a null inside a list")
        elif isinstance(leaf, (int, float)):
            this = "double"
            leaf = float(leaf)
        elif isinstance(leaf, (list, tuple)):
            _reject("ragged nesting: a list where a value was expected")
        else:
            _reject("a %s inside a list" % type(leaf).__name__)
        if kind is not None and kind != this:
            _reject("list mixes booleans with numbers")
        kind = this
        data.append(leaf)
    return Array(kind or "double", dims, data)


def _number(d):
    # JSON has no literal for NaN or the infinities, and the server takes no stand-in.
    if math.isnan(d) or math.isinf(d):
        raise ValueError("not a finite number (%r): JSON cannot carry it" % d)
    if d == int(d) and abs(d) < 2**53 and not (d == 0 and math.copysign(1, d) < 0):
        return int(d)
    return d


def _element(a, i):
    return bool(a.data[i]) if a.kind == "logical" else _number(float(a.data[i]))


def _to_json(a):
    dims = a.dims
    row = len(dims) == 2 and dims[0] == 1
    if a.kind == "char":
        if row or (len(dims) == 2 and dims[0] == 0):
            return a.data
    elif len(dims) == 2 and dims == (1, 1):
        return _element(a, 0)
    elif row:
        return [_element(a, i) for i in range(len(a.data))]

    def nested(depth, offset):
        stride = math.prod(dims[depth + 1:])
        if a.kind == "char" and depth + 1 == len(dims):
            return a.data[offset:offset + dims[depth]]
        if depth + 1 == len(dims):
            return [_element(a, offset + k) for k in range(dims[depth])]
        return [nested(depth + 1, offset + k * stride) for k in range(dims[depth])]

    return nested(0, 0)


_HERE = os.path.abspath(__file__)


def _stack(exc):
    frames = []
    for f in reversed(traceback.extract_tb(exc.__traceback__)):
        file = f.filename if f.filename.startswith("<") else os.path.abspath(f.filename)
        if file == _HERE:
            continue  # the loop that called the function is not the author's code
        frames.append({"file": file, "name": f.name, "line": f.lineno or 0})
    return frames


def _error(exc):
    identifier = getattr(exc, "identifier", None) if isinstance(exc, FunctionError) else None
    message = str(exc) or type(exc).__name__
    return {"error": {"identifier": identifier or "Python:" + type(exc).__name__,
                      "message": message,
                      "stack": _stack(exc)}}


def _wants_result_count(function):
    try:
        parameters = inspect.signature(function).parameters
    except (TypeError, ValueError):
        return False
    p = parameters.get("result_count")
    return p is not None and p.kind in (p.KEYWORD_ONLY, p.POSITIONAL_OR_KEYWORD)


def _answer_one(function, wants_count, line):
    try:
        request = json.loads(line)
        args = [Array.of(a) for a in request.get("args", [])]
        count = request.get("resultCount", 1)
    except (ValueError, AttributeError, TypeError) as e:
        return {"error": {"identifier": "Python:badRequest", "message": "cannot read the request: %s" % e,
                          "stack": []}}
    try:
        value = function(*args, result_count=count) if wants_count else function(*args)
        results = list(value) if isinstance(value, tuple) else [value]
        return {"results": [Array.of(r).to_json() for r in results]}
    except Exception as e:  # every failure of the function is its answer
        return _error(e)


def serve(function):
    """Answers requests with `function` until standard input ends, then returns."""
    answers = sys.stdout.buffer
    sys.stdout = sys.stderr
    wants_count = _wants_result_count(function)
    requests = sys.stdin.buffer
    while True:
        line = requests.readline()
        if not line:
            return
        if not line.strip():
            continue
        answer = _answer_one(function, wants_count, line.decode("utf-8", "replace"))
        try:
            text = json.dumps(answer, allow_nan=False, separators=(",", ":"))
        except ValueError as e:
            text = json.dumps(_error(e), separators=(",", ":"))
        answers.write(text.encode("utf-8") + b"\n")
        answers.flush()
