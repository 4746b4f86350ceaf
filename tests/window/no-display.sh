#!/usr/bin/env bash
# With DISPLAY naming a display that no server serves, the program says it
# cannot open the display and exits with 1 (no crash, no window, no hang),
# leaving no single-instance socket behind.
set -u
program=$1
# A runtime folder of its own: an instance already running for this user
# (a desktop session, another test run) would otherwise take the start.
XDG_RUNTIME_DIR=$(mktemp -d)
export XDG_RUNTIME_DIR
trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT

# A display number nobody serves, held for the test as an X server holds
# its own: by a lock file with this process's id, which no server started
# meanwhile (another test run's) takes over.
free=""
for n in $(seq 240 299); do
  [ -e "/tmp/.X11-unix/X$n" ] && continue
  if (set -o noclobber; printf '%10d\n' $$ >"/tmp/.X$n-lock") 2>/dev/null; then free=$n; break; fi
done
if [ -z "$free" ]; then
  echo "no free display number"
  exit 1
fi
trap 'rm -rf "$XDG_RUNTIME_DIR"; rm -f "/tmp/.X$free-lock"' EXIT

err=$(mktemp)
DISPLAY=":$free" timeout 60 "$program" >/dev/null 2>"$err"
rc=$?
message=$(cat "$err")
rm -f "$err"

if [ $rc -ne 1 ] || ! printf '%s' "$message" | grep -q "cannot open the display \":$free\""; then
  echo "with DISPLAY=:$free: exit $rc, stderr: $message"
  exit 1
fi
if [ -e "$XDG_RUNTIME_DIR/QVLUpdateProgram.socket" ]; then
  echo "the single-instance socket was left behind"
  exit 1
fi
echo "exit 1: $message"
