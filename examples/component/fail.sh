#!/bin/sh
# Always fails, one-shot: the answer is an error whose stack names the
# lines below, innermost first. jq builds the JSON, so the message may hold
# any text.
check() {
    echo "fail: refusing on purpose" >&2
    printf '%s\n' "$1" | jq -c '{error: {
        identifier: "example:fail",
        message: "fail always fails (it got \(.args | length) arguments)",
        stack: [{file: "fail", name: "check", line: 7}, {file: "fail", name: "fail", line: 14}]}}'
}

IFS= read -r request || exit 1
check "$request"
