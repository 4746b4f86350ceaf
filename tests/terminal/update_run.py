"""The terminal front end's update of the simulator build against both
simulators, as a script would run it: `update --yes --json` through a pipe,
in two network namespaces of this run's own (the updater's and the display
unit's, joined by a veth pair, no default route). A sound run ends with
exit 0; a controller fault ends with its error number.

Every wait is bounded, every process started is ended by its pid and the
namespaces are removed again. Exits 77 (skipped) without root."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness as h  # noqa: E402

BIN = os.environ.get("QVL_BIN_DIR", "build/bin")


def tool(name):
    return os.path.join(BIN, name)


def make_packages(work):
    h.run([tool("qvl-pack"), "build-controller", "-o", os.path.join(work, "QVL-KWT_UP.upd"), "--version", "105",
           "--write", "YYNNNNNNNNN", "--section", "0=1a2b,Y,2045", "--section", "1=0c0d,Y,20000",
           "--size", "3000", "--seed", "7"])
    h.run([tool("qvl-pack"), "build-display", "-o", os.path.join(work, "QVLKWT.UPD"), "--size", "65536", "--seed", "9"])


def run_update(name, controller_faults, expected_exit, expected_reason, expected_controller):
    procs = h.Processes()
    net = h.Network()
    work = tempfile.mkdtemp(prefix=f"qvl-terminal-{name}-")
    try:
        make_packages(work)
        bus = os.path.join(work, "bus")
        procs.start([tool("qvl-controller-sim"), "--bus", bus, "--version", "0x0102", "--timeout", "120"]
                    + controller_faults,
                    stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "controller.log"), "w"))
        unit = procs.start(net.in_unit([tool("qvl-display-sim"), "--address", h.UNIT_ADDRESS, "--steps", "50,100",
                                        "--timeout", "120", "--log", os.path.join(work, "display.log")]),
                           stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        h.Display.wait_until(lambda: os.path.exists(bus), 10, "the controller simulator made no bus")

        exe = os.path.join(work, "QVLUpdateProgram-sim")
        shutil.copy2(tool("QVLUpdateProgram-sim"), exe)
        runtime = os.path.join(work, "run")
        os.makedirs(runtime, mode=0o700)
        env = dict(os.environ, QVL_SIM_HID_BUS=bus, QVL_SIM_TIME_SCALE="0.1", LANGUAGE="en", HOME=work,
                   XDG_RUNTIME_DIR=runtime)
        env.pop("DISPLAY", None)
        try:
            r = subprocess.run(net.in_host([exe, "update", "--yes", "--json"]), env=env, cwd=work,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, timeout=180)
        except subprocess.TimeoutExpired:
            raise h.Failure(f"{name}: the update did not end within 180 s")

        lines = [json.loads(line) for line in r.stdout.splitlines()]
        if not lines or any("event" not in line for line in lines):
            raise h.Failure(f"{name}: standard output is not JSON lines only: {r.stdout!r}")
        states = [line["state"] for line in lines if line["event"] == "state"]
        end = lines[-1]
        problems = []
        if r.returncode != expected_exit:
            problems.append(f"exit {r.returncode}, expected {expected_exit}")
        if end.get("event") != "end" or end.get("exit") != expected_exit or end.get("reason") != expected_reason \
                or end.get("controller_state") != expected_controller:
            problems.append(f"last line {end}")
        if states[:3] != ["language", "ready", "updating"]:
            problems.append(f"states {states}")
        progress = [(p["controller"], p["display"]) for p in lines if p["event"] == "progress"]
        if not progress or any(not (0 <= c <= 100 and 0 <= d <= 100) for c, d in progress):
            problems.append(f"progress {progress}")
        if problems:
            raise h.Failure(f"{name}: " + "; ".join(problems) + f"\nstdout:\n{r.stdout}\nstderr:\n{r.stderr}")
        h.log(f"{name}: exit {r.returncode}, states {states}, {len(progress)} progress lines, last {progress[-1]}")
        return lines
    finally:
        if unit.poll() is None:
            unit.stdin.write(b"quit\n")
            unit.stdin.flush()
        procs.stop_all()
        net.remove()
        shutil.rmtree(work, ignore_errors=True)


def complete():
    lines = run_update("complete", [], 0, "complete", "updated")
    last = [(p["controller"], p["display"]) for p in lines if p["event"] == "progress"][-1]
    if last[0] != 100:
        raise h.Failure(f"complete: the controller's progress ended at {last[0]} %")


def fault():
    # The answer 0x00 to the third report (a data report): error 6.
    run_update("fault", ["--answer", "3:00"], 6, "error 6", "failed")


if __name__ == "__main__":
    h.main({"complete": complete, "fault": fault})
