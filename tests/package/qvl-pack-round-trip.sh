#!/bin/sh
# qvl-pack makes packages and checks them again; damaged ones fail with the
# result the updater would see.
set -u
pack="$1"
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
failures=0

# expect RC PATTERN COMMAND...: the command exits with RC and prints one line
# that matches the shell pattern.
expect() {
    want_rc=$1
    # Brackets in the JSON are literal, not pattern brackets.
    want=$(printf '%s' "$2" | sed 's/[][]/\\&/g')
    shift 2
    got=$("$@" 2>"$dir/stderr")
    rc=$?
    if [ "$rc" != "$want_rc" ]; then
        echo "FAIL: $* exited $rc, wanted $want_rc" >&2
        failures=$((failures + 1))
    fi
    case "$got" in
        $want) ;;
        *) echo "FAIL: $*" >&2; echo "  got:    $got" >&2; echo "  wanted: $want" >&2; failures=$((failures + 1)) ;;
    esac
}

# Overwrites one byte of FILE at OFFSET with a value it does not hold.
flip() {
    old=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
    if [ "$old" = 120 ]; then new='y'; else new='x'; fi
    printf '%s' "$new" | dd of="$1" bs=1 seek="$2" conv=notrunc 2>/dev/null
}

c="$dir/QVL-KWT_UP.upd"
d="$dir/QVLKWT.UPD"

# Controller: nine generated sections of 100 bytes, one of 2045 bytes not to
# be written, one empty; 9 * 100 + 2045 + 0 = 2945.
expect 0 '' "$pack" build-controller -o "$c" --version 105 --size 100 \
    --section 2=0A1F,N,2045 --section 3=1003,Y,0
expect 0 '{"result":2945,"version":105,"sections":[{"code":4096,"write":1,"size":100,"crc":*},*,{"code":2591,"write":0,"size":2045,"crc":*},{"code":4099,"write":1,"size":0,"crc":0},*]}' \
    "$pack" check-controller "$c"

# Section data from a file, and bytes after the last section.
printf 'firmware image' > "$dir/fw.bin"
"$pack" build-controller -o "$c" --size 0 --section 0=1000,Y,@"$dir/fw.bin" --trailing 10
expect 0 '{"result":24,"version":102,"sections":[{"code":4096,"write":1,"size":14,"crc":*}' "$pack" check-controller "$c"

# Damage: a changed data byte, a cut, a stored CRC that does not match.
"$pack" build-controller -o "$c" --size 100
flip "$c" 80
expect 1 '{"result":0,"version":102,"sections":[{"code":4096,"write":1,"size":100,"crc":*}]}' "$pack" check-controller "$c"
"$pack" build-controller -o "$c" --size 100
truncate -s -1 "$c"
expect 1 '{"result":0,"version":102,"sections":[*{"code":4106,"write":1,"size":100,"crc":null}]}' "$pack" check-controller "$c"
"$pack" build-controller -o "$c" --size 100 --bad-crc 4
expect 1 '{"result":0,"version":102,"sections":[*,{"code":4100,"write":1,"size":100,"crc":*}]}' "$pack" check-controller "$c"
"$pack" build-controller -o "$c" --size 0
expect 1 '{"result":0,"version":102,"sections":[*]}' "$pack" check-controller "$c"
expect 1 '{"result":-1,"version":-1,"sections":[]}' "$pack" check-controller "$dir/none.upd"

# Display.
expect 0 '' "$pack" build-display -o "$d" --version 1.02 --size 1000
expect 0 '{"result":1016,"version":102}' "$pack" check-display "$d"
flip "$d" 500
expect 1 '{"result":0,"version":102}' "$pack" check-display "$d"
"$pack" build-display -o "$d" --version 01.02 --image "$dir/fw.bin"
expect 0 '{"result":30,"version":102}' "$pack" check-display "$d"
"$pack" build-display -o "$d" --bad-crc
expect 1 '{"result":0,"version":102}' "$pack" check-display "$d"
expect 1 '{"result":0,"version":-1}' "$pack" check-display "$dir/none.UPD"

# The seed makes the generated data: the same seed the same bytes.
"$pack" build-controller -o "$dir/a" --seed 7 && "$pack" build-controller -o "$dir/b" --seed 7 \
    && "$pack" build-controller -o "$dir/c" --seed 8 && "$pack" build-display -o "$dir/d" --seed 7 \
    && "$pack" build-display -o "$dir/e" --seed 8
cmp -s "$dir/a" "$dir/b" || { echo "FAIL: one seed, two controller packages" >&2; failures=$((failures + 1)); }
cmp -s "$dir/a" "$dir/c" && { echo "FAIL: two seeds, one controller package" >&2; failures=$((failures + 1)); }
cmp -s "$dir/d" "$dir/e" && { echo "FAIL: two seeds, one display package" >&2; failures=$((failures + 1)); }

# Usage errors exit with 2, files that cannot be read or written with 1;
# neither leaves a package behind.
expect 0 'usage:*' "$pack" --help
expect 2 '' "$pack" build-controller --size 10
expect 2 '' "$pack" build-controller -o "$c" --section 11=0000,Y,1
rm -f "$c" "$d"
expect 2 '' "$pack" build-controller -o "$c" --size
expect 2 '' "$pack" build-controller -o "$c" --seed x
expect 2 '' "$pack" build-controller -o "$c" --bad-crc 11
expect 2 '' "$pack" build-controller -o "$c" --colour red
expect 2 '' "$pack" build-controller -o "$c" --section 0=0000,Y,12x
expect 1 '' "$pack" build-controller -o "$c" --section 0=0000,Y,@"$dir/none.bin"
expect 2 '' "$pack" build-display --size 10
expect 2 '' "$pack" build-display -o "$d" --version 1.0.2a
expect 2 '' "$pack" build-display -o "$d" --seed
expect 2 '' "$pack" build-display -o "$d" --colour red
expect 1 '' "$pack" build-display -o "$d" --image "$dir/none.bin"
[ -e "$c" ] || [ -e "$d" ] && { echo "FAIL: a failed build left a package" >&2; failures=$((failures + 1)); }
expect 1 '' "$pack" build-controller -o "$dir/none/c.upd"
expect 1 '' "$pack" build-display -o "$dir/none/d.UPD"

[ "$failures" = 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "all qvl-pack round trips passed"
