"""Pieces of an end-to-end run of the simulator build: a private X display
with a window manager, two network namespaces joined by a veth pair (the
host and the display unit, no default route anywhere), the controller and
display-unit simulators, and the updater itself, whose screen reports arrive
as JSON lines on its standard output.

Every wait here is bounded, every process started is ended by its pid, and
every namespace made is removed again."""

import atexit
import enum
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HOST_ADDRESS = "192.168.110.2"
UNIT_ADDRESS = "192.168.110.1"

# How many times longer a wait for an event may take: the sanitizer build
# sets it (every step of the program is several times slower there), so that
# a bound that fits the normal build on two busy processors holds there too.
# Only the bounds of waits for something to happen grow.
WAIT_SCALE = max(1.0, float(os.environ.get("QVL_WAIT_SCALE", "1") or "1"))


def simulator_timeout(seconds=120):
    """A simulator's --timeout, the bound on its life should its run never
    end it: longer by WAIT_SCALE, as the run's waits are."""
    return ["--timeout", str(int(seconds * WAIT_SCALE))]


class Status(enum.IntEnum):
    """The updater's screens, by the number its screen lines give them
    ("status")."""
    SELECT_LANGUAGE = 0
    NOT_FOUND = 1
    READY = 2
    UPDATING = 3
    COMPLETE = 4
    ERROR = 5


class Failure(Exception):
    pass


class Skip(Exception):
    pass


def log(*args):
    print(*args, flush=True)


class Processes:
    """Processes started by this run, ended by their pid."""

    def __init__(self):
        self.started = []

    def start(self, argv, **kwargs):
        p = subprocess.Popen(argv, **kwargs)
        self.started.append(p)
        return p

    def stop(self, p, timeout=5.0):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                # A killed process always ends, but on a loaded machine its
                # teardown (an X server's memory, say) can take seconds.
                p.wait(60)
        return p.returncode

    def stop_all(self):
        for p in reversed(self.started):
            self.stop(p)


def run(argv, check=True):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=30)
    if check and r.returncode != 0:
        raise Failure(f"{' '.join(argv)}: {r.stdout.strip()}")
    return r


class _Namespaces:
    """Network namespaces of this run's own, named for it (by its process
    id), none with a default route; removed again with remove()."""

    def __init__(self):
        if os.geteuid() != 0 or shutil.which("ip") is None:
            raise Skip("network namespaces need root and iproute2")
        self.tag = f"{os.getpid()}"
        self.host = f"qvlh{self.tag}"
        self.made = []

    def _add(self, names):
        for ns in names:
            run(["ip", "netns", "add", ns])
            self.made.append(ns)

    def _check_no_default_route(self):
        for ns in self.made:
            routes = run(["ip", "-n", ns, "route", "show", "default"]).stdout.strip()
            if routes:
                raise Failure(f"namespace {ns} has a default route: {routes}")

    def in_host(self, argv):
        return ["ip", "netns", "exec", self.host] + argv

    def remove(self):
        for ns in reversed(self.made):
            run(["ip", "netns", "del", ns], check=False)
        self.made = []


class Network(_Namespaces):
    """The host's and the display unit's namespaces, joined by one link."""

    def __init__(self, host_address=HOST_ADDRESS, unit_address=UNIT_ADDRESS):
        super().__init__()
        tag = self.tag
        self.unit = f"qvlu{tag}"
        try:
            self._add((self.host, self.unit))
            self.host_device, self.unit_device = f"qh{tag}", f"qu{tag}"
            run(["ip", "link", "add", f"qh{tag}", "netns", self.host, "type", "veth",
                 "peer", "name", f"qu{tag}", "netns", self.unit])
            for ns, dev, address in ((self.host, f"qh{tag}", host_address), (self.unit, f"qu{tag}", unit_address)):
                run(["ip", "-n", ns, "link", "set", "lo", "up"])
                run(["ip", "-n", ns, "addr", "add", address + "/16" if address.startswith("169.254.") else address + "/24", "dev", dev])
                run(["ip", "-n", ns, "link", "set", dev, "up"])
            self._check_no_default_route()
        except Exception:
            self.remove()
            raise

    def in_unit(self, argv):
        return ["ip", "netns", "exec", self.unit] + argv


