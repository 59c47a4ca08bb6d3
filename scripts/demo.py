#!/usr/bin/env python3
"""velkin at work, on a machine without its two networks.

Builds a private network of three namespaces (tests/harness/sandbox.py):

    controller 10.0.0.2  -->  velkin.exe under Wine  -->  receivers 2.0.0.x
                              10.0.0.1 | 2.0.0.1

then streams a moving chase at 44 frames a second on every universe of the
settings file (examples/Zendrel.cfg unless --settings says otherwise), lets
velkin route it, and prints once a second a table per route: the address,
the universe, packets per second, the first 8 slot values and whether every
packet arrived byte for byte as the controller sent it. It saves a
screenshot of velkin's window (build/run/velkin.png) and stops by itself
after --seconds (default 30) or on Ctrl-C, removing its namespaces either way.
At the end it writes what it saw as JSON (build/run/demo-report.json, see
write_report).

velkin runs under Wine in the prefix build/run/demo/prefix (made once), on
$DISPLAY or, where there is none, on an Xvfb display of its own
(tests/harness/wine.py).

Needs root (for the namespaces). Every packet stays inside them: the
controller's and the receivers' sockets are made inside their namespaces.

Usage: demo.py [--seconds N] [--settings FILE] [--exe velkin.exe]
               [--screenshot PNG] [--report JSON] [--wine-root DIR]
Exits 0 when every route carried packets and all of them arrived exactly as
sent, 1 otherwise.
"""

import argparse
import contextlib
import ctypes
import fcntl
import ipaddress
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import threading
import time

from harness import wine
from harness.artnet import ARTNET_PORT, artdmx
from harness.sandbox import Sandbox
from harness.xdriver import XDriver

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FPS = 44
SEND_NETWORK = ipaddress.ip_network("2.0.0.0/8")
SEND_ADDRESS = ipaddress.ip_address("2.0.0.1")
# Slots per packet, route by route in turn: velkin forwards each packet at its
# own length, so the receivers see these lengths too.
SLOT_COUNTS = (512, 128, 24)
CLONE_NEWNET = 0x40000000
MESSAGE_CAPTIONS = ("Critical Error", "Error", "Zendrel")


class Stop(Exception):
    """Ctrl-C, or a signal that asks the demo to end."""


# -- the settings file, read the way velkin reads it ---------------------------
# (routing/settings_text.cpp; tests/unit/test_demo_routes.py holds this to the
# cases of velkin's own parser)

SETTINGS_READ_LIMIT = 6000
INADDR_NONE = "255.255.255.255"
_WHITE_SPACE = rb"[ \t\n\v\f\r]"
_ADDRESS_PART = re.compile(rb"0[xX]([0-9a-fA-F]+)|(0[0-7]*)|([1-9][0-9]*)")


def universe_number(token):
    """A 32-bit strtoul of the token, wrapped to a byte, as velkin does: a
    value past 2^32 - 1 is 2^32 - 1, with a minus or without."""
    match = re.match(_WHITE_SPACE + rb"*([+-]?)([0-9]*)", token)
    value = int(match.group(2) or b"0")
    if value > 0xFFFFFFFF:
        return 0xFF
    if match.group(1) == b"-":
        value = -value & 0xFFFFFFFF
    return value & 0xFF


def address_text(token):
    """The address Windows' inet_addr makes of an address line, as text. It
    reads up to a NUL; one to four parts split by dots, each decimal, octal
    (a leading 0) or hex (0x), the last one filling the bytes the others
    leave ("2.0.0" is 2.0.0.0, "2.1" is 2.0.0.1), then the end or white space
    and anything after it. Anything else, and a part too large for its
    bytes, is INADDR_NONE; a lone space is 0.0.0.0."""
    token = token.split(b"\0", 1)[0]
    if token == b" ":
        return "0.0.0.0"
    parts = re.split(_WHITE_SPACE, token, maxsplit=1)[0].split(b".")
    if len(parts) > 4:
        return INADDR_NONE
    values = []
    for part in parts:
        match = _ADDRESS_PART.fullmatch(part)
        if not match:
            return INADDR_NONE
        hexadecimal, octal, decimal = match.groups()
        values.append(int(hexadecimal, 16) if hexadecimal else
                      int(octal, 8) if octal else int(decimal))
    last = values.pop()
    if any(value > 0xFF for value in values) or last >> (8 * (4 - len(values))):
        return INADDR_NONE
    for at, value in enumerate(values):
        last |= value << (8 * (3 - at))
    return str(ipaddress.IPv4Address(last))


