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
