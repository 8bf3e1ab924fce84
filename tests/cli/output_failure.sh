#!/bin/sh
# The commands that only print must fail with status 1 and say so when
# standard output cannot take their text: a full device or a closed
# descriptor.
bin=$1
fail=0
err=$(mktemp)
trap 'rm -f "$err"' EXIT
for cmd in version --version example-config; do
  for out in full closed; do
    if [ "$out" = full ]; then
      "$bin" "$cmd" >/dev/full 2>"$err"
    else
      "$bin" "$cmd" >&- 2>"$err"
    fi
    status=$?
    if [ "$status" -ne 1 ]; then
      echo "$cmd with $out output: status $status, want 1"
      fail=1
    elif ! grep -q '^tessik-backup: ' "$err"; then
      echo "$cmd with $out output: no error line on standard error:"
      cat "$err"
      fail=1
    fi
  done
done
exit $fail
