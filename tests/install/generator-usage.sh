#!/usr/bin/env bash
# The image generators' command lines: -h and --help print the usage and
# write nothing; an unknown option is refused with exit 2 and writes nothing;
# a path after "--" is taken even when it starts with a dash.
set -u
scripts=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
fail=0
check() {  # expected-exit expected-stream command...
  local want=$1 stream=$2; shift 2
  "$@" >out 2>err
  local rc=$?
  if [ "$rc" -ne "$want" ]; then echo "FAIL: $* exited $rc, not $want"; fail=1; fi
  if ! grep -q '^usage: ' "$stream"; then echo "FAIL: $* printed no usage on $stream"; fail=1; fi
  local left
  left=$(ls -A | grep -vx -e out -e err)
  if [ -n "$left" ]; then echo "FAIL: $* wrote $left"; fail=1; rm -rf -- $left; fi
}
for tool in make-icon-png make-warning-png; do
  check 0 out "$scripts/$tool" --help
  check 0 out "$scripts/$tool" -h
  check 2 err "$scripts/$tool" --output
  check 2 err "$scripts/$tool" a b
done
"$scripts/make-icon-png" -- -icons && [ -f -icons/64.png ] || { echo "FAIL: make-icon-png -- -icons wrote no -icons/64.png"; fail=1; }
[ $fail -eq 0 ] && echo "generator usage: all cases held"
exit $fail
