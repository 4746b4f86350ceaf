#!/usr/bin/env python3
"""The whole flow by keyboard, on every screen of the simulator build, on
the display of tests/support/with-xvfb --wm: Enter is the screen's forward
button and never its Cancel, Escape its leaving button, Tab and Shift+Tab
reach every button with a focus ring drawn only then, and Up and Down change
the language (also after a choice in the open list).

A held key (the X server's own repeat) acts once, on the screen where it
went down, and on no screen that appears while it is held.

keyboard.py BIN_DIR ARTIFACTS_DIR [PART...] (flow, keys, list or held; all
when not given); exit 77 when the network namespace the
simulator build needs cannot be made (it runs under unshare -n, so that none
of its display-unit traffic leaves the machine)."""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "e2e"))
import harness as h  # noqa: E402

BIN, ARTIFACTS = sys.argv[1], sys.argv[2]
SHOTS = os.path.join(ARTIFACTS, "keyboard")
# The buttons of the 420 by 170 window: left and right, 100 by 20 at y 130
# (the window shot has the content one pixel in from its edges).
LEFT, RIGHT = 190, 300
RING = (0x52, 0x9C, 0xE7)


def tool(name):
    return os.path.join(BIN, name)


def isolation():
    """The prefix that puts the simulator build in a network namespace of
    its own, with no link at all."""
    for prefix in (["unshare", "-n"], ["unshare", "-r", "-n"]):
        if subprocess.run(prefix + ["true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            return prefix
    raise h.Skip("no network namespace can be made here")


class Session:
    def __init__(self, name, controller_args=(), damaged=False):
        self.name = name
        self.procs = h.Processes()
        self.work = h.new_workdir("keys-" + name)
        self.env = dict(os.environ)
        try:
            pkg = os.path.join(self.work, "QVL-KWT_UP.upd")
            h.run([tool("qvl-pack"), "build-controller", "-o", pkg, "--size", "20000"]
                  + (["--bad-crc", "3"] if damaged else []))
            h.run([tool("qvl-pack"), "build-display", "-o", os.path.join(self.work, "QVLKWT.UPD"), "--size", "40000"])
            bus = os.path.join(self.work, "bus")
            self.control = os.path.join(self.work, "control")
            # One line per report the controller is sent (the simulator
            # flushes each).
            self.controller_log = os.path.join(self.work, "controller.log")
            self.procs.start([tool("qvl-controller-sim"), "--bus", bus, "--control", self.control,
                              *h.simulator_timeout()] + list(controller_args),
                             stdout=open(self.controller_log, "w"), stderr=subprocess.STDOUT)
            h.Display.wait_until(lambda: os.path.exists(bus) and os.path.exists(self.control), 10,
                                 "the controller simulator made no bus")
            env = dict(self.env, QVL_SIM_HID_BUS=bus, QVL_SIM_TIME_SCALE="0.05", LANGUAGE="en", HOME=self.work)
            self.updater = h.Updater(self.procs, tool("QVLUpdateProgram-sim"), self.work, env, isolation())
            self.window = self.window_of()
            self.updater.wait_screen(h.status_is(0), 20, "the language screen")
            self.focus()
        except Exception:
            self.close()
            raise

    def x(self, argv):
        return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                              timeout=20).stdout

    def window_of(self):
        found = []

        def look():
            found[:] = self.x(["xdotool", "search", "--all", "--onlyvisible", "--pid",
                               str(self.updater.process.pid), "--name", "."]).split()
            return bool(found) or self.updater.process.poll() is not None

        h.Display.wait_until(look, 30, "no window of the updater")
        if not found:
            raise h.Failure(f"the updater ended with {self.updater.process.returncode} before its window showed")
        return found[0]

    def focus(self):
        self.x(["xdotool", "windowactivate", "--sync", self.window])
        h.Display.wait_until(lambda: self.x(["xdotool", "getactivewindow"]).strip() == self.window, 10,
                             "the updater's window did not become the active one")

    def key(self, *keys):
        # Typed as a person types them (XTEST), into the active window.
        self.x(["xdotool", "key", "--delay", "30"] + list(keys))

    def reach(self, name, keys, status):
        """Types the keys that lead to the screen of the status, each Return
        waited on until it shows a new screen, then waits for that status."""
        for k in keys:
            before = len(self.updater.screens)
            self.key(k)
            if k == "Return":
                h.Display.wait_until(lambda: len(self.updater.screens) > before, 10, f"{name}: {k} showed nothing")
        self.updater.wait_screen(h.status_is(status), 30, f"{name}: status {status}")

    def reports(self):
        """How many reports the controller has been sent."""
        with open(self.controller_log, errors="replace") as f:
            return sum(1 for line in f if line.startswith("controller-sim: report "))

    def tell_controller(self, line):
        with open(self.control, "w") as fifo:
            fifo.write(line + "\n")

    def shot(self, label):
        path = os.path.join(SHOTS, f"{self.name}-{label}.png")
        os.makedirs(SHOTS, exist_ok=True)
        self.x(["import", "-window", self.window, path])
        return path

    def ring_at(self, path):
        """The buttons drawn with the focus ring, by their left edge."""
        rings = []
        for x in (LEFT, RIGHT):
            raw = subprocess.run(["convert", path, "-crop", f"1x1+{x + 51}+133", "-depth", "8", "rgb:-"],
                                 stdout=subprocess.PIPE, timeout=20).stdout
            if len(raw) >= 3 and all(abs(a - b) <= 24 for a, b in zip(raw[:3], RING)):
                rings.append(x)
        return rings

    def wait_rings(self, expected, label):
        seen = []

        def look():
            seen[:] = self.ring_at(self.shot(label))
            return seen == expected

        try:
            h.Display.wait_until(look, 10, "")
        except h.Failure:
            raise h.Failure(f"{self.name}, {label}: focus ring on {seen}, expected on {expected}")

    def ends(self, what):
        try:
            rc = self.updater.process.wait(15)
        except subprocess.TimeoutExpired:
            raise h.Failure(f"{self.name}: {what} did not end the program")
        if rc != 0:
            raise h.Failure(f"{self.name}: {what} ended the program with {rc}")

    def close(self):
        self.procs.stop_all()
        h.remove_workdir(self.work)


def cycle(session, label, buttons):
    """Tab and Shift+Tab over the screen's buttons, left to right, wrapping;
    no ring before the first Tab."""
    session.wait_rings([], f"{label}-no-focus")
    for i in range(len(buttons) + 1):
        session.key("Tab")
        session.wait_rings([buttons[i % len(buttons)]], f"{label}-tab{i + 1}")
    # The last Tab wrapped round to the first button: back to the last.
    session.key("shift+Tab")
    session.wait_rings([buttons[-1]], f"{label}-shift-tab")


def whole_flow():
    # Language by keys, then Enter: the ready screen in that language (it
    # used to end the program through the unseen focused Cancel). Then every
    # button by Tab, Enter on a focused Start, the final screen's OK.
    s = Session("flow")
    try:
        cycle(s, "language", [LEFT, RIGHT])
        s.key("Down")
        s.updater.wait_screen(lambda r: r["status"] == 0 and r["locale"] == 1, 10, "French after Down")
        s.key("Up", "Down", "Down")
        s.updater.wait_screen(lambda r: r["status"] == 0 and r["locale"] == 2, 10, "German after Up, Down, Down")
        s.key("Return")
        ready = s.updater.wait_screen(h.status_is(2), 10, "the ready screen after Enter")
        if ready["locale"] != 2 or ready["ok"] != "Starten":
            raise h.Failure(f"ready screen {ready}")
        cycle(s, "ready", [LEFT, RIGHT])
        s.key("Down")  # no language list here: nothing changes
        s.key("Return")  # on the focused Start
        s.updater.wait_screen(h.status_is(3), 10, "the updating screen after Enter on Start")
        final = s.updater.wait_screen(lambda r: r["status"] in (4, 5), 60, "a final screen")
        if final["cancel"] != "OK":
            raise h.Failure(f"final screen {final}")
        cycle(s, "final", [RIGHT])
        s.key("Return")
        s.ends("Enter on the final screen")
    finally:
        s.close()


def enter_and_escape():
    # What Enter and Escape press on each screen with no button focused.
    # (name, controller options, damaged package, keys to reach the screen,
    # its status, the key, what follows: a status, or None for the end)
    cases = [
        ("language-enter", [], False, [], 0, "Return", 2),
        ("language-escape", [], False, [], 0, "Escape", None),
        ("ready-escape", [], False, ["Return"], 2, "Escape", None),
        ("ready-enter", ["--refuse-start"], False, ["Return"], 2, "Return", 5),
        ("not-found-escape", ["--no-controller"], False, ["Return"], 1, "Escape", None),
        ("error-escape", ["--refuse-start"], False, ["Return", "Return"], 5, "Escape", None),
        ("error-enter", ["--refuse-start"], False, ["Return", "Return"], 5, "Return", None),
        ("file-error-enter", [], True, ["Return"], 1, "Return", None),
        ("file-error-escape", [], True, ["Return"], 1, "Escape", None),
        ("focused-cancel-enter", [], False, ["Tab"], 0, "Return", None),
        # Enter presses the focused button, also Close beside Start.
        ("ready-focused-close-enter", [], False, ["Return", "Tab"], 2, "Return", None),
        ("focused-ok-space", [], False, ["Tab", "Tab"], 0, "space", 2),
    ]
    for name, controller_args, damaged, reach, status, key, then in cases:
        s = Session(name, controller_args, damaged)
        try:
            s.reach(name, reach, status)
            s.key(key)
            if then is None:
                s.ends(f"{key} on status {status}")
                # Left before Start: the controller was sent nothing (after
                # a refused start, that one report).
                sent, expected = s.reports(), 1 if status == 5 else 0
                if sent != expected:
                    raise h.Failure(f"{name}: {sent} reports sent to the controller, expected {expected}")
            else:
                s.updater.wait_screen(h.status_is(then), 30, f"{name}: status {then} after {key}")
            h.log(f"{name}: ok")
        finally:
            s.close()

    # On the not-found screen Enter presses nothing (its one button is
    # Close); the Tab after it still finds the program there.
    s = Session("not-found-enter", ["--no-controller"])
    try:
        s.key("Return")
        s.updater.wait_screen(h.status_is(1), 10, "the not-found screen")
        s.key("Return", "Tab")
        s.wait_rings([RIGHT], "after-enter-tab")
        if s.updater.process.poll() is not None:
            raise h.Failure("Enter on the not-found screen ended the program")
    finally:
        s.close()


def chosen_in_list():
    # The language chosen in the open list (as with the mouse), then Enter in
    # the window: the next screen, in that language.
    s = Session("list")
    try:
        def shown():
            return s.x(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(s.updater.process.pid)]).split()

        before = len(shown())
        s.x(["xdotool", "mousemove", "--window", s.window, "210", "85", "click", "1"])
        # The list is a window of its own: the keys go to it once it shows.
        h.Display.wait_until(lambda: len(shown()) > before, 10, "the language list did not open")
        s.x(["xdotool", "key", "Down", "Return"])
        chosen = s.updater.wait_screen(lambda r: r["status"] == 0 and r["locale"] != 0, 10,
                                       "a language chosen in the list")
        # The list has closed: the keys are the window's again, untouched.
        s.key("Return")
        ready = s.updater.wait_screen(h.status_is(2), 10, "the ready screen after Enter")
        if ready["locale"] != chosen["locale"]:
            raise h.Failure(f"ready screen in locale {ready['locale']}, chosen {chosen['locale']}")
    finally:
        s.close()


