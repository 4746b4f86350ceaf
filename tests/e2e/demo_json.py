"""`scripts/run --demo update --yes --json | jq` as a user would pipe it: the
demo's standard output holds the updater's JSON lines only, its own lines
go to standard error. Runs the demo script itself (scripts/run adds only the
build, with its output on standard error too). Exits 77 (skipped) without
root, which the demo's namespaces need in CI."""

import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, os.pardir, os.pardir))


def main():
    if os.geteuid() != 0:
        print("SKIPPED: the demo's namespaces need root")
        return 77
    try:
        r = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "demo"), "update", "--yes", "--json"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           timeout=240)
    except subprocess.TimeoutExpired:
        print("FAIL: the demo did not end within 240 s")
        return 1
    try:
        lines = [json.loads(line) for line in r.stdout.splitlines()]
    except ValueError:
        print(f"FAIL: the demo's standard output is not JSON lines only:\n{r.stdout}\nstandard error:\n{r.stderr}")
        return 1
    end = {key: value for key, value in lines[-1].items() if key not in ("node", "usb_path", "controller_id")} if lines else None
    if r.returncode != 0 or end != {"event": "end", "exit": 0, "reason": "complete", "controller_state": "updated"}:
        print(f"FAIL: exit {r.returncode}, last line {lines[-1] if lines else None}\nstandard error:\n{r.stderr}")
        return 1
    if "demo: " not in r.stderr:
        print(f"FAIL: the demo's own lines are not on standard error: {r.stderr!r}")
        return 1
    print(f"demo: {len(lines)} JSON lines, the demo's own lines on standard error")
    return 0


if __name__ == "__main__":
    sys.exit(main())
