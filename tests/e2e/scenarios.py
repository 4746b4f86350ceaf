#!/usr/bin/env python3
"""End-to-end runs of the simulator build, as a user takes them:
  scenarios.py journey   the whole update with real mouse clicks
  scenarios.py quit      the system's quit and Close at moments of the update
  scenarios.py screens   every screen in English and Japanese, as screenshots
  scenarios.py route     refusal to start where a default route exists
  scenarios.py display   the display unit's reports and failures
  scenarios.py access    a controller this user may not open
  scenarios.py several   two controllers connected: the screen that asks to
                         leave one, which follows hotplug; no report to any
  scenarios.py close     the window manager's close on every screen
  scenarios.py detach    a detach in the middle of the write, Close at once
  scenarios.py stderr    standard error full or without reader
  scenarios.py lines     what standard error shows of the unit and of a flood
Environment: QVL_BIN_DIR (the build's bin folder), QVL_ARTIFACTS_DIR
(screenshots and logs are kept there)."""

import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402

Status = h.Status

BIN = os.environ.get("QVL_BIN_DIR", "build/bin")
ARTIFACTS = os.environ.get("QVL_ARTIFACTS_DIR", "build/test-artifacts")

# Button centres at the window's 420 by 170: the right button and the left.
RIGHT_BUTTON = (350, 140)
LEFT_BUTTON = (240, 140)
BAR_ROWS = {"display": 85, "controller": 115}


def tool(name):
    return os.path.join(BIN, name)


def controller_sections(path):
    """The data of each section of a controller package, in order."""
    data = open(path, "rb").read()
    sections, at = [], 36
    for _ in range(11):
        header = data[at:at + 36]
        size = struct.unpack_from("<I", header, 32)[0]
        sections.append((header[15:16] == b"Y", data[at + 36:at + 36 + size]))
        at += 36 + size + 2
    return sections


def bar_widths(png):
    """How far each progress bar is filled, in pixels, from a screenshot of
    the window: the filled part is a grey gradient on a near-black bar, and
    runs from the bar's left edge (the percentage text in the middle is not
    part of it). A bar that is not on the screenshot is None: the screen can
    change between the last status line read and the screenshot, and a
    final screen's plain background would read as a full bar."""
    widths = {}
    for name, y in BAR_ROWS.items():
        raw = subprocess.run(["convert", png, "-crop", f"378x1+20+{y}", "-depth", "8", "rgb:-"],
                             stdout=subprocess.PIPE, timeout=20).stdout
        if len(raw) < 6 or sum(raw[0:3]) > 60:  # not the bar's dark frame
            widths[name] = None
            continue
        raw = raw[6:]
        width = 0
        while width * 3 + 2 < len(raw) and sum(raw[width * 3:width * 3 + 3]) > 150:
            width += 1
        widths[name] = width
    return widths