# How long a held key is kept down on the screen it must leave alone: many
# times the X server's repeat delay (660 ms) and interval (40 ms).
HOLD_SECONDS = 3


def auto_repeat_on(session):
    """The display repeats held keys, as a desktop does."""
    session.x(["xset", "r", "on"])
    said = session.x(["xset", "q"])
    if "auto repeat:  on" not in said:
        raise h.Failure(f"the display's key repeat is not on: {said!r}")


def stays(session, screen, shown, what):
    """Nothing but the screen shown (a predicate) after that screen report,
    for HOLD_SECONDS, with the program running: the screen reports that a
    press would bring, awaited until the bound."""
    seen = next(i for i, r in enumerate(session.updater.screens) if r is screen) + 1
    deadline = time.monotonic() + HOLD_SECONDS
    while time.monotonic() < deadline:
        for screen in session.updater.screens[seen:]:
            if not shown(screen):
                raise h.Failure(f"{session.name}: {what}, but then {screen}")
        seen = len(session.updater.screens)
        if session.updater.process.poll() is not None:
            raise h.Failure(f"{session.name}: {what}, but the program ended with {session.updater.process.returncode}")
        time.sleep(0.1)


class Held:
    """A key held down (xdotool keydown, repeated by the X server) until the
    block ends."""

    def __init__(self, session, key):
        self.session, self.key = session, key

    def __enter__(self):
        self.session.x(["xdotool", "keydown", self.key])

    def __exit__(self, *exc):
        self.session.x(["xdotool", "keyup", self.key])


