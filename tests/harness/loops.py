"""The platform's modal loops on the shipped velkin.exe, driven as a user
drives them (real keys and mouse through the X server, harness/xdriver.py)
and watched from outside: `velkin_window_tool watch` (tests/ui/window_tool.cpp)
prints, at each change, the state the wineserver keeps for the thread of
velkin's main window (menu mode and its owner, the window moved or sized,
the mouse capture, the active window), the window's rectangle and the
popup menus on the screen. Each line is stamped with time.monotonic() as it
arrives, the clock the X actions are stamped with.

A loop is a list of steps: an X action and the state that shows it was acted
on (the File menu open, its popup gone, the capture released, the window
moved by 8 pixels ...). A run does the steps one after the other, each once
the one before was acted on and held for a moment, optionally under a
flood (loadgen through the sandbox, harness/loadgen.py) with a receiver
counting what velkin forwards, in bins, before, during and after the loop.

    session = Session(sb)                   # velkin started, watched, focused
    result = session.run(LOOPS["file_menu"], traffic, flood_rate=25000)
    session.close()
    print(loop_figures.result_line(result))

The watcher is watch.py; what velkin forwarded around a loop, and a
result in one line, loop_figures.py.

Shared by tests/load/test_loops.py and scripts/loop_times.py.
"""

import collections
import subprocess
import time

from .loop_figures import BIN_MS, FLOOD_TAG, forwarding
from .watch import Watch
from .xdriver import XDriver

# An action is acted on within this (the About box's bound under a flood,
# tests/load/test_flood.py).
ANSWER_SECONDS = 2.0
# The keys come this long after the window took the focus: pressed at once,
# they are lost now and then (Wine's unmanaged window not yet taking keys).
SETTLE_SECONDS = 2.0
# The flood runs this long before the first action (velkin's receive buffer
# fills within half a second at twice the rate it forwards), and on for
# AFTER_SECONDS once the last was acted on, and SLACK_SECONDS more for
# answers that are slow on a slow machine.
LEAD_SECONDS = 1.0
AFTER_SECONDS = 1.0
SLACK_SECONDS = 3.0
# The first part of the flood left out of "before": the receiver's first
# packets are velkin's first.
SKIP_SECONDS = 0.2
# An action not acted on within the flood is waited for until this long
# after the flood's end, for the figures.
LATE_SECONDS = 10.0

# -- the loops: steps and the states that show them acted on -------------------------

Step = collections.namedtuple("Step", "name act done hold")
Loop = collections.namedtuple("Loop", "name title steps")


def key(keys):
    return lambda session: session.x.key(keys)


def menu_open(session, state):
    return state is not None and state.menu_owner == session.handle and state.popups >= 1


def popup_closed(session, state):
    return state is not None and state.popups == 0


def menu_left(session, state):
    return state is not None and state.menu_owner == 0 and state.popups == 0


def window_gone(session, state):
    return state is None


def capture_taken(session, state):
    return state is not None and state.capture == session.handle and state.menu_owner == 0


def capture_released(session, state):
    return state is not None and state.capture == 0


def moving(session, state):
    return state is not None and state.move_size == session.handle and state.popups == 0


def moved_by(dx, dy, ended=False):
    """The window's rectangle moved by (dx, dy) from where the run began; in
    the move loop still, or (ended) out of it."""
    def done(session, state):
        if state is None:
            return False
        left, top, right, bottom = session.first.rect
        at = (state.rect[0] - left, state.rect[1] - top, state.rect[2] - right,
              state.rect[3] - bottom)
        in_loop = state.move_size == session.handle
        return at == (dx, dy, dx, dy) and (in_loop != ended) and (not ended or not state.capture)
    return done


def box_active(session, state):
    return state is not None and state.active not in (0, session.handle)


def main_active(session, state):
    return state is not None and state.active == session.handle and not state.menu_owner


def mouse_down(session):
    point = session.down_arrow()
    code = session.x.move(*point)
    return code or session.x.button_down(1)


def mouse_up(session):
    return session.x.button_up(1)


