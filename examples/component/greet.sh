#!/bin/sh
# Answers one request, then exits: started afresh for every call.
# The first argument is the name: {"function":"greet","args":["World"],...}
IFS= read -r request || exit 1
name=$(printf '%s\n' "$request" | sed -n 's/.*"args":\["\(\([^"\\]\|\\.\)*\)".*/\1/p')
[ -n "$name" ] || name=world
printf '{"results":["Hello, %s!"]}\n' "$name"
