#!/usr/bin/env python3
"""End-to-end runs of the terminal front end of the simulator build, against
both simulators in network namespaces of their own, with no X display (one
case starts one, for a window start beside a terminal update):
  terminal.py update    whole updates on a pseudo-terminal (bars), through a
                        pipe (plain lines) and as JSON lines
  terminal.py errors    every error the fault matrix reaches, with its exit code
  terminal.py devices   check, devices, not found, --wait, no access
  terminal.py several   two and three controllers: nothing written without a
                        choice, --device by node, USB path and serial
  terminal.py signals   Ctrl-C and the other quit signals, a closed terminal,
                        the confirmation
  terminal.py instance  a second start, terminal or window, while one runs
  terminal.py usage     --help and --version with nothing around, usage errors
Environment: QVL_BIN_DIR (the build's bin folder), QVL_ARTIFACTS_DIR (logs
are kept there), QVL_VERSION (the version the program should print),
QVL_VENDOR_ID (the controller's vendor ID in hex, as the udev rule has it)."""

import json
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import fcntl
import threading
import time
import unicodedata

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

BIN = os.path.abspath(os.environ.get("QVL_BIN_DIR", "build/bin"))
SIM = "QVLUpdateProgram-sim"
SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir))
PRODUCT = "QVL-KWT"
RULE_PATH = "/usr/lib/udev/rules.d/70-qvl-controller.rules"
CONTROLLER_PACKAGE = "QVL-KWT_UP.upd"
DISPLAY_PACKAGE = "QVLKWT.UPD"
# Versions of the simulated controller and of the package made for it.
CONTROLLER_VERSION, PACKAGE_VERSION = 102, 105


def tool(name):
    return os.path.join(BIN, name)


# --- the texts, read from the tables the program embeds ---------------------

LOCALES = ["english", "french", "german", "spanish", "italian", "dutch", "russian", "portuguese",
           "simplified_chinese", "traditional_chinese", "korean", "japanese"]
LANGUAGE_TAGS = {"en": "english", "fr": "french", "de": "german", "ja": "japanese", "zh_TW": "traditional_chinese"}
(TXT_FILE_ERROR, TXT_NOT_CONNECTED, TXT_UPDATE_INTRO, TXT_CURRENT_VERSION, TXT_UPDATE_VERSION, TXT_UPDATING,
 TXT_PLEASE_WAIT, TXT_COMPLETE, TXT_ERROR, TXT_UPDATE_FAILED, TXT_NOT_RECOGNIZED) = range(10, 21)
TERMINAL_IDS = ["confirm", "yes", "controller", "display", "waiting", "cut_short", "nothing_written", "may_open",
                "no_access", "passed", "failed", "none_connected", "wait_ended", "package_missing"]


def table_entries(name):
    """The quoted entries of a table's text section, with their "\\n"."""
    entries = []
    with open(os.path.join(SOURCE, "resources", "text", name + ".txt"), encoding="utf-8-sig") as f:
        for line in f.read().split("\n"):
            line = line.rstrip("\r")
            if line.startswith('"') and line.endswith('"') and len(line) >= 2:
                entries.append(line[1:-1].replace("\\n", "\n"))
    return entries


def screen_text(language, text_id, *values):
    text = table_entries(language)[text_id]
    return text % values if values else text


def terminal_text(language, name, *values):
    per_language = len(TERMINAL_IDS)
    entries = table_entries("terminal")
    text = entries[LOCALES.index(language) * per_language + TERMINAL_IDS.index(name)]
    return text % values if values else text


def access_text(language, k):
    return table_entries("access")[LOCALES.index(language) * 3 + k]


