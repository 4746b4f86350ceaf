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
and the runs a script makes, through pipes, each bench with packages of its own:
  terminal.py complete  update --yes --json to the end, never reaching an X display
  terminal.py fault     a controller fault: its error number as the exit code
  terminal.py quiet     --quiet (the last screen only) and --verbose
  terminal.py signal    each quit signal during the controller transfer
  terminal.py wait      --wait, and the controller plugged in meanwhile
  terminal.py second    a second start of either front end while one waits
  terminal.py term-at-complete  SIGTERM the moment the complete screen shows
  terminal.py check-lines       a package that is a named pipe, missing or
                        damaged, and an oddly named folder, as check tells them
  terminal.py wait-limits       the bounds of --wait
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
import socket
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
TXT_STEP_RESTART = 23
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


def make_own_packages(folder, data_size):
    """The packages of a bench of its own (Bench's own_program): the data
    section of the controller package holds data_size bytes."""
    h.run([tool("qvl-pack"), "build-controller", "-o", os.path.join(folder, CONTROLLER_PACKAGE),
           "--version", str(PACKAGE_VERSION), "--write", "YYNNNNNNNNN", "--section", "0=1a2b,Y,2045",
           "--section", f"1=0c0d,Y,{data_size}", "--size", "3000", "--seed", "7"])
    h.run([tool("qvl-pack"), "build-display", "-o", os.path.join(folder, DISPLAY_PACKAGE), "--size", "65536",
           "--seed", "9"])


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
    """Both simulators and the namespaces, and the updater's program folder:
    the one shared by the run's benches, or with own_program (the data size
    of its controller package) a copy of the program beside packages of the
    bench's own, for cases that change them."""

    def __init__(self, name, controller_args=(), unit_args=(), damaged_package=False, host_address=h.HOST_ADDRESS,
                 time_scale="0.25", controller_version="0x0102", own_program=None):
        self.procs = h.Processes()
        self.net = h.Network(host_address=host_address)
        self.work = h.new_workdir(name)
        try:
            if own_program is None:
                self.program = os.path.join(program_dir(damaged_package), SIM)
            else:
                self.program = os.path.join(self.work, SIM)
                shutil.copy2(tool(SIM), self.program)
                make_own_packages(self.work, own_program)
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

    def start(self, args, program=None, **kwargs):
        """The updater (or another copy of it) in the host's namespace with
        ARGS (see Run)."""
        self.runs += 1
        kwargs.setdefault("env", self.environment(kwargs.pop("language", "en")))
        return Run(self.procs, self.net.in_host([program or self.program] + list(args)), self.work, f"run{self.runs}",
                   **kwargs)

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


# --- a script's runs, through pipes ---------------------------------------------------

def pipe_bench(name, controller_args=(), data_size=20000):
    """A bench for a script's runs: packages of its own, a display unit that
    reports 50 and 100 %, a tenth of the time limits."""
    return Bench(name, controller_args, unit_args=["--address", h.UNIT_ADDRESS, "--steps", "50,100"],
                 time_scale="0.1", own_program=data_size)


def piped(bench, args, seconds=60, program=None, language="en"):
    """One run through pipes, to its end: the exit code, standard output and
    standard error."""
    run = bench.start(args, program=program, language=language)
    rc = run.end(seconds, " ".join(args) or "a start without a command")
    return rc, run.output(), run.stderr()


def end_line(stderr):
    """The last diagnostic line, which says how the run ended, or None."""
    ends = [line for line in stderr.splitlines() if ": end: " in line]
    return ends[-1] if ends else None


def states_so_far(out):
    """The states among the whole JSON lines of the output so far."""
    states = []
    for line in out.split("\n")[:-1]:
        try:
            event = json.loads(line)
        except ValueError:
            continue
        if isinstance(event, dict) and event.get("event") == "state":
            states.append(event.get("state"))
    return states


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


