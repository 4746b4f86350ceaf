#!/usr/bin/env python3
"""Another local user (uid 65534) holding what the updater uses at start.

    squatter.py CASE [ARG]

Sets up CASE as that user, prints "ready" and holds it until its standard
input closes (at most 120 s). Cases:

  toolkit-lock PATH   holds a write lock (fcntl) on PATH, a 0666 file
  abstract NAME       listens on the abstract Unix socket NAME, never accepts
  abstract-full NAME  the same with its backlog filled, so connects block
  socket PATH         listens on a Unix socket at PATH, never accepts
  folder PATH NAME MODE
                      makes the folder PATH with MODE (octal) and, unless
                      NAME is "-", listens in it on PATH/NAME, never accepting
  link PATH TARGET    makes the private folder TARGET and a symbolic link to
                      it at PATH
  stuck-start PATH    as the calling user, not another: leaves a socket at
                      PATH that nobody listens on and holds the lock beside it
                      (flock on PATH.lock), as a start stuck after taking it
"""

import fcntl
import os
import select
import socket
import sys

OTHER_UID = 65534


def become_other_user():
    os.setgroups([])
    os.setresgid(OTHER_UID, OTHER_UID, OTHER_UID)
    os.setresuid(OTHER_UID, OTHER_UID, OTHER_UID)


def listener(address, fill):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(address)
    s.listen(0)
    held = [s]
    if fill:
        # A queue of length 0 takes one connection; further ones find it full.
        for _ in range(64):
            c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            c.setblocking(False)
            try:
                c.connect(address)
            except BlockingIOError:
                c.close()
                break
            held.append(c)
    return held


def main():
    case = sys.argv[1]
    arg = sys.argv[2] if len(sys.argv) > 2 else ""
    held = []
    if case == "toolkit-lock":
        # An existing file is opened before the uid changes, so its mode
        # does not matter; a new one is made by the other user, as 0666.
        try:
            fd = os.open(arg, os.O_RDWR)
            become_other_user()
        except FileNotFoundError:
            become_other_user()
            os.umask(0)
            fd = os.open(arg, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o666)
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        held.append(fd)
    elif case in ("abstract", "abstract-full"):
        become_other_user()
        held = listener("\0" + arg, case == "abstract-full")
    elif case == "socket":
        become_other_user()
        held = listener(arg, False)
    elif case == "folder":
        become_other_user()
        os.umask(0)
        os.mkdir(arg, int(sys.argv[4], 8))
        if sys.argv[3] != "-":
            held = listener(os.path.join(arg, sys.argv[3]), False)
    elif case == "link":
        become_other_user()
        os.mkdir(sys.argv[3], 0o700)
        os.symlink(sys.argv[3], arg)
    elif case == "stuck-start":
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(arg)
        stale.close()
        fd = os.open(arg + ".lock", os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        held.append(fd)
    else:
        sys.exit(f"unknown case {case}")
    print("ready", flush=True)
    select.select([sys.stdin], [], [], 120)


if __name__ == "__main__":
    main()
