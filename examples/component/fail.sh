#!/bin/sh
# Always fails: the answer carries an error with a stack.
IFS= read -r request || exit 1
echo "fail: refusing on purpose" >&2
printf '%s\n' '{"error":{"identifier":"example:fail","message":"fail always fails","stack":[{"file":"fail","name":"check","line":7},{"file":"fail","name":"fail","line":3}]}}'
