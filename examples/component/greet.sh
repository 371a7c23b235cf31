#!/bin/sh
# Answers one request, then exits: started afresh for every call (one-shot).
#   {"function":"greet","args":["World"],"resultCount":1} -> {"results":["Hello, World!"]}
# jq reads the request and writes the answer, so any name comes out quoted right.
IFS= read -r request || exit 1
printf '%s\n' "$request" | jq -c '{results: ["Hello, \(.args[0] // "world")!"]}'
