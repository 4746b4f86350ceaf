#!/usr/bin/env bash
# With DISPLAY naming a display that no server serves, the program says it
# cannot open the display and exits with 1 (no crash, no window, no hang),
# leaving no single-instance socket behind.
set -u
program=$1
# A display number nobody serves, held for the test, and a runtime folder
# of its own.
. "$(dirname "$0")/../support/unserved-display.sh"
enter_unserved_display
free=$unserved_display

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
