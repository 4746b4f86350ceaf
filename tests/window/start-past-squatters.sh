#!/usr/bin/env bash
# Nothing another local user holds keeps the program from starting: for each
# case below a process of uid 65534 holds something the program meets at
# start, and the program must still open its window. Run under
# tests/support/with-xvfb, as root (the cases need a second uid); exits 77
# otherwise.
set -u
program=$1
here=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root for a second uid"; exit 77; }
# Some of what the cases hold is the machine's, not this run's: the
# toolkit's lock file in /var/tmp and the abstract socket names. Another run
# of this test beside this one would meet this run's squatters, so each run
# has a network namespace of its own (abstract names belong to it) and a
# /var/tmp of its own. The display is still reached through its socket file.
if [ -z "${QVL_SQUATTERS_APART:-}" ]; then
  unshare -n -m true 2>/dev/null || { echo "skipped: cannot make network and mount namespaces"; exit 77; }
  exec env QVL_SQUATTERS_APART=1 unshare -n -m --propagation private -- \
    sh -c 'mount -t tmpfs -o mode=1777 tmpfs /var/tmp && exec "$@"' start-past-squatters "$0" "$@"
fi

lockdir=/var/tmp
[ -d "$lockdir" ] || lockdir=/tmp
app=QVLUpdateProgram

me=$(id -u)
# name | squatter case and arguments (@ is the case's work folder) | the
# program's runtime folder: a private one, the one the squatter made, or none
cases=(
  "toolkit lock held by another user|toolkit-lock $lockdir/juceAppLock_$app|private"
  "hand-off name held by another user|abstract $app/$me|private"
  "hand-off name held by another user, its queue full|abstract-full $app/$me|private"
  "runtime folder made by another user|folder @/tmp/run $app.socket|foreign-run"
  "fallback folder made by another user|folder @/tmp/$app-$me $app.socket|no-run"
)

work=""
squatter=""
prog=""
ctl=""
made_lock=0
finish_case() {
  if [ -n "$prog" ]; then
    kill -TERM "$prog" 2>/dev/null
    for _ in $(seq 1 50); do kill -0 "$prog" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$prog" 2>/dev/null
    wait "$prog" 2>/dev/null
  fi
  if [ -n "$ctl" ]; then exec {ctl}>&-; fi
  if [ -n "$squatter" ]; then
    for _ in $(seq 1 50); do kill -0 "$squatter" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$squatter" 2>/dev/null
    wait "$squatter" 2>/dev/null
  fi
  [ $made_lock -eq 1 ] && rm -f "$lockdir/juceAppLock_$app"
  [ -n "$work" ] && rm -rf "$work"
  work="" squatter="" prog="" ctl="" made_lock=0
}
trap finish_case EXIT

failures=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name squat setup <<<"$entry"
  work=$(mktemp -d)
  squat=${squat//@/$work}
  chmod 0755 "$work"
  # A shared temporary folder as /tmp is: anyone may make things in it.
  mkdir -m 1777 "$work/tmp"
  envs=(TMPDIR="$work/tmp")
  case $setup in
    private) mkdir -m 0700 "$work/run"; envs+=(XDG_RUNTIME_DIR="$work/run") ;;
    foreign-run) envs+=(XDG_RUNTIME_DIR="$work/tmp/run") ;;
    no-run) ;;
  esac
  if [[ $squat == toolkit-lock* ]] && [ ! -e "$lockdir/juceAppLock_$app" ]; then made_lock=1; fi

  mkfifo "$work/ctl"
  # shellcheck disable=SC2086
  python3 "$here/squatter.py" $squat <"$work/ctl" >"$work/squatter.out" 2>&1 &
  squatter=$!
  exec {ctl}>"$work/ctl"
  for _ in $(seq 1 100); do grep -q ready "$work/squatter.out" 2>/dev/null && break; sleep 0.1; done
  if ! grep -q ready "$work/squatter.out"; then
    echo "FAIL: $name: the squatter did not get ready: $(cat "$work/squatter.out")"
    failures=$((failures + 1)); finish_case; continue
  fi

  env -u XDG_RUNTIME_DIR LANGUAGE=en "${envs[@]}" "$program" >"$work/program.out" 2>&1 &
  prog=$!
  window=""
  for _ in $(seq 1 300); do   # at most 30 s: a sanitizer build on a busy machine starts slowly
    window=$(xdotool search --all --onlyvisible --pid "$prog" --name '.' 2>/dev/null | head -n 1)
    [ -n "$window" ] && break
    kill -0 "$prog" 2>/dev/null || break
    sleep 0.1
  done
  if [ -n "$window" ]; then
    echo "ok: $name: the program opened its window"
  else
    rc=running
    if ! kill -0 "$prog" 2>/dev/null; then wait "$prog"; rc=$?; prog=""; fi
    echo "FAIL: $name: no window (program: $rc) $(head -c 500 "$work/program.out")"
    failures=$((failures + 1))
  fi
  finish_case
done
[ $failures -eq 0 ]
