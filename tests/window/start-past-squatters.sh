#!/usr/bin/env bash
# Nothing another local user holds keeps the program from starting, nor lets
# a second start run beside it: for each case below a process of uid 65534
# (or a stuck one of this user) holds something the program meets at start.
# Where the program can make sure it is the only one, it opens its window and
# a second start hands over to it; where it cannot, it ends and says why. Run
# under tests/support/with-xvfb, as root (the cases need a second uid); exits
# 77 otherwise.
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
# program's folders: a private runtime folder, the one the squatter made, or
# none (each with a home of its own), or none at all (no home, /run
# read-only) | what must happen: a window, or "ends:" and what the program
# says | a text (@ as before) its standard error must hold, or nothing
cases=(
  "toolkit lock held by another user|toolkit-lock $lockdir/juceAppLock_$app|private|window|"
  "hand-off name held by another user|abstract $app/$me|private|window|"
  "hand-off name held by another user, its queue full|abstract-full $app/$me|private|window|"
  "runtime folder made by another user|folder @/tmp/run $app.socket 0777|foreign-run|window|@/tmp/run"
  "fallback folder made by another user, a listener in it|folder @/tmp/$app-$me $app.socket 0777|no-run|window|"
  "fallback folder made by another user, private to them|folder @/tmp/$app-$me - 0700|no-run|window|"
  "fallback name a link made by another user|link @/tmp/$app-$me @/tmp/theirs|no-run|window|"
  "fallback folder made by another user and no other folder|folder @/tmp/$app-$me - 0777|bare|ends:no folder that only this user can write to|@/tmp/$app-$me"
  "stale socket, the lock held by a stuck start of this user|stuck-start @/run/$app.socket|private|ends:does not answer|"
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

window_of() {   # the first visible window of process $1, waiting while it runs, at most 60 s
  local w=""
  for _ in $(seq 1 600); do   # a sanitizer build on a loaded machine starts slowly
    w=$(xdotool search --all --onlyvisible --pid "$1" --name '.' 2>/dev/null | head -n 1)
    [ -n "$w" ] && break
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  echo "$w"
}

failures=0
fail() { echo "FAIL: $name: $*"; failures=$((failures + 1)); }
for entry in "${cases[@]}"; do
  IFS='|' read -r name squat setup outcome said <<<"$entry"
  work=$(mktemp -d)
  squat=${squat//@/$work}
  said=${said//@/$work}
  chmod 0755 "$work"
  # A shared temporary folder as /tmp is: anyone may make things in it.
  mkdir -m 1777 "$work/tmp"
  mkdir -m 0700 "$work/home"
  envs=(TMPDIR="$work/tmp" HOME="$work/home")
  # The program as the case starts it, with its arguments after it.
  run=(env -u XDG_RUNTIME_DIR)
  case $setup in
    private) mkdir -m 0700 "$work/run"; envs+=(XDG_RUNTIME_DIR="$work/run") ;;
    foreign-run) envs+=(XDG_RUNTIME_DIR="$work/tmp/run") ;;
    no-run) ;;
    bare)
      # Without a home, and with a /run of its own in which nothing can be made.
      envs=(TMPDIR="$work/tmp" HOME="$work/no-home")
      if ! unshare -m true 2>/dev/null; then
        echo "skipped: $name: no mount namespace here"
        finish_case; continue
      fi
      run=(unshare -m sh -c 'mount -t tmpfs -o ro,mode=0755 tmpfs /run && exec "$@"' sh env -u XDG_RUNTIME_DIR) ;;
  esac
  if [[ $squat == toolkit-lock* ]] && [ ! -e "$lockdir/juceAppLock_$app" ]; then made_lock=1; fi

  mkfifo "$work/ctl"
  # shellcheck disable=SC2086
  python3 "$here/squatter.py" $squat <"$work/ctl" >"$work/squatter.out" 2>&1 &
  squatter=$!
  exec {ctl}>"$work/ctl"
  for _ in $(seq 1 600); do grep -q ready "$work/squatter.out" 2>/dev/null && break; sleep 0.1; done
  if ! grep -q ready "$work/squatter.out"; then
    fail "the squatter did not get ready: $(cat "$work/squatter.out")"
    finish_case; continue
  fi

  "${run[@]}" LANGUAGE=en "${envs[@]}" "$program" >"$work/program.out" 2>&1 &
  prog=$!
  window=$(window_of "$prog")
  rc=running
  if [ -z "$window" ] && ! kill -0 "$prog" 2>/dev/null; then wait "$prog"; rc=$?; prog=""; fi

  if [ "$outcome" = window ]; then
    if [ -z "$window" ]; then
      fail "no window (program: $rc) $(head -c 500 "$work/program.out")"
    else
      # A second start finds the first and hands over to it.
      timeout 60 "${run[@]}" LANGUAGE=en "${envs[@]}" "$program" >"$work/second.out" 2>&1
      second=$?
      if [ $second -ne 0 ]; then
        fail "the second start ended with $second, beside the running one: $(head -c 500 "$work/second.out")"
      else
        echo "ok: $name: the program opened its window, a second start handed over"
      fi
    fi
  else
    expected=${outcome#ends:}
    if [ -n "$window" ]; then
      fail "a window opened; expected the start to end with \"$expected\""
    elif [ "$rc" != 1 ] || ! grep -qF "$expected" "$work/program.out"; then
      fail "ended with $rc, expected 1 and \"$expected\": $(head -c 500 "$work/program.out")"
    else
      echo "ok: $name: the start ended: $(grep -F "$expected" "$work/program.out" | head -n 1)"
    fi
  fi
  if [ -n "$said" ] && ! grep -qF "$said" "$work/program.out"; then
    fail "its standard error does not name $said: $(head -c 500 "$work/program.out")"
  fi
  finish_case
done
[ $failures -eq 0 ]
