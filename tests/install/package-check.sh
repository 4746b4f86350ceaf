#!/usr/bin/env bash
# The build's check of the update packages given as build options: a sound
# package is copied beside the program, one that fails the project's own
# check stops with the check's result and leaves nothing behind.
#   package-check.sh QVL_PACK CHECK_SCRIPT WORK_DIR
set -u
pack=$1 script=$2 work=$3
rm -rf "$work"; mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
failed=0

"$pack" build-controller -o "$work/controller.upd" >/dev/null || exit 1
"$pack" build-controller -o "$work/damaged-controller.upd" --bad-crc 3 >/dev/null || exit 1
"$pack" build-display -o "$work/display.upd" >/dev/null || exit 1
head -c 100 "$work/display.upd" >"$work/short-display.upd"

# kind | package | expected: copied, or a text of the refusal
while IFS='|' read -r kind package expected; do
  out=$work/out-$kind-$package
  log=$(cmake -DQVL_PACK="$pack" -DKIND="$kind" -DPACKAGE="$work/$package" -DOUTPUT="$out" -P "$script" 2>&1)
  rc=$?
  if [ "$expected" = copied ]; then
    if [ $rc -ne 0 ] || ! cmp -s "$work/$package" "$out"; then
      echo "FAIL: $kind $package was not copied: $log"; failed=1
    fi
  else
    if [ $rc -eq 0 ] || [ -e "$out" ] || [ -e "$out.tmp" ]; then
      echo "FAIL: $kind $package was let through"; failed=1
    elif ! grep -q -- "$expected" <<<"$log"; then
      echo "FAIL: $kind $package refused without '$expected': $log"; failed=1
    fi
  fi
done <<'CASES'
controller|controller.upd|copied
display|display.upd|copied
controller|damaged-controller.upd|{"result":0
display|short-display.upd|{"result":0
controller|display.upd|{"result":0
controller|missing.upd|{"result":-1
CASES
[ $failed -eq 0 ] && echo "package checks as expected"
exit $failed
