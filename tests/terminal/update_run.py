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
import terminal as texts  # noqa: E402  (the text tables, as the terminal's end-to-end runs read them)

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
            self.procs.start([tool("qvl-controller-sim"), "--bus", bus, "--version", "0x0102", *h.simulator_timeout()]
                             + args,
                             stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.work, "controller.log"), "w"))
            self.unit = self.procs.start(
                self.net.in_unit([tool("qvl-display-sim"), "--address", h.UNIT_ADDRESS, "--steps", "50,100",
                                  *h.simulator_timeout(), "--log", os.path.join(self.work, "display.log")]),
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
                               text=True, timeout=180 * h.WAIT_SCALE)
        except subprocess.TimeoutExpired:
            raise h.Failure(f"{name}: the update did not end within {180 * h.WAIT_SCALE:g} s")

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
        # Standard error is quiet when all went well; a run that fails tells
        # why there, and ends with its end line.
        if expected_exit == 0 and r.stderr != "":
            problems.append("standard error is not quiet")
        if expected_exit != 0 and f"exit code {expected_exit}" not in (end_line(r.stderr) or ""):
            problems.append("no end line with the exit code on standard error")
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


def quiet_and_verbose():
    """--quiet: the last screen only, no progress, no screen before it, and
    nothing on standard error; --verbose: every diagnostic line, the end
    line last."""
    bench = Bench("quiet")
    try:
        runs = {}
        for flag in ("--quiet", "--verbose"):
            r = subprocess.run(bench.updater(["update", "--yes", flag]), env=bench.env, cwd=bench.work,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               timeout=180)
            runs[flag] = r
            if r.returncode != 0:
                raise h.Failure(f"{flag}: exit {r.returncode}\nstdout:\n{r.stdout}\nstderr:\n{r.stderr}")
        quiet, verbose = runs["--quiet"], runs["--verbose"]
        # The plain run's last screen is the complete one: what --quiet shows.
        last_screen = quiet.stdout.splitlines()
        problems = []
        if not last_screen or "now complete" not in quiet.stdout:
            problems.append(f"--quiet: no complete screen: {quiet.stdout!r}")
        if any(re.match(r"(Controller|Display) [0-9]+ %", line) for line in last_screen):
            problems.append(f"--quiet: progress shown: {quiet.stdout!r}")
        if not verbose.stdout.endswith(quiet.stdout) or len(verbose.stdout) <= len(quiet.stdout):
            problems.append(f"--quiet shows more than the last screen: {quiet.stdout!r}")
        if quiet.stderr != "":
            problems.append(f"--quiet: standard error {quiet.stderr!r}")
        lines = verbose.stderr.splitlines()
        if len(lines) < 2 or not all(line.startswith("QVLUpdateProgram-sim: ") or line.startswith("QVLUpdateProgram: ")
                                     for line in lines) or ": end: " not in lines[-1] or "exit code 0" not in lines[-1]:
            problems.append(f"--verbose: standard error {verbose.stderr!r}")
        if problems:
            raise h.Failure("; ".join(problems))
        h.log(f"--quiet: {len(last_screen)} lines, nothing on standard error; --verbose: {len(lines)} diagnostic lines")
    finally:
        bench.close()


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
            deadline = time.monotonic() + 60 * h.WAIT_SCALE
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
                out, err = p.communicate(timeout=30 * h.WAIT_SCALE)
            except subprocess.TimeoutExpired:
                raise h.Failure(f"{name}: the updater did not end within {30 * h.WAIT_SCALE:g} s of the signal")
            took = time.monotonic() - sent
            lines = seen + out.splitlines()
            if p.returncode != 128 + number:
                raise h.Failure(f"{name}: exit {p.returncode}, expected {128 + number}\n" + "\n".join(lines) + "\n" + err)
            if "The update was interrupted" not in lines[-1]:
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
            out, err = p.communicate(timeout=120 * h.WAIT_SCALE)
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
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60 * h.WAIT_SCALE)
            what = " ".join(args) or "the window"
            if r.returncode != 14 or "already running (in a terminal)" not in r.stderr:
                raise h.Failure(f"second: {what}: exit {r.returncode}\nstdout:\n{r.stdout}\nstderr:\n{r.stderr}")
            if args and json_lines("second", r.stdout)[-1] != {"event": "end", "exit": 14, "reason": "already running",
                                                                "controller_state": "untouched", "node": None,
                                                                "usb_path": None}:
                raise h.Failure(f"second: {what}: {r.stdout}")

        first.send_signal(signal.SIGTERM)
        try:
            out, err = first.communicate(timeout=30 * h.WAIT_SCALE)
        except subprocess.TimeoutExpired:
            raise h.Failure("second: the waiting start did not end on SIGTERM")
        last = (seen + out.splitlines())[-1]
        if first.returncode != 143 or last != "Nothing was written to the QVL-KWT.":
            raise h.Failure(f"second: the waiting start ended with {first.returncode}, last line {last!r}\n{err}")
        h.log(f"second: both second starts said so; the waiting one ended with {first.returncode}")
    finally:
        bench.close()


