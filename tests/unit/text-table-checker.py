#!/usr/bin/env python3
"""The text table checker catches what it is there to catch: it is run on
copies of the tables, each broken in one way, and must fail on each with
the line that names the table and the fault, and pass on the untouched copy.

    text-table-checker.py CHECKER TABLE_DIRECTORY
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile


def replace_line(old, new):
    """A change to one table: its first line that is exactly `old` (the
    quotes included) becomes `new`, or goes when `new` is None."""
    def change(data):
        lines = data.split(b"\r\n")
        wanted = old.encode("utf-8")
        if wanted not in lines:
            return None
        at = lines.index(wanted)
        if new is None:
            del lines[at]
        else:
            lines[at] = new.encode("utf-8")
        return b"\r\n".join(lines)
    return change


def change_entry(number, edit):
    """A change to one table: its entry `number` (from 1, in file order),
    quotes included, made into edit(entry), or gone when edit is None."""
    def change(data):
        lines = data.split(b"\r\n")
        entries = [i for i, line in enumerate(lines) if line.startswith(b'"')]
        if len(entries) < number:
            return None
        at = entries[number - 1]
        if edit is None:
            del lines[at]
        else:
            lines[at] = edit(lines[at])
        return b"\r\n".join(lines)
    return change


# name | table | change | the line the checker must print for that table |
# whether every other table must still pass. Each break is one a translator
# or an editor could make. English is the reference of the other language
# tables: broken, it leaves them uncompared or makes them differ from it.
CASES = [
    ("entry missing from the reference table", "english", replace_line('"Start"', None),
     r"english\.txt: .*\b30 lines instead of 31", False),
    ("entry missing from a translation", "dutch", replace_line('"Sluiten"', None),
     r"dutch\.txt: .*\b30 lines instead of 31", True),
    ("entry missing from the terminal table", "terminal", replace_line('"Controller"', None),
     r"terminal\.txt: .*\b\d+ entries instead of \d+", True),
    ("entry missing from the no-access table", "access", change_entry(3, None),
     r"access\.txt: .*\b\d+ entries instead of \d+", True),
    ("yes-answer lost", "terminal", replace_line('"y,yes"', '"y"'),
     r'terminal\.txt: .*english entry \d+ does not end in "y" and "yes"', True),
    ("yes-answer lost in a translation", "terminal", replace_line('"o,oui,y,yes"', '"o,oui,y"'),
     r'terminal\.txt: .*french entry \d+ does not end in "y" and "yes"', True),
    # (what conversions the reference holds is known by its size alone)
    ("stray %s in the reference table", "english", replace_line('"Start"', '"Start %s"'),
     r"english\.txt: \d+ bytes instead of \d+", False),
    ("stray %s in a translation", "german", replace_line('"OK"', '"OK %s"'),
     r"german\.txt: .*entry \d+ conversions \['%s'\] instead of \[\]", True),
    ("stray %s in the terminal table", "terminal", replace_line('"Controller"', '"Controller %s"'),
     r"terminal\.txt: .*english entry \d+ conversions \['%s'\] instead of \[\]", True),
    ("conversion lost in the hold table", "hold", change_entry(1, lambda e: e.replace(b"%s", b"it")),
     r"hold\.txt: .*english entry 1 conversions \[\] instead of \['%s'\]", True),
    ("lone % in the hold table", "hold", change_entry(2, lambda e: e[:-1] + b' 100%"'),
     r"hold\.txt: .*english entry 2 has a '%' that is no %s/%d conversion", True),
]


def run_checker(checker, directory):
    r = subprocess.run([sys.executable, checker, directory], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, timeout=60)
    return r.returncode, r.stdout


def main():
    checker, tables = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory(prefix="qvl-text-tables-") as work:
        copy = os.path.join(work, "text")
        shutil.copytree(tables, copy)
        rc, out = run_checker(checker, copy)
        not_ok = [line for line in out.splitlines() if not line.endswith(": ok")]
        if rc != 0 or not_ok:
            failures.append(f"untouched copy: exit {rc}, {not_ok or out!r}")
        else:
            print(f"ok: untouched copy passes ({len(out.splitlines())} tables)")

        for name, table, change, expected, alone in CASES:
            path = os.path.join(copy, table + ".txt")
            with open(path, "rb") as f:
                original = f.read()
            broken = change(original)
            if broken is None or broken == original:
                failures.append(f"{name}: the fixture no longer finds what it breaks in {table}.txt")
                continue
            with open(path, "wb") as f:
                f.write(broken)
            try:
                rc, out = run_checker(checker, copy)
            finally:
                with open(path, "wb") as f:
                    f.write(original)
            lines = out.splitlines()
            said = [line for line in lines if line.startswith(table + ".txt: ")]
            others = [line for line in lines if not line.startswith(table + ".txt: ") and not line.endswith(": ok")]
            if rc != 1:
                failures.append(f"{name}: exit {rc} instead of 1; output {out!r}")
            elif len(said) != 1 or not re.search(expected, said[0]):
                failures.append(f"{name}: expected a line matching {expected!r}; output {out!r}")
            elif alone and others:
                failures.append(f"{name}: other tables reported too: {others}")
            else:
                print(f"ok: {name}: {said[0]}")

        # A folder that is not there is an error of its own (exit 2).
        rc, out = run_checker(checker, os.path.join(work, "missing"))
        if rc != 2 or "no directory" not in out:
            failures.append(f"missing folder: exit {rc}, output {out!r}")
        else:
            print(f"ok: missing folder: {out.strip()}")

    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