def update_through_pipe(name, controller_args, expected_exit, expected_reason, expected_controller, display=None):
    """update --yes --json through a pipe: a sound run ends with exit 0, a
    controller fault with its error number. The events."""
    bench = pipe_bench(f"terminal-{name}", controller_args)
    try:
        env = bench.environment()
        if display is not None:
            env["DISPLAY"] = display
        run = bench.start(["update", "--yes", "--json"], env=env)
        rc = run.end(180 * h.WAIT_SCALE, name)
        out, err = run.output(), run.stderr()
        events = json_events(out, rc)
        states = states_of(events)
        end = events[-1]
        problems = []
        if rc != expected_exit:
            problems.append(f"exit {rc}, expected {expected_exit}")
        if end["exit"] != expected_exit or end["reason"] != expected_reason \
                or end["controller_state"] != expected_controller:
            problems.append(f"last line {end}")
        if states[:3] != ["language", "ready", "updating"]:
            problems.append(f"states {states}")
        # Standard error is quiet when all went well; a run that fails tells
        # why there, and ends with its end line.
        if expected_exit == 0 and err != "":
            problems.append("standard error is not quiet")
        if expected_exit != 0 and f"exit code {expected_exit}" not in (end_line(err) or ""):
            problems.append("no end line with the exit code on standard error")
        progress = [(e["controller"], e["display"]) for e in events if e["event"] == "progress"]
        if not progress:
            problems.append(f"progress {progress}")
        if problems:
            raise h.Failure(f"{name}: " + "; ".join(problems) + f"\nstdout:\n{out}\nstderr:\n{err}")
        h.log(f"{name}: exit {rc}, states {states}, {len(progress)} progress lines, last {progress[-1]}")
        return events
    finally:
        bench.close()


def update_complete():
    x = FakeXServer()
    try:
        events = update_through_pipe("complete", [], 0, "complete", "updated",
                                     x.display if x.sock is not None else None)
        if x.sock is not None and x.reached():
            raise h.Failure(f"complete: the terminal front end connected to the X display {x.display}")
    finally:
        x.close()
    last = [(e["controller"], e["display"]) for e in events if e["event"] == "progress"][-1]
    if last[0] != 100:
        raise h.Failure(f"complete: the controller's progress ended at {last[0]} %")


def update_fault():
    # The answer 0x00 to the third report (a data report): error 6.
    update_through_pipe("fault", ["--answer", "3:00"], 6, "error 6", "failed")


def quiet_and_verbose():
    """--quiet: the last screen only, no progress, no screen before it, and
    nothing on standard error; --verbose: every diagnostic line, the end
    line last."""
    bench = pipe_bench("terminal-quiet")
    try:
        runs = {}
        for flag in ("--quiet", "--verbose"):
            rc, out, err = piped(bench, ["update", "--yes", flag], 180)
            runs[flag] = out, err
            if rc != 0:
                raise h.Failure(f"{flag}: exit {rc}\nstdout:\n{out}\nstderr:\n{err}")
        (quiet, quiet_err), (verbose, verbose_err) = runs["--quiet"], runs["--verbose"]
        # The plain run's last screen is the complete one: what --quiet shows.
        last_screen = quiet.splitlines()
        problems = []
        if not last_screen or "now complete" not in quiet:
            problems.append(f"--quiet: no complete screen: {quiet!r}")
        if any(re.match(r"(Controller|Display) [0-9]+ %", line) for line in last_screen):
            problems.append(f"--quiet: progress shown: {quiet!r}")
        if not verbose.endswith(quiet) or len(verbose) <= len(quiet):
            problems.append(f"--quiet shows more than the last screen: {quiet!r}")
        if quiet_err != "":
            problems.append(f"--quiet: standard error {quiet_err!r}")
        lines = verbose_err.splitlines()
        if len(lines) < 2 or not all(line.startswith("QVLUpdateProgram-sim: ") or line.startswith("QVLUpdateProgram: ")
                                     for line in lines) or ": end: " not in lines[-1] or "exit code 0" not in lines[-1]:
            problems.append(f"--verbose: standard error {verbose_err!r}")
        if problems:
            raise h.Failure("; ".join(problems))
        h.log(f"--quiet: {len(last_screen)} lines, nothing on standard error; --verbose: {len(lines)} diagnostic lines")
    finally:
        bench.close()


