# Sourced by window tests that need a display number no X server serves.
# The number is held as an X server holds its own, by a lock file with this
# shell's process id, so that no server started meanwhile (another test
# run's Xvfb) takes it over. hold_unserved_display sets unserved_display
# (false when none of 240 to 299 is free); release_unserved_display removes
# the lock.
hold_unserved_display() {
  unserved_display=""
  for n in $(seq 240 299); do
    [ -e "/tmp/.X11-unix/X$n" ] && continue
    if (set -o noclobber; printf '%10d\n' $$ >"/tmp/.X$n-lock") 2>/dev/null; then
      unserved_display=$n
      return 0
    fi
  done
  return 1
}

release_unserved_display() {
  [ -n "${unserved_display:-}" ] && rm -f "/tmp/.X$unserved_display-lock"
  return 0
}

# The preamble of a test that starts the program on such a display: a
# runtime folder of its own (an instance already running for this user, a
# desktop session or another test run, would otherwise take the start),
# removed at exit with the lock; the test ends with 1 when no number is
# free. Sets unserved_display.
enter_unserved_display() {
  XDG_RUNTIME_DIR=$(mktemp -d)
  export XDG_RUNTIME_DIR
  trap 'rm -rf "$XDG_RUNTIME_DIR"; release_unserved_display' EXIT
  if ! hold_unserved_display; then
    echo "no free display number"
    exit 1
  fi
}
