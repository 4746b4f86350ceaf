#!/usr/bin/env python3
"""End-to-end runs of a bench: several controllers on one simulated bus, each
with its display link (the bus's net=) to a display unit of its own, every
unit at the same address in a namespace of its own; terminal updates of the
simulator build, one per controller, side by side:
  bench.py three     three controllers updated at once, each over its link:
                     every package at its own unit, each controller's
                     sections whole, nothing sent to a fourth controller
                     that nobody chose
  bench.py instance  one updater per controller: a second update of the
                     same controller, an update of any controller and a
                     window start beside updates of chosen ones each end with
                     14 and say which controllers are being updated, while an
                     update of another controller runs to its end beside
Environment as for terminal.py (QVL_BIN_DIR, QVL_ARTIFACTS_DIR)."""

import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402
import terminal as t  # noqa: E402

SPARE_PATH = "1-9"


def usb_path(index):
    return f"1-{index + 1}"


class LinkedBench:
    """COUNT controllers on one bus, controller i at USB path 1-(i+1) with
    serial QVLBENCHi and display link link(i+1), its unit behind that link;
    with a spare, one more controller without a link that no update names.
    Each update runs from a folder of its own whose display package is its
    own (a different size), so a unit's package tells whose it is."""

    def __init__(self, name, count, spare=False, controller_args=(), time_scale="0.25", controller_sizes=None):
        self.procs = h.Processes()
        self.net = h.BenchNetwork(count)
        self.work = h.new_workdir(name)
        self.count = count
        self.time_scale = time_scale
        self.runs = 0
        try:
            self.runtime = os.path.join(self.work, "run")
            os.makedirs(self.runtime, mode=0o700)
            self.bus = os.path.join(self.work, "bus")
            self.control = os.path.join(self.work, "control")
            self.record = os.path.join(self.work, "record")
            self.controller_out = os.path.join(self.work, "controller.out")
            self.programs, self.packages = [], []
            for i in range(count):
                folder = os.path.join(self.work, f"program{i}")
                os.makedirs(folder)
                program = os.path.join(folder, t.SIM)
                # A hard link where the file system allows it: the copies of
                # the sanitizer build are large.
                try:
                    os.link(os.path.join(t.program_dir(False), t.SIM), program)
                except OSError:
                    h.run(["cp", os.path.join(t.program_dir(False), t.SIM), program])
                if controller_sizes:
                    h.run([t.tool("qvl-pack"), "build-controller", "-o", os.path.join(folder, t.CONTROLLER_PACKAGE),
                           "--version", str(t.PACKAGE_VERSION), "--size", str(controller_sizes[i])])
                else:
                    h.run(["cp", os.path.join(t.program_dir(False), t.CONTROLLER_PACKAGE), folder])
                package = os.path.join(folder, t.DISPLAY_PACKAGE)
                h.run([t.tool("qvl-pack"), "build-display", "-o", package, "--size", str(400000 + 1000 * i)])
                self.programs.append(program)
                self.packages.append(open(package, "rb").read())
            controllers = []
            for i in range(count):
                controllers += ["--controller", f"serial=QVLBENCH{i},path={usb_path(i)},net={self.net.links[i]},version=0x0102"]
            if spare:
                controllers += ["--controller", f"serial=QVLSPARE,path={SPARE_PATH},version=0x0102"]
            self.controller = self.procs.start(
                [t.tool("qvl-controller-sim"), "--bus", self.bus, "--control", self.control, "--record", self.record,
                 *h.simulator_timeout(300)] + controllers + list(controller_args),
                stdout=open(self.controller_out, "w"), stderr=subprocess.STDOUT)
            self.units = []
            for i in range(count):
                self.units.append(self.procs.start(
                    self.net.in_unit(i, [t.tool("qvl-display-sim"), *h.simulator_timeout(300),
                                         "--log", self.unit_log(i), "--save", self.unit_package(i)]),
                    stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT))
            h.Display.wait_until(lambda: os.path.exists(self.bus) and os.path.exists(self.control), 10,
                                 "the controller simulator did not start")
            for i in range(count):
                h.Display.wait_until(lambda i=i: "ready" in self.read(self.unit_log(i)), 10,
                                     f"display unit {i} did not start")
        except Exception:
            self.close()
            raise

    def unit_log(self, i):
        return os.path.join(self.work, f"unit{i}.log")

    def unit_package(self, i):
        return os.path.join(self.work, f"unit{i}.pkg")

    @staticmethod
    def read(path, mode="r"):
        try:
            with open(path, mode) as f:
                return f.read()
        except OSError:
            return b"" if "b" in mode else ""

    def environment(self):
        env = t.base_environment(self.work, self.runtime)
        env.update(QVL_SIM_HID_BUS=self.bus, QVL_SIM_TIME_SCALE=self.time_scale)
        return env

    def start(self, index, args, **kwargs):
        """The updater of controller INDEX's folder in the host's namespace."""
        self.runs += 1
        kwargs.setdefault("env", self.environment())
        return t.Run(self.procs, self.net.in_host([self.programs[index]] + list(args)), self.work, f"run{self.runs}",
                     **kwargs)

    def summary(self):
        """Ends the controller simulator; its line per controller, by USB path."""
        rc = self.procs.stop(self.controller)
        lines = {}
        for line in self.read(self.controller_out).split("\n"):
            m = re.search(r"path ([^,)]+)", line)
            if m and ": " in line and "reports" in line:
                lines[m.group(1)] = line
        return rc, lines

    def close(self):
        self.procs.stop_all()
        self.net.remove()
        h.remove_workdir(self.work)