# Each step is held this long once acted on before the next (the time in the
# loop that forwarding is measured over is the sum of the holds).
HOLD = 0.3
MENU_HOLD = 1.0

LOOPS = collections.OrderedDict((loop.name, loop) for loop in [
    Loop("file_menu", "File menu open (Alt+F) / close (Escape, Escape)", [
        Step("Alt+F", key("alt+f"), menu_open, MENU_HOLD),
        Step("Escape", key("Escape"), popup_closed, HOLD),
        Step("Escape", key("Escape"), menu_left, 0)]),
    Loop("system_menu", "system menu open (Alt+Space) / close (Escape, Escape)", [
        Step("Alt+Space", key("alt+space"), menu_open, MENU_HOLD),
        Step("Escape", key("Escape"), popup_closed, HOLD),
        Step("Escape", key("Escape"), menu_left, 0)]),
    Loop("scroll_arrow", "scroll bar's down arrow pressed / released (mouse)", [
        Step("press", mouse_down, capture_taken, MENU_HOLD),
        Step("release", mouse_up, capture_released, 0)]),
    Loop("keyboard_move", "keyboard move (Alt+Space, M, Right, Right, Down, Enter)", [
        Step("Alt+Space", key("alt+space"), menu_open, HOLD),
        Step("M", key("m"), moving, HOLD),
        Step("Right", key("Right"), moved_by(8, 0), HOLD),
        Step("Right", key("Right"), moved_by(16, 0), HOLD),
        Step("Down", key("Down"), moved_by(16, 8), HOLD),
        Step("Enter", key("Return"), moved_by(16, 8, ended=True), 0)]),
    Loop("file_exit", "File, Exit (Alt+F, X)", [
        Step("Alt+F", key("alt+f"), menu_open, MENU_HOLD),
        Step("X", key("x"), window_gone, 0)]),
    # For comparison: the About box's own loop and the close by Alt+F4.
    Loop("about", "About box open (Alt+/) / close (Escape)", [
        Step("Alt+/", key("alt+slash"), box_active, MENU_HOLD),
        Step("Escape", key("Escape"), main_active, 0)]),
    Loop("alt_f4", "Alt+F4", [
        Step("Alt+F4", key("alt+F4"), window_gone, 0)]),
])

# The loops velkin ends in.
ENDING = {"file_exit", "alt_f4"}


def flood_seconds(loop):
    """How long a flood lasts for one run of `loop`."""
    return LEAD_SECONDS + sum(step.hold for step in loop.steps) + AFTER_SECONDS + SLACK_SECONDS


# -- one velkin, watched ----------------------------------------------------------------

