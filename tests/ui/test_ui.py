#!/usr/bin/env python3
"""UI tests of velkin.exe under Wine and Xvfb.

Each run writes C:\\Zendrel.cfg, starts velkin inside a network sandbox
(tests/net/sandbox.py), and drives it with velkin_ui_driver.exe (driver.cpp),
run under Wine in the same prefix and namespace: one driver command per step,
each printing what it got for every check. Real keystrokes and mouse clicks go
through Xvfb with xdotool. Packets are sent from the controller namespace and
received in the receivers namespace with tests/net/peer.py.

    test_ui.py [--driver EXE] [--artifacts DIR] [--only RUN[,RUN...]]

Needs VELKIN_WINE_ROOT (tests/wine/setup.sh ROOT) and root (namespaces).
Exits 0 when every check passed.
"""

import argparse
import json
import os
import struct
import subprocess
import sys
import time
import traceback
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

from harness import peer
from harness.sandbox import Sandbox

PEER = os.path.join(REPO, "tests", "harness", "peer.py")
BUILD = os.environ.get("VELKIN_BUILD") or os.path.join(REPO, "build", "windows")

RECEIVERS = ("2.0.0.10", "2.0.0.11", "2.0.0.12")
WSAENETDOWN = 10050
FD_READ = 1

# Routes listed out of order: the window lists them by universe.
ROUTES = b"velkin UI test routes\n3\n2.0.0.11\n255\n2.0.0.12\n0\n2.0.0.10\n#end\n"
ROUTE_LINES = ["Universe 0 send to 2.0.0.10", "Universe 3 send to 2.0.0.11",
               "Universe 255 send to 2.0.0.12"]
ROUTED = {0: "2.0.0.10", 3: "2.0.0.11", 255: "2.0.0.12"}
NO_ROUTES = b"velkin UI test, no routes\n#end\n"