class BenchNetwork(_Namespaces):
    """A bench: the host's namespace with one link per display unit, each
    unit in a namespace of its own at the same address (as every unit is),
    the host's end of every link with the same address too. Only a socket
    bound to a link reaches the unit behind it. The links are named
    link1, link2, ... in the host's namespace (they are the `net=` of the
    simulated controllers)."""

    def __init__(self, count, host_address=HOST_ADDRESS, unit_address=UNIT_ADDRESS):
        super().__init__()
        self.units = [f"qvlu{self.tag}n{i}" for i in range(1, count + 1)]
        self.links = [f"link{i}" for i in range(1, count + 1)]
        try:
            self._add([self.host] + self.units)
            run(["ip", "-n", self.host, "link", "set", "lo", "up"])
            for unit, link in zip(self.units, self.links):
                run(["ip", "link", "add", link, "netns", self.host, "type", "veth", "peer", "name", "unit", "netns", unit])
                run(["ip", "-n", unit, "link", "set", "lo", "up"])
                run(["ip", "-n", unit, "addr", "add", unit_address + "/24", "dev", "unit"])
                run(["ip", "-n", unit, "link", "set", "unit", "up"])
                run(["ip", "-n", self.host, "addr", "add", host_address + "/24", "dev", link])
                run(["ip", "-n", self.host, "link", "set", link, "up"])
            self._check_no_default_route()
        except Exception:
            self.remove()
            raise

    def in_unit(self, index, argv):
        return ["ip", "netns", "exec", self.units[index]] + argv