def read_routes(data):
    """{universe: address text} of a settings file's bytes: the first 6000
    bytes, CR LF as LF, Ctrl-Z ends, and a CR that ends the bytes read is LF
    when LF follows it in the file; lines that are not empty, a header, then
    universe and address lines up to #end."""
    text, ctrl_z, _ = data[:SETTINGS_READ_LIMIT].partition(b"\x1a")
    text = text.replace(b"\r\n", b"\n")
    if not ctrl_z and text.endswith(b"\r") and data[SETTINGS_READ_LIMIT:][:1] == b"\n":
        text = text[:-1] + b"\n"
    tokens = [t for t in text.split(b"\n") if t]
    routes = {}
    for at in range(1, len(tokens) - 1, 2):
        universe, address = tokens[at], tokens[at + 1]
        if universe.startswith(b"#end") or address.startswith(b"#end"):
            break
        routes[universe_number(universe)] = address_text(address)
    return routes


# -- sockets inside a namespace ----------------------------------------------------

_libc = ctypes.CDLL(None, use_errno=True)


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        error = ctypes.get_errno()
        raise OSError(error, "setns: %s" % os.strerror(error))


def socket_in(ns, address, port=ARTNET_PORT):
    """A UDP socket made inside namespace `ns` and bound there to address:port.
    The socket stays in that namespace; this thread returns to its own."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(os.path.join("/run/netns", ns), os.O_RDONLY)
    try:
        _setns(target)
        try:
            if os.stat("/proc/thread-self/ns/net").st_ino != os.fstat(target).st_ino:
                raise RuntimeError("not inside namespace %s" % ns)
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            s.bind((address, port))
            s.setblocking(False)
        finally:
            _setns(own)
    finally:
        os.close(own)
        os.close(target)
    return s


# -- the test pattern -----------------------------------------------------------------

def chase(universe, frame, slots):
    """A head at full level with a halving tail, running along the slots at
    22 slots a second, each universe a little ahead of the one before."""
    head = frame // 2 + universe * 4
    return bytes((255 >> d) if d < 8 else 0
                 for d in ((head - i) % 16 for i in range(slots)))


def packet(universe, frame, slots):
    """Frame `frame` of the chase as ArtDmx, sequence 1 to 255 in turn."""
    return artdmx(universe, sequence=frame % 255 + 1, data=chase(universe, frame, slots))


# -- velkin's window -----------------------------------------------------------------------

class WindowWatch:
    """In a thread of its own, once a second: looks for velkin's window
    (then takes the screenshot) and for message boxes."""

    def __init__(self, env, screenshot, shoot_after):
        self.x = XDriver(env)
        self.screenshot = screenshot
        self.shoot_after = shoot_after
        self.window = None
        self.shot = None       # None until taken, then True or an error text
        self.messages = set()
        self.started = time.monotonic()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            self._look(time.monotonic() - self.started)
            self._stop.wait(1.0)

    def _look(self, elapsed):
        if self.window is None:
            ids = self.x.windows("velkin")
            self.window = ids[0] if ids else None
        if self.window is not None and self.shot is None and elapsed >= self.shoot_after:
            os.makedirs(os.path.dirname(self.screenshot), exist_ok=True)
            if os.path.exists(self.screenshot):
                os.unlink(self.screenshot)
            ok = self.x.screenshot(self.window, self.screenshot)
            self.shot = True if ok and os.path.exists(self.screenshot) else "import failed"
        for caption in MESSAGE_CAPTIONS:
            if self.x.windows(caption):
                self.messages.add(caption)

    def finish(self):
        """Stops the thread; takes the screenshot now if the window is known
        but not yet shot."""
        self._stop.set()
        self._thread.join(30)
        if self.shot is None and not self._thread.is_alive():
            self._look(float("inf"))


# -- the table ------------------------------------------------------------------------------

class Route:
    def __init__(self, universe, address, slots):
        self.universe = universe
        self.address = address
        self.slots = slots
        self.sent = {}          # sequence -> the last packet sent with it
        self.sent_count = 0
        self.received = 0
        self.exact = 0
        self.window_received = 0
        self.window_wrong = 0
        self.last_slots = None
        self.last_length = 0
        self.lengths = set()
        self.per_second = []    # each second's table row: (packets, byte-exact or None)


def render(routes, elapsed, seconds, stray, watch):
    lines = ["velkin demo, %d of %d s: 10.0.0.2 -> velkin (10.0.0.1 | 2.0.0.1) -> 2.0.0.x"
             % (min(int(elapsed), seconds), seconds),
             "",
             "  %-15s %8s %6s %9s  %-31s  %s" % ("route", "universe", "bytes", "packets/s",
                                                 "first 8 slots", "byte-exact"),
             "  %-15s %8s %6s %9s  %-31s  %s" % ("-" * 15, "-" * 8, "-" * 6, "-" * 9, "-" * 31,
                                                 "-" * 10)]
    for r in routes:
        slots = " ".join("%3d" % v for v in r.last_slots) if r.last_slots is not None else "-"
        exact = "-" if r.window_received == 0 else ("no" if r.window_wrong else "yes")
        r.per_second.append((r.window_received,
                             None if r.window_received == 0 else not r.window_wrong))
        lines.append("  %-15s %8d %6s %9d  %-31s  %s" % (
            r.address, r.universe, r.last_length or "-", r.window_received, slots, exact))
        r.window_received = r.window_wrong = 0
    notes = []
    if stray:
        notes.append("%d packet(s) arrived where no route sends them" % stray)
    if watch.messages:
        notes.append("velkin shows a message box: %s" % ", ".join(sorted(watch.messages)))
    lines.append("")
    lines.append("  " + ("; ".join(notes) if notes else "Ctrl-C stops the demo"))
    return lines


class Screen:
    def __init__(self, stream):
        self.stream = stream
        self.tty = stream.isatty()
        self.previous = 0

    def show(self, lines):
        if self.tty and self.previous:
            self.stream.write("\x1b[%dF\x1b[J" % self.previous)
        self.stream.write("\n".join(lines) + "\n")
        if not self.tty:
            self.stream.write("\n")
        self.stream.flush()
        self.previous = len(lines)


# -- the run -------------------------------------------------------------------------------

def namespaces_left(names):
    """Which of these namespaces still exist."""
    out = subprocess.run(["ip", "netns", "list"], stdout=subprocess.PIPE, text=True,
                         timeout=30).stdout
    present = {line.split()[0] for line in out.splitlines() if line.split()}
    return sorted(set(names) & present)


def write_report(path, report):
    """The run as JSON, for scripts and the demo's test:

    {"seconds": N, "stopped": true when Ctrl-C ended it,
     "velkin_exit": velkin.exe's exit code if it ended before the demo, else null,
     "routes": [{"address", "universe", "lengths": [bytes per packet seen],
                 "sent", "received", "byte_exact" (how many arrived exactly as sent),
                 "ok", "per_second": [{"packets", "byte_exact": true/false/null}]}],
     "stray": packets where no route sends them, "message_boxes": [captions],
     "screenshot": PNG path or null, "screenshot_error": text or null,
     "namespaces": [names], "namespaces_left": [names still there after the end],
     "ok": the exit status was 0}
    """
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path + ".new", "w") as f:
        json.dump(report, f, indent=1)
        f.write("\n")
    os.replace(path + ".new", path)


def stream(sb, routes, seconds, watch, screen, velkin):
    controller = socket_in(sb.ns_controller, sb.CONTROLLER)
    receivers = {}
    try:
        for address in sorted({r.address for r in routes}):
            receivers[socket_in(sb.ns_receivers, address)] = address
        by_key = {(r.address, r.universe): r for r in routes}
        stray = 0
        frame = 0
        frames = seconds * FPS
        start = time.monotonic()
        next_table = start + 1
        drain_until = None
        while True:
            now = time.monotonic()
            if frame < frames and now >= start + frame / FPS:
                for r in routes:
                    data = packet(r.universe, frame, r.slots)
                    r.sent[data[12]] = data
                    r.sent_count += 1
                    controller.sendto(data, (sb.RECEIVE_ADDRESS, ARTNET_PORT))
                frame += 1
                continue
            if frame >= frames and drain_until is None:
                drain_until = now + 0.5
            if drain_until is not None and now >= drain_until:
                break
            if now >= next_table:
                screen.show(render(routes, now - start, seconds, stray, watch))
                next_table += 1
                # One row a second of the stream: a stream that ran late on a
                # busy machine gets no extra row for its last moments.
                if next_table > start + seconds + 0.5:
                    next_table = float("inf")
                if velkin.poll() is not None:
                    print("velkin.exe ended (exit code %d) after %.1f s"
                          % (velkin.returncode, now - start))
                    break
                continue
            wake = min(start + frame / FPS if frame < frames else drain_until, next_table)
            readable, _, _ = select.select(list(receivers), [], [], max(0.0, wake - now))
            for s in readable:
                while True:
                    try:
                        data, _ = s.recvfrom(2048)
                    except BlockingIOError:
                        break
                    r = by_key.get((receivers[s], data[14] if len(data) > 14 else -1))
                    if r is None:
                        stray += 1
                        continue
                    r.received += 1
                    r.window_received += 1
                    if len(data) > 12 and r.sent.get(data[12]) == data:
                        r.exact += 1
                    else:
                        r.window_wrong += 1
                    r.last_slots = data[18:26]
                    r.last_length = len(data)
                    r.lengths.add(len(data))
        return stray
    finally:
        controller.close()
        for s in receivers:
            s.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=int, default=30, help="how long to stream (default 30)")
    parser.add_argument("--settings", default=os.path.join(REPO, "examples", "Zendrel.cfg"))
    parser.add_argument("--exe", default=os.path.join(REPO, "build", "windows", "velkin.exe"))
    parser.add_argument("--screenshot", default=os.path.join(REPO, "build", "run", "velkin.png"))
    parser.add_argument("--report", default=os.path.join(REPO, "build", "run", "demo-report.json"),
                        help="where the JSON report goes")
    parser.add_argument("--wine-root", help="use the Wine prefix and display that "
                        "`python3 -m harness.wine setup DIR` made there, instead of the demo's own")
    args = parser.parse_args()
    if not 1 <= args.seconds <= 3600:
        parser.error("--seconds must be 1 to 3600")
    if os.geteuid() != 0:
        sys.exit("demo: the demo builds network namespaces, which needs root "
                 "(sudo scripts/run.sh)")
    screenshot = os.path.abspath(args.screenshot)

    with open(args.settings, "rb") as f:
        settings = f.read()
    routes = []
    for universe, address in sorted(read_routes(settings).items()):
        try:
            ok = ipaddress.ip_address(address) in SEND_NETWORK and \
                ipaddress.ip_address(address) not in (SEND_ADDRESS, SEND_NETWORK.network_address,
                                                     SEND_NETWORK.broadcast_address)
        except ValueError:
            ok = False
        if not ok:
            print("demo: leaves out universe %d: %r is not a node address on the 2.x network"
                  % (universe, address))
            continue
        routes.append(Route(universe, address, SLOT_COUNTS[len(routes) % len(SLOT_COUNTS)]))
    if not routes:
        sys.exit("demo: %s routes no universe to a 2.x address" % args.settings)

    def on_signal(number, frame):
        # Once: the clean-up that follows (namespaces, Wine) is not cut short.
        for each in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(each, signal.SIG_IGN)
        raise Stop()
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)

    report = {"seconds": args.seconds, "stopped": False, "velkin_exit": None, "routes": [],
              "stray": 0, "message_boxes": [], "screenshot": None, "screenshot_error": None,
              "namespaces": [], "namespaces_left": [], "ok": False}
    lock = None
    status = 1
    try:
        with contextlib.ExitStack() as stack:
            if args.wine_root:
                root = os.path.abspath(args.wine_root)
            else:
                root = os.path.join(REPO, "build", "run", "demo")
                os.makedirs(root, exist_ok=True)
                lock = open(os.path.join(root, "lock"), "w")
                try:
                    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except BlockingIOError:
                    sys.exit("demo: another demo is running (%s/lock)" % root)
                # The demo's own prefix, on this display or an Xvfb of its own.
                stack.enter_context(wine.session(root))
            status = run(args, routes, settings, root, screenshot, report)
    except Stop:
        print("Stopped.")
        report["stopped"] = True
    finally:
        report["namespaces_left"] = namespaces_left(report["namespaces"])
        if report["namespaces_left"]:
            status = 1
            print("demo: namespaces left behind: %s" % " ".join(report["namespaces_left"]))
        report["ok"] = status == 0
        write_report(args.report, report)
        if lock is not None:
            lock.close()
    print("Report: %s" % args.report)
    return status


def run(args, routes, settings, root, screenshot, report):
    """velkin in a sandbox under ROOT's prefix, streamed to; the exit status."""
    with Sandbox(receivers=sorted({r.address for r in routes}), wine_root=root,
                 velkin_exe=os.path.abspath(args.exe)) as sb:
        report["namespaces"] = [sb.ns_controller, sb.ns_router, sb.ns_receivers]
        sb.write_settings(settings)
        # In a session of its own, so that Ctrl-C reaches the demo only,
        # which then ends velkin and Wine in order.
        velkin = sb.start_velkin(start_new_session=True)
        print("Starting velkin.exe under Wine in namespace %s\nRoutes: %s; %d frames/s"
              % (sb.ns_router, ", ".join("%d -> %s" % (r.universe, r.address)
                                          for r in routes), FPS), flush=True)
        sb.wait_for_port(timeout=60, process=velkin)
        watch = WindowWatch(sb.wine_env, screenshot, shoot_after=min(2, args.seconds))
        screen = Screen(sys.stdout)
        try:
            stray = stream(sb, routes, args.seconds, watch, screen, velkin)
        except Stop:
            print("Stopped.")
            stray = 0
            report["stopped"] = True
        watch.finish()
        report["velkin_exit"] = velkin.poll()
        print()
        ok = True
        for r in routes:
            # Stopped midway, the last packets may still be on their way.
            good = r.received > 0 and r.exact == r.received and \
                (report["stopped"] or r.received == r.sent_count)
            ok = ok and good
            print("  universe %3d -> %-15s sent %6d, received %6d, byte-exact %6d  %s"
                  % (r.universe, r.address, r.sent_count, r.received, r.exact,
                     "ok" if good else "NOT OK"))
            report["routes"].append({
                "address": r.address, "universe": r.universe, "lengths": sorted(r.lengths),
                "sent": r.sent_count, "received": r.received, "byte_exact": r.exact,
                "ok": good, "per_second": [{"packets": n, "byte_exact": exact}
                                           for n, exact in r.per_second]})
        report["stray"] = stray
        if stray:
            ok = False
            print("  %d packet(s) arrived where no route sends them" % stray)
        report["message_boxes"] = sorted(watch.messages)
        if watch.messages:
            print("  velkin showed a message box: %s" % ", ".join(sorted(watch.messages)))
        if watch.shot is True:
            report["screenshot"] = screenshot
            print("Screenshot of velkin's window: %s" % screenshot)
        else:
            ok = False
            report["screenshot_error"] = watch.shot or "velkin's window was not found"
            print("No screenshot: %s" % report["screenshot_error"])
        return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