class Session:
    """velkin.exe started in the sandbox (its settings written already),
    watched, its X window focused and settled: ready for runs."""

    def __init__(self, sb, start=None):
        """start: a function that starts velkin and returns its Popen once
        its port is bound (default: the sandbox's start_velkin)."""
        self.sb = sb
        self.x = XDriver(sb.wine_env)
        self.velkin = self.watch = None
        try:
            if start is None:
                self.velkin = sb.start_velkin()
                sb.wait_for_port(process=self.velkin)
            else:
                self.velkin = start()
            self.watch = Watch(sb)
            self.main = self.watch.wait_main()
            self.handle = self.main["handle"]
            self.window = self.x.wait_window("velkin", 30, visible=True)
            if self.window is None:
                raise RuntimeError("no X window titled velkin")
            if self.x.focus(self.window) != 0:
                raise RuntimeError("xdotool could not focus velkin's window")
            time.sleep(SETTLE_SECONDS)
        except BaseException:
            self.close()
            raise
        self.first = self.watch.current()

    def running(self):
        return self.velkin is not None and self.velkin.poll() is None

    def down_arrow(self):
        """The screen point at the middle of the scroll bar's down arrow: right
        of the client area, at its bottom; fails when the window has no room
        for a scroll bar there."""
        state = self.watch.current()
        x, y, width, height = state.client
        cx, cy = self.main["cx_vscroll"], self.main["cy_vscroll"]
        if state.rect[2] - (x + width) < cx:
            raise RuntimeError("no scroll bar: window %s, client area %s" % (state.rect,
                                                                           state.client))
        return x + width + cx // 2, y + height - cy // 2

    def run(self, loop, traffic=None, flood_rate=0, universes=256):
        """The loop's steps, each once the one before was acted on (or not
        within its wait) and held; under a flood at `flood_rate` (pps) when
        given. Returns a dict: "steps" [{"name", "ms": from the action to the
        state that shows it acted on (None: never)}], and with a flood "sent",
        "got" (loadgen's reports), "forwarding" {"before", "during", "after"}
        (see forwarding()), "flood" (start, end), "offered" pps."""
        self.first = self.watch.current()
        result = {"loop": loop.name, "steps": [], "flood_rate": flood_rate}
        receiver = sender = None
        seconds = flood_seconds(loop)
        if flood_rate:
            receiver, receive_report = traffic.start_receiver(
                quiet=1.0, limit=seconds + LATE_SECONDS + 10, bins_ms=BIN_MS)
            sender, send_report = traffic.start_sender(
                [("paced", FLOOD_TAG, flood_rate, seconds)], universes=universes)
            started = time.monotonic()
            time.sleep(LEAD_SECONDS)
        try:
            for step in loop.steps:
                before = self.watch.current()
                acted = time.monotonic()
                code = step.act(self)
                if code:
                    raise RuntimeError("xdotool failed (%s) for %s" % (code, step.name))
                if flood_rate:
                    # Until the flood and its backlog are through, for the figures.
                    wait = max(ANSWER_SECONDS, started + seconds + LATE_SECONDS - acted)
                else:
                    wait = ANSWER_SECONDS + LATE_SECONDS
                done = self.watch.wait(lambda s: step.done(self, s), acted, wait)
                result["steps"].append({
                    "name": step.name, "acted": acted, "done": done,
                    "ms": None if done is None else 1000 * (done - acted),
                    "before": before, "state": self.watch.current()})
                if done is None:
                    break
                time.sleep(step.hold)
            if flood_rate:
                sent = traffic.finish_sender(sender, send_report, seconds + LATE_SECONDS + 30)
                sender = None
                got = traffic.finish_receiver(receiver, receive_report, LATE_SECONDS + 40)
                receiver = None
                phase = sent["phases"][0]
                flood = (phase["start_ns"] / 1e9, phase["end_ns"] / 1e9)
                steps = result["steps"]
                last = steps[-1]["done"] or flood[1]
                result.update({
                    "sent": sent, "got": got, "flood": flood,
                    "offered": phase["sent"] / phase["elapsed"] if phase["elapsed"] else 0,
                    "forwarding": {
                        "before": forwarding(got, flood[0] + SKIP_SECONDS, steps[0]["acted"]),
                        "during": (forwarding(got, steps[0]["done"], steps[-1]["acted"])
                                   if steps[0]["done"] and len(steps) > 1 else None),
                        "after": (None if loop.name in ENDING else
                                  forwarding(got, last, min(last + AFTER_SECONDS, flood[1])))}})
        finally:
            if sender is not None:
                self.sb.stop(sender)
            if receiver is not None:
                self.sb.stop(receiver)
        if loop.name in ENDING:
            result["exit"] = self.wait_exit()
        return result

    def wait_exit(self, timeout=15):
        """velkin's exit code once it ends; None when it runs on."""
        try:
            return self.velkin.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def close(self):
        """Ends velkin as a user does (Escape out of any menu or box, then
        Alt+F4: killed in a loop, it leaves Wine holding its socket now and
        then), then by its pid; and the watch."""
        if self.running():
            state = self.watch.current() if self.watch else None
            if state is not None and (state.menu_owner or state.move_size or state.capture):
                self.x.key("Escape")
                self.x.key("Escape")
            self.x.key("alt+F4")
            self.wait_exit(5)
        if self.velkin is not None:
            self.sb.stop(self.velkin)
        if self.watch is not None:
            self.watch.close()