def version_text(language, text_id, version):
    return screen_text(language, text_id, version // 100, version % 100)


# --- what the terminal shows --------------------------------------------------

def cells(text):
    """The columns a terminal gives the text: two for wide characters."""
    return sum(2 if unicodedata.east_asian_width(c) in ("W", "F") else 1 for c in text)


def bar_pattern(language):
    return re.compile(r"%s \[[# ]+\] +(\d+) %% +%s \[[# ]+\] +(\d+) %%" % (
        re.escape(terminal_text(language, "controller")), re.escape(terminal_text(language, "display"))))


def plain_progress_pattern(language):
    return re.compile(r"%s (\d+) %%, %s (\d+) %%" % (
        re.escape(terminal_text(language, "controller")), re.escape(terminal_text(language, "display"))))


def terminal_segments(output):
    """What a terminal shows of the output, as (line, drawn again in place)
    pieces: the line discipline's CR LF is a line's end, a CR alone starts a
    redraw, and the erase to the line's end goes."""
    pieces = []
    for line in output.replace("\r\n", "\n").split("\n"):
        for k, piece in enumerate(line.split("\r")):
            pieces.append((piece.replace("\x1b[K", ""), k > 0))
    return pieces


# --- JSON lines -----------------------------------------------------------------

STATES = {"language": 0, "not-found": 1, "no-access": 1, "several": 1, "ready": 2, "updating": 3, "hold": None,
          "complete": 4, "error": 5, "file-error": None}
CONTROLLER_STATES = {"untouched", "cut-short", "updated", "failed"}


def is_int(value):
    return type(value) is int


def is_int_or_null(value):
    return value is None or type(value) is int


FIELDS = {
    "package": {"kind": lambda v: v in ("controller", "display"), "path": lambda v: isinstance(v, str),
                "version": is_int, "size": is_int, "passed": lambda v: type(v) is bool},
    "device": {"node": lambda v: isinstance(v, str) and v != "", "version": is_int_or_null,
               "access": lambda v: type(v) is bool},
    "state": {"state": lambda v: v in STATES, "status": lambda v: is_int(v) and 0 <= v <= 5,
              "error": lambda v: is_int(v) and 0 <= v <= 10, "current_version": is_int_or_null,
              "package_version": is_int_or_null,
              "texts": lambda v: isinstance(v, list) and all(isinstance(t, str) for t in v)},
    "progress": {"controller": lambda v: is_int(v) and 0 <= v <= 100,
                 "display": lambda v: is_int(v) and 0 <= v <= 100},
    "end": {"exit": is_int, "reason": lambda v: isinstance(v, str) and v != "",
            "controller_state": lambda v: v in CONTROLLER_STATES},
}


def json_events(output, rc):
    """Every line of the output as a JSON object with the documented fields
    of its event; the last one the end, with the exit code."""
    events = []
    for n, line in enumerate(output.split("\n")[:-1] if output.endswith("\n") else output.split("\n"), 1):
        try:
            event = json.loads(line)
        except ValueError:
            raise h.Failure(f"line {n} of the JSON output is no JSON: {line!r}")
        if not isinstance(event, dict) or event.get("event") not in FIELDS:
            raise h.Failure(f"line {n}: no known event: {line!r}")
        for field, fits in FIELDS[event["event"]].items():
            if field not in event or not fits(event[field]):
                raise h.Failure(f"line {n}: field {field!r} missing or of the wrong kind: {line!r}")
        kind = event["event"]
        if kind == "package" and ("cause" in event) == event["passed"]:
            raise h.Failure(f"line {n}: a cause goes with exactly the packages that failed: {line!r}")
        if kind == "package" and "cause" in event and not (isinstance(event["cause"], str) and event["cause"]):
            raise h.Failure(f"line {n}: the cause is no text: {line!r}")
        if kind == "device" and ("rule" in event) == event["access"]:
            raise h.Failure(f"line {n}: a rule goes with exactly the controllers without access: {line!r}")
        if kind == "state" and STATES[event["state"]] not in (None, event["status"]):
            raise h.Failure(f"line {n}: state {event['state']} with status {event['status']}: {line!r}")
        events.append(event)
    if not events or events[-1]["event"] != "end" or [e["event"] for e in events].count("end") != 1:
        raise h.Failure(f"the JSON output does not end with exactly one end event: {output[-600:]!r}")
    if events[-1]["exit"] != rc:
        raise h.Failure(f"the end event says exit {events[-1]['exit']}, the program ended with {rc}")
    return events


def states_of(events):
    return [e["state"] for e in events if e["event"] == "state"]


def state_event(events, state):
    found = [e for e in events if e["event"] == "state" and e["state"] == state]
    if not found:
        raise h.Failure(f"no {state} state among {states_of(events)}")
    return found[-1]


# --- the bench: packages, simulators, namespaces ----------------------------------

_program_dirs = {}


def program_dir(damaged):
    """A folder with a copy of the simulator build and its two packages
    (one sound, or the controller package damaged), made once per run: the
    copies of the sanitizer build are large."""
    if damaged not in _program_dirs:
        work = h.new_workdir("terminal-program-damaged" if damaged else "terminal-program")
        shutil.copy2(tool(SIM), os.path.join(work, SIM))
        h.run([tool("qvl-pack"), "build-controller", "-o", os.path.join(work, CONTROLLER_PACKAGE),
               "--version", str(PACKAGE_VERSION), "--size", "40000"] + (["--bad-crc", "3"] if damaged else []))
        h.run([tool("qvl-pack"), "build-display", "-o", os.path.join(work, DISPLAY_PACKAGE), "--size", "400000"])
        _program_dirs[damaged] = work
    return _program_dirs[damaged]


def base_environment(home, runtime, language="en"):
    """The updater's environment: no display, a home and runtime folder of
    the run's own, the language asked."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG",
                        "TERM", "COLUMNS", "LINES")}
    env.update(HOME=home, XDG_RUNTIME_DIR=runtime, LANG="C.UTF-8")
    if language is not None:
        env["LANGUAGE"] = language
    return env


class Bench:
    """Both simulators and the namespaces, and the updater's program folder."""

    def __init__(self, name, controller_args=(), unit_args=(), damaged_package=False, host_address=h.HOST_ADDRESS,
                 time_scale="0.25", controller_version="0x0102"):
        self.procs = h.Processes()
        self.net = h.Network(host_address=host_address)
        self.work = h.new_workdir(name)
        try:
            self.program = os.path.join(program_dir(damaged_package), SIM)
            self.runtime = os.path.join(self.work, "run")
            os.makedirs(self.runtime, mode=0o700)
            self.bus = os.path.join(self.work, "bus")
            self.control = os.path.join(self.work, "control")
            self.record = os.path.join(self.work, "record")
            self.controller_log = os.path.join(self.work, "controller.log")
            self.controller_out = os.path.join(self.work, "controller.out")
            self.controller = self.procs.start(
                [tool("qvl-controller-sim"), "--bus", self.bus, "--control", self.control, "--record", self.record,
                 "--version", controller_version, *h.simulator_timeout()] + list(controller_args),
                stdout=open(self.controller_out, "w"), stderr=open(self.controller_log, "w"))
            self.unit = self.procs.start(
                self.net.in_unit([tool("qvl-display-sim"), *h.simulator_timeout(),
                                  "--log", os.path.join(self.work, "unit.log")] + list(unit_args)),
                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
            h.Display.wait_until(lambda: os.path.exists(self.bus) and os.path.exists(self.control), 10,
                                 "the controller simulator did not start")
            self.time_scale = time_scale
            self.runs = 0
        except Exception:
            self.close()
            raise

    def environment(self, language="en"):
        env = base_environment(self.work, self.runtime, language)
        env.update(QVL_SIM_HID_BUS=self.bus, QVL_SIM_TIME_SCALE=self.time_scale)
        return env

    def start(self, args, **kwargs):
        """The updater in the host's namespace with ARGS (see Run)."""
        self.runs += 1
        kwargs.setdefault("env", self.environment(kwargs.pop("language", "en")))
        return Run(self.procs, self.net.in_host([self.program] + list(args)), self.work, f"run{self.runs}", **kwargs)

    def tell_controller(self, line):
        with open(self.control, "w") as fifo:
            fifo.write(line + "\n")

    def written(self):
        """The sections the controller took, whole or cut short."""
        return sorted(os.listdir(self.record)) if os.path.isdir(self.record) else []

    def controller_faults(self):
        """None when the controller simulator found every report sound."""
        rc = self.procs.stop(self.controller)
        return None if rc == 0 else f"exit {rc}: " + open(self.controller_log, errors="replace").read()[-1500:]

    def reports_per_controller(self):
        """Ends the controller simulator: the reports each controller of a
        bench took, by serial (or USB path), from its summary, and its exit."""
        rc = self.procs.stop(self.controller)
        counts = {}
        for m in re.finditer(r"^controller-sim: device \d+ \(([^)]*)\): (\d+) reports", open(self.controller_out).read(),
                             re.MULTILINE):
            fields = dict(part.split(" ", 1) for part in m.group(1).split(", "))
            counts[fields.get("serial", fields.get("path"))] = int(m.group(2))
        return counts, rc

    def close(self):
        self.procs.stop_all()
        self.net.remove()
        h.remove_workdir(self.work)


class Run:
    """One start of the updater, its standard output collected as it comes:
    through a pipe, or on a pseudo-terminal of the given size (standard
    input and, when asked, standard error on it too)."""

    def __init__(self, procs, argv, work, name, env, tty=False, columns=100, stderr_on_tty=False, stdin=None,
                 term="xterm", controlling=False, typed_ahead=None):
        self.tty = tty
        self.hung_up = False
        self.data = b""
        self.lock = threading.Condition()
        self.closed = False
        self.stderr_path = os.path.join(work, name + ".stderr")
        stderr = open(self.stderr_path, "w")
        if tty:
            self.master, slave = pty.openpty()
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
            if typed_ahead is not None:
                # In the terminal's input before the program starts, as keys
                # typed while it was still on its way.
                os.write(self.master, typed_ahead.encode())
            env = dict(env, TERM=term)
            # As the controlling terminal of the program's own session, the
            # terminal's close hangs the program up, as a closed window would.
            take_terminal = (lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0)) if controlling else None
            self.process = procs.start(argv, env=env, cwd=work, stdin=slave, stdout=slave,
                                       stderr=slave if stderr_on_tty else stderr, start_new_session=True,
                                       preexec_fn=take_terminal)
            os.close(slave)
            source = self.master
        else:
            r, w = os.pipe()
            self.process = procs.start(argv, env=env, cwd=work, stdin=subprocess.DEVNULL if stdin is None else stdin,
                                       stdout=w, stderr=stderr)
            os.close(w)
            source = r
        stderr.close()
        self.reader = threading.Thread(target=self._read, args=(source,), daemon=True)
        self.reader.start()

    def _read(self, fd):
        while True:
            # (a bounded wait, so that a hang-up asked meanwhile is seen)
            ready, _, _ = select.select([fd], [], [], 0.2)
            if self.hung_up:
                chunk = b""
            elif not ready:
                continue
            else:
                try:
                    chunk = os.read(fd, 65536)
                except OSError:  # the terminal's other side has gone (EIO)
                    chunk = b""
            with self.lock:
                if not chunk:
                    self.closed = True
                    self.lock.notify_all()
                    break
                self.data += chunk
                self.lock.notify_all()
        os.close(fd)

    def output(self):
        with self.lock:
            return self.data.decode("utf-8", errors="replace")

    def stderr(self):
        return open(self.stderr_path, errors="replace").read()

    def type(self, text):
        os.write(self.master, text.encode())

    def hang_up(self):
        """Closes the terminal's other side, as a terminal window closed."""
        self.hung_up = True
        self.reader.join(10)

    def wait_output(self, condition, seconds, what):
        """Waits until the output so far meets the condition (a text it holds,
        or a function of it); fails when the output ends without it."""
        check = (lambda out: condition in out) if isinstance(condition, str) else condition
        deadline = time.monotonic() + seconds
        with self.lock:
            while True:
                out = self.data.decode("utf-8", errors="replace")
                if check(out):
                    return out
                left = deadline - time.monotonic()
                if self.closed or left <= 0:
                    state = "the output ended" if self.closed else f"not within {seconds} s"
                    raise h.Failure(f"{what}: {state}; output so far {out[-1500:]!r}; "
                                    f"standard error {self.stderr()[-1500:]!r}")
                self.lock.wait(min(left, 1.0))

    def end(self, seconds, what):
        """The exit code, once the program and its output have ended."""
        try:
            rc = self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            raise h.Failure(f"{what}: still running after {seconds} s; {h.process_state(self.process.pid)}; "
                            f"output {self.output()[-1500:]!r}")
        self.reader.join(10)
        h.log(f"{what}: exit {rc}")
        return rc

    def json_events(self, rc):
        return json_events(self.output(), rc)


def expect(condition, message):
    if not condition:
        raise h.Failure(message)


def in_order(text, parts, what):
    """Each part is found in the text after the one before."""
    at = 0
    for part in parts:
        found = text.find(part, at)
        expect(found >= 0, f"{what}: {part!r} not found after position {at} in {text[-2500:]!r}")
        at = found + len(part)


# --- the cases -----------------------------------------------------------------------

UPDATE_SECONDS = 120


def ready_texts(language):
    return [screen_text(language, TXT_UPDATE_INTRO, PRODUCT),
            version_text(language, TXT_CURRENT_VERSION, CONTROLLER_VERSION),
            version_text(language, TXT_UPDATE_VERSION, PACKAGE_VERSION)]


def whole_updates():
    # On a pseudo-terminal: one line with both bars, drawn again in place
    # and within the terminal's width (wide characters take two columns),
    # diagnostic lines (standard error on the same terminal) never mixed
    # into it, then the complete text.
    for language, columns in (("english", 100), ("japanese", 60)):
        bench = Bench("terminal-pty")
        try:
            tag = [t for t, name in LANGUAGE_TAGS.items() if name == language][0]
            # --verbose: the diagnostic lines come as they are given, beside the bars.
            run = bench.start(["update", "--yes", "--verbose"], tty=True, columns=columns, stderr_on_tty=True,
                              language=tag)
            rc = run.end(UPDATE_SECONDS, f"update on a terminal ({language})")
            out = run.output()
            expect(rc == 0, f"{language}: exit {rc}: {out[-2000:]!r}")
            bars = bar_pattern(language)
            drawn = [(piece, again) for piece, again in terminal_segments(out) if bars.search(piece)]
            values = {bars.search(piece).groups() for piece, _ in drawn}
            expect(len(values) >= 3 and sum(again for _, again in drawn) >= 2,
                   f"{language}: the bar line was not drawn again in place: {drawn[:10]}")
            expect("\x1b[K" in out, f"{language}: the bar line is never erased to its end")
            for piece, _ in drawn:
                expect(bars.fullmatch(piece.rstrip()), f"{language}: something else on the bar line: {piece!r}")
                expect(cells(piece.rstrip()) <= columns,
                       f"{language}: a bar line of {cells(piece.rstrip())} columns on a terminal of {columns}: {piece!r}")
            complete = screen_text(language, TXT_COMPLETE, PRODUCT)
            in_order(out, ready_texts(language) + [drawn[-1][0], complete], f"{language} on a terminal")
            expect(terminal_text(language, "confirm") not in out, f"{language}: asked although --yes was given")
            problem = bench.controller_faults()
            expect(problem is None, f"{language}: the controller simulator found faults: {problem}")
            h.log(f"{language}: {len(drawn)} bar lines, last {drawn[-1][0]!r}")
        finally:
            bench.close()

    # --quiet on a terminal: no bars, no screen but the last, nothing on
    # standard error.
    bench = Bench("terminal-quiet")
    try:
        run = bench.start(["update", "--yes", "--quiet"], tty=True, stderr_on_tty=True)
        rc = run.end(UPDATE_SECONDS, "update --quiet on a terminal")
        out = run.output().replace("\r\n", "\n")
        complete = screen_text("english", TXT_COMPLETE, PRODUCT)
        expect(rc == 0 and out.strip() == complete, f"--quiet on a terminal: exit {rc}: {out[-1500:]!r}")
    finally:
        bench.close()

    # Through a pipe, and on a terminal that takes no control sequences:
    # plain lines, each state's texts once, in the language of the
    # environment or of --language.
    for language, environment, args, tty in (("german", "de", [], False), ("french", "de", ["--language=fr"], False),
                                             ("english", "en", [], True)):
        bench = Bench("terminal-plain")
        try:
            run = bench.start(["update", "--yes"] + args, tty=tty, term="dumb", language=environment)
            rc = run.end(UPDATE_SECONDS, f"update through a pipe ({language}{', TERM=dumb' if tty else ''})")
            out = run.output()
            if tty:
                out = out.replace("\r\n", "\n")
            expect(rc == 0, f"{language}: exit {rc}: {out[-2000:]!r}")
            expect("\x1b" not in out and "\r" not in out, f"{language}: control characters in {out[-1500:]!r}")
            progress = plain_progress_pattern(language)
            lines = out.split("\n")
            steps = [line for line in lines if progress.fullmatch(line)]
            expect(1 <= len(steps) <= 25, f"{language}: {len(steps)} progress lines: {steps}")
            expect(not any(bar_pattern(language).search(line) for line in lines), f"{language}: bars through a pipe")
            for text in ready_texts(language):
                expect(out.count(text) == 1, f"{language}: {text!r} shown {out.count(text)} times: {out[-2000:]!r}")
            complete = screen_text(language, TXT_COMPLETE, PRODUCT)
            in_order(out, ready_texts(language) + [steps[-1], complete], f"{language} through a pipe")
            expect(not any(line.startswith("{") for line in lines), f"{language}: JSON among the plain lines")
        finally:
            bench.close()

    # JSON lines: every line an object with the documented fields, in the
    # order the update goes (short options grouped).
    bench = Bench("terminal-json")
    try:
        run = bench.start(["update", "-yj"])
        rc = run.end(UPDATE_SECONDS, "update with JSON lines")
        expect(rc == 0, f"exit {rc}: {run.output()[-2000:]!r}")
        events = run.json_events(rc)
        kinds = [e["event"] for e in events]
        expect(kinds[0] == "state", f"the events do not start with a state: {kinds[:6]}")
        states = states_of(events)
        seen = [s for s in states if s in ("ready", "updating", "complete")]
        expect(seen == ["ready", "updating", "complete"] and states[-1] == "complete", f"states {states}")
        ready = state_event(events, "ready")
        expect(ready["current_version"] == CONTROLLER_VERSION and ready["package_version"] == PACKAGE_VERSION
               and ready["error"] == 0, f"ready state {ready}")
        expect(all(t in "\n".join(ready["texts"]) for t in ready_texts("english")), f"ready texts {ready['texts']}")
        complete = state_event(events, "complete")
        expect(screen_text("english", TXT_COMPLETE, PRODUCT) in complete["texts"] and complete["error"] == 0,
               f"complete state {complete}")
        # The controller holds the package's version now.
        expect(complete["current_version"] == PACKAGE_VERSION, f"complete state {complete}")
        texts = [t for e in events if e["event"] == "state" for t in e["texts"]]
        expect(not any(t.endswith("\n") for t in texts), f"texts that end with a line break: {texts}")
        first, last = events.index(state_event(events, "updating")), events.index(complete)
        steps = [(e["controller"], e["display"]) for e in events if e["event"] == "progress"]
        expect(len(steps) >= 2 and all(e["event"] != "progress" for e in events[:first] + events[last:]),
               f"progress events outside the update, or too few: {kinds}")
        expect(all(a != b for a, b in zip(steps, steps[1:])), f"progress events without a change: {steps}")
        expect(max(c for c, _ in steps) > min(c for c, _ in steps), f"the controller's progress never moved: {steps}")
        expect(events[-1]["reason"] == "complete" and events[-1]["controller_state"] == "updated",
               f"end event {events[-1]}")
        problem = bench.controller_faults()
        expect(problem is None, f"the controller simulator found faults: {problem}")
    finally:
        bench.close()


class PortTaken:
    """A listener of someone else's on the host's progress port."""

    SCRIPT = ("import socket, sys\n"
              "s = socket.socket()\n"
              "s.bind(('0.0.0.0', 10002))\n"
              "s.listen()\n"
              "print('listening', flush=True)\n"
              "sys.stdin.read()\n")

    def __init__(self, bench):
        self.process = bench.procs.start(bench.net.in_host([sys.executable, "-c", self.SCRIPT]), stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.process.stdout.readline().strip()
        expect(line == "listening", f"the port could not be taken: {line!r}")


# name, what the bench gets, exit code, final state, its error number, the end's reason
ERROR_CASES = [
    ("start refused", dict(controller_args=["--refuse-start"]), 4, "error", 4, "error 4"),
    ("no answer", dict(controller_args=["--silent", "1"], time_scale="0.1"), 5, "error", 5, "error 5"),
    ("unexpected answer", dict(controller_args=["--answer", "3:55"]), 6, "error", 6, "error 6"),
    # A display package that cannot be sent, and a display unit that is
    # not there, end on the complete screen with their number, as in the window.
    ("package send failed", dict(unit_args=["--reset", "package"], controller_args=["--delay", "10"]), 0, "complete", 8,
     "complete"),
    ("no display link", dict(host_address="169.254.7.7", time_scale="0.02", controller_args=["--delay", "10"]), 0,
     "complete", 9, "complete"),
    ("progress port taken", dict(time_scale="0.1"), 10, "error", 10, "error 10"),
    ("display unit error", dict(unit_args=["--error-report", "3"]), 16, "error", 0, "error 0"),
]


def screen_text_of_hold(language):
    return table_entries("hold")[LOCALES.index(language) * 2] % PRODUCT


def exit_code_of(error_number):
    return error_number if 1 <= error_number <= 10 else 16


def errors():
    # Each fault as a script sees it: the exit code, the final state and its
    # number, and how the end says it.
    for what, setup, code, final, number, reason in ERROR_CASES:
        bench = Bench("terminal-error", **setup)
        try:
            if what == "progress port taken":
                PortTaken(bench)
            run = bench.start(["update", "--yes", "--json"])
            rc = run.end(UPDATE_SECONDS, what)
            events = run.json_events(rc)
            state = state_event(events, final)
            end = events[-1]
            h.log(f"{what}: {states_of(events)}, end {end}")
            expect(rc == code and states_of(events)[-1] == final and state["error"] == number,
                   f"{what}: exit {rc}, states {states_of(events)}, final {state}; expected exit {code}, {final} {number}")
            # (an error without a number has no number to tell)
            expect(end["reason"] == reason or code == 16, f"{what}: end reason {end['reason']!r}, expected {reason!r}")
            if final == "complete":
                expect(end["controller_state"] == "updated", f"{what}: controller state {end['controller_state']!r}")
            if code == 4:
                expect(bench.written() == [], f"{what}: written {bench.written()} after the start was refused")
                expect(end["controller_state"] == "untouched", f"{what}: controller state {end['controller_state']!r}")
            if code == 16:
                # Only the display part failed: the controller has its firmware.
                expect(end["controller_state"] == "updated", f"{what}: controller state {end['controller_state']!r}")
        finally:
            bench.close()

    # The same error in words: the error screen's texts, with its number.
    bench = Bench("terminal-error-text", controller_args=["--refuse-start"])
    try:
        run = bench.start(["update", "--yes"])
        rc = run.end(UPDATE_SECONDS, "start refused, in words")
        out = run.output()
        expect(rc == 4, f"exit {rc}")
        expect(screen_text("english", TXT_ERROR) in out and re.search(r"\b4\b", out.split(screen_text("english", TXT_ERROR))[-1]),
               f"the error and its number are not shown: {out[-1500:]!r}")
    finally:
        bench.close()

    # The controller unplugged in the middle of its write, while the display
    # package is still on its way: the held screen's texts, then the end,
    # whose exit code is that of the final state.
    bench = Bench("terminal-detach", controller_args=["--delay", "15", "--detach-at", "12"],
                  unit_args=["--slow-read", "60000"])
    try:
        run = bench.start(["update", "--yes", "--json"])
        rc = run.end(UPDATE_SECONDS, "a detach during the write")
        events = run.json_events(rc)
        hold = state_event(events, "hold")
        final = [e for e in events if e["event"] == "state"][-1]
        h.log(f"after the detach: {states_of(events)}, end {events[-1]}")
        expect(screen_text_of_hold("english") in hold["texts"], f"held screen {hold}")
        expect(final["state"] in ("complete", "error")
               and rc == (0 if final["state"] == "complete" else exit_code_of(final["error"])),
               f"after the detach: exit {rc}, final {final}")
        expect(events[-1]["controller_state"] in ("cut-short", "failed"), f"after the detach: end {events[-1]}")
    finally:
        bench.close()

    # A damaged package: the update ends before it looks for the controller.
    bench = Bench("terminal-error-file", damaged_package=True)
    try:
        run = bench.start(["update", "--yes", "--json"])
        rc = run.end(60, "update with a damaged package")
        events = run.json_events(rc)
        file_error = state_event(events, "file-error")
        expect(rc == 11 and screen_text("english", TXT_FILE_ERROR) in file_error["texts"],
               f"damaged package: exit {rc}, states {states_of(events)}, {file_error}")
        expect(events[-1]["controller_state"] == "untouched" and bench.written() == [], f"end {events[-1]}")
    finally:
        bench.close()


def devices_and_check():
    # check: both packages as the window checks them, in the user's language.
    for damaged, code in ((False, 0), (True, 11)):
        bench = Bench("terminal-check", damaged_package=damaged)
        try:
            run = bench.start(["check", "--language", "zh_TW"])
            rc = run.end(60, f"check ({'damaged' if damaged else 'sound'} package)")
            out = run.output()
            language = "traditional_chinese"
            expect(rc == code, f"check: exit {rc}, expected {code}: {out!r} {run.stderr()[-1000:]!r}")
            for name in (CONTROLLER_PACKAGE, DISPLAY_PACKAGE):
                expect(name in out, f"check does not name {name}: {out!r}")
            expect("1.05" in out and "1.02" in out, f"check shows no versions: {out!r}")
            if damaged:
                expect(terminal_text(language, "failed") in out and "CRC" in out
                       and screen_text(language, TXT_FILE_ERROR) in out,
                       f"check of a damaged package: no failure, cause or file error in {out!r}")
            else:
                expect(out.count(terminal_text(language, "passed")) >= 2, f"check: not both passed: {out!r}")

            run = bench.start(["check", "--json"])
            rc = run.end(60, "check with JSON lines")
            events = run.json_events(rc)
            packages = {e["kind"]: e for e in events if e["event"] == "package"}
            expect(rc == code and set(packages) == {"controller", "display"} and packages["display"]["passed"]
                   and packages["controller"]["passed"] != damaged, f"check as JSON: exit {rc}, {events}")
            if damaged:
                expect("CRC" in packages["controller"]["cause"], f"the cause: {packages['controller']}")
            directory = program_dir(damaged)
            for kind, name, version in (("controller", CONTROLLER_PACKAGE, PACKAGE_VERSION), ("display", DISPLAY_PACKAGE, 102)):
                path = os.path.join(directory, name)
                found = packages[kind]
                expect(os.path.realpath(found["path"]) == os.path.realpath(path) and found["version"] == version
                       and found["size"] == os.path.getsize(path),
                       f"package event {found}, expected {path}, version {version}, {os.path.getsize(path)} bytes")
            expect(events[-1]["controller_state"] == "untouched", f"check: end {events[-1]}")
            expect(bench.written() == [], "check wrote to the controller")
        finally:
            bench.close()

    # devices: the controllers of this build's vendor and product, with
    # version and access; other devices are not listed.
    vendor = os.environ.get("QVL_VENDOR_ID", "1209")
    other = "1234" if vendor != "1234" else "4321"
    bench = Bench("terminal-devices", controller_args=["--device", f"{vendor}:0014:0105:denied",
                                                       "--device", f"{other}:0001:0100", "--device", f"{vendor}:0015:0100"])
    try:
        run = bench.start(["devices", "--json"])
        rc = run.end(60, "devices as JSON")
        listed = [e for e in run.json_events(rc) if e["event"] == "device"]
        expect(rc == 0 and sorted((d["version"], d["access"]) for d in listed) == [(102, True), (105, False)],
               f"devices: exit {rc}, {listed}")
        expect([d["rule"] for d in listed if not d["access"]] == [RULE_PATH], f"devices: the rule {listed}")
        expect(len({d["node"] for d in listed}) == 2, f"devices: nodes {listed}")

        run = bench.start(["devices"], language="de")
        rc = run.end(60, "devices in words")
        out = run.output()
        for device in listed:
            expect(device["node"] in out, f"devices does not show {device['node']}: {out!r}")
        expect("1.02" in out and "1.05" in out and terminal_text("german", "may_open") in out
               and terminal_text("german", "no_access") in out and RULE_PATH in out
               and access_text("german", 2) % PRODUCT in out, f"devices in German: {out!r}")
        expect(bench.written() == [], "devices wrote to the controller")
    finally:
        bench.close()

    # No controller: devices says so and succeeds, update ends at once
    # with the not-found screen's texts; with --wait it waits, goes on once
    # the controller is plugged in, and ends when its time is up.
    bench = Bench("terminal-not-found", controller_args=["--no-controller"])
    try:
        run = bench.start(["devices"])
        rc = run.end(60, "devices with none connected")
        expect(rc == 0 and terminal_text("english", "none_connected", PRODUCT) in run.output(),
               f"devices with none connected: exit {rc}, {run.output()!r}")

        run = bench.start(["update", "--yes"])
        rc = run.end(60, "update with no controller")
        out = run.output()
        expect(rc == 12 and screen_text("english", TXT_NOT_RECOGNIZED, PRODUCT) in out,
               f"update with no controller: exit {rc}, {out!r}")

        run = bench.start(["update", "--yes", "--json", "--wait=1"])
        rc = run.end(60, "update --wait=1 with no controller")
        events = run.json_events(rc)
        expect(rc == 12 and events[-1]["reason"] == "not found" and "not-found" in states_of(events)
               and events[-1]["controller_state"] == "untouched", f"--wait=1: exit {rc}, {events[-3:]}")

        run = bench.start(["update", "--yes", "--wait=120"])
        run.wait_output(terminal_text("english", "waiting", PRODUCT), 60, "the wait for the controller")
        bench.tell_controller("attach")
        rc = run.end(UPDATE_SECONDS, "update after the controller was plugged in during the wait")
        expect(rc == 0 and screen_text("english", TXT_COMPLETE, PRODUCT) in run.output(),
               f"after the attach: exit {rc}, {run.output()[-1500:]!r}")
    finally:
        bench.close()

    # A controller this user may not open: the no-access texts, exit 13,
    # nothing written.
    bench = Bench("terminal-no-access", controller_args=["--access-denied"])
    try:
        run = bench.start(["update", "--yes"])
        rc = run.end(60, "update without access")
        out = run.output()
        expect(rc == 13 and access_text("english", 0) % PRODUCT in out and RULE_PATH in out,
               f"no access: exit {rc}, {out!r}")
        run = bench.start(["update", "--yes", "--json"])
        rc = run.end(60, "update without access, as JSON")
        events = run.json_events(rc)
        expect(rc == 13 and "no-access" in states_of(events) and events[-1]["controller_state"] == "untouched",
               f"no access as JSON: exit {rc}, {events}")
        expect(bench.written() == [], "written without access")
    finally:
        bench.close()


SEVERAL_REASON = "several controllers: choose one with --device"


def several_text(language, k, value):
    return table_entries("several")[LOCALES.index(language) * 2 + k] % value


def bench_args(controllers):
    return [arg for serial, path in controllers for arg in ("--controller", f"serial={serial},path={path}")]


def several():
    # Two and three controllers of this model: devices lists each by node,
    # USB path and serial; update without --device writes to none of them
    # and ends with 17; --device names one by node, USB path or serial (and
    # the others take no report); a name that names none waits or ends as
    # not found.
    bench_of = {2: [("QK-A", "1-1"), ("QK-B", "1-2")], 3: [("QK-A", "1-1"), ("QK-B", "1-2"), ("QK-C", "1-3.4")]}
    for count, controllers, choose, chosen in ((2, bench_of[2], "node", "QK-B"), (3, bench_of[3], "path", "QK-C")):
        bench = Bench(f"terminal-several-{count}", controller_args=bench_args(controllers))
        try:
            run = bench.start(["devices", "--json"])
            rc = run.end(60, f"devices of {count}")
            listed = [e for e in run.json_events(rc) if e["event"] == "device"]
            expect(rc == 0 and sorted((d["serial"], d["usb_path"]) for d in listed) == sorted(controllers)
                   and all(d["access"] and d["version"] == CONTROLLER_VERSION and d["interface"] is None for d in listed),
                   f"devices of {count}: exit {rc}, {listed}")
            node_of = {d["serial"]: d["node"] for d in listed}
            run = bench.start(["devices"])
            rc = run.end(60, f"devices of {count} in words")
            for serial, path in controllers:
                expect(f"{node_of[serial]} (USB {path}, serial {serial})" in run.output(),
                       f"devices does not name {serial}: {run.output()!r}")

            # No choice: nothing written, the several screen, the names.
            run = bench.start(["update", "--yes"], language="fr")
            rc = run.end(60, f"update among {count}")
            out = run.output()
            expect(rc == 17 and several_text("french", 0, count) in out and several_text("french", 1, PRODUCT) in out
                   and SEVERAL_REASON in out and all(node_of[s] in out for s, _ in controllers),
                   f"update among {count}: exit {rc}, {out!r}")
            run = bench.start(["update", "--yes", "--json"])
            rc = run.end(60, f"update among {count}, as JSON")
            events = run.json_events(rc)
            shown = state_event(events, "several")
            expect(rc == 17 and events[-1]["reason"] == SEVERAL_REASON and events[-1]["node"] is None
                   and events[-1]["controller_state"] == "untouched" and shown["controllers"] == count
                   and shown["node"] is None, f"update among {count} as JSON: exit {rc}, {events[-2:]}")

            # A name that names none: not found at once, or after its wait.
            run = bench.start(["update", "--yes", "--device=QK-Z"])
            rc = run.end(60, "update of a controller not connected")
            expect(rc == 12 and "QK-Z" in run.output(), f"--device=QK-Z: exit {rc}, {run.output()!r}")
            run = bench.start(["update", "--yes", "--json", "--device=1-9", "--wait=1"])
            rc = run.end(60, "update of a controller not connected, waiting a second")
            events = run.json_events(rc)
            expect(rc == 12 and "not-found" in states_of(events) and events[-1]["reason"] == "not found",
                   f"--device=1-9 --wait=1: exit {rc}, {events[-2:]}")

            # The one chosen, by node or by USB path, and no other.
            name = node_of[chosen] if choose == "node" else dict(controllers)[chosen]
            run = bench.start(["update", "--yes", "--json", f"--device={name}"])
            rc = run.end(UPDATE_SECONDS, f"update by {choose}")
            events = run.json_events(rc)
            ready = state_event(events, "ready")
            expect(rc == 0 and events[-1]["node"] == node_of[chosen] and events[-1]["usb_path"] == dict(controllers)[chosen]
                   and ready["node"] == node_of[chosen], f"update by {choose}: exit {rc}, {events[-2:]}")
            counts, sim_rc = bench.reports_per_controller()
            expect(sim_rc == 0 and counts[chosen] > 0 and all(counts[s] == 0 for s, _ in controllers if s != chosen),
                   f"update by {choose}: the controllers took {counts} (simulator exit {sim_rc})")
        finally:
            bench.close()

    # By serial, one plugged in during the wait: the others stay untouched.
    bench = Bench("terminal-several-serial", controller_args=bench_args(bench_of[2]))
    try:
        # --verbose: the start line is a diagnostic line, written only then on success.
        run = bench.start(["update", "--yes", "--device=QK-Z", "--wait=120", "--verbose"])
        run.wait_output(terminal_text("english", "waiting", PRODUCT), 60, "the wait for the controller named")
        bench.tell_controller("attach serial=QK-Z,path=2-1")
        rc = run.end(UPDATE_SECONDS, "update by serial after its controller was plugged in")
        expect(rc == 0 and screen_text("english", TXT_COMPLETE, PRODUCT) in run.output(),
               f"update by serial: exit {rc}, {run.output()[-1500:]!r}")
        expect(re.search(r"update started: controller bus:\d+ \(USB 2-1\)", run.stderr()),
               f"the start line does not name the controller: {run.stderr()[-1500:]!r}")
        counts, sim_rc = bench.reports_per_controller()
        expect(sim_rc == 0 and counts["QK-Z"] > 0 and counts["QK-A"] == 0 and counts["QK-B"] == 0,
               f"update by serial: the controllers took {counts} (simulator exit {sim_rc})")
    finally:
        bench.close()


def controller_moved(out, mode):
    """Whether the output shows the controller's progress above 0."""
    if mode == "json":
        return any('"progress"' in line and not re.search(r'"controller": ?0\b', line) for line in out.split("\n"))
    pattern = bar_pattern("english") if mode == "tty" else plain_progress_pattern("english")
    return any(int(m.group(1)) > 0 for m in pattern.finditer(out))


def signals():
    # A quit signal in the middle of the transfer: the update ends within
    # bounds, and the last line says the controller may be half-written.
    for sig, mode in ((signal.SIGINT, "tty"), (signal.SIGTERM, "pipe"), (signal.SIGHUP, "json")):
        name = signal.Signals(sig).name
        bench = Bench("terminal-signal", controller_args=["--delay", "15"])
        try:
            run = bench.start(["update", "--yes"] + (["--json"] if mode == "json" else []), tty=mode == "tty")
            run.wait_output(lambda out: controller_moved(out, mode), 60, "the transfer under way")
            run.process.send_signal(sig)
            rc = run.end(15, f"{name} during the transfer")
            out = run.output()
            expect(rc == 128 + sig, f"{name}: exit {rc}, expected {128 + sig}")
            whole = [f for f in bench.written() if f.endswith(".bin")]
            expect(len(whole) < 11, f"{name}: the signal came after the whole transfer: {whole}")
            if mode == "json":
                end = run.json_events(rc)[-1]
                expect(end["reason"] == f"signal {name}" and end["controller_state"] == "cut-short", f"{name}: {end}")
            else:
                last = [line for line, _ in terminal_segments(out) if line.strip()][-1]
                expect(last.strip() == terminal_text("english", "cut_short", PRODUCT),
                       f"{name}: the last line is {last!r}")
        finally:
            bench.close()

    # The terminal closed in the middle of the transfer: the program is hung
    # up (SIGHUP), can write to its terminal no more, and still ends within
    # bounds with 129, its last line on standard error saying so.
    bench = Bench("terminal-hangup", controller_args=["--delay", "15"])
    try:
        run = bench.start(["update", "--yes"], tty=True, controlling=True)
        run.wait_output(lambda out: controller_moved(out, "tty"), 60, "the transfer under way")
        run.hang_up()
        rc = run.end(15, "the terminal closed during the transfer")
        last = (run.stderr().strip().split("\n") or [""])[-1]
        expect(rc == 129 and ": end: " in last and "SIGHUP" in last,
               f"terminal closed: exit {rc}, last line on standard error {last!r}")
        whole = [f for f in bench.written() if f.endswith(".bin")]
        expect(len(whole) < 11, f"the terminal closed after the whole transfer: {whole}")
    finally:
        bench.close()

    # The confirmation on a terminal: no (or just Enter) ends without a
    # write; the language's own yes starts the update. Ctrl-C at the
    # question writes nothing either. Without a terminal, --yes is needed.
    for answer, language, tag, code in (("n", "english", "en", 15), ("", "english", "en", 15),
                                        ("oui", "french", "fr", 0), (None, "english", "en", 130)):
        bench = Bench("terminal-confirm")
        try:
            run = bench.start(["update"], tty=True, language=tag)
            run.wait_output(terminal_text(language, "confirm"), 60, "the question")
            if answer is None:
                run.process.send_signal(signal.SIGINT)
            else:
                run.type(answer + "\r")
            rc = run.end(UPDATE_SECONDS, f"answer {answer!r}")
            out = run.output()
            expect(rc == code, f"answer {answer!r}: exit {rc}, expected {code}: {out[-1500:]!r}")
            if code != 0:
                expect(bench.written() == [], f"answer {answer!r}: written {bench.written()}")
            if answer is None:
                last = [line for line, _ in terminal_segments(out) if line.strip()][-1]
                # A line of its own, not after the unanswered question.
                expect(last.strip() == terminal_text(language, "nothing_written", PRODUCT),
                       f"Ctrl-C at the question: the last line is {last!r}")
            if code == 0:
                expect(screen_text(language, TXT_COMPLETE, PRODUCT) in out, f"after {answer!r}: {out[-1500:]!r}")
        finally:
            bench.close()

    confirmation_typed_ahead()

    bench = Bench("terminal-confirm-pipe")
    try:
        run = bench.start(["update"])
        rc = run.end(60, "update without --yes and without a terminal")
        expect(rc == 15 and "--yes" in run.output() + run.stderr() and bench.written() == [],
               f"without a terminal: exit {rc}, {run.output()!r} {run.stderr()[-800:]!r}")
    finally:
        bench.close()


def confirmation_typed_ahead():
    # Only an answer typed after the question counts: what was typed before
    # it (a "y", a stray Enter) is discarded, and the question waits.
    for ahead, answer, code in (("y\r", "n", 15), ("\r", "y", 0)):
        bench = Bench("terminal-confirm-ahead")
        try:
            run = bench.start(["update"], tty=True, typed_ahead=ahead)
            run.wait_output(terminal_text("english", "confirm"), 60, "the question")
            run.type(answer + "\r")
            rc = run.end(UPDATE_SECONDS, f"{ahead!r} typed ahead, {answer!r} after the question")
            out = run.output()
            expect(rc == code, f"{ahead!r} typed ahead, {answer!r} after the question: exit {rc}, expected {code}: "
                               f"{out[-1500:]!r}")
            if code != 0:
                expect(bench.written() == [], f"{ahead!r} typed ahead: written {bench.written()}")
        finally:
            bench.close()


def second_start():
    # While a terminal update runs: a second terminal update and a window
    # start of the same user each end with 14 and say why; check still
    # runs beside it; the first update goes on to its end.
    # (a slow controller: the update outlasts the display's start and the
    # three starts beside it)
    bench = Bench("terminal-instance", controller_args=["--delay", "60"])
    procs = h.Processes()
    try:
        display = h.Display(procs)
        first = bench.start(["update", "--yes", "--json"])
        first.wait_output('"updating"', 60, "the first update under way")

        second = bench.start(["update", "--yes"])
        rc = second.end(60, "a second terminal update")
        expect(rc == 14 and "already running" in (second.output() + second.stderr()),
               f"second terminal update: exit {rc}, {second.output()!r} {second.stderr()[-800:]!r}")

        check = bench.start(["check"])
        rc = check.end(60, "check beside the update")
        expect(rc == 0, f"check beside a running update: exit {rc}, {check.output()!r}")

        env = dict(bench.environment(), DISPLAY=display.name)
        window = bench.start([], env=env)
        rc = window.end(60, "a window start beside the terminal update")
        expect(rc == 14 and "already running" in window.stderr(),
               f"window start: exit {rc}, standard error {window.stderr()[-800:]!r}")
        expect(first.process.poll() is None,
               "the first update ended before the starts beside it were all made: they tell nothing")

        rc = first.end(UPDATE_SECONDS, "the first update")
        events = first.json_events(rc)
        expect(rc == 0 and events[-1]["reason"] == "complete", f"the first update: exit {rc}, {events[-1]}")
    finally:
        procs.stop_all()
        bench.close()


def usage():
    # --help and --version of both builds with nothing around: no display,
    # no network, home, runtime and temporary folder empty (and left so).
    # Then usage errors: exit 2, one line and the hint, nothing touched.
    version = os.environ.get("QVL_VERSION", "")
    if os.geteuid() != 0:
        raise h.Skip("a network namespace of its own needs root")
    for program in ("QVLUpdateProgram", SIM):
        cases = [(["--help"], "help"), (["-h"], "help"), (["help"], "help"), (["update", "--help"], "update help"),
                 (["update", "--bogus", "--help"], "update help"), (["help", "update"], "update help"),
                 (["--version"], "version"), (["-V"], "version"), (["check", "--version"], "version")]
        for args, kind in cases:
            empty = tempfile.mkdtemp(prefix="qvl-e2e-empty-")
            try:
                env = base_environment(empty, empty, language=None)
                env["TMPDIR"] = empty
                r = subprocess.run(["unshare", "-n", tool(program)] + args, env=env, cwd=empty, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)
                what = f"{program} {' '.join(args)}"
                expect(r.returncode == 0, f"{what}: exit {r.returncode}, {r.stderr[-800:]!r}")
                expect(os.listdir(empty) == [], f"{what}: left {os.listdir(empty)} in the empty folder")
                expect(r.stderr == "", f"{what}: standard error {r.stderr[-800:]!r}")
                if kind == "help":
                    for word in ("check", "devices", "update", "--json", "--yes", "--wait", "--language", "--version"):
                        expect(word in r.stdout, f"{what}: the usage does not name {word}: {r.stdout!r}")
                elif kind == "update help":
                    expect("--yes" in r.stdout and "--wait" in r.stdout, f"{what}: {r.stdout!r}")
                else:
                    expect(r.stdout.split("\n")[0] == f"qvl-kwt-updater {version}", f"{what}: {r.stdout!r}")
            finally:
                shutil.rmtree(empty, ignore_errors=True)

    for args, names in ((["frobnicate"], None), (["--bogus"], None), (["update", "--bogus"], None),
                        (["check", "--yes"], None), (["devices", "--wait"], None), (["update", "--language"], None),
                        (["update", "--wait=soon"], None), (["update", "--language=xx"], ["en", "ja"]),
                        (["check", "--language="], None)):
        empty = tempfile.mkdtemp(prefix="qvl-e2e-empty-")
        try:
            env = base_environment(empty, empty)
            env["TMPDIR"] = empty
            r = subprocess.run(["unshare", "-n", tool(SIM)] + args, env=env, cwd=empty, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)
            what = " ".join(args)
            lines = r.stderr.strip().split("\n")
            expect(r.returncode == 2 and r.stdout == "", f"{what}: exit {r.returncode}, standard output {r.stdout!r}")
            expect(lines[0].startswith("QVLUpdateProgram: ")
                   and lines[-1] == "Try 'qvl-kwt-updater --help' for more information.",
                   f"{what}: standard error {r.stderr!r}")
            expect(os.listdir(empty) == [], f"{what}: left {os.listdir(empty)}")
            for name in names or []:
                expect(re.search(r"\b%s\b" % name, r.stderr), f"{what}: the accepted values are not listed: {r.stderr!r}")
        finally:
            shutil.rmtree(empty, ignore_errors=True)


if __name__ == "__main__":
    h.main({"update": whole_updates, "errors": errors, "devices": devices_and_check, "several": several, "signals": signals,
            "instance": second_start, "usage": usage})
