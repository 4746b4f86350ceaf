#!/usr/bin/env bash
# The tree that `cmake --install` lays out: the program and its link, the
# udev rule for the build's vendor ID, the desktop entry, the icons and the
# metainfo, which the freedesktop and AppStream validators accept, the
# manual page, and the bash completion, which completes the command line.
#   installed-tree.sh BUILD_DIR WORK_DIR UDEV_VENDOR_ID VERSION
set -u
build=$1 work=$2 vendor=$3 version=$4
prefix=$work/prefix
rm -rf "$work"; mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }

program=$prefix/lib/qvl-kwt-updater/QVLUpdateProgram
[ -x "$program" ] && [ ! -L "$program" ] || fail "no program at lib/qvl-kwt-updater/QVLUpdateProgram"
link=$prefix/bin/qvl-kwt-updater
if [ ! -L "$link" ]; then
  fail "bin/qvl-kwt-updater is not a symbolic link"
else
  [ "$(readlink "$link")" = ../lib/qvl-kwt-updater/QVLUpdateProgram ] || fail "link points to $(readlink "$link")"
  [ "$(realpath "$link")" = "$(realpath "$program")" ] || fail "link does not reach the program"
fi

rule=$prefix/lib/udev/rules.d/70-qvl-controller.rules
if [ -f "$rule" ]; then
  grep -qx "SUBSYSTEM==\"hidraw\", KERNEL==\"hidraw\*\", ATTRS{idVendor}==\"$vendor\", ATTRS{idProduct}==\"0014\", TAG+=\"uaccess\"" "$rule" \
    || fail "the rule does not match vendor $vendor: $(grep -v '^#' "$rule")"
else
  fail "no udev rule"
fi

desktop=$prefix/share/applications/com.qvl.KwtUpdater.desktop
metainfo=$prefix/share/metainfo/com.qvl.KwtUpdater.metainfo.xml
[ -f "$desktop" ] || fail "no desktop entry"
[ -f "$metainfo" ] || fail "no metainfo"
out=$(desktop-file-validate "$desktop" 2>&1) && [ -z "$out" ] || fail "desktop-file-validate: $out"
# The product has no homepage yet: AppStream 1.0 (Debian 13) warns of that,
# 0.16 (Debian 12) neither warns nor knows the tag.
override=()
case "$(appstreamcli --version)" in *" 0."*) ;; *) override=(--override=url-homepage-missing=info) ;; esac
out=$(appstreamcli validate --no-net --explain "${override[@]}" "$metainfo" 2>&1) || fail "appstreamcli validate: $out"
grep -q "<release version=\"$version\"" "$metainfo" || fail "metainfo does not carry version $version"
grep -qx "Exec=qvl-kwt-updater" "$desktop" || fail "the desktop entry does not start bin/qvl-kwt-updater"

icon_name=$(sed -n 's/^Icon=//p' "$desktop")
for size in 64 128 256; do
  icon=$prefix/share/icons/hicolor/${size}x${size}/apps/$icon_name.png
  if [ ! -f "$icon" ]; then
    fail "no ${size}x${size} icon named $icon_name"
  elif [ "$(identify -format '%wx%h' "$icon" 2>/dev/null)" != "${size}x${size}" ]; then
    fail "$icon is not ${size}x${size}"
  fi
done

[ -f "$prefix/share/doc/qvl-kwt-updater/copyright" ] || fail "no copyright file"
zcat "$prefix/share/doc/qvl-kwt-updater/changelog.gz" 2>/dev/null | head -1 | grep -q "^qvl-kwt-updater ($version)" \
  || fail "the changelog does not start with version $version"

man_page=$prefix/share/man/man1/qvl-kwt-updater.1.gz
if [ -f "$man_page" ]; then
  out=$(zcat "$man_page" | LC_ALL=C.UTF-8 groff -man -ww -z 2>&1) && [ -z "$out" ] || fail "the manual page: $out"
else
  fail "no manual page"
fi

# What bash offers at the end of a line, split as bash splits it (an "=" is
# a word of its own).
completion=$prefix/share/bash-completion/completions/qvl-kwt-updater
if [ -f "$completion" ]; then
  while IFS='|' read -r line want; do
    got=$(bash --norc --noprofile -c '
      source "$1" || exit 1
      complete -p qvl-kwt-updater >/dev/null || exit 1
      read -ra COMP_WORDS <<<"${2//=/ = }"
      [[ $2 == *" " ]] && COMP_WORDS+=("")
      COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
      _qvl_kwt_updater
      echo "${COMPREPLY[*]}"' bash "$completion" "$line" 2>&1)
    [ "$got" = "$want" ] || fail "completion of '$line': '$got' instead of '$want'"
  done <<'LINES'
qvl-kwt-updater |check devices update help
qvl-kwt-updater up|update
qvl-kwt-updater -|--help --version
qvl-kwt-updater update --|--yes --json --language= --wait --wait= --device= --help
qvl-kwt-updater check -|--json --language= --help
qvl-kwt-updater update --language=|en fr de es it nl ru pt zh-Hans zh-Hant ko ja
qvl-kwt-updater devices --language z|zh-Hans zh-Hant
qvl-kwt-updater update --language=ja --y|--yes
qvl-kwt-updater help |check devices update
qvl-kwt-updater update --wait=|
qvl-kwt-updater update --device=|
qvl-kwt-updater update --device=1-2 --y|--yes
LINES
else
  fail "no bash completion at share/bash-completion/completions/qvl-kwt-updater"
fi

[ $failed -eq 0 ] && echo "installed tree as expected"
exit $failed