def journey():
    procs = h.Processes()
    net = h.Network()
    work = h.new_workdir("journey")
    shots = os.path.join(ARTIFACTS, "journey")
    try:
        display = h.Display(procs)

        # Packages: written sections of 2045 bytes, 100 kB and an empty one,
        # two not to be written; a display package of 1 MB.
        controller_pkg = os.path.join(work, "QVL-KWT_UP.upd")
        display_pkg = os.path.join(work, "QVLKWT.UPD")
        h.run([tool("qvl-pack"), "build-controller", "-o", controller_pkg, "--version", "105",
               "--write", "YYNYNNNNNNN", "--section", "0=1a2b,Y,2045", "--section", "1=0c0d,Y,102200",
               "--section", "3=0e0f,Y,0", "--size", "3000", "--seed", "7"])
        h.run([tool("qvl-pack"), "build-display", "-o", display_pkg, "--size", str(1024 * 1024), "--seed", "9"])

        bus = os.path.join(work, "bus")
        record = os.path.join(work, "record")
        controller = procs.start([tool("qvl-controller-sim"), "--bus", bus, "--version", "0x0102", "--record", record,
                                  "--delay", "20", "--busy", ",".join(["10"] * 15), *h.simulator_timeout()],
                                 stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "controller.log"), "w"))
        received = os.path.join(work, "received.UPD")
        unit = procs.start(net.in_unit([tool("qvl-display-sim"), "--address", h.UNIT_ADDRESS, "--save", received,
                                        "--steps", "40,80,100", "--slow-read", "200000", *h.simulator_timeout(),
                                        "--log", os.path.join(work, "display.log")]),
                           stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        h.Display.wait_until(lambda: os.path.exists(bus), 10, "the controller simulator made no bus")

        env = dict(display.env, QVL_SIM_HID_BUS=bus, QVL_SIM_TIME_SCALE="0.25", LANGUAGE="en", HOME=work)
        updater = h.Updater(procs, tool("QVLUpdateProgram-sim"), work, env, net.in_host([]))
        window = display.window_of(updater.process.pid, process=updater.process)

        screen = updater.wait_screen(h.status_is(Status.SELECT_LANGUAGE), 10, "the language screen")
        if not screen["combo"] or screen["ok"] != "OK":
            raise h.Failure(f"language screen: {screen}")
        h.Display.wait_until(lambda: display.title(window) == "Updater Program", 5,
                             f"window title {display.title(window)!r}, expected 'Updater Program'")
        display.screenshot(os.path.join(shots, "1-language.png"), window)

        ready = press(display, updater, window, RIGHT_BUTTON, Status.READY)
        if "Ver. 1.02" not in ready["text"] or "Ver. 1.05" not in ready["text"] or ready["ok"] != "Start":
            raise h.Failure(f"ready screen: {ready}")
        display.screenshot(os.path.join(shots, "2-ready.png"), window)

        updating = press(display, updater, window, RIGHT_BUTTON, Status.UPDATING)
        if not updating["bars"] or updating["ok"] is not None or updating["cancel"] is not None:
            raise h.Failure(f"updating screen: {updating}")

        # Both bars move while the update runs.
        seen = {"display": set(), "controller": set()}
        for i in range(40):
            if updater.last()["status"] != Status.UPDATING:
                break
            widths = bar_widths(display.screenshot(os.path.join(shots, f"3-updating-{i:02d}.png"), window))
            for name, width in widths.items():
                if width is not None:
                    seen[name].add(width)
            time.sleep(0.3)
        for name, widths in seen.items():
            moving = sorted(w for w in widths if w > 0)
            if len(moving) < 2:
                raise h.Failure(f"the {name} bar did not move: widths {sorted(widths)}")
        h.log(f"bar widths seen: { {k: sorted(v) for k, v in seen.items()} }")

        final = updater.wait_screen(h.is_final, 60, "a final screen")
        display.screenshot(os.path.join(shots, "4-final.png"), window)
        if final["status"] != Status.COMPLETE:
            raise h.Failure(f"the update ended with {final}")

        # The controller got exactly the sections to be written; the display
        # unit exactly the display package.
        for index, (write, data) in enumerate(controller_sections(controller_pkg)):
            path = os.path.join(record, f"section-{index + 1:02d}.bin")
            if write != os.path.exists(path):
                raise h.Failure(f"section {index + 1}: written {write}, recorded {os.path.exists(path)}")
            if write and open(path, "rb").read() != data:
                raise h.Failure(f"section {index + 1}: the recorded data differ from the package")
        # The simulated unit reads slowly: it may still be reading what the
        # host has long handed to the network.
        display_log = os.path.join(work, "display.log")
        h.Display.wait_until(lambda: "package length=" in open(display_log).read(), 60,
                             "the display unit never received the whole package")
        if "trailer=ok crc=ok" not in open(display_log).read():
            raise h.Failure("the display unit found the package damaged")
        # It writes an announcement down once it has read it to its end.
        h.Display.wait_until(lambda: "announce " in open(display_log).read(), 10, "the host announced no address")
        announced = [line for line in open(display_log).read().splitlines() if line.startswith("announce ")]
        if announced != ["announce " + h.HOST_ADDRESS]:
            raise h.Failure(f"the host announced {announced}, expected exactly {h.HOST_ADDRESS}")
        if open(received, "rb").read() != open(display_pkg, "rb").read():
            raise h.Failure("the display unit received other bytes than the display package")

        display.click(window, *RIGHT_BUTTON)  # "OK" ends the program
        try:
            rc = updater.process.wait(10 * h.WAIT_SCALE)
        except subprocess.TimeoutExpired:
            raise h.Failure("OK on the final screen did not end the program")
        if rc != 0:
            raise h.Failure(f"the updater ended with {rc}")
        problem = end_line_problem(updater.stderr_path)
        if problem or "on the complete screen" not in open(updater.stderr_path).read().splitlines()[-1]:
            raise h.Failure(problem or "the end line does not name the complete screen")
        if procs.stop(controller) != 0:
            raise h.Failure("the controller simulator found faults: " + open(os.path.join(work, "controller.log")).read())
        procs.stop(unit)
    finally:
        procs.stop_all()
        net.remove()
        h.remove_workdir(work)


def press(display, updater, window, position, expected_status, seconds=10):
    """Clicks a button and waits for the screen it leads to. A click the
    window did not take (a busy machine, the pointer not yet entered) is
    made again, but only while the screen is still the one clicked on."""
    before = updater.last()["status"] if updater.last() else None
    for attempt in range(3):
        display.click(window, *position)
        try:
            return updater.wait_screen(h.status_is(expected_status), seconds / 3 if attempt < 2 else seconds,
                                       f"status {expected_status}")
        except h.Failure:
            if updater.last()["status"] == expected_status:
                return updater.last()
            if attempt == 2 or updater.last()["status"] != before:
                raise
            h.log(f"click at {position} not taken on status {before}; clicking again")


class Session:
    """The updater with both simulators, on the language screen; a context
    manager that ends them again (close)."""

    def __init__(self, name, controller_args=(), unit_args=(), language="en", damaged_package=False,
                 host_address=h.HOST_ADDRESS, time_scale="0.25", extra_unit_address=None, updater_stderr=None):
        self.procs = h.Processes()
        self.net = h.Network(host_address=host_address)
        if extra_unit_address:
            h.run(["ip", "-n", self.net.unit, "addr", "add", extra_unit_address + "/24", "dev", self.net.unit_device])
        self.work = h.new_workdir(name)
        try:
            self.display = h.Display(self.procs)
            pkg = os.path.join(self.work, "QVL-KWT_UP.upd")
            h.run([tool("qvl-pack"), "build-controller", "-o", pkg, "--size", "40000"]
                  + (["--bad-crc", "3"] if damaged_package else []))
            h.run([tool("qvl-pack"), "build-display", "-o", os.path.join(self.work, "QVLKWT.UPD"),
                   "--size", "400000"])
            self.bus = os.path.join(self.work, "bus")
            self.control = os.path.join(self.work, "control")
            self.controller_out = os.path.join(self.work, "controller.out")
            self.controller = self.procs.start(
                [tool("qvl-controller-sim"), "--bus", self.bus, "--control", self.control, *h.simulator_timeout()]
                + list(controller_args), stdout=open(self.controller_out, "w"), stderr=subprocess.DEVNULL)
            self.unit = self.procs.start(
                self.net.in_unit([tool("qvl-display-sim"), *h.simulator_timeout(),
                                  "--log", os.path.join(self.work, "unit.log")] + list(unit_args)),
                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
            h.Display.wait_until(lambda: os.path.exists(self.bus) and os.path.exists(self.control), 10,
                                 "the controller simulator did not start")
            env = dict(self.display.env, QVL_SIM_HID_BUS=self.bus, QVL_SIM_TIME_SCALE=time_scale, LANGUAGE=language,
                       HOME=self.work)
            self.updater = h.Updater(self.procs, tool("QVLUpdateProgram-sim"), self.work, env, self.net.in_host([]),
                                     stderr=updater_stderr)
            self.window = self.display.window_of(self.updater.process.pid, process=self.updater.process)
            self.updater.wait_screen(h.status_is(Status.SELECT_LANGUAGE), 10, "the language screen")
        except Exception:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()

    def start_update(self):
        press(self.display, self.updater, self.window, RIGHT_BUTTON, Status.READY)
        press(self.display, self.updater, self.window, RIGHT_BUTTON, Status.UPDATING)

    def tell_controller(self, line):
        with open(self.control, "w") as fifo:
            fifo.write(line + "\n")

    def ends_within(self, seconds, what):
        # (the normal build's bound; the sanitizer build's is longer)
        seconds *= h.WAIT_SCALE
        start = time.monotonic()
        try:
            rc = self.updater.process.wait(seconds)
        except subprocess.TimeoutExpired:
            raise h.Failure(f"{what}: the updater still runs after {seconds} s; "
                            f"{self.display.describe_windows(self.updater.process.pid)}; "
                            f"{h.process_state(self.updater.process.pid)}; last screen {self.updater.last()}")
        h.log(f"{what}: ended with {rc} after {time.monotonic() - start:.2f} s")
        if rc != 0:
            raise h.Failure(f"{what}: the updater ended with {rc}; "
                            + open(self.updater.stderr_path).read()[-2000:])

    def close(self):
        self.procs.stop_all()
        # (a scenario that gave the updater a standard error of its own
        # reads the end line there)
        problem = (end_line_problem(self.updater.stderr_path)
                   if hasattr(self, "updater") and os.path.exists(self.updater.stderr_path) else None)
        self.net.remove()
        h.remove_workdir(self.work)
        # (not over a failure already on its way)
        if problem and sys.exc_info()[0] is None:
            raise h.Failure(problem)


def end_line_problem(stderr_path):
    """None when the updater's standard error ends with the line that says
    how the run ended, else what is wrong."""
    lines = open(stderr_path, errors="replace").read().splitlines()
    last = lines[-1] if lines else ""
    if ": end: " not in last:
        return f"standard error does not end with the run's end: last line {last!r}"
    return None


def expect_last_line(session, words):
    last = open(session.updater.stderr_path).read().splitlines()[-1:] or [""]
    if words not in last[0]:
        raise h.Failure(f"the last line on standard error does not say {words!r}: {last[0]!r}")


def quit_during_update():
    # The system's quit (SIGTERM, as a session's end sends it) at several
    # moments of the update, a second quit right after the first, and Close
    # after the controller was unplugged during the transfer.
    cases = [("quit at once", 0.0, 1), ("quit during the transfer", 1.0, 1),
             ("quit later", 2.5, 1), ("quit twice", 1.0, 2)]
    for what, delay, signals in cases:
        with Session("quit", controller_args=["--delay", "15"]) as session:
            session.start_update()
            time.sleep(delay)
            for _ in range(signals):
                session.updater.process.send_signal(signal.SIGTERM)
                time.sleep(0.05)
            session.ends_within(3, what)
            expect_last_line(session, "SIGTERM on the updating screen: the update was cut short")

    # After a detach during the transfer the screen holds (no button) while
    # the update thread runs; the system's quit still ends it at once.
    with Session("close", controller_args=["--delay", "15"]) as session:
        session.start_update()
        time.sleep(0.5)
        session.tell_controller("detach")
        screen = session.updater.wait_screen(h.status_is(Status.NOT_FOUND), 10, "the not-found screen after the detach")
        if screen["cancel"] is not None or screen["ok"] is not None:
            raise h.Failure(f"the screen after a detach during the update offers a way out: {screen}")
        session.updater.process.send_signal(signal.SIGTERM)
        session.ends_within(3, "SIGTERM on the held screen after a detach")


def refuses_default_route():
    # A namespace of our own whose default route leads into the test's own
    # link: the simulator build must refuse to start before it sends
    # anything anywhere.
    net = h.Network()
    work = h.new_workdir("route")
    try:
        h.run(["ip", "-n", net.host, "route", "add", "default", "via", h.UNIT_ADDRESS])
        exe = os.path.join(work, "QVLUpdateProgram-sim")
        shutil.copy2(tool("QVLUpdateProgram-sim"), exe)
        r = subprocess.run(net.in_host([exe]), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           timeout=30, env=dict(os.environ, DISPLAY="", HOME=work), cwd=work)
        if r.returncode != 2 or "default route" not in r.stderr or r.stdout:
            raise h.Failure(f"with a default route: exit {r.returncode}, stderr {r.stderr!r}, stdout {r.stdout!r}")
        h.log("refused:", r.stderr.strip())
    finally:
        net.remove()
        h.remove_workdir(work)


def display_unit_cases():
    def final(session):
        return session.updater.wait_screen(h.is_final, 90, "a final screen")

    def display_widths(session, name, seconds):
        """Display bar widths seen while the update runs, for a while."""
        widths = []
        deadline = time.monotonic() + seconds
        i = 0
        while time.monotonic() < deadline and session.updater.last()["status"] == Status.UPDATING:
            path = session.display.screenshot(os.path.join(ARTIFACTS, "display", f"{name}-{i:02d}.png"), session.window)
            width = bar_widths(path)["display"]
            if width is not None:
                widths.append(width)
            i += 1
            time.sleep(0.2)
        return widths

    def unit_log_once(session, line, seconds=10):
        """The unit's log once it holds the line, or after the bounded wait:
        the unit writes down a report once it has sent it, which can be
        after the updater has shown what the report led to."""
        path = os.path.join(session.work, "unit.log")
        deadline = time.monotonic() + seconds
        while line not in open(path).read() and time.monotonic() < deadline:
            time.sleep(0.1)
        return open(path).read()

    def run(name, shots=None, seconds=0, unit_line=None, **session_args):
        """An update in a session of its own, to its final screen: that
        screen, the display bar widths seen while it ran (for a while, when
        shots names their screenshots) and the unit's log (once it holds
        unit_line, when one is named)."""
        with Session(name, **session_args) as session:
            session.start_update()
            widths = display_widths(session, shots, seconds) if shots else []
            screen = final(session)
            unit_log = (unit_log_once(session, unit_line) if unit_line
                        else open(os.path.join(session.work, "unit.log")).read())
        return screen, widths, unit_log

    full = 376  # the bar's fill at 1.0: its width less 2 pixels each side

    # "progress 42" shows 0.71 on the display bar; while the unit reports,
    # the update stays on the screen, and it ends once the unit reports 100.
    screen, widths, _ = run("display-42", "progress-42", 12, unit_args=["--steps", ",".join(["42"] * 40 + ["100"])],
                            controller_args=["--delay", "5"])
    expected = round(0.71 * full)
    if not any(abs(w - expected) <= 2 for w in widths):
        raise h.Failure(f"progress 42: display bar widths {widths}, expected about {expected}")
    if screen["status"] != Status.COMPLETE or screen["error"] != 0:
        raise h.Failure(f"progress 42, then 100: final {screen}")

    # "progress 150" is no percentage: each such report is ignored, the bar
    # stays at half, and the run ends as with a unit that never reports.
    screen, widths, unit_log = run("display-150", "progress-150", 8, unit_args=["--steps", "150"],
                                   controller_args=["--delay", "5"])
    requests = unit_log.count("request ok")
    if screen["status"] != Status.COMPLETE or requests < 2 or any(w > full // 2 + 8 for w in widths):
        raise h.Failure(f"progress 150: final {screen}, {requests} requests, display bar widths {widths}")

    # A unit still reporting long after the controller is done keeps the
    # update on the screen, and its later error report still ends it in error.
    screen, _, unit_log = run("display-late-error", unit_line="report error 3",
                              unit_args=["--steps", ",".join(["50"] * 80), "--error-after", "40",
                                         "--error-report", "3"])
    if screen["status"] != Status.ERROR or screen["error"] != 0 or "report error 3" not in unit_log:
        raise h.Failure(f"late error report: final {screen}")

    # An error report: the display part fails, the update ends in error.
    screen, _, _ = run("display-error", unit_args=["--error-report", "3"])
    if screen["status"] != Status.ERROR or screen["error"] != 0:
        raise h.Failure(f"error report: final {screen}")

    # A failed package send: error 8, the display bar back to 0, and the
    # display part still counts as done.
    screen, widths, _ = run("display-send", "send-failed", 6, unit_args=["--reset", "package"],
                            controller_args=["--delay", "10"])
    if screen["status"] != Status.COMPLETE or screen["error"] != 8 or not widths or widths[-1] != 0:
        raise h.Failure(f"failed send: final {screen}, display bar widths {widths}")

    # Reports from another address of the unit's network are not taken.
    screen, widths, _ = run("display-forged", "forged", 12, unit_args=["--report-from", "192.168.110.3"],
                            extra_unit_address="192.168.110.3", controller_args=["--delay", "5"])
    half = full // 2
    # (the percentage text starts where a half-full bar ends)
    if screen["status"] != Status.COMPLETE or any(w > half + 8 for w in widths):
        raise h.Failure(f"forged reports: final {screen}, display bar widths {widths}")

    # A host whose only link is self-configured: the link search gives up
    # (error 9) and the update goes on without the display unit's address.
    # The controller transfer outlasts the search, so its end shows the error.
    screen, _, unit_log = run("display-linklocal", host_address="169.254.7.7", time_scale="0.02",
                              controller_args=["--delay", "10"])
    if screen["status"] != Status.COMPLETE or screen["error"] != 9 or "announce" in unit_log:
        raise h.Failure(f"link-local host: final {screen}; unit log {unit_log!r}")

TITLES = {"en": "Updater Program", "ja": "アップデートプログラム"}
BACKGROUND = (234, 234, 234)


def pixel(png, x, y):
    raw = subprocess.run(["convert", png, "-crop", f"1x1+{x}+{y}", "-depth", "8", "rgb:-"],
                         stdout=subprocess.PIPE, timeout=20).stdout
    return tuple(raw[:3])


def screens():
    for language in ("en", "ja"):
        shots = os.path.join(ARTIFACTS, "screens", language)

        def shot(session, name, status):
            screen = session.updater.wait_screen(h.status_is(status), 30, name)
            time.sleep(0.3)  # let the window paint
            path = session.display.screenshot(os.path.join(shots, f"{name}.png"), session.window)
            title = session.display.title(session.window)
            if title != TITLES[language]:
                raise h.Failure(f"{language} {name}: window title {title!r}")
            # Nothing covers the window's corner: no toolkit splash.
            if pixel(path, 415, 165) != BACKGROUND:
                raise h.Failure(f"{language} {name}: something covers the window's corner")
            return screen

        with Session("screens", controller_args=["--delay", "10", "--no-controller"], language=language) as session:
            shot(session, "1-select-language", Status.SELECT_LANGUAGE)
            # The language list, opened once.
            session.display.click(session.window, 210, 85)
            popup = []

            def popup_open():
                windows = session.display.x(["xdotool", "search", "--all", "--onlyvisible", "--pid",
                                             str(session.updater.process.pid), "--name", "."]).split()
                windows += session.display.x(["xdotool", "search", "--onlyvisible", "--classname", "."]).split()
                popup[:] = [w for w in set(windows) if w != session.window]
                return bool(popup)

            h.Display.wait_until(popup_open, 5, "the language list did not open")
            time.sleep(0.3)
            session.display.screenshot(os.path.join(shots, "2-language-list.png"))
            session.display.key(session.window, "Escape")
            time.sleep(0.3)

            press(session.display, session.updater, session.window, RIGHT_BUTTON, Status.NOT_FOUND)
            not_found = shot(session, "3-not-found", Status.NOT_FOUND)
            if not not_found["image"]:
                raise h.Failure(f"{language}: the not-found screen shows no warning image")
            session.tell_controller("attach")
            shot(session, "4-ready", Status.READY)
            press(session.display, session.updater, session.window, RIGHT_BUTTON, Status.UPDATING)
            shot(session, "5-updating", Status.UPDATING)
            shot(session, "6-complete", Status.COMPLETE)

        with Session("screens-error", controller_args=["--refuse-start"], language=language) as session:
            session.start_update()
            error = shot(session, "7-error", Status.ERROR)
            if error["error"] != 4 or not error["image"]:
                raise h.Failure(f"{language}: error screen {error}")

        with Session("screens-file", language=language, damaged_package=True) as session:
            press(session.display, session.updater, session.window, RIGHT_BUTTON, Status.NOT_FOUND)
            file_error = shot(session, "8-file-error", Status.NOT_FOUND)
            if file_error["device"] != 0 or file_error["ok"] is not None or not file_error["image"]:
                raise h.Failure(f"{language}: update-file error screen {file_error}")


RULE_PATH = "/usr/lib/udev/rules.d/70-qvl-controller.rules"


def no_access():
    # A controller present that this user may not open: the screen says so
    # (and the screen line has "access": false), the ordinary instructions
    # return once it is unplugged, and plugged in again with access the
    # update goes on as after any attach.
    for language in ("en", "de"):
        with Session("access", controller_args=["--access-denied"], language=language) as session:
            first = session.updater.last()
            if first["access"] is not False:
                raise h.Failure(f"{language}: the language screen says access {first['access']}")
            screen = press(session.display, session.updater, session.window, RIGHT_BUTTON, Status.NOT_FOUND)
            if screen["access"] is not False or RULE_PATH not in screen["text"] or not screen["image"]:
                raise h.Failure(f"{language}: no-access screen {screen}")
            time.sleep(0.3)  # let the window paint
            session.display.screenshot(os.path.join(ARTIFACTS, "screens", language, "9-no-access.png"), session.window)

            session.tell_controller("detach")
            back = session.updater.wait_screen(lambda s: s["status"] == Status.NOT_FOUND and s["access"], 10,
                                               "access true after the unplug")
            if RULE_PATH in back["text"]:
                raise h.Failure(f"{language}: the rule is still shown after the unplug: {back}")
            session.tell_controller("attach")
            ready = session.updater.wait_screen(h.status_is(Status.READY), 10,
                                                "the ready screen once plugged in with access")
            if not ready["access"]:
                raise h.Failure(f"{language}: ready screen {ready}")

            log = open(session.updater.stderr_path).read()
            if "cannot be opened" not in log:
                raise h.Failure(f"{language}: the refused open is not on standard error: {log[-2000:]}")


def several():
    # Two controllers of this model connected: the window takes neither and
    # says how many are connected, with only Close; unplugging the other
    # leads on to the ready screen, plugging a second in there leads back.
    # No controller takes a report meanwhile.
    bench = ["--controller", "serial=QK-A,path=1-1", "--controller", "serial=QK-B,path=1-2"]
    with Session("several", controller_args=bench) as session:
        screen = press(session.display, session.updater, session.window, RIGHT_BUTTON, Status.NOT_FOUND)
        if (screen["several"] != 2 or screen["ok"] is not None or screen["cancel"] != "Close" or not screen["image"]
                or not screen["text"].startswith("2 controllers of this model are connected.")):
            raise h.Failure(f"the several screen: {screen}")

        # Each wait looks only at the screens shown after its hotplug event.
        since = session.updater.mark()
        session.tell_controller("detach 1")
        ready = session.updater.wait_screen(h.status_is(Status.READY), 10, "the ready screen once one is left", since)
        if ready["several"] != 0 or ready["ok"] != "Start":
            raise h.Failure(f"the ready screen after the unplug: {ready}")

        since = session.updater.mark()
        session.tell_controller("attach serial=QK-C,path=1-3")
        session.updater.wait_screen(lambda s: s["status"] == Status.NOT_FOUND and s["several"] == 2, 10,
                                    "the several screen again once a second is plugged in", since)
        since = session.updater.mark()
        session.tell_controller("detach 2")
        session.updater.wait_screen(h.status_is(Status.READY), 10, "the ready screen with the one plugged in last",
                                    since)

        session.procs.stop(session.controller)
        summary = open(session.controller_out).read()
        counts = re.findall(r"^controller-sim: device (\d+) \([^)]*\): (\d+) reports", summary, re.MULTILINE)
        if len(counts) != 3 or any(n != "0" for _, n in counts):
            raise h.Failure(f"a controller took reports: {summary[-1500:]}")


def window_close():
    # The window manager's close: ignored while the firmware is written,
    # the end of the program on any other screen. The system's quit signals
    # still end an update at once.
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        with Session("close-updating", controller_args=["--delay", "15"]) as session:
            session.start_update()
            session.display.close_window(session.window)
            time.sleep(2)  # a while in which nothing may follow from it
            if session.updater.process.poll() is not None:
                raise h.Failure(f"a window close ended the update (exit {session.updater.process.returncode})")
            if session.updater.last()["status"] != Status.UPDATING:
                raise h.Failure(f"a window close during the update: screen {session.updater.last()}")
            session.updater.process.send_signal(sig)
            session.ends_within(3, f"{signal.Signals(sig).name} after an ignored window close")
            expect_last_line(session, f"{signal.Signals(sig).name}")
            expect_last_line(session, "on the updating screen: the update was cut short")

    for what, status, prepare in (("language screen", Status.SELECT_LANGUAGE, None),
                                  ("not-found screen", Status.NOT_FOUND, "ok"),
                                  ("final screen", Status.COMPLETE, "update")):
        with Session("close", controller_args=["--no-controller"] if status == Status.NOT_FOUND else []) as session:
            if prepare == "ok":
                press(session.display, session.updater, session.window, RIGHT_BUTTON, Status.NOT_FOUND)
            elif prepare == "update":
                session.start_update()
                session.updater.wait_screen(h.status_is(Status.COMPLETE), 60, "the complete screen")
            session.display.close_window(session.window)
            session.ends_within(5, f"window close on the {what}")


def read_until_end(fd, seconds):
    """Everything a pipe gives until every writer has gone, within a bound."""
    data = b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], max(0.0, min(1.0, deadline - time.monotonic())))
        if not ready:
            continue
        chunk = os.read(fd, 65536)
        if not chunk:
            return data
        data += chunk
    raise h.Failure(f"the pipe was still open after {seconds} s")


def ends_on_sigterm(session, what):
    """The system's quit on the final screen: the program ends as usual,
    and what it still had to say is written."""
    session.updater.process.send_signal(signal.SIGTERM)
    session.ends_within(10, what)


def unread_standard_error():
    # Standard error that nobody reads (a pipe full before the update, its
    # reader silent until the final screen), while the unit reports all
    # through the progress phase: the update still ends on its final
    # screen, and what was dropped is told once the pipe is read again.
    reports = ["--steps", ",".join(["50"] * 30 + ["100"])]
    r, w = os.pipe()
    filler = os.open(f"/proc/self/fd/{w}", os.O_WRONLY | os.O_NONBLOCK)
    try:
        session = Session("stderr-full", unit_args=reports, controller_args=["--delay", "5"], updater_stderr=w)
    finally:
        os.close(w)
    with session:
        try:
            block = b"." * 4096
            for _ in range(1000):  # a pipe holds at most a few MiB
                try:
                    os.write(filler, block)
                except BlockingIOError:
                    break
            os.close(filler)
            filler = None
            session.start_update()
            # The fault's symptom was no final screen at all: a generous cap.
            screen = session.updater.wait_screen(h.is_final, 180,
                                                 "a final screen with standard error full")
            if screen["status"] != Status.COMPLETE or screen["error"] != 0:
                raise h.Failure(f"with standard error full: final {screen}")
            reader = {}

            def read():
                try:
                    reader["data"] = read_until_end(r, 30)
                except h.Failure as f:
                    reader["error"] = f

            thread = threading.Thread(target=read, daemon=True)
            thread.start()
            ends_on_sigterm(session, "the quit with standard error full")
            thread.join(40)
            if "error" in reader:
                raise reader["error"]
            said = reader.get("data", b"").decode(errors="replace").replace(".", "")
            if "diagnostic lines were dropped" not in said and "diagnostic line was dropped" not in said:
                raise h.Failure(f"standard error, once read, does not tell what was dropped: {said[-1500:]!r}")
            h.log("once read:", said.strip()[-600:])
            if ": end: " not in (said.strip().splitlines() or [""])[-1]:
                raise h.Failure(f"standard error, once read, does not end with the run's end: {said[-300:]!r}")
        finally:
            if filler is not None:
                os.close(filler)
            os.close(r)

    # Standard error on a pipe whose reader has gone (as after `2>&1 | head
    # -n 1`): the whole update, and the program ends normally.
    r, w = os.pipe()
    os.close(r)
    try:
        session = Session("stderr-gone", unit_args=reports[:1] + [",".join(["50"] * 5 + ["100"])],
                          updater_stderr=w)
    finally:
        os.close(w)
    with session:
        session.start_update()
        screen = session.updater.wait_screen(h.is_final, 180,
                                             "a final screen with standard error's reader gone")
        if screen["status"] != Status.COMPLETE or screen["error"] != 0:
            raise h.Failure(f"with standard error's reader gone: final {screen}")
        ends_on_sigterm(session, "the quit with standard error's reader gone")


FLOOD = r"""
import signal, socket, sys, threading, time
host, port, source, count, seconds = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
made, end, lock = [0], time.monotonic() + seconds, threading.Lock()

def told(*_):
    print(made[0], flush=True)
    sys.exit(0)

def connect():
    # Many at once: the listener's queue is short, and a dropped attempt
    # is tried again only a second later.
    for _ in range(count):
        if time.monotonic() > end:
            return
        s = socket.socket()
        s.settimeout(3)
        s.bind((source, 0))
        try:
            s.connect((host, port))
            with lock:
                made[0] += 1
        except OSError:
            time.sleep(0.01)
        finally:
            s.close()

signal.signal(signal.SIGTERM, told)
for t in [threading.Thread(target=connect, daemon=True) for _ in range(32)]:
    t.start()
while time.monotonic() < end:
    time.sleep(0.1)
told()
"""


def diagnostic_lines():
    # What the unit says, as standard error shows it: a report repeated
    # many times is one line and a count, no line per connection, ports as
    # numbers.
    with Session("lines-repeated", unit_args=["--steps", ",".join(["50"] * 30 + ["100"])],
                 controller_args=["--delay", "5"]) as session:
        session.start_update()
        screen = session.updater.wait_screen(h.is_final, 180, "a final screen")
        ends_on_sigterm(session, "the quit after the reports")
        lines = open(session.updater.stderr_path, errors="replace").read().splitlines()
        h.log(f"{len(lines)} lines:\n  " + "\n  ".join(lines[:60]))
        reports = [line for line in lines if "display unit: progress 50" in line]
        per_connection = [line for line in lines if "connect to [" in line or " open" in line or "(?)" in line]
        if screen["status"] != Status.COMPLETE or len(reports) != 1 or per_connection or len(lines) > 40:
            raise h.Failure(f"the unit's 30 equal reports: final {screen}; {len(reports)} report lines, "
                            f"{len(per_connection)} per-connection lines {per_connection[:3]}, {len(lines)} lines in all")

    # A foreign host that floods the progress port: a bounded number of
    # lines about it, then a count.
    with Session("lines-flood", extra_unit_address="192.168.110.3", controller_args=["--delay", "5"],
                 unit_args=["--steps", ",".join(["50"] * 20 + ["100"])]) as session:
        session.start_update()
        flood = session.procs.start(session.net.in_unit(["python3", "-c", FLOOD, h.HOST_ADDRESS, "10002",
                                                         "192.168.110.3", "2000", "60"]),
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        screen = session.updater.wait_screen(h.is_final, 180, "a final screen under the flood")
        session.procs.stop(flood)
        made = flood.stdout.read().strip()
        ends_on_sigterm(session, "the quit after the flood")
        lines = open(session.updater.stderr_path, errors="replace").read().splitlines()
        refused = [line for line in lines if "refused connection" in line]
        h.log(f"{made or 'no'} connections made by the flood; {len(lines)} lines:\n  " + "\n  ".join(lines[:60]))
        if not h.is_final(screen):
            raise h.Failure(f"under the flood: final {screen}")
        # One line a refused connection (the fault) would give more lines
        # than the bound below allows: enough connections to tell, even on a
        # machine of two processors.
        if not made.isdigit() or int(made) < 45:
            raise h.Failure(f"the flood made {made or 'no'} connections: too few to tell")
        if len(refused) > 30 or len(lines) > 90:
            raise h.Failure(f"the flood gave {len(refused)} lines about refused connections, {len(lines)} in all")


def detach_during_write():
    # The controller unplugged in the middle of its firmware write while the
    # display package is still on its way, Close pressed at once and the
    # window closed as well: either the display unit gets the whole package
    # or the screen never lets the user leave, and the last line on standard
    # error says how the run ended.
    with Session("detach", controller_args=["--delay", "15", "--detach-at", "12"],
                 unit_args=["--slow-read", "60000"]) as session:
        session.start_update()
        held = session.updater.wait_screen(h.status_is(Status.NOT_FOUND), 20, "the screen after the detach")
        session.display.click(session.window, *RIGHT_BUTTON)
        session.display.close_window(session.window)
        left_early = False
        try:
            final = session.updater.wait_screen(h.is_final, 120, "a final screen")
        except h.Failure:
            if session.updater.process.poll() is None:
                raise
            left_early = True
        unit_log = open(os.path.join(session.work, "unit.log")).read()
        whole = "trailer=ok crc=ok" in unit_log
        h.log(f"after the detach: {held}; left before a final screen: {left_early}; whole package: {whole}")
        if left_early and not whole:
            raise h.Failure("the program ended after the detach while the display package was still being sent")
        if not left_early:
            if held["cancel"] is not None or held["ok"] is not None:
                raise h.Failure(f"the screen after the detach offered a way out: {held}")
            # Every screen between the detach and the end held.
            between = session.updater.screens[session.updater.screens.index(held):-1]
            open_ones = [s for s in between if s["cancel"] is not None or s["ok"] is not None]
            if open_ones:
                raise h.Failure(f"a screen before the end offered a way out: {open_ones[0]}")
            if final["cancel"] != "OK":
                raise h.Failure(f"final screen {final}")
            session.display.click(session.window, *RIGHT_BUTTON)
            session.ends_within(10, "OK on the final screen after the detach")
        last = open(session.updater.stderr_path).read().splitlines()[-1]
        if ": end: " not in last or ("error screen" not in last and "complete screen" not in last):
            raise h.Failure(f"the last line on standard error: {last!r}")
        h.log("last line:", last)


if __name__ == "__main__":
    h.main({"journey": journey, "quit": quit_during_update, "screens": screens,
            "route": refuses_default_route, "display": display_unit_cases, "access": no_access, "several": several,
            "close": window_close, "stderr": unread_standard_error, "lines": diagnostic_lines,
            "detach": detach_during_write})
