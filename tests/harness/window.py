"""velkin's window from Windows: post_message.exe (harness/post_message.cpp,
built by CMake) runs under the sandbox's prefix, finds the window of class
VELKIN and, when the test says so, posts WM_CLOSE, File > Exit or any message,
or pings the window with WM_NULL.

    with Poster(sb, "close") as poster:     # started ahead: Wine takes a while
        assert poster.line() == "found"
        fired = poster.fire()               # the moment the test measures from
        assert poster.line() == "posted"

The tool's path: VELKIN_POST_MESSAGE (set by CTest), else the build tree's.
"""

import os
import subprocess
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

WM_NULL = 0x0000
WM_CLOSE = 0x0010
WM_COMMAND = 0x0111


def post_message_exe():
    path = os.environ.get("VELKIN_POST_MESSAGE") or os.path.join(
        os.environ.get("VELKIN_BUILD") or os.path.join(REPO, "build", "windows"),
        "tests", "post_message.exe")
    if not os.path.exists(path):
        raise RuntimeError("no post_message.exe at %s (build the windows preset)" % path)
    return path


class Poster:
    """post_message.exe WHAT, set off by a trigger file in the prefix's C:\\.
    WHAT: "close", "exit", "ping", or (message, wparam, lparam)."""

    _serial = 0

    def __init__(self, sb, what, seconds=60, exe=None):
        if isinstance(what, tuple):
            what = "%d,%d,%d" % what
        Poster._serial += 1
        self.sb = sb
        self.name = "post_%s_%d_%d.now" % (what.replace(",", "_"), os.getpid(), Poster._serial)
        self.trigger = os.path.join(sb.prefix, "drive_c", self.name)
        if os.path.exists(self.trigger):
            os.unlink(self.trigger)
        self.p = sb.wine(exe or post_message_exe(), what, "C:\\" + self.name, seconds,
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
