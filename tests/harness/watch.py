"""velkin's main window watched from outside: `velkin_window_tool watch`
(tests/ui/window_tool.cpp) under the sandbox's prefix prints, at each
change, the state the wineserver keeps for the thread of velkin's main
window (menu mode and its owner, the window moved or sized, the mouse
capture, the active window), the window's rectangle and the popup menus on
the screen. Each line is stamped with time.monotonic() as it arrives, the
clock the X actions (xdriver.py) are stamped with.

    watch = Watch(sb)
    main = watch.wait_main()                 # handle, pid, thread, scroll arrow size
    at = watch.wait(lambda s: s is not None and s.popups, after, 2.0)
"""

import collections
import subprocess
import threading
import time

from . import paths
from .wait import until

WATCH_SECONDS = 600


State = collections.namedtuple(
    "State", "ms flags capture menu_owner move_size active focus rect client popups")


def parse_state(line):
    f = line.split()
    numbers = [int(v) for v in f[1:]]
    return State(float(f[0]), numbers[0], numbers[1], numbers[2], numbers[3], numbers[4],
                 numbers[5], tuple(numbers[6:10]), tuple(numbers[10:14]), numbers[14])


class Watch:
    """velkin_window_tool watch, under the sandbox's prefix: the main window
    (handle, pid, thread, the scroll bar's arrow size) and every state seen,
    as (time.monotonic() of arrival, State); `gone` is the arrival of the
    line that says the window is no more."""

    def __init__(self, sb, seconds=WATCH_SECONDS):
        self.sb = sb
        self.states = []
        self.gone = None
        self.main = None
        self.ended = False
        self.lines = []
        self._lock = threading.Lock()
        self.p = sb.wine(paths.tool("window_tool"), "watch", seconds, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT)
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        for raw in self.p.stdout:
            now = time.monotonic()
            line = raw.decode(errors="replace").strip()
            with self._lock:
                self.lines.append(line)
                if line.startswith("main "):
                    f = line.split()
                    self.main = {"handle": int(f[1]), "pid": int(f[2]), "thread": int(f[3]),
                                 "cx_vscroll": int(f[4]), "cy_vscroll": int(f[5])}
                elif line.startswith("gone "):
                    self.gone = now
                elif line[:1].isdigit():
                    self.states.append((now, parse_state(line)))
        with self._lock:
            self.ended = True

    def wait_main(self, timeout=30):
        if not until(lambda: self.main or self.ended, timeout, 0.02) or not self.main:
            raise RuntimeError("velkin_window_tool watch found no main window: %s"
                               % " | ".join(self.lines))
        until(lambda: self.states, timeout, 0.02)
        return self.main

    def current(self):
        with self._lock:
            return self.states[-1][1] if self.states else None

    def wait(self, test, after, timeout, interval=0.005):
        """The arrival time of the first state that came after `after` and
        passes test(state) (test(None) stands for the window gone); None
        when none came within `timeout` seconds of now."""
        def found():
            with self._lock:
                for t, state in self.states:
                    if t >= after and test(state):
                        return t
                if self.gone is not None and self.gone >= after and test(None):
                    return self.gone
            return None

        return until(found, timeout, interval)

    def close(self):
        self.sb.stop(self.p)
