#!/usr/bin/env bash
# Standard error on a pipe whose reader has gone (as after
# `qvl-kwt-updater 2>&1 | head -n 1`): the program's lines are lost, the
# program is not. With no X server behind DISPLAY it ends as it always does
# there, with exit 1, not by SIGPIPE.
set -u
program=$1
# A display number nobody serves, held for the test, and a runtime folder
# of its own.
. "$(dirname "$0")/../support/unserved-display.sh"
enter_unserved_display
free=$unserved_display

# A pipe with a writer and no reader, made before the start, so that the
# reader is surely gone by the first line.
fifo="$XDG_RUNTIME_DIR/stderr"
mkfifo "$fifo"
exec 3<>"$fifo"   # read and write: the open does not wait for a peer
exec 4>"$fifo"
exec 3<&-

DISPLAY=":$free" timeout 60 "$program" >&4 2>&4
rc=$?
exec 4>&-
if [ $rc -ne 1 ]; then
  echo "with standard error on a pipe without reader: exit $rc (141 or 269 is death by SIGPIPE)"
  exit 1
fi
echo "exit 1 with standard error on a pipe without reader"
