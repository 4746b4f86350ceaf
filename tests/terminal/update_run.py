"""The terminal front end's update of the simulator build against both
simulators, as a script would run it: `update --yes --json` through a pipe,
in two network namespaces of this run's own (the updater's and the display
unit's, joined by a veth pair, no default route). A sound run ends with
exit 0; a controller fault ends with its error number.

Every wait is bounded, every process started is ended by its pid and the
namespaces are removed again. Exits 77 (skipped) without root."""

import json
import os
import re
import signal
import socket
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness as h  # noqa: E402

BIN = os.environ.get("QVL_BIN_DIR", "build/bin")


def tool(name):
    return os.path.join(BIN, name)


def make_packages(work, data_size=20000):
    h.run([tool("qvl-pack"), "build-controller", "-o", os.path.join(work, "QVL-KWT_UP.upd"), "--version", "105",
           "--write", "YYNNNNNNNNN", "--section", "0=1a2b,Y,2045", "--section", f"1=0c0d,Y,{data_size}",
           "--size", "3000", "--seed", "7"])
    h.run([tool("qvl-pack"), "build-display", "-o", os.path.join(work, "QVLKWT.UPD"), "--size", "65536", "--seed", "9"])


class Bench:
    """Both simulators and the updater's folder, in namespaces of this run's
    own; everything goes again when the run ends."""

    def __init__(self, name, controller_args=(), data_size=20000):
        self.procs = h.Processes()
        self.net = h.Network()
        self.work = tempfile.mkdtemp(prefix=f"qvl-terminal-{name}-")
        self.unit = None
        try:
            make_packages(self.work, data_size)
            bus = os.path.join(self.work, "bus")
            args = [a.replace("CONTROL", os.path.join(self.work, "control")) for a in controller_args]
            self.procs.start([tool("qvl-controller-sim"), "--bus", bus, "--version", "0x0102", "--timeout", "120"]
                             + args,
                             stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.work, "controller.log"), "w"))
            self.unit = self.procs.start(
                self.net.in_unit([tool("qvl-display-sim"), "--address", h.UNIT_ADDRESS, "--steps", "50,100",
                                  "--timeout", "120", "--log", os.path.join(self.work, "display.log")]),
                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
            h.Display.wait_until(lambda: os.path.exists(bus), 10, "the controller simulator made no bus")
            self.exe = os.path.join(self.work, "QVLUpdateProgram-sim")
            shutil.copy2(tool("QVLUpdateProgram-sim"), self.exe)
            runtime = os.path.join(self.work, "run")
            os.makedirs(runtime, mode=0o700)
            self.env = dict(os.environ, QVL_SIM_HID_BUS=bus, QVL_SIM_TIME_SCALE="0.1", LANGUAGE="en", HOME=self.work,
                            XDG_RUNTIME_DIR=runtime)
            self.env.pop("DISPLAY", None)
        except Exception:
            self.close()
            raise

    def updater(self, args):
        return self.net.in_host([self.exe] + args)

    def close(self):
        if self.unit is not None and self.unit.poll() is None:
            self.unit.stdin.write(b"quit\n")
            self.unit.stdin.flush()
        self.procs.stop_all()
        self.net.remove()
        shutil.rmtree(self.work, ignore_errors=True)


def json_lines(name, stdout):
    try:
        lines = [json.loads(line) for line in stdout.splitlines()]
    except ValueError:
        raise h.Failure(f"{name}: standard output is not JSON lines only: {stdout!r}")
    if not lines or any("event" not in line for line in lines):
        raise h.Failure(f"{name}: standard output is not JSON lines only: {stdout!r}")
    return lines


def run_update(name, controller_faults, expected_exit, expected_reason, expected_controller, env=None):
    bench = Bench(name, controller_faults)
    try:
        try:
            r = subprocess.run(bench.updater(["update", "--yes", "--json"]), env=dict(bench.env, **(env or {})),
                               cwd=bench.work,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, timeout=180)
        except subprocess.TimeoutExpired:
            raise h.Failure(f"{name}: the update did not end within 180 s")

        lines = json_lines(name, r.stdout)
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
        bench.close()


class FakeXServer:
    """A listening socket where an X display of DISPLAY's number would be:
    whatever DISPLAY says, the terminal front end must never connect to an X
    server. None where the system has no X socket folder."""

    def __init__(self):
        self.sock = None
        folder = "/tmp/.X11-unix"
        if not os.path.isdir(folder):
            return
        for number in range(7000 + os.getpid() % 1000, 9000):
            path = os.path.join(folder, f"X{number}")
            if os.path.exists(path):
                continue
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                sock.bind(path)
            except OSError:
                sock.close()
                continue
            sock.listen(4)
            sock.setblocking(False)
            self.sock, self.path, self.display = sock, path, f":{number}"
            return

    def reached(self):
        try:
            connection, _ = self.sock.accept()
            connection.close()
            return True
        except BlockingIOError:
            return False

    def close(self):
        if self.sock is not None:
            self.sock.close()
            os.unlink(self.path)


def complete():
    x = FakeXServer()
    try:
        extra = {"DISPLAY": x.display} if x.sock is not None else {}
        lines = run_update("complete", [], 0, "complete", "updated", extra)
        if x.sock is not None and x.reached():
            raise h.Failure(f"complete: the terminal front end connected to the X display {x.display}")
    finally:
        x.close()
    last = [(p["controller"], p["display"]) for p in lines if p["event"] == "progress"][-1]
    if last[0] != 100:
        raise h.Failure(f"complete: the controller's progress ended at {last[0]} %")


def fault():
    # The answer 0x00 to the third report (a data report): error 6.
    run_update("fault", ["--answer", "3:00"], 6, "error 6", "failed")


def signal_during_transfer():
    """Each quit signal in the middle of the controller transfer ends the run
    as the window's quit does, with the cut-short line and 128+N."""
    for number, name in ((signal.SIGINT, "SIGINT"), (signal.SIGHUP, "SIGHUP"), (signal.SIGTERM, "SIGTERM")):
        # Some 200 data reports answered 30 ms apart: seconds of transfer.
        bench = Bench(f"signal-{name}", ["--delay", "30"], data_size=200000)
        try:
            p = bench.procs.start(bench.updater(["update", "--yes"]), env=bench.env, cwd=bench.work,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            # The plain progress lines: the signal goes once the controller's
            # part has passed 10 %.
            seen = []
            deadline = time.monotonic() + 60
            for line in p.stdout:
                seen.append(line.rstrip("\n"))
                if re.match(r"Controller [1-9][0-9]? %", line):
                    break
                if time.monotonic() > deadline:
                    break
            else:
                raise h.Failure(f"{name}: the updater ended before the transfer was under way: {seen}")
            sent = time.monotonic()
            p.send_signal(number)
            try:
                out, err = p.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                raise h.Failure(f"{name}: the updater did not end within 30 s of the signal")
            took = time.monotonic() - sent
            lines = seen + out.splitlines()
            if p.returncode != 128 + number:
                raise h.Failure(f"{name}: exit {p.returncode}, expected {128 + number}\n" + "\n".join(lines) + "\n" + err)
            if "The update was cut short" not in lines[-1]:
                raise h.Failure(f"{name}: the last line is {lines[-1]!r}")
            h.log(f"{name}: exit {p.returncode} {took:.2f} s after the signal; last line {lines[-1]!r}")
        finally:
            bench.close()


def wait_for_attach():
    """With --wait the update waits on the not-found screen and goes on by
    itself once the controller is plugged in."""
    bench = Bench("wait", ["--no-controller", "--control", "CONTROL"])
    try:
        control = os.path.join(bench.work, "control")
        p = bench.procs.start(bench.updater(["update", "--yes", "--json", "--wait=120"]), env=bench.env,
                              cwd=bench.work, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
        lines = []
        for line in p.stdout:
            lines.append(json.loads(line))
            if lines[-1].get("state") == "not-found":
                break
        else:
            raise h.Failure(f"wait: no not-found screen: {lines}")
        with open(control, "w") as fifo:
            fifo.write("attach\n")
        try:
            out, err = p.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            raise h.Failure("wait: the update did not end after the attach")
        lines += json_lines("wait", out)
        states = [line["state"] for line in lines if line["event"] == "state"]
        if p.returncode != 0 or states != ["language", "not-found", "ready", "updating", "complete"]:
            raise h.Failure(f"wait: exit {p.returncode}, states {states}\n{err}")
        h.log(f"wait: exit {p.returncode}, states {states}")
    finally:
        bench.close()


def second_start():
    """While a terminal's update waits for the controller, a second start of
    either front end says that one runs and ends with 14; the waiting one
    ends on SIGTERM with nothing written."""
    bench = Bench("second", ["--no-controller"])
    try:
        first = bench.procs.start(bench.updater(["update", "--yes", "--wait"]), env=bench.env, cwd=bench.work,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        seen = []
        for line in first.stdout:
            seen.append(line.rstrip("\n"))
            if line.startswith("Waiting for the QVL-KWT"):
                break
        else:
            raise h.Failure(f"second: the first start did not wait: {seen}")

        for args in (["update", "--yes", "--json"], []):
            r = subprocess.run(bench.updater(args), env=bench.env, cwd=bench.work, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
            what = " ".join(args) or "the window"
            if r.returncode != 14 or "already running (in a terminal)" not in r.stderr:
                raise h.Failure(f"second: {what}: exit {r.returncode}\nstdout:\n{r.stdout}\nstderr:\n{r.stderr}")
            if args and json_lines("second", r.stdout)[-1] != {"event": "end", "exit": 14, "reason": "already running",
                                                                "controller_state": "untouched", "node": None,
                                                                "usb_path": None}:
                raise h.Failure(f"second: {what}: {r.stdout}")

        first.send_signal(signal.SIGTERM)
        try:
            out, err = first.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            raise h.Failure("second: the waiting start did not end on SIGTERM")
        last = (seen + out.splitlines())[-1]
        if first.returncode != 143 or last != "Nothing was written to the QVL-KWT.":
            raise h.Failure(f"second: the waiting start ended with {first.returncode}, last line {last!r}\n{err}")
        h.log(f"second: both second starts said so; the waiting one ended with {first.returncode}")
    finally:
        bench.close()


if __name__ == "__main__":
    h.main({"complete": complete, "fault": fault, "signal": signal_during_transfer, "second": second_start, "wait": wait_for_attach})