class Display:
    """Xvfb with a window manager, as on a desktop."""

    def __init__(self, processes):
        self.processes = processes
        # A window manager that ends at once on a fresh display has been
        # seen, rarely and without a word; it is not what is under test, so
        # the pair is started again, and what went wrong is told.
        problems = []
        for _ in range(5):
            problem = self._start()
            if problem is None:
                if problems:
                    log("the display started after: " + "; ".join(problems))
                return
            problems.append(problem)
            for p in (getattr(self, "wm", None), self.xvfb):
                if p is not None:
                    processes.stop(p)
        raise Failure("the display did not start: " + "; ".join(problems))

    def _start(self):
        """Xvfb, then the window manager on it; None, or what went wrong."""
        self.wm = None
        r, w = os.pipe()
        # What the server says of itself, for when it does not serve.
        xvfb_log = tempfile.TemporaryFile("w+")
        self.xvfb = self.processes.start(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24",
                                          "-nolisten", "tcp"],
                                         pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=xvfb_log)
        os.close(w)
        number = b""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not number.endswith(b"\n"):
            chunk = os.read(r, 16)
            if not chunk:
                break
            number += chunk
        os.close(r)
        if not number.strip():
            return "Xvfb did not start"
        self.name = ":" + number.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.name)

        # The window manager is started on a display that answers: one that
        # does not is the server's own failure, told in its own words.
        def answers():
            return subprocess.run(["xdpyinfo"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  timeout=10).returncode == 0

        deadline = time.monotonic() + 10 * WAIT_SCALE
        answered = answers()
        while not answered and time.monotonic() < deadline and self.xvfb.poll() is None:
            time.sleep(0.1)
            answered = answers()
        if not answered:
            xvfb_log.seek(0)
            state = "still running" if self.xvfb.poll() is None else f"ended with {self.xvfb.returncode}"
            said = xvfb_log.read()
            return f"Xvfb on {self.name} does not answer ({state}): {said[-600:]!r}"
        # The window manager keeps its messages in a log under the cache
        # folder: one folder per display, so that a failure can tell them.
        wm_cache = new_workdir("wm")
        wm_log = tempfile.TemporaryFile("w+")
        self.wm = self.processes.start(["openbox"], env=dict(self.env, XDG_CACHE_HOME=wm_cache),
                                       stdout=subprocess.DEVNULL, stderr=wm_log)

        def managed():
            return "window id" in self.x(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"])

        deadline = time.monotonic() + 20 * WAIT_SCALE
        while time.monotonic() < deadline and not managed() and self.wm.poll() is None:
            time.sleep(0.1)
        if managed():
            return None
        wm_log.seek(0)
        said = wm_log.read()
        log_path = os.path.join(wm_cache, "openbox", "openbox.log")
        if os.path.exists(log_path):
            said += open(log_path, errors="replace").read()
        state = "still running" if self.wm.poll() is None else f"ended with {self.wm.returncode}"
        return f"the window manager did not start on {self.name} ({state}): {said[-600:]!r}"

    def x(self, argv):
        return subprocess.run(argv, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              text=True, timeout=10).stdout

    @staticmethod
    def wait_until(condition, seconds, what):
        deadline = time.monotonic() + seconds * WAIT_SCALE
        while time.monotonic() < deadline:
            if condition():
                return
            time.sleep(0.1)
        raise Failure(what)

    def managed(self):
        """The windows the window manager has taken on (its client list)."""
        out = self.x(["xprop", "-root", "_NET_CLIENT_LIST"])
        return {int(w, 16) for w in re.findall(r"0x[0-9a-fA-F]+", out.partition("#")[2])}

    def window_of(self, pid, seconds=30, process=None):
        """The window of the process once it is on the screen: mapped, and
        taken on by the window manager, so that what is done to it (clicks,
        keys, a close through the manager) reaches it. A window the program
        made and replaced before it was shown is never the one."""
        found = []

        def look():
            shown = self.x(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "--name", "."]).split()
            managed = self.managed() if shown else set()
            found[:] = [w for w in shown if int(w) in managed]
            return bool(found)

        try:
            self.wait_until(lambda: look() or (process is not None and process.poll() is not None), seconds,
                            f"no window of process {pid} within {seconds * WAIT_SCALE:g} s")
        except Failure as f:
            raise Failure(f"{f}: {self.describe_windows(pid)}; {process_state(pid)}")
        if not found:
            ended = process is not None and process.poll() is not None
            state = f" (it ended with {process.returncode})" if ended else ""
            raise Failure(f"no window of process {pid}{state}")
        return found[0]

    def describe_windows(self, pid):
        """What the display holds of the process, for a failure's message."""
        windows = self.x(["xdotool", "search", "--all", "--pid", str(pid)]).split()
        said = []
        for w in windows[:6]:
            info = self.x(["xwininfo", "-id", w])
            state = re.search(r"Map State: (\w+)", info)
            said.append(f"{w} {state.group(1) if state else 'gone'} {self.title(w)!r}")
        managed = ", ".join(str(w) for w in sorted(self.managed()))
        return f"windows of the process: {said or 'none'}, managed windows: {managed or 'none'}"

    def title(self, window):
        return self.x(["xdotool", "getwindowname", window]).strip()

    def click(self, window, x, y):
        # A person reads a screen before clicking on it. A click that comes
        # within milliseconds of a screen change (the caller has just read
        # the screen's report) is at times not taken by the window, on a
        # busy machine and in the sanitizer build above all.
        time.sleep(0.2)
        self.x(["xdotool", "mousemove", "--window", window, str(x), str(y), "click", "1"])

    def key(self, window, *keys):
        self.x(["xdotool", "key", "--window", window] + list(keys))

    def close_window(self, window):
        # The window manager's own close, as a user gives it from the title
        # bar or with the manager's key, not a kill of the window: asked of
        # the manager (_NET_CLOSE_WINDOW), which then asks the program. A key
        # press would go to whichever window is active when it arrives.
        r = subprocess.run(["wmctrl", "-i", "-c", hex(int(window))], env=self.env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, timeout=10)
        if r.returncode != 0:
            raise Failure(f"wmctrl could not ask the window manager to close {window}: {r.stdout.strip()}")

    def screenshot(self, path, window=None):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.x(["import", "-window", window or "root", path])
        return path


class Updater:
    """The simulator build, started in its own directory with the packages
    beside it; its screen reports are collected as they come."""

    def __init__(self, processes, program, directory, env, argv_prefix=(), stderr=None):
        self.dir = directory
        exe = os.path.join(directory, os.path.basename(program))
        shutil.copy2(program, exe)
        self.screens = []
        self.queue = queue.Queue()
        self.stderr_path = os.path.join(directory, "updater.stderr")
        # Standard error goes to the log, or where the caller says (a pipe).
        self.stderr = open(self.stderr_path, "w") if stderr is None else stderr
        # A runtime folder of this run's own holds the single-instance socket.
        runtime = os.path.join(directory, "run")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env = dict(env, XDG_RUNTIME_DIR=runtime)
        self.process = processes.start(list(argv_prefix) + [exe], env=env, cwd=directory, stdout=subprocess.PIPE,
                                       stderr=self.stderr, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            line = line.strip()
            if line.startswith("{"):
                try:
                    screen = json.loads(line)
                except ValueError:
                    continue
                self.screens.append(screen)
                self.queue.put(screen)

    def mark(self):
        """Where the screens shown from now on begin, for wait_screen's since."""
        return len(self.screens)

    def wait_screen(self, predicate, seconds, what, since=None):
        """The first screen, of all shown so far or of those from the mark
        since, that the predicate takes."""
        if since is not None:
            return self._wait_screen_since(predicate, seconds, what, since)
        seconds *= WAIT_SCALE
        deadline = time.monotonic() + seconds
        for screen in self.screens:
            if predicate(screen):
                return screen
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                last = self.screens[-1] if self.screens else None
                raise Failure(f"{what}: not shown within {seconds} s; last screen {last}")
            try:
                screen = self.queue.get(timeout=min(left, 0.5))
            except queue.Empty:
                if self.process.poll() is not None:
                    raise Failure(f"{what}: the updater ended with {self.process.returncode}")
                continue
            if predicate(screen):
                return screen

    def _wait_screen_since(self, predicate, seconds, what, since):
        seconds *= WAIT_SCALE
        deadline = time.monotonic() + seconds
        checked = since
        while True:
            while checked < len(self.screens):
                screen = self.screens[checked]
                checked += 1
                if predicate(screen):
                    return screen
            if time.monotonic() >= deadline:
                raise Failure(f"{what}: not shown within {seconds} s; last screen {self.last()}")
            if self.process.poll() is not None and checked >= len(self.screens):
                raise Failure(f"{what}: the updater ended with {self.process.returncode}")
            time.sleep(0.05)

    def last(self):
        return self.screens[-1] if self.screens else None


def process_state(pid):
    """The process's state and where each thread waits, for a failure's
    message."""
    try:
        threads = []
        for tid in sorted(os.listdir(f"/proc/{pid}/task"), key=int)[:12]:
            stat = open(f"/proc/{pid}/task/{tid}/stat").read()
            comm = stat[stat.index("(") + 1:stat.rindex(")")]
            state = stat[stat.rindex(")") + 2]
            wchan = open(f"/proc/{pid}/task/{tid}/wchan").read().strip() or "-"
            threads.append(f"{comm}:{state}:{wchan}")
        return f"process {pid} threads " + " ".join(threads)
    except (OSError, ValueError):
        return f"process {pid} is gone"


def status_is(status):
    return lambda s: s["status"] == status


def is_final(screen):
    """The complete or the error screen: where a run ends."""
    return screen["status"] in (Status.COMPLETE, Status.ERROR)


_workdirs = []


def new_workdir(name):
    """A folder for one run's packages, program copy and logs. It goes when
    the scenario ends (each copy of the sanitizer build alone is over
    100 MB); its logs stay with the test artifacts."""
    path = tempfile.mkdtemp(prefix=f"qvl-e2e-{name}-")
    _workdirs.append(path)
    return path


def remove_workdir(path):
    """Keeps the folder's logs with the test artifacts and removes it."""
    if path not in _workdirs:
        return
    _workdirs.remove(path)
    logs = os.path.join(os.environ.get("QVL_ARTIFACTS_DIR", "build/test-artifacts"), "logs")
    for entry in os.listdir(path) if os.path.isdir(path) else []:
        if entry.endswith((".log", ".stderr")):
            keep = os.path.join(logs, os.path.basename(path))
            os.makedirs(keep, exist_ok=True)
            shutil.copy2(os.path.join(path, entry), keep)
    shutil.rmtree(path, ignore_errors=True)


@atexit.register
def _remove_workdirs():
    for path in list(_workdirs):
        remove_workdir(path)


def main(scenarios):
    """Runs the scenario named on the command line; exit 77 when skipped."""
    name = sys.argv[1]
    try:
        scenarios[name]()
    except Skip as s:
        log(f"SKIPPED: {s}")
        sys.exit(77)
    except Failure as f:
        log(f"FAIL: {f}")
        sys.exit(1)
    log(f"{name}: passed")