def signal_in_transfer():
    """Each quit signal in the middle of the controller transfer ends the run
    as the window's quit does, with the cut-short line and 128+N."""
    for number, name in ((signal.SIGINT, "SIGINT"), (signal.SIGHUP, "SIGHUP"), (signal.SIGTERM, "SIGTERM")):
        # Some 200 data reports answered 30 ms apart: seconds of transfer.
        bench = pipe_bench(f"terminal-signal-{name}", ["--delay", "30"], data_size=200000)
        try:
            run = bench.start(["update", "--yes"])
            # The plain progress lines: the signal goes once the controller's
            # part has passed 10 %.
            run.wait_output(lambda out: re.search(r"^Controller [1-9][0-9]? %", out, re.MULTILINE),
                            60 * h.WAIT_SCALE, f"{name}: the transfer under way")
            sent = time.monotonic()
            run.process.send_signal(number)
            rc = run.end(30 * h.WAIT_SCALE, f"{name} during the transfer")
            took = time.monotonic() - sent
            lines = run.output().splitlines()
            if rc != 128 + number:
                raise h.Failure(f"{name}: exit {rc}, expected {128 + number}\n" + "\n".join(lines) + "\n"
                                + run.stderr())
            if "The update was interrupted" not in lines[-1]:
                raise h.Failure(f"{name}: the last line is {lines[-1]!r}")
            h.log(f"{name}: exit {rc} {took:.2f} s after the signal; last line {lines[-1]!r}")
        finally:
            bench.close()


def wait_for_attach():
    """With --wait the update waits on the not-found screen and goes on by
    itself once the controller is plugged in."""
    bench = pipe_bench("terminal-wait", ["--no-controller"])
    try:
        run = bench.start(["update", "--yes", "--json", "--wait=120"])
        run.wait_output(lambda out: "not-found" in states_so_far(out), 60 * h.WAIT_SCALE, "wait: the not-found screen")
        bench.tell_controller("attach")
        rc = run.end(120 * h.WAIT_SCALE, "wait: the update after the attach")
        states = states_of(run.json_events(rc))
        if rc != 0 or states != ["language", "not-found", "ready", "updating", "complete"]:
            raise h.Failure(f"wait: exit {rc}, states {states}\n{run.stderr()}")
        h.log(f"wait: exit {rc}, states {states}")
    finally:
        bench.close()


def second_start_while_waiting():
    """While a terminal's update waits for the controller, a second start of
    either front end says that one runs and ends with 14; the waiting one
    ends on SIGTERM with nothing written."""
    bench = pipe_bench("terminal-second", ["--no-controller"])
    try:
        first = bench.start(["update", "--yes", "--wait"])
        first.wait_output(lambda out: re.search(r"^Waiting for the QVL-KWT", out, re.MULTILINE), 60 * h.WAIT_SCALE,
                          "second: the first start's wait")

        for args in (["update", "--yes", "--json"], []):
            what = " ".join(args) or "the window"
            rc, out, err = piped(bench, args, 60 * h.WAIT_SCALE)
            if rc != 14 or "already running (in a terminal)" not in err:
                raise h.Failure(f"second: {what}: exit {rc}\nstdout:\n{out}\nstderr:\n{err}")
            if args and json_events(out, rc)[-1] != {"event": "end", "exit": 14, "reason": "already running",
                                                     "controller_state": "untouched", "node": None, "usb_path": None}:
                raise h.Failure(f"second: {what}: {out}")

        first.process.send_signal(signal.SIGTERM)
        rc = first.end(30 * h.WAIT_SCALE, "second: the waiting start on SIGTERM")
        last = (first.output().splitlines() or [""])[-1]
        if rc != 143 or last != "Nothing was written to the QVL-KWT.":
            raise h.Failure(f"second: the waiting start ended with {rc}, last line {last!r}\n{first.stderr()}")
        h.log(f"second: both second starts said so; the waiting one ended with {rc}")
    finally:
        bench.close()


