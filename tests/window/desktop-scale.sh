#!/usr/bin/env bash
# The window follows the scale the desktop asks for: Xft.dpi in the X
# resources (as KDE Plasma and many window managers set it) and GDK_SCALE,
# at 1x, 1.5x and 2x, with a screenshot of each. Run under
# tests/support/with-xvfb --wm. desktop-scale.sh PROGRAM [ARTIFACTS]
set -u
program=$1
artifacts=${2:-}
XDG_RUNTIME_DIR=$(mktemp -d)
export XDG_RUNTIME_DIR
pid=""
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  rm -rf "$XDG_RUNTIME_DIR"
}
trap cleanup EXIT
failed=0

# name, Xft.dpi (empty: none), GDK_SCALE (empty: unset), the scale expected
cases=(
  "plain||| 1"
  "xft-144|144|| 1.5"
  "xft-192|192|| 2"
  "gdk-2||2| 2"
  "gdk-over-xft|192|1| 1"
  "gdk-above-bound||8| 1"      # above the largest scale: not taken
)
# The window at 1x: the 420 by 170 content and its one-pixel frame.
base_w=422 base_h=172

for c in "${cases[@]}"; do
  IFS='|' read -r name dpi gdk scale <<<"$c"
  scale=${scale# }
  if [ -n "$dpi" ]; then
    xprop -root -format RESOURCE_MANAGER 8s -set RESOURCE_MANAGER "Xft.dpi:	$dpi"
  else
    xprop -root -remove RESOURCE_MANAGER 2>/dev/null
  fi
  if [ -n "$gdk" ]; then
    GDK_SCALE=$gdk LANGUAGE=en "$program" >/dev/null 2>&1 &
  else
    env -u GDK_SCALE LANGUAGE=en "$program" >/dev/null 2>&1 &
  fi
  pid=$!
  window=""
  for _ in $(seq 1 600); do   # at most 60 s, for a sanitizer build on a loaded machine
    window=$(xdotool search --all --onlyvisible --pid "$pid" --name '.' 2>/dev/null | head -n 1)
    [ -n "$window" ] && break
    sleep 0.1
  done
  want_w=$(awk -v w=$base_w -v s="$scale" 'BEGIN { printf "%d", w * s + 0.5 }')
  want_h=$(awk -v h=$base_h -v s="$scale" 'BEGIN { printf "%d", h * s + 0.5 }')
  size=""
  if [ -n "$window" ]; then
    # The window is mapped at its first size and may be placed after that.
    for _ in $(seq 1 300); do   # at most 30 s, as above
      size=$(xdotool getwindowgeometry "$window" 2>/dev/null | awk '/Geometry/ { print $2 }')
      [ "$size" = "${want_w}x${want_h}" ] && break
      sleep 0.1
    done
    if [ -n "$artifacts" ]; then
      mkdir -p "$artifacts/scale" && import -window "$window" "$artifacts/scale/$name.png" 2>/dev/null
    fi
  fi
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=""
  if [ "$size" = "${want_w}x${want_h}" ]; then
    echo "$name: ${size} (scale $scale)"
  else
    echo "FAIL $name: window '${size:-none}', expected ${want_w}x${want_h} (scale $scale)"
    failed=1
  fi
done
exit $failed
