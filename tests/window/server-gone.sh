#!/usr/bin/env bash
# The X server goes away under the running program (the session ends, the
# display is closed): the program ends by itself, without a crash or an abort.
set -u
program=$1

work=$(mktemp -d)
mkdir -m 0700 "$work/run"
# The server takes a free display number itself and says which once it
# accepts connections: no other run can take the number in between.
mkfifo "$work/displayfd"
Xvfb -displayfd 3 -nolisten tcp 3>"$work/displayfd" >/dev/null 2>&1 &
xpid=$!
pid=""
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  kill "$xpid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

free=""
read -r -t 60 free <"$work/displayfd"
[ -n "$free" ] || { echo "Xvfb did not start"; exit 1; }
DISPLAY=":$free" XDG_RUNTIME_DIR="$work/run" LANGUAGE=en "$program" >/dev/null 2>"$work/err" &
pid=$!
window=""
for _ in $(seq 1 600); do   # at most 60 s, for a sanitizer build on a loaded machine
  window=$(DISPLAY=":$free" xdotool search --all --onlyvisible --pid "$pid" --name '.' 2>/dev/null | head -n 1)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { echo "no window appeared"; cat "$work/err"; exit 1; }

kill "$xpid"
wait "$xpid" 2>/dev/null
for _ in $(seq 1 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done   # at most 60 s, as above
if kill -0 "$pid" 2>/dev/null; then
  echo "still running 60 s after the X server went away"
  exit 1
fi
wait "$pid"
rc=$?
pid=""
if [ "$rc" -ge 128 ] || grep -q "terminate called" "$work/err"; then
  echo "the program ended with $rc when the X server went away:"
  cat "$work/err"
  exit 1
fi
# The end is told, as the last line on standard error.
last=$(tail -n 1 "$work/err")
case "$last" in
  *"end: the X server"*"went away"*) ;;
  *) echo "the last line on standard error does not tell the X server's loss: '$last'"; cat "$work/err"; exit 1 ;;
esac
echo "ended with $rc when the X server went away: $last"