class Report:
    """One line per check; failed() says whether any failed."""

    def __init__(self):
        self.passed = 0
        self.failures = []

    def check(self, name, ok, got, expected=None):
        if ok:
            self.passed += 1
            print("PASS %s: %s" % (name, got), flush=True)
        else:
            self.failures.append(name)
            print("FAIL %s: got %s, expected %s" % (name, got, expected), flush=True)
        return ok


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def read_png(path):
    """(width, height, rows) of an 8-bit RGB PNG; raises on a bad file. Every
    chunk's CRC and the zlib stream's Adler-32 are checked."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("no PNG signature")
    at, chunks = 8, []
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        crc = struct.unpack(">I", data[at + 8 + length:at + 12 + length])[0]
        if zlib.crc32(kind + body) != crc:
            raise ValueError("bad CRC in %s chunk" % kind)
        chunks.append((kind, body))
        at += 12 + length
    kinds = [k for k, _ in chunks]
    if kinds[0] != b"IHDR" or kinds[-1] != b"IEND":
        raise ValueError("chunks %s" % kinds)
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    if (depth, colour, interlace) != (8, 2, 0):
        raise ValueError("depth %d colour %d interlace %d" % (depth, colour, interlace))
    raw = zlib.decompress(b"".join(b for k, b in chunks if k == b"IDAT"))
    stride = 1 + 3 * width
    if len(raw) != stride * height:
        raise ValueError("%d bytes of pixels for %dx%d" % (len(raw), width, height))
    rows = [raw[y * stride + 1:(y + 1) * stride] for y in range(height)]
    if any(raw[y * stride] != 0 for y in range(height)):
        raise ValueError("a row with a filter")
    return width, height, rows


class Run:
    """One start of velkin: the driver's steps, keystrokes and packets."""

    def __init__(self, tests, sb, name):
        self.tests, self.sb, self.name = tests, sb, name
        self.report = tests.report
        self.velkin = None

    def check(self, what, ok, got, expected=None):
        return self.report.check("%s: %s" % (self.name, what), ok, got, expected)

    def start(self, settings, wait_port=True):
        path = self.sb.settings_path()
        if settings is None:
            if os.path.exists(path):
                os.unlink(path)
        else:
            self.sb.write_settings(settings)
        self.velkin = self.sb.start_velkin()
        if wait_port:
            self.sb.wait_for_port(timeout=30, process=self.velkin)

    def driver(self, *args):
        """Runs one driver command; returns its "info" values by key."""
        args = [str(a) for a in args]
        # Output goes to a file, not a pipe: a Wine process that the driver's
        # wine happens to start (services.exe on a fresh wineserver) inherits
        # it and outlives the driver.
        self.tests.steps += 1
        log = os.path.join(self.sb.workdir, "driver-%s-%d.log" % (self.name, self.tests.steps))
        with open(log, "wb") as f:
            p = self.sb.wine(self.tests.driver, *args, stdout=f, stderr=subprocess.STDOUT)
        try:
            p.wait(timeout=90)
        except subprocess.TimeoutExpired:
            self.sb.stop(p)
        with open(log, "rb") as f:
            out = f.read()
        text = out.decode("latin-1")
        lines = text.splitlines()
        for line in lines:
            print("    " + line, flush=True)
        failed = [l for l in lines if l.startswith("FAIL")]
        checks = [l for l in lines if l.startswith("ok ") or l.startswith("FAIL")]
        self.check("driver %s" % " ".join(args[:1] + [a for a in args[1:] if not a.startswith("Z:")]),
                   p.returncode == 0 and not failed and bool(checks),
                   "exit %s, %d checks, %d failed" % (p.returncode, len(checks), len(failed)),
                   "exit 0, every check ok")
        info = {}
        for line in lines:
            if line.startswith("info "):
                words = line.split()
                info.setdefault(words[1], []).append(words[2:])
        return info

    def artifact(self, name):
        return windows_path(os.path.join(self.tests.artifacts, "%s-%s.png" % (self.name, name)))

    def screenshot(self, info, name):
        """Checks the PNG the driver wrote; returns its rows."""
        path = os.path.join(self.tests.artifacts, "%s-%s.png" % (self.name, name))
        reported = info.get("png", [])
        try:
            width, height, rows = read_png(path)
        except (OSError, ValueError, zlib.error) as e:
            self.check("screenshot %s" % name, False, repr(e), "a readable PNG")
            return None
        size = [str(width), str(height)]
        self.check("screenshot %s decodes, %dx%d as the driver took it" % (name, width, height),
                   bool(reported) and reported[-1][:2] == size, "%s (driver: %s)" % (size, reported),
                   "the driver's size")
        return rows

    # -- keystrokes and clicks, through Xvfb ---------------------------------

    def xdotool(self, *args):
        r = subprocess.run(["xdotool"] + [str(a) for a in args], env=self.sb.wine_env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)
        return r.returncode, r.stdout.split()

    def x_window(self, title, reported):
        """The X window whose name is `title`, polled for; compared with the
        id the driver read from Wine (__wine_x11_whole_window)."""
        deadline = time.monotonic() + 30
        while True:
            status, ids = self.xdotool("search", "--name", "^%s$" % title)
            if status == 0 and ids:
                break
            if time.monotonic() > deadline:
                self.check("X window %r found" % title, False, ids, "one window")
                return None
            time.sleep(0.05)
        self.check("X window %r found by xdotool is the driver's" % title,
                   ids == [reported], ids, [reported])
        return ids[0]

    def key(self, window, keys):
        status, _ = self.xdotool("key", "--window", window, keys)
        self.check("xdotool key %s" % keys, status == 0, "exit %d" % status, "exit 0")

    def click(self, x, y):
        status, _ = self.xdotool("mousemove", "--sync", x, y, "click", "1")
        self.check("xdotool click at (%s,%s)" % (x, y), status == 0, "exit %d" % status, "exit 0")

    # -- packets ---------------------------------------------------------------

    def forwarding(self, when):
        """One ArtDmx packet per routed universe from the controller; each
        must arrive, whole, at its route's address from 2.0.0.1:6454."""
        out = os.path.join(self.sb.workdir, "received-%s-%s.json" % (self.name, when))
        receiver = self.sb.exec(self.sb.ns_receivers,
                                [sys.executable, PEER, "receive", "--out", out,
                                 "--expect", str(len(ROUTED)), "--quiet", "0.5", "--limit", "15"]
                                + sum((["--bind", a] for a in RECEIVERS), []),
                                stdout=subprocess.PIPE, text=True)
        ready = receiver.stdout.readline().strip()
        if not self.check("receiver ready (%s)" % when, ready == "ready", repr(ready), "'ready'"):
            self.sb.stop(receiver)
            return
        packets = [peer.artdmx(u, slots=24, sequence=i + 1) for i, u in enumerate(sorted(ROUTED))]
        sender = self.sb.exec(self.sb.ns_controller,
                              [sys.executable, PEER, "send"]
                              + sum((["--hex", p.hex()] for p in packets), []),
                              stdout=subprocess.PIPE, text=True)
        sent, _ = sender.communicate(timeout=30)
        self.check("sent (%s)" % when, sender.returncode == 0, sent.strip(), "sent %d" % len(packets))
        receiver.communicate(timeout=30)
        with open(out) as f:
            got = json.load(f)
        got = sorted((r["destination"], r["source"], r["source_port"], r["hex"]) for r in got)
        want = sorted((ROUTED[p[14]], "2.0.0.1", 6454, p.hex()) for p in packets)
        self.check("packets forwarded while %s" % when, got == want,
                   ["%s from %s:%d, %d bytes" % (d, s, sp, len(h) // 2) for d, s, sp, h in got],
                   ["%s from %s:%d, %d bytes" % (d, s, sp, len(h) // 2) for d, s, sp, h in want])

    # -- the end -----------------------------------------------------------------

    def finish(self, expect_exit=True):
        """velkin must have ended (or end within 30 s) with exit code 0."""
        if self.velkin is None:
            return
        try:
            code = self.velkin.wait(30)
        except subprocess.TimeoutExpired:
            code = None
        if expect_exit:
            self.check("velkin.exe exit code", code == 0, code, 0)
        if code is None:
            self.sb.stop(self.velkin)
        self.velkin = None


# -- the runs -----------------------------------------------------------------


def run_main(run):
    """Window, menu, route list, resizing, an unknown command, every way of
    opening and closing the About box, packets while it is open, File, Exit."""
    run.start(ROUTES)
    info = run.driver("main-window")
    main_x = info.get("main-window", [[None, None, None]])[0][2]
    rows = run.screenshot(run.driver("routes", "--png", run.artifact("routes"), *ROUTE_LINES),
                          "routes")
    if rows is not None:
        run.check("screenshot routes is not one colour", len(set(b"".join(rows))) > 1,
                  "%d byte values" % len(set(b"".join(rows))), "more than one")
    # Narrow first, so that lines are clipped; the wider size must redraw them whole.
    run.screenshot(run.driver("resize", 120, 140, "--png", run.artifact("narrow"), *ROUTE_LINES),
                   "narrow")
    run.screenshot(run.driver("resize", 640, 320, "--png", run.artifact("wide"), *ROUTE_LINES),
                   "wide")
    run.driver("unknown-command", 999)

    # Help, About ..., closed with BM_CLICK on OK.
    run.screenshot(run.driver("about-open", "menu", "--png", run.artifact("about")), "about")
    run.driver("about-close", "bm-click")

    # Alt+? by real keystroke, closed with Enter.
    main_x = run.x_window("velkin", main_x)
    if main_x:
        run.key(main_x, "alt+question")
        info = run.driver("about-open", "wait")
        about_x = run.x_window("About", info.get("about", [[None, None, None]])[0][2])
        if about_x:
            run.key(about_x, "Return")
        run.driver("about-close", "wait")

        # Alt+/ by real keystroke, closed with Escape.
        run.key(main_x, "alt+slash")
        info = run.driver("about-open", "wait")
        about_x = run.x_window("About", info.get("about", [[None, None, None]])[0][2])
        if about_x:
            run.key(about_x, "Escape")
        run.driver("about-close", "wait")

    # The close box (WM_SYSCOMMAND SC_CLOSE).
    run.driver("about-open", "menu")
    run.driver("about-close", "sc-close")

    # A real mouse click on OK.
    info = run.driver("about-open", "menu")
    point = info.get("ok-button-center")
    if run.check("OK button's centre reported", bool(point), point, "x y"):
        run.click(*point[0])
    run.driver("about-close", "wait")

    # Packets flow while the About box is open.
    run.driver("about-open", "menu")
    run.forwarding("the About box is open")
    run.driver("about-close", "bm-click")

    run.driver("quit", "exit")
    run.finish()


def run_blank(run):
    """No route: a blank client area; the close box ends the program."""
    run.start(NO_ROUTES)
    run.driver("main-window")
    rows = run.screenshot(run.driver("routes", "--png", run.artifact("blank")), "blank")
    if rows is not None:
        run.check("screenshot blank is one colour", len(set(rows)) == 1 and
                  len(set(rows[0][i:i + 3] for i in range(0, len(rows[0]), 3))) == 1,
                  "%d distinct rows" % len(set(rows)), "1")
    run.driver("quit", "sc-close")
    run.finish()


def run_close_message(run):
    run.start(ROUTES)
    run.driver("main-window")
    run.driver("quit", "wm-close")
    run.finish()


def run_socket_error(run, count):
    """A socket error notification: one "Connection to server failed" box
    (also for two notifications back to back); packets still flow while it
    is open; closing it ends the program with exit code 0."""
    run.start(ROUTES)
    run.driver("main-window")
    run.driver("post-socket-event", count, FD_READ, WSAENETDOWN)
    run.screenshot(run.driver("message-box", "Error", "Connection to server failed", "main",
                              "icon", "--png", run.artifact("box")), "box")
    if count == 1:
        run.forwarding("the error box is open")
    run.driver("close-box", "Error", "--exit")
    run.finish()


def run_settings_box(run, settings, text):
    """A settings file that cannot be used: one box, no window, exit code 0."""
    run.start(settings, wait_port=False)
    run.driver("message-box", "Zendrel", text, "none", "noicon", "--no-main")
    run.driver("close-box", "Zendrel", "--exit", "--no-main")
    run.finish()


def run_bind_failure(run):
    """Without 10.0.0.1: "Socket bind failed", owned by the main window,
    then the window opens with its routes."""
    run.start(ROUTES, wait_port=False)
    run.driver("message-box", "Critical Error", "Socket bind failed", "main", "icon",
               "--png", run.artifact("box"))
    run.driver("close-box", "Critical Error")
    run.driver("main-window")
    run.driver("routes", *ROUTE_LINES)
    run.driver("quit", "exit")
    run.finish()


RUNS = [
    # (name, receive_address, function)
    ("main", True, run_main),
    ("blank", True, run_blank),
    ("wm-close", True, run_close_message),
    ("socket-error", True, lambda run: run_socket_error(run, 1)),
    ("socket-error-twice", True, lambda run: run_socket_error(run, 2)),
    ("settings-missing", True,
     lambda run: run_settings_box(run, None, "Error opening config file.")),
    ("settings-empty", True, lambda run: run_settings_box(run, b"", "Error reading config file.")),
    ("bind-failure", False, run_bind_failure),
]


class Tests:
    def __init__(self, driver, artifacts):
        self.driver = driver
        self.artifacts = artifacts
        self.report = Report()
        self.steps = 0


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--driver", default=os.path.join(BUILD, "tests", "ui",
                                                         "velkin_ui_driver.exe"))
    parser.add_argument("--artifacts", default=os.path.join(BUILD, "tests", "ui", "artifacts"))
    parser.add_argument("--only", help="comma-separated run names")
    args = parser.parse_args()
    os.makedirs(args.artifacts, exist_ok=True)
    # Screenshots of an earlier run must not pass for this one's.
    for name in os.listdir(args.artifacts):
        if name.endswith(".png"):
            os.unlink(os.path.join(args.artifacts, name))
    tests = Tests(args.driver, args.artifacts)
    wanted = args.only.split(",") if args.only else [name for name, _, _ in RUNS]
    unknown = set(wanted) - {name for name, _, _ in RUNS}
    if unknown:
        parser.error("unknown runs: %s" % ", ".join(sorted(unknown)))
    started = time.monotonic()
    for receive_address in (True, False):
        runs = [(n, f) for n, r, f in RUNS if r == receive_address and n in wanted]
        if not runs:
            continue
        with Sandbox(receivers=RECEIVERS, receive_address=receive_address) as sb:
            for name, function in runs:
                print("== %s" % name, flush=True)
                run = Run(tests, sb, name)
                try:
                    function(run)
                except Exception:
                    tests.report.check("%s: ran to the end" % name, False,
                                       traceback.format_exc().strip(), "no exception")
                finally:
                    if run.velkin is not None and run.velkin.poll() is None:
                        tests.report.check("%s: velkin ended" % name, False, "still running",
                                           "ended")
                        sb.stop(run.velkin)
    report = tests.report
    print("%d checks passed, %d failed in %.1f s; screenshots in %s"
          % (report.passed, len(report.failures), time.monotonic() - started, args.artifacts))
    for name in report.failures:
        print("  failed: %s" % name)
    return 1 if report.failures else 0


if __name__ == "__main__":
    sys.exit(main())
