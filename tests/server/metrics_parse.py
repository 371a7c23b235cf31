#!/usr/bin/python3
"""Reads a Prometheus text exposition on stdin with prometheus_client's own
parser and writes its samples as JSON lines: {"name", "labels", "value",
"type"}. Exits non-zero with a message on stderr when the text does not
parse, or breaks a rule of the format the parser lets pass: a sample without
a TYPE, a series given twice, a histogram whose buckets are not cumulative
or whose +Inf bucket differs from its _count."""
import json
import math
import sys

from prometheus_client.parser import text_string_to_metric_families


def fail(message):
    sys.stderr.write("metrics_parse: " + message + "\n")
    sys.exit(1)


def main():
    text = sys.stdin.read()
    seen = set()
    out = []
    try:
        families = list(text_string_to_metric_families(text))
    except Exception as e:  # the parser's own complaint
        fail("does not parse: %r" % (e,))
    for family in families:
        if family.type == "untyped":
            fail("family %s has no TYPE" % family.name)
        series = {}
        for s in family.samples:
            key = (s.name, tuple(sorted(s.labels.items())))
            if key in seen:
                fail("series given twice: %s %s" % key)
            seen.add(key)
            out.append({"name": s.name, "labels": s.labels, "value": s.value, "type": family.type})
            if family.type == "histogram":
                rest = tuple(sorted((k, v) for k, v in s.labels.items() if k != "le"))
                series.setdefault(rest, {"buckets": [], "count": None})
                if s.name.endswith("_bucket"):
                    series[rest]["buckets"].append((float(s.labels["le"]), s.value))
                elif s.name.endswith("_count"):
                    series[rest]["count"] = s.value
        for labels, h in series.items():
            bounds = [b for b, _ in h["buckets"]]
            counts = [c for _, c in h["buckets"]]
            if not bounds or bounds[-1] != math.inf:
                fail("histogram %s %s has no +Inf bucket" % (family.name, labels))
            if bounds != sorted(bounds) or counts != sorted(counts):
                fail("histogram %s %s is not cumulative" % (family.name, labels))
            if counts[-1] != h["count"]:
                fail("histogram %s %s: +Inf bucket %s, _count %s" % (family.name, labels, counts[-1], h["count"]))
    for line in out:
        sys.stdout.write(json.dumps(line) + "\n")


if __name__ == "__main__":
    main()
