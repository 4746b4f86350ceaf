#!/usr/bin/env bash
# The .deb as a user gets it: made by CPack from the build, installed with
# apt into a fresh root of this machine's Debian release (apt resolves its
# dependencies there), its usage and version printed with no display, the
# installed qvl-kwt-updater started on an Xvfb display until its first
# screen shows, its udev rule and desktop entry found in place, then purged
# again, leaving none of its files.
#   deb-install.sh BUILD_DIR ARTIFACTS_DIR
# Exits 77 (skipped) where it cannot run: not root, or no Debian mirror to
# make the root or fetch the dependencies from. The minimal root is made
# once and kept in $QVL_DEB_TEST_BASE (default /var/tmp/qvl-deb-test.base on
# Debian 12, /var/tmp/qvl-deb-test-<codename>.base on the others), the
# downloaded packages in a cache beside it.
set -u
build=$(realpath "$1") artifacts=$2
mkdir -p "$artifacts"
skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "installing into a fresh root needs root (debootstrap, chroot)"
for tool in debootstrap chroot unshare Xvfb xdotool import; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps)"
done

# The release the package was made for: this machine's.
suite=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
[ -n "$suite" ] || skip "/etc/os-release names no Debian release"
tag=""; [ "$suite" = bookworm ] || tag="-$suite"
base=${QVL_DEB_TEST_BASE:-/var/tmp/qvl-deb-test$tag.base}
cache=$base.apt-cache
root=$(mktemp -d /var/tmp/qvl-deb-test.XXXXXX)
xvfb="" program=""
mounted=()
cleanup() {
  [ -n "$program" ] && kill -KILL "$program" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[$i]}" 2>/dev/null; done
  rm -rf --one-file-system "$root" "$root.packages" "$root.cpack.log"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
