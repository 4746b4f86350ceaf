#!/usr/bin/env bash
# The program starts, opens one window titled in the user's language, and
# ends when asked to. Run under tests/support/with-xvfb.
set -u
program=$1
artifacts=${2:-}
# A runtime folder of its own: an instance already running for this user
# (a desktop session, another test run) would otherwise take the start.
XDG_RUNTIME_DIR=$(mktemp -d)
export XDG_RUNTIME_DIR
trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT

LANGUAGE=ja "$program" >/dev/null 2>&1 &
pid=$!
expected="アップデートプログラム"
title=""
for _ in $(seq 1 600); do   # at most 60 s: a sanitizer build on a loaded machine starts slowly
  title=$(xdotool search --all --onlyvisible --pid "$pid" --name '.' getwindowname 2>/dev/null | head -n 1)
  [ "$title" = "$expected" ] && break
  sleep 0.1
done
if [ -n "$artifacts" ] && [ -n "$title" ]; then
  mkdir -p "$artifacts" && import -window root "$artifacts/program-starts.png" 2>/dev/null
fi
kill -TERM "$pid" 2>/dev/null
for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -KILL "$pid" 2>/dev/null
wait "$pid" 2>/dev/null

if [ "$title" != "$expected" ]; then
  echo "window title: '$title', expected '$expected'"
  exit 1
fi
echo "window titled '$title'"
