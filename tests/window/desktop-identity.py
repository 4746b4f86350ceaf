#!/usr/bin/env python3
"""The window is known to the desktop: its WM_CLASS is the StartupWMClass of
the desktop entry (so that docks, task bars and Alt-Tab match it to its
launcher) and it carries our own icon as _NET_WM_ICON, read with xprop.
Run under tests/support/with-xvfb --wm.

desktop-identity.py PROGRAM DESKTOP_ENTRY ICON_PNG"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

program, entry, icon = sys.argv[1:4]


def fail(what):
    print("FAIL:", what)
    sys.exit(1)


def x(argv):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=20).stdout


def entry_key(key):
    for line in open(entry, encoding="utf-8"):
        if line.startswith(key + "="):
            return line.strip().split("=", 1)[1]
    return None


runtime = tempfile.mkdtemp()  # the single-instance socket: this run's own
process = subprocess.Popen([program], env=dict(os.environ, XDG_RUNTIME_DIR=runtime, LANGUAGE="en"),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    window = ""
    deadline = time.monotonic() + 60  # a sanitizer build on a loaded machine starts slowly
    while not window and time.monotonic() < deadline and process.poll() is None:
        window = (x(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(process.pid), "--name", "."]).split()
                  or [""])[0]
        if not window:
            time.sleep(0.1)
    if not window:
        fail("no window appeared")

    wm_class = x(["xprop", "-id", window, "WM_CLASS"])
    names = re.findall(r'"([^"]*)"', wm_class)
    wanted = entry_key("StartupWMClass")
    if wanted is None:
        fail(f"{entry} has no StartupWMClass")
    if len(names) != 2 or names[1] != wanted:
        fail(f"WM_CLASS {wm_class.strip()!r}, the desktop entry's StartupWMClass is {wanted!r}")
    print(f"WM_CLASS {names} matches StartupWMClass={wanted}")

    rgba = subprocess.run(["convert", icon, "-depth", "8", "rgba:-"], stdout=subprocess.PIPE, timeout=20).stdout
    size = subprocess.run(["identify", "-format", "%w %h", icon], stdout=subprocess.PIPE, text=True,
                          timeout=20).stdout.split()

    def window_icon():
        values = x(["xprop", "-id", window, "-notype", "32c", "_NET_WM_ICON"]).partition("=")[2]
        return [int(v) for v in values.replace(",", " ").split() if v.strip().lstrip("-").isdigit()]

    # The toolkit may show the window with an icon of its own before the
    # program's arrives: the program's is waited for, within a bound.
    numbers = window_icon()
    deadline = time.monotonic() + 60
    while numbers[:2] != [int(size[0]), int(size[1])] and time.monotonic() < deadline and process.poll() is None:
        time.sleep(0.1)
        numbers = window_icon()
    if len(numbers) < 2:
        fail("the window has no _NET_WM_ICON")
    width, height = numbers[0], numbers[1]
    pixels = numbers[2:2 + width * height]
    if [width, height] != [int(size[0]), int(size[1])] or len(pixels) != width * height:
        fail(f"_NET_WM_ICON is {width} by {height} with {len(pixels)} pixels, the icon {size}")
    # Opaque pixels exactly; the anti-aliased edge within the rounding of
    # the toolkit's premultiplied image.
    for i, argb in enumerate(pixels):
        r, g, b, a = rgba[4 * i:4 * i + 4]
        got = ((argb >> 16) & 255, (argb >> 8) & 255, argb & 255, (argb >> 24) & 255)
        slack = 0 if a == 255 else 8 if a > 16 else 255
        if abs(got[3] - a) > 1 or any(abs(p - q) > slack for p, q in zip(got[:3], (r, g, b))):
            fail(f"_NET_WM_ICON pixel {i % width},{i // width} is {got}, the icon's {(r, g, b, a)}")
    print(f"_NET_WM_ICON is the {width} by {height} icon")
finally:
    process.terminate()
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(5)
    shutil.rmtree(runtime, ignore_errors=True)
