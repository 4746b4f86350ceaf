#!/usr/bin/env bash
# A second start of the program brings the running window to the front and
# ends at once, leaving exactly one window. Run under tests/support/with-xvfb
# --wm: bringing a window forward is the window manager's work.
set -u
program=$1
artifacts=${2:-}
pids=()
# The hand-off socket lives in the runtime folder: one of this test's own.
XDG_RUNTIME_DIR=$(mktemp -d)
export XDG_RUNTIME_DIR
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do
    for _ in $(seq 1 30); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  rm -rf "$XDG_RUNTIME_DIR"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

window_of() {   # window id found by xdotool search ARGS, waiting at most 60 s
  local w=""
  for _ in $(seq 1 600); do
    w=$(xdotool search "$@" 2>/dev/null | head -n 1)
    [ -n "$w" ] && break
    sleep 0.1
  done
  echo "$w"
}
active_is() {   # waits for the window manager to activate $1, at most 60 s
  # (a bound for a loaded machine and the sanitizer build: the wait ends as
  # soon as the manager has done it)
  for _ in $(seq 1 600); do
    [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

LANGUAGE=en "$program" >/dev/null 2>&1 &
pids+=($!)
first=$(window_of --all --onlyvisible --pid "${pids[0]}" --name '.')
[ -n "$first" ] || fail "the first start opened no window"

# Another window covers it.
xmessage -geometry +0+0 "covering window" &
pids+=($!)
cover=$(window_of --classname '^xmessage$')
[ -n "$cover" ] || fail "the covering window did not appear"
# A new window is made the active one by the manager's own rules, which may
# keep focus where it was: how it comes to the front is not under test, so
# the manager is asked to make it the active one, as a click on it would.
xdotool windowactivate "$cover" 2>/dev/null
active_is "$cover" || fail "the covering window did not become the active one"

start=$(date +%s%N)
# (a second start ends at once; the bound is for a loaded machine)
timeout 60 "$program" >/dev/null 2>&1
rc=$?
elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
[ "$rc" -eq 0 ] || fail "the second start ended with $rc"
echo "second start ended with 0 after ${elapsed_ms} ms"

active_is "$first"
brought=$?
[ -n "$artifacts" ] && mkdir -p "$artifacts" && import -window root "$artifacts/second-start.png" 2>/dev/null
[ $brought -eq 0 ] || fail "the running window was not brought to the front"

count=$(xdotool search --name '^Updater Program$' 2>/dev/null | wc -l)
[ "$count" -eq 1 ] || fail "$count program windows, expected 1"
kill -0 "${pids[0]}" 2>/dev/null || fail "the running instance ended"
echo "one window, brought to the front"

# An instance killed outright leaves its socket behind: the next start takes
# it over and opens its own window.
kill -KILL "${pids[0]}"
wait "${pids[0]}" 2>/dev/null
[ -S "$XDG_RUNTIME_DIR/QVLUpdateProgram.socket" ] || fail "the killed instance left no socket to take over"
LANGUAGE=en "$program" >/dev/null 2>&1 &
pids+=($!)
[ -n "$(window_of --all --onlyvisible --pid "${pids[-1]}" --name '.')" ] ||
  fail "the start after a killed instance opened no window"
echo "a socket left by a killed instance is taken over"
