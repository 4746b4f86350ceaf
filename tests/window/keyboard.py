#!/usr/bin/env python3
"""The whole flow by keyboard, on every screen of the simulator build, on
the display of tests/support/with-xvfb --wm: Enter is the screen's forward
button and never its Cancel, Escape its leaving button, Tab and Shift+Tab
reach every button with a focus ring drawn only then, and Up and Down change
the language (also after a choice in the open list).

keyboard.py BIN_DIR ARTIFACTS_DIR [PART] (flow, keys or list; all when not
given); exit 77 when the network namespace the
simulator build needs cannot be made (it runs under unshare -n, so that none
of its display-unit traffic leaves the machine)."""

import os
import subprocess
import sys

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
            self.procs.start([tool("qvl-controller-sim"), "--bus", bus, "--timeout", "120"] + list(controller_args),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            h.Display.wait_until(lambda: os.path.exists(bus), 10, "the controller simulator made no bus")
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
        ("focused-ok-space", [], False, ["Tab", "Tab"], 0, "space", 2),
    ]
    for name, controller_args, damaged, reach, status, key, then in cases:
        s = Session(name, controller_args, damaged)
        try:
            for k in reach:
                before = len(s.updater.screens)
                s.key(k)
                if k == "Return":
                    h.Display.wait_until(lambda: len(s.updater.screens) > before, 10, f"{name}: {k} showed nothing")
            s.updater.wait_screen(h.status_is(status), 30, f"{name}: status {status}")
            s.key(key)
            if then is None:
                s.ends(f"{key} on status {status}")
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


if __name__ == "__main__":
    os.environ["QVL_ARTIFACTS_DIR"] = ARTIFACTS  # the runs' logs are kept there
    try:
        isolation()
        parts = {"flow": whole_flow, "keys": enter_and_escape, "list": chosen_in_list}
        for name in sys.argv[3:] or parts:
            parts[name]()
    except h.Skip as skip:
        print(f"SKIPPED: {skip}")
        sys.exit(77)
    except h.Failure as failure:
        print(f"FAIL: {failure}")
        sys.exit(1)
    print("keyboard: passed")