# in_root SECONDS COMMAND...: COMMAND in the fresh root, bounded in time.
in_root() { local seconds=$1; shift
  timeout "$seconds" chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"; }

# The package, made afresh from this build.
echo "== making the .deb"
# In a folder of its own, so that a scripts/package run meanwhile does not
# mix its staging tree with this one.
packages=$root.packages
(cd "$build" && timeout 600 cpack -G DEB -B "$packages" --config CPackConfig.cmake) >"$root.cpack.log" 2>&1 \
  || { cat "$root.cpack.log"; fail "cpack failed"; }
deb=$(ls "$packages"/qvl-kwt-updater_*_"$(dpkg --print-architecture)".deb 2>/dev/null | head -1)
[ -n "$deb" ] || fail "cpack made no .deb in $packages"

# The minimal root, made once (one maker at a time).
exec 9>"$base.lock"
flock -w 900 9 || fail "another run holds $base.lock"
if [ ! -x "$base/usr/bin/apt-get" ]; then
  echo "== making a minimal Debian ($suite) root in $base (once)"
  rm -rf --one-file-system "$base"
  if ! timeout 900 debootstrap --variant=minbase "$suite" "$base" >"$base.log" 2>&1; then
    tail -3 "$base.log"; rm -rf --one-file-system "$base"
    skip "debootstrap could not make a root (no Debian mirror reachable?)"
  fi
  # The machine's own package sources, as the machine itself reaches them.
  cp /etc/apt/sources.list "$base/etc/apt/" 2>/dev/null
  cp -r /etc/apt/sources.list.d "$base/etc/apt/" 2>/dev/null
  rm -f "$base"/var/cache/apt/archives/*.deb
fi
flock -u 9
mkdir -p "$cache/partial"

cp -a "$base/." "$root/"
cp /etc/resolv.conf "$root/etc/" 2>/dev/null
for d in proc dev; do mount --bind "/$d" "$root/$d" && mounted+=("$root/$d"); done
mount --bind "$cache" "$root/var/cache/apt/archives" && mounted+=("$root/var/cache/apt/archives")
cp "$deb" "$root/tmp/"
name=$(basename "$deb")

echo "== installing $name with apt"
# The download cache is shared with runs beside this one: one apt at a time.
exec 8>"$cache.lock"
flock -w 900 8 || fail "another run holds $cache.lock"
mkdir -p "$artifacts"
in_root 600 apt-get update -q >"$artifacts/deb-install-apt.log" 2>&1 \
  || { tail -5 "$artifacts/deb-install-apt.log"; skip "apt-get update failed (no Debian mirror reachable?)"; }
in_root 1200 apt-get install -y -q --no-install-recommends "/tmp/$name" >>"$artifacts/deb-install-apt.log" 2>&1 \
  || { tail -20 "$artifacts/deb-install-apt.log"; fail "apt could not install $name"; }
in_root 60 dpkg-query -W -f='${Status}\n' qvl-kwt-updater | grep -q "install ok installed" || fail "not installed"

for f in /usr/lib/udev/rules.d/70-qvl-controller.rules /usr/share/applications/com.qvl.KwtUpdater.desktop \
         /usr/lib/qvl-kwt-updater/QVLUpdateProgram /usr/share/metainfo/com.qvl.KwtUpdater.metainfo.xml \
         /usr/share/bash-completion/completions/qvl-kwt-updater /usr/share/man/man1/qvl-kwt-updater.1.gz; do
  [ -f "$root$f" ] || fail "$f is not in place"
done
[ -L "$root/usr/bin/qvl-kwt-updater" ] || fail "/usr/bin/qvl-kwt-updater is not a link"
grep -q 'TAG+="uaccess"' "$root/usr/lib/udev/rules.d/70-qvl-controller.rules" || fail "the rule gives no access"

# The terminal's usage and version, with no display at all and nothing
# else touched (a home folder of its own stays empty).
home=$(in_root 10 mktemp -d)
[ -n "$home" ] || fail "cannot make a folder in the root"
for option in --help --version; do
  out=$(unshare -n chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$home" \
        TMPDIR="$home" LANG=C.UTF-8 timeout 20 qvl-kwt-updater "$option" 2>&1) \
    || fail "qvl-kwt-updater $option without a display: exit $?: $out"
  case $option in
    --help) grep -q "update" <<<"$out" || fail "qvl-kwt-updater --help names no update command: $out" ;;
    --version) [ "$(head -1 <<<"$out")" = "qvl-kwt-updater $(in_root 60 dpkg-query -W -f='${Version}' qvl-kwt-updater)" ] \
                 || fail "qvl-kwt-updater --version says: $out" ;;
  esac
done
[ -z "$(ls -A "$root$home")" ] || fail "qvl-kwt-updater --help or --version left files: $(ls -A "$root$home")"
echo "--help and --version without a display: exit 0"

# The first screen, on a display of the machine's; the program reaches it
# through the display's socket folder. It runs in a network namespace of its
# own with no route anywhere.
echo "== starting qvl-kwt-updater"
fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
xvfb=$!
display=""
read -r -t 60 display <"$fifo"
rm -f "$fifo"
[ -n "$display" ] || fail "Xvfb did not start"
mkdir -p "$root/tmp/.X11-unix"
mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix" && mounted+=("$root/tmp/.X11-unix")
unshare -n chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8 LANGUAGE=en \
  DISPLAY=":$display" qvl-kwt-updater >"$artifacts/deb-install-program.log" 2>&1 &
program=$!
title=""
for _ in $(seq 1 300); do   # at most 30 s
  title=$(DISPLAY=":$display" xdotool search --all --onlyvisible --pid "$program" --name '.' getwindowname 2>/dev/null | head -1)
  # The window can show before the first screen gives it its title.
  [ "$title" = "Updater Program" ] && break
  kill -0 "$program" 2>/dev/null || break
  sleep 0.1
done
[ -n "$title" ] && DISPLAY=":$display" import -window root "$artifacts/deb-install-first-screen.png" 2>/dev/null
kill -TERM "$program" 2>/dev/null
for _ in $(seq 1 50); do kill -0 "$program" 2>/dev/null || break; sleep 0.1; done
kill -KILL "$program" 2>/dev/null
wait "$program" 2>/dev/null
program=""
[ "$title" = "Updater Program" ] \
  || { cat "$artifacts/deb-install-program.log"; fail "no window 'Updater Program' of the installed program (title '$title')"; }
echo "window '$title' on the screen (deb-install-first-screen.png)"

echo "== purging"
files=$(in_root 60 dpkg-query -L qvl-kwt-updater)
in_root 300 apt-get purge -y -q qvl-kwt-updater >>"$artifacts/deb-install-apt.log" 2>&1 || fail "purge failed"
left=""
while read -r f; do
  [ -n "$f" ] || continue
  if [ -L "$root$f" ] || { [ -e "$root$f" ] && [ ! -d "$root$f" ]; }; then left="$left $f"; fi
done <<<"$files"
for d in /usr/lib/qvl-kwt-updater /usr/share/doc/qvl-kwt-updater; do
  [ -e "$root$d" ] && left="$left $d"
done
[ -z "$left" ] || fail "left after the purge:$left"
in_root 60 dpkg-query -W qvl-kwt-updater >/dev/null 2>&1 && fail "dpkg still knows the package"
echo "installed, started, found in place and purged without a trace"