def expect_complete(bench, index, run, rc):
    """An update of controller INDEX that went through: exit 0, complete
    with no error, every line naming the controller, the package at its unit."""
    path = usb_path(index)
    events = run.json_events(rc)
    states = [e for e in events if e["event"] == "state"]
    t.expect(rc == 0 and events[-1]["reason"] == "complete" and events[-1]["controller_state"] == "updated",
             f"update of {path}: exit {rc}, {events[-1]}; standard error {run.stderr()[-1500:]!r}")
    t.expect(states and states[-1]["state"] == "complete" and states[-1]["error"] == 0,
             f"update of {path}: final state {states[-1] if states else None}; "
             f"standard error {run.stderr()[-1500:]!r}")
    named = {e.get("controller_id") for e in events}
    t.expect(named == {path}, f"update of {path}: its lines name {named}")
    for line in run.stderr().strip().split("\n"):
        if line.startswith("qvl-kwt-updater: ") and "single-instance" not in line:
            t.expect(line.startswith(f"qvl-kwt-updater: controller {path}: "),
                     f"update of {path}: a diagnostic line without the controller: {line!r}")
    got = bench.read(bench.unit_package(index), "rb")
    t.expect(got == bench.packages[index],
             f"unit {index} holds {len(got)} bytes, not the {len(bench.packages[index])} of its controller's package; "
             f"its log: {bench.read(bench.unit_log(index))[-800:]!r}")


def three_at_once():
    bench = LinkedBench("bench-three", 3, spare=True)
    try:
        runs = [bench.start(i, ["update", "--yes", "--json", f"--device={usb_path(i)}"]) for i in range(3)]
        rcs = [run.end(t.UPDATE_SECONDS, f"the update of {usb_path(i)}") for i, run in enumerate(runs)]
        for i, (run, rc) in enumerate(zip(runs, rcs)):
            expect_complete(bench, i, run, rc)
        # Each unit took exactly one package, from its own controller's update.
        for i in range(3):
            connects = bench.read(bench.unit_log(i)).count("connect package")
            t.expect(connects == 1, f"unit {i} took {connects} package connections")
        rc, lines = bench.summary()
        t.expect(rc == 0, f"the controller simulator found faults (exit {rc}): {bench.read(bench.controller_out)[-1500:]}")
        for i in range(3):
            line = lines.get(usb_path(i), "")
            t.expect(re.search(r": [1-9]\d* reports, [1-9]\d* sections written, 0 violations, done", line),
                     f"controller {usb_path(i)}: {line!r}")
        spare = lines.get(SPARE_PATH, "")
        t.expect(": 0 reports" in spare, f"the controller nobody chose: {spare!r}")
    finally:
        bench.close()


def one_per_controller():
    # Slow controllers, and ten times the firmware for 1-1: its update
    # outlasts the starts beside it and the whole update of 1-2.
    bench = LinkedBench("bench-instance", 2, controller_args=["--delay", "20"], controller_sizes=[400000, 40000])
    try:
        first = bench.start(0, ["update", "--yes", "--json", "--device=1-1"])
        first.wait_output('"updating"', 60, "the update of 1-1 under way")

        # The same controller again, by its serial: its claim is held.
        again = bench.start(0, ["update", "--yes", "--json", "--device=QVLBENCH0"])
        rc = again.end(60, "a second update of 1-1")
        events = again.json_events(rc)
        t.expect(rc == 14 and events[-1]["reason"] == "already running"
                 and "already updating the controller 1-1" in again.stderr(),
                 f"second update of 1-1: exit {rc}, {events[-1]}, {again.stderr()[-800:]!r}")

        # Whichever controller is found, and the window: neither beside
        # updates of chosen controllers; both say which are being updated.
        for args, what in ((["update", "--yes"], "an update of any controller"), ([], "a window start")):
            other = bench.start(1, args)
            rc = other.end(60, what)
            t.expect(rc == 14 and "updating the controller 1-1" in other.stderr(),
                     f"{what}: exit {rc}, standard error {other.stderr()[-800:]!r}")

        # Another controller runs to its end beside the first.
        beside = bench.start(1, ["update", "--yes", "--json", "--device=1-2"])
        rc = beside.end(t.UPDATE_SECONDS, "the update of 1-2 beside it")
        expect_complete(bench, 1, beside, rc)
        t.expect(first.process.poll() is None,
                 "the update of 1-1 ended before the starts beside it were all made: they tell nothing")

        rc = first.end(t.UPDATE_SECONDS, "the update of 1-1")
        expect_complete(bench, 0, first, rc)
        rc, lines = bench.summary()
        t.expect(rc == 0, f"the controller simulator found faults (exit {rc}): {bench.read(bench.controller_out)[-1500:]}")
    finally:
        bench.close()


if __name__ == "__main__":
    h.main({"three": three_at_once, "instance": one_per_controller})
