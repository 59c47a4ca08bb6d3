"""The poster: post_message.exe (harness/post_message.cpp, built by CMake)
runs under the sandbox's prefix, finds velkin's window (class VELKIN) and, when
the test says so, posts WM_CLOSE, File > Exit or any message,
or pings the window with WM_NULL.

    with Poster(sb, "close") as poster:     # started ahead: Wine takes a while
        assert poster.line() == "found"
        fired = poster.fire()               # the moment the test measures from
        assert poster.line() == "posted"

    post_now(sb, "close")                   # at once, waiting for it to be posted
    post_now(sb, (WM_COMMAND, 1, 0), box.handle)    # to another of velkin's windows
"""

import os
import subprocess
import time

from . import paths

WM_NULL = 0x0000
WM_CLOSE = 0x0010
WM_COMMAND = 0x0111


def _what(what):
    return "%d,%d,%d" % what if isinstance(what, tuple) else what


def post_now(sb, what, handle=None, timeout=60):
    """post_message.exe WHAT at once (no trigger), to velkin's main window or
    to the window `handle`; waits for it and fails unless it posted."""
    argv = [paths.tool("post_message"), _what(what), "-", timeout]
    if handle is not None:
        argv.append(handle)
    p = sb.wine(*argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        out, _ = p.communicate(timeout=timeout + 30)
    except subprocess.TimeoutExpired:
        sb.stop(p)
        raise RuntimeError("post_message.exe %s: still running after %d s" % (_what(what),
                                                                              timeout + 30))
    text = out.decode(errors="replace")
    if p.returncode != 0 or "posted" not in text:
        raise RuntimeError("post_message.exe %s: exit %d: %s" % (_what(what), p.returncode,
                                                                 text.strip()))


class Poster:
    """post_message.exe WHAT, set off by a trigger file in the prefix's C:\\.
    WHAT: "close", "exit", "ping", or (message, wparam, lparam)."""

    _serial = 0

    def __init__(self, sb, what, seconds=60, exe=None):
        what = _what(what)
        Poster._serial += 1
        self.sb = sb
        self.name = "post_%s_%d_%d.now" % (what.replace(",", "_"), os.getpid(), Poster._serial)
        self.trigger = os.path.join(sb.prefix, "drive_c", self.name)
        if os.path.exists(self.trigger):
            os.unlink(self.trigger)
        self.p = sb.wine(exe or paths.tool("post_message"), what, "C:\\" + self.name, seconds,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def line(self):
        """The tool's next line of output ("found", "posted", "ping answered ...")."""
        return self.p.stdout.readline().decode(errors="replace").strip()

    def fire(self):
        """Makes the trigger file; returns the time.monotonic() of that moment."""
        with open(self.trigger, "w"):
            pass
        return time.monotonic()

    def close(self):
        self.sb.stop(self.p)
        if os.path.exists(self.trigger):
            os.unlink(self.trigger)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