def held_keys():
    # The display's own repeat, seen first: Down held on the language screen
    # steps through the languages (the moving keys repeat).
    s = Session("held-down")
    try:
        auto_repeat_on(s)
        with Held(s, "Down"):
            s.updater.wait_screen(lambda r: r["status"] == 0 and r["locale"] >= 3, 20,
                                  "Down held: the display repeats no key")
        if s.reports() != 0:
            raise h.Failure("Down held: reports sent to the controller")
    finally:
        s.close()

    final = h.is_final
    # The transfer under way for a second or so, then an answer that never
    # comes.
    failing = ["--delay", "150", "--silent", "8"]

    def holding(screen):
        return screen["status"] == 1 and screen["ok"] is None and screen["cancel"] is None
    # (name, controller options, keys to reach the screen and its status, the
    # key held there, what happens while it is held: controller commands and
    # the screens awaited before them, the screen that must stay while it is
    # held, the reports by then, and a fresh press afterwards with what
    # follows: a status, or None for the end)
    cases = [
        # The press acts once: the ready screen stays, Start is not pressed.
        ("language-enter", [], [], 0, "Return", [], h.status_is(2), 0, ("Return", 3)),
        ("language-space-on-ok", [], ["Tab", "Tab"], 0, "space", [], h.status_is(2), 0, ("Return", 3)),
        # Held on a screen where it presses nothing, then the controller
        # comes (or becomes one this user may open): no Start.
        ("not-found-enter", ["--no-controller"], ["Return"], 1, "Return", ["attach"], h.status_is(2), 0,
         ("Return", 3)),
        ("no-access-enter", ["--access-denied"], ["Return"], 1, "Return", ["detach", "attach"], h.status_is(2), 0,
         ("Return", 3)),
        ("not-found-space", ["--no-controller"], ["Return"], 1, "space", ["attach"], h.status_is(2), 0,
         ("Return", 3)),
        # Start pressed once: the error screen's OK is not pressed by it.
        ("ready-enter", ["--refuse-start"], ["Return"], 2, "Return", [], h.status_is(5), 1, ("Return", None)),
        # Held from the updating screen (the transfer ends unanswered): the
        # final screen stays.
        ("updating-enter", failing, ["Return", "Return"], 3, "Return", [], final, None, ("Return", None)),
        ("updating-escape", failing, ["Return", "Return"], 3, "Escape", [], final, None, ("Escape", None)),
        ("updating-space", failing, ["Return", "Return"], 3, "space", [], final, None, ("Return", None)),
        # Held from the updating screen through the screen that holds after
        # the controller has gone (no button) to the final one.
        ("hold-enter", ["--delay", "150", "--detach-at", "8"], ["Return", "Return"], 3, "Return",
         [holding], final, 8, ("Return", None)),
    ]
    for name, controller_args, reach, status, key, commands, shown, sent, (again, then) in cases:
        s = Session("held-" + name, controller_args)
        try:
            auto_repeat_on(s)
            s.reach(name, reach, status)
            if s.updater.last()["status"] != status:
                raise h.Failure(f"{name}: left status {status} before the key went down: {s.updater.last()}")
            with Held(s, key):
                for command in commands:
                    if callable(command):
                        s.updater.wait_screen(command, 60, f"{name}: the screen before the next command")
                    else:
                        s.tell_controller(command)
                screen = s.updater.wait_screen(shown, 60, f"{name}: the screen after {key} went down")
                stays(s, screen, shown, f"{key} held")
                if sent is not None and s.reports() != sent:
                    raise h.Failure(f"{name}: {s.reports()} reports sent to the controller with {key} held, "
                                    f"expected {sent}")
            # Released: a new press acts.
            s.key(again)
            if then is None:
                s.ends(f"{again} pressed after {key} was released")
            else:
                s.updater.wait_screen(h.status_is(then), 30, f"{name}: status {then} after a new {again}")
            h.log(f"held {name}: ok")
        finally:
            s.close()


if __name__ == "__main__":
    os.environ["QVL_ARTIFACTS_DIR"] = ARTIFACTS  # the runs' logs are kept there
    try:
        isolation()
        parts = {"flow": whole_flow, "keys": enter_and_escape, "list": chosen_in_list, "held": held_keys}
        for name in sys.argv[3:] or parts:
            parts[name]()
    except h.Skip as skip:
        print(f"SKIPPED: {skip}")
        sys.exit(77)
    except h.Failure as failure:
        print(f"FAIL: {failure}")
        sys.exit(1)
    print("keyboard: passed")