def signal_at_complete():
    """SIGTERM sent the moment the complete screen shows: the program ends
    through its own path every time, never by the signal's default action:
    an end line, and 0, since the complete screen comes only once the
    transfer has ended and nothing is left to cut short (the end line says
    that the update completed, and that SIGTERM came when it came before
    the run had ended by itself). Ten runs, each bounded."""
    for n in range(10):
        json_mode = n % 2 == 0
        bench = pipe_bench(f"terminal-term-at-complete-{n}")
        try:
            run = bench.start(["update", "--yes", "--verbose"] + (["--json"] if json_mode else []))
            if json_mode:
                run.wait_output(lambda out: "complete" in states_so_far(out), 60 * h.WAIT_SCALE,
                                f"run {n}: the complete screen")
            else:
                run.wait_output("is now complete", 60 * h.WAIT_SCALE, f"run {n}: the complete screen")
            run.process.send_signal(signal.SIGTERM)
            rc = run.end(60, f"run {n}: SIGTERM at the complete screen")
            out, err = run.output(), run.stderr()
            end = end_line(err)
            problems = []
            if rc != 0:
                problems.append(f"exit {rc}" + (" (killed by the signal)" if rc < 0 else ""))
            if end is None:
                problems.append("no end line")
            # A signal that came once the run had ended by itself is not
            # named: the end line was written before it.
            elif "complete" not in end or "exit code 0" not in end:
                problems.append(f"the end line {end!r}")
            if json_mode:
                try:
                    json_events(out, rc)
                except h.Failure as f:
                    problems.append(f"the JSON lines: {f}")
            if problems:
                raise h.Failure(f"run {n}: " + "; ".join(problems) + f"\nstdout:\n{out}\nstderr:\n{err}")
            h.log(f"run {n}: exit {rc}, {end}")
        finally:
            bench.close()


