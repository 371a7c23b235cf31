#!/bin/sh
# Always fails, one-shot: the answer is an error whose stack names the lines
# below. jq builds the JSON.
check() {
    echo "fail: refusing on purpose" >&2
    printf '%s\n' "$1" | jq -c '{error: {
        identifier: "example:fail",
        message: "fail always fails (it got \(.args | length) arguments)",
        stack: [{file: "fail", name: "check", line: 6}, {file: "fail", name: "fail", line: 13}]}}'
}

IFS= read -r request || exit 1
check "$request"