def end_line(stderr):
    """The last diagnostic line, which says how the run ended, or None."""
    ends = [line for line in stderr.splitlines() if ": end: " in line]
    return ends[-1] if ends else None


def signal_at_complete():
    """SIGTERM sent the moment the complete screen shows: the program ends
    through its own path every time, never by the signal's default action:
    an end line, and 0, since the complete screen comes only once the
    transfer has ended and nothing is left to cut short (the end line says
    that the update completed, and that SIGTERM came when it came before
    the run had ended by itself). Ten runs, each bounded."""
    for run in range(10):
        json_mode = run % 2 == 0
        bench = Bench(f"term-at-complete-{run}")
        try:
            args = ["update", "--yes", "--verbose"] + (["--json"] if json_mode else [])
            p = bench.procs.start(bench.updater(args), env=bench.env, cwd=bench.work, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            seen = []
            for line in p.stdout:
                seen.append(line.rstrip("\n"))
                if (json_mode and '"state":"complete"' in line.replace(" ", "")) \
                        or (not json_mode and "is now complete" in line):
                    break
            else:
                raise h.Failure(f"run {run}: no complete screen: {seen}")
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                raise h.Failure(f"run {run}: the updater did not end within 60 s of SIGTERM")
            # What the line reader had taken already is read from it, too.
            out, err = p.stdout.read(), p.stderr.read()
            end = end_line(err)
            problems = []
            if p.returncode != 0:
                problems.append(f"exit {p.returncode}" + (" (killed by the signal)" if p.returncode < 0 else ""))
            if end is None:
                problems.append("no end line")
            # A signal that came once the run had ended by itself is not
            # named: the end line was written before it.
            elif "complete" not in end or "exit code 0" not in end:
                problems.append(f"the end line {end!r}")
            if json_mode:
                last = json_lines(f"run {run}", out)[-1] if out.strip() else None
                if last is None or last.get("event") != "end" or last.get("exit") != p.returncode:
                    problems.append(f"last JSON line {last}")
            if problems:
                raise h.Failure(f"run {run}: " + "; ".join(problems) + f"\nstdout:\n{out}\nstderr:\n{err}")
            h.log(f"run {run}: exit {p.returncode}, {end}")
        finally:
            bench.close()


TXT_STEP_RESTART = 23


def run_plain(bench, args, seconds=60, exe=None, language="en"):
    """One run of the updater's terminal front end through pipes, bounded."""
    argv = bench.net.in_host([exe or bench.exe] + args)
    try:
        return subprocess.run(argv, env=dict(bench.env, LANGUAGE=language), cwd=bench.work, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace",
                              timeout=seconds)
    except subprocess.TimeoutExpired:
        raise h.Failure(f"{' '.join(args)}: did not end within {seconds} s")


def check_lines():
    """check as a person reads it: a package that is no regular file (a named
    pipe) is refused at once, with its cause, by check and by update; a
    missing package is told as missing, in the language chosen, not as one
    with an error; a damaged one has its English cause on a line of its own
    marked as a diagnostic; the packages' path is the folder's own, escaped,
    whatever bytes its name holds."""
    bench = Bench("check-lines")
    try:
        problems = []
        controller = os.path.join(bench.work, "QVL-KWT_UP.upd")
        display = os.path.join(bench.work, "QVLKWT.UPD")
        for victim in (controller, display):
            saved = victim + ".saved"
            os.rename(victim, saved)
            os.mkfifo(victim)
            try:
                name = os.path.basename(victim)
                r = run_plain(bench, ["check"], 30)
                if r.returncode != 11 or "named pipe" not in r.stdout or name not in r.stdout:
                    problems.append(f"check with {name} a named pipe: exit {r.returncode}, {r.stdout!r}")
                r = run_plain(bench, ["update", "--yes", "--json"], 30)
                events = json_lines(f"update with {name} a named pipe", r.stdout)
                if r.returncode != 11 or events[-1].get("exit") != 11 or "named pipe" not in r.stderr:
                    problems.append(f"update with {name} a named pipe: exit {r.returncode}, {events[-2:]}, {r.stderr!r}")
            finally:
                os.unlink(victim)
                os.rename(saved, victim)

        # Missing, in French: the text of the table, no English words, and
        # not the text of a file with an error.
        os.rename(controller, controller + ".saved")
        r = run_plain(bench, ["check", "--language=fr"], 30)
        missing = texts.terminal_text("french", "package_missing", "QVL-KWT_UP.upd")
        file_error = texts.screen_text("french", texts.TXT_FILE_ERROR)
        for english in ("missing", "no version", "bytes", "package"):
            if re.search(r"\b%s\b" % english, r.stdout.replace(bench.work, "")):
                problems.append(f"check in French says {english!r}: {r.stdout!r}")
        if r.returncode != 11 or missing not in r.stdout or file_error in r.stdout:
            problems.append(f"check in French with the controller package missing: exit {r.returncode}, {r.stdout!r}")
        r = run_plain(bench, ["update", "--yes", "--language=fr"], 30)
        if r.returncode != 11 or missing not in r.stdout or file_error in r.stdout:
            problems.append(f"update in French with the controller package missing: exit {r.returncode}, {r.stdout!r}")
        os.rename(controller + ".saved", controller)

        # Damaged: the cause on a diagnostic line of its own.
        with open(display, "r+b") as f:
            f.seek(100)
            byte = f.read(1)
            f.seek(100)
            f.write(bytes([byte[0] ^ 0xFF]))
        r = run_plain(bench, ["update", "--yes", "--language=fr"], 30)
        if r.returncode != 11 or file_error not in r.stdout or "CRC" not in r.stderr:
            problems.append(f"update in French of a damaged package: exit {r.returncode}, {r.stdout!r}, {r.stderr!r}")
        r = run_plain(bench, ["check", "--language=fr"], 30)
        cause = [line for line in r.stdout.splitlines() if line.startswith("QVLUpdateProgram")]
        if r.returncode != 11 or len(cause) != 1 or "CRC" not in cause[0] or file_error not in r.stdout \
                or any("CRC" in line for line in r.stdout.splitlines() if line not in cause):
            problems.append(f"check in French of a damaged package: exit {r.returncode}, {r.stdout!r}")
        with open(display, "r+b") as f:
            f.seek(100)
            f.write(byte)

        # A folder named with a control character and a byte that is no
        # UTF-8: its own name, escaped, in the lines and the JSON.
        folder = os.path.join(bench.work.encode(), b"caf\xe9\x01")
        os.mkdir(folder)
        for name in (b"QVL-KWT_UP.upd", b"QVLKWT.UPD", os.path.basename(bench.exe).encode()):
            shutil.copy2(os.path.join(bench.work.encode(), name), os.path.join(folder, name))
        exe = os.path.join(folder, os.path.basename(bench.exe).encode()).decode("utf-8", "surrogateescape")
        shown = bench.work + "/caf\\xE9\\x01/"
        r = run_plain(bench, ["check"], 30, exe=exe)
        if r.returncode != 0 or "/proc/self/fd" in r.stdout or r.stdout.count(shown) != 2:
            problems.append(f"check in an oddly named folder: exit {r.returncode}, {r.stdout!r}, expected {shown!r}")
        r = run_plain(bench, ["check", "--json"], 30, exe=exe)
        paths = [e["path"] for e in json_lines("check --json", r.stdout) if e["event"] == "package"]
        if r.returncode != 0 or paths != [shown + "QVL-KWT_UP.upd", shown + "QVLKWT.UPD"]:
            problems.append(f"check --json in an oddly named folder: exit {r.returncode}, {paths}")
        if problems:
            raise h.Failure("\n".join(problems))
        h.log("check: a named pipe refused, missing told as missing in French, the cause a diagnostic line, "
              "the folder's own name shown")
    finally:
        bench.close()


def wait_limits():
    """--wait with no controller: the not-found screen without its step to
    restart the program, then the wait; with --wait=N the run lasts N
    seconds at least and its last line says that the wait ran out (exit 12);
    the documented maximum is taken (the run waits, and SIGTERM ends it),
    one more second is a usage error."""
    bench = Bench("wait-limits", ["--no-controller"])
    try:
        problems = []
        restart = texts.screen_text("english", TXT_STEP_RESTART)
        waiting = texts.terminal_text("english", "waiting", texts.PRODUCT)
        ran_out = texts.terminal_text("english", "wait_ended", texts.PRODUCT)
        for seconds in (0, 2):
            began = time.monotonic()
            r = run_plain(bench, ["update", "--yes", f"--wait={seconds}"], seconds + 60)
            took = time.monotonic() - began
            lines = r.stdout.splitlines()
            if r.returncode != 12 or not lines or lines[-1] != ran_out:
                problems.append(f"--wait={seconds}: exit {r.returncode}, last line {lines[-1:]}")
            if restart in r.stdout or (seconds > 0 and waiting not in lines):
                problems.append(f"--wait={seconds}: {r.stdout!r}")
            if took < seconds:
                problems.append(f"--wait={seconds} ended after {took:.2f} s")
            h.log(f"--wait={seconds}: exit {r.returncode} after {took:.2f} s")
        r = run_plain(bench, ["update", "--yes"])
        if r.returncode != 12 or restart not in r.stdout or waiting in r.stdout or ran_out in r.stdout:
            problems.append(f"without --wait: exit {r.returncode}, {r.stdout!r}")

        from_cli = 24 * 60 * 60
        p = bench.procs.start(bench.updater(["update", "--yes", f"--wait={from_cli}"]), env=bench.env, cwd=bench.work,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        seen = []
        for line in p.stdout:
            seen.append(line.rstrip("\n"))
            if line.rstrip("\n") == waiting:
                break
        else:
            problems.append(f"--wait={from_cli} did not wait: {seen}")
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            raise h.Failure(f"--wait={from_cli}: no end within 30 s of SIGTERM")
        if p.returncode != 143:
            problems.append(f"--wait={from_cli}: exit {p.returncode} on SIGTERM")
        r = run_plain(bench, ["update", "--yes", f"--wait={from_cli + 1}"])
        if r.returncode != 2 or r.stdout != "" or str(from_cli) not in r.stderr:
            problems.append(f"--wait={from_cli + 1}: exit {r.returncode}, {r.stderr!r}")
        if problems:
            raise h.Failure("\n".join(problems))
    finally:
        bench.close()


if __name__ == "__main__":
    h.main({"complete": complete, "fault": fault, "signal": signal_during_transfer, "second": second_start, "wait": wait_for_attach,
            "term-at-complete": signal_at_complete, "quiet": quiet_and_verbose,
            "check-lines": check_lines, "wait-limits": wait_limits})