def check_lines():
    """check as a person reads it: a package that is no regular file (a named
    pipe) is refused at once, with its cause, by check and by update; a
    missing package is told as missing, in the language chosen, not as one
    with an error; a damaged one has its English cause on a line of its own
    marked as a diagnostic; the packages' path is the folder's own, escaped,
    whatever bytes its name holds."""
    bench = pipe_bench("terminal-check-lines")
    try:
        problems = []
        controller = os.path.join(bench.work, CONTROLLER_PACKAGE)
        display = os.path.join(bench.work, DISPLAY_PACKAGE)
        for victim in (controller, display):
            saved = victim + ".saved"
            os.rename(victim, saved)
            os.mkfifo(victim)
            try:
                name = os.path.basename(victim)
                rc, out, err = piped(bench, ["check"], 30)
                if rc != 11 or "named pipe" not in out or name not in out:
                    problems.append(f"check with {name} a named pipe: exit {rc}, {out!r}")
                rc, out, err = piped(bench, ["update", "--yes", "--json"], 30)
                events = json_events(out, rc)
                if rc != 11 or events[-1]["exit"] != 11 or "named pipe" not in err:
                    problems.append(f"update with {name} a named pipe: exit {rc}, {events[-2:]}, {err!r}")
            finally:
                os.unlink(victim)
                os.rename(saved, victim)

        # Missing, in French: the text of the table, no English words, and
        # not the text of a file with an error.
        os.rename(controller, controller + ".saved")
        rc, out, err = piped(bench, ["check", "--language=fr"], 30)
        missing = terminal_text("french", "package_missing", CONTROLLER_PACKAGE)
        file_error = screen_text("french", TXT_FILE_ERROR)
        for english in ("missing", "no version", "bytes", "package"):
            if re.search(r"\b%s\b" % english, out.replace(bench.work, "")):
                problems.append(f"check in French says {english!r}: {out!r}")
        if rc != 11 or missing not in out or file_error in out:
            problems.append(f"check in French with the controller package missing: exit {rc}, {out!r}")
        rc, out, err = piped(bench, ["update", "--yes", "--language=fr"], 30)
        if rc != 11 or missing not in out or file_error in out:
            problems.append(f"update in French with the controller package missing: exit {rc}, {out!r}")
        os.rename(controller + ".saved", controller)

        # Damaged: the cause on a diagnostic line of its own.
        with open(display, "r+b") as f:
            f.seek(100)
            byte = f.read(1)
            f.seek(100)
            f.write(bytes([byte[0] ^ 0xFF]))
        rc, out, err = piped(bench, ["update", "--yes", "--language=fr"], 30)
        if rc != 11 or file_error not in out or "CRC" not in err:
            problems.append(f"update in French of a damaged package: exit {rc}, {out!r}, {err!r}")
        rc, out, err = piped(bench, ["check", "--language=fr"], 30)
        cause = [line for line in out.splitlines() if line.startswith("QVLUpdateProgram")]
        if rc != 11 or len(cause) != 1 or "CRC" not in cause[0] or file_error not in out \
                or any("CRC" in line for line in out.splitlines() if line not in cause):
            problems.append(f"check in French of a damaged package: exit {rc}, {out!r}")
        with open(display, "r+b") as f:
            f.seek(100)
            f.write(byte)

        # A folder named with a control character and a byte that is no
        # UTF-8: its own name, escaped, in the lines and the JSON.
        folder = os.path.join(bench.work.encode(), b"caf\xe9\x01")
        os.mkdir(folder)
        for name in (CONTROLLER_PACKAGE.encode(), DISPLAY_PACKAGE.encode(), SIM.encode()):
            shutil.copy2(os.path.join(bench.work.encode(), name), os.path.join(folder, name))
        program = os.path.join(folder, SIM.encode()).decode("utf-8", "surrogateescape")
        shown = bench.work + "/caf\\xE9\\x01/"
        rc, out, err = piped(bench, ["check"], 30, program=program)
        if rc != 0 or "/proc/self/fd" in out or out.count(shown) != 2:
            problems.append(f"check in an oddly named folder: exit {rc}, {out!r}, expected {shown!r}")
        rc, out, err = piped(bench, ["check", "--json"], 30, program=program)
        paths = [e["path"] for e in json_events(out, rc) if e["event"] == "package"]
        if rc != 0 or paths != [shown + CONTROLLER_PACKAGE, shown + DISPLAY_PACKAGE]:
            problems.append(f"check --json in an oddly named folder: exit {rc}, {paths}")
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
    bench = pipe_bench("terminal-wait-limits", ["--no-controller"])
    try:
        problems = []
        restart = screen_text("english", TXT_STEP_RESTART)
        waiting = terminal_text("english", "waiting", PRODUCT)
        ran_out = terminal_text("english", "wait_ended", PRODUCT)
        for seconds in (0, 2):
            began = time.monotonic()
            rc, out, err = piped(bench, ["update", "--yes", f"--wait={seconds}"], seconds + 60)
            took = time.monotonic() - began
            lines = out.splitlines()
            if rc != 12 or not lines or lines[-1] != ran_out:
                problems.append(f"--wait={seconds}: exit {rc}, last line {lines[-1:]}")
            if restart in out or (seconds > 0 and waiting not in lines):
                problems.append(f"--wait={seconds}: {out!r}")
            if took < seconds:
                problems.append(f"--wait={seconds} ended after {took:.2f} s")
            h.log(f"--wait={seconds}: exit {rc} after {took:.2f} s")
        rc, out, err = piped(bench, ["update", "--yes"])
        if rc != 12 or restart not in out or waiting in out or ran_out in out:
            problems.append(f"without --wait: exit {rc}, {out!r}")

        from_cli = 24 * 60 * 60
        run = bench.start(["update", "--yes", f"--wait={from_cli}"])
        run.wait_output(lambda out: waiting in out.splitlines(), 60 * h.WAIT_SCALE, f"--wait={from_cli}: the wait")
        run.process.send_signal(signal.SIGTERM)
        rc = run.end(30, f"--wait={from_cli} on SIGTERM")
        if rc != 143:
            problems.append(f"--wait={from_cli}: exit {rc} on SIGTERM")
        rc, out, err = piped(bench, ["update", "--yes", f"--wait={from_cli + 1}"])
        if rc != 2 or out != "" or str(from_cli) not in err:
            problems.append(f"--wait={from_cli + 1}: exit {rc}, {err!r}")
        if problems:
            raise h.Failure("\n".join(problems))
    finally:
        bench.close()


if __name__ == "__main__":
    h.main({"update": whole_updates, "errors": errors, "devices": devices_and_check, "several": several,
            "signals": signals, "instance": second_start, "usage": usage,
            "complete": update_complete, "fault": update_fault, "quiet": quiet_and_verbose,
            "signal": signal_in_transfer, "wait": wait_for_attach, "second": second_start_while_waiting,
            "term-at-complete": signal_at_complete, "check-lines": check_lines, "wait-limits": wait_limits})
