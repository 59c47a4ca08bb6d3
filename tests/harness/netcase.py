"""Running tables of network cases against velkin.exe inside a Sandbox.

A case sends datagrams from the controller to 10.0.0.1:6454 while two
watchers run: a receiver in the receivers namespace (bound to every receiver
address, port 6454) and a packet capture in the router namespace (every
outgoing UDP datagram of port 6454, on every interface). Both lists are
compared whole with the expected one.
"""

import hashlib
import json
import os
import select
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

from . import peer
from .sandbox import ARTNET_PORT

PEER = os.path.join(HERE, "peer.py")


def universe_of(data):
    return data[14] if len(data) > 14 else None


def describe(data):
    head = data[:8].decode("latin-1").encode("unicode_escape").decode()
    return "%dB u%s '%s' sha1:%s" % (len(data), universe_of(data), head,
                                     hashlib.sha1(data).hexdigest()[:8])


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return "offset %d: %02x != %02x" % (i, x, y)
    return "lengths %d != %d" % (len(a), len(b)) if len(a) != len(b) else "equal"


class Report:
    """One line per check; the exit status says whether any failed."""

    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, ok, got, expected=None):
        if ok:
            self.passed += 1
            print("PASS %s: %s" % (name, got), flush=True)
        else:
            self.failed += 1
            print("FAIL %s:\n    got      %s\n    expected %s" % (name, got, expected), flush=True)
        return ok

    def error(self, name, exc):
        self.failed += 1
        print("FAIL %s: %s: %s" % (name, type(exc).__name__, exc), flush=True)

    def finish(self):
        print("%d passed, %d failed" % (self.passed, self.failed), flush=True)
        return 1 if self.failed or not self.passed else 0


class Watcher:
    """A peer process (receive or capture) that writes its JSON list to a file."""

    def __init__(self, net, ns, argv, out):
        self.out = out
        self.process = net.sb.exec(ns, argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready, _, _ = select.select([self.process.stdout], [], [], 15)
        line = self.process.stdout.readline() if ready else b""
        if line.strip() != b"ready":
            self.process.kill()
            raise RuntimeError("peer %s did not become ready: %r %r"
                               % (argv[2], line, self.process.stderr.read()))

    def finish(self, timeout=30, stop=False):
        if stop and self.process.poll() is None:
            self.process.terminate()
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise RuntimeError("peer did not stop within %ss" % timeout)
        if self.process.returncode != 0:
            raise RuntimeError("peer failed (%d): %s" % (self.process.returncode,
                                                         self.process.stderr.read()))
        if self.out is None:
            return []
        with open(self.out) as f:
            records = json.load(f)
        for r in records:
            if "hex" in r:
                r["data"] = bytes.fromhex(r.pop("hex"))
        return records


class Net:
    def __init__(self, sb):
        self.sb = sb
        self.serial = 0

    def _path(self, stem):
        self.serial += 1
        return os.path.join(self.sb.workdir, "%s-%d.json" % (stem, self.serial))

    def receive(self, addresses=None, expect=0, quiet=0.5, limit=15):
        out = self._path("received")
        argv = [sys.executable, PEER, "receive", "--out", out, "--expect", str(expect),
                "--quiet", str(quiet), "--limit", str(limit)]
        for a in addresses or self.sb.RECEIVERS:
            argv += ["--bind", a]
        return Watcher(self, self.sb.ns_receivers, argv, out)

    def capture(self, ns=None, limit=60):
        out = self._path("captured")
        argv = [sys.executable, PEER, "capture", "--out", out, "--limit", str(limit)]
        return Watcher(self, ns or self.sb.ns_router, argv, out)

    def send(self, datagrams, source=None, to=None, interval=0.0, timeout=30):
        path = self._path("send")
        with open(path, "w") as f:
            json.dump([d.hex() for d in datagrams], f)
        argv = [sys.executable, PEER, "send", "--json", path,
                "--source", source or "%s:%d" % (self.sb.CONTROLLER, ARTNET_PORT),
                "--to", to or "%s:%d" % (self.sb.RECEIVE_ADDRESS, ARTNET_PORT),
                "--interval", str(interval)]
        p = self.sb.exec(self.sb.ns_controller, argv, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
        out, err = p.communicate(timeout=timeout)
        if p.returncode != 0:
            raise RuntimeError("send failed (%d): %s" % (p.returncode, err.decode()))

    def hold(self, address, device=None, ns=None, limit=300):
        """A socket held bound on address:6454 (see peer.py hold); returns
        the Watcher, whose finish(stop=True) releases it."""
        argv = [sys.executable, PEER, "hold", "--bind", address, "--limit", str(limit)]
        if device:
            argv += ["--device", device]
        watcher = Watcher(self, ns or self.sb.ns_router, argv, None)
        return watcher

    def exchange(self, datagrams, expect, addresses=None, quiet=0.5, limit=15, interval=0.0,
                 source=None, batches=None):
        """Sends the datagrams with both watchers running; returns (received,
        captured). The receiver stops `quiet` seconds after its `expect`-th
        datagram (or at `limit`); the capture is stopped after it. `batches`,
        a list of (source "address:port", datagrams), sends each batch from its
        own source, in order, instead."""
        batches = batches or [(source, datagrams)]
        capture = self.capture()
        try:
            receiver = self.receive(addresses, expect, quiet, limit)
            for batch_source, batch in batches:
                self.send(batch, source=batch_source, interval=interval)
            received = receiver.finish(limit + 10)
        finally:
            captured = capture.finish(10, stop=True)
        return received, captured


def as_rows(entries):
    """(destination, source, data) rows, ordered by destination and, within
    one destination, in arrival order."""
    rows = [(d, s, data) for d, s, data in entries]
    return sorted(rows, key=lambda r: r[0])


def source_of(record, any_port=False):
    return "%s:%s" % (record["source"], "*" if any_port else record["source_port"])


def received_rows(records, any_port=False):
    return as_rows((r["destination"], source_of(r, any_port), r["data"]) for r in records)


def captured_rows(records, interface=None, any_port=False):
    return as_rows((r["destination"], source_of(r, any_port), r["data"])
                   for r in records if r["kind"] == "udp"
                   and (interface is None or r["interface"] == interface))


def show(rows):
    if not rows:
        return "[] (nothing)"
    return "[" + ", ".join("%s<-%s %s" % (d, s, describe(data)) for d, s, data in rows) + "]"


def row_differences(got, expected):
    if got == expected or len(got) != len(expected):
        return ""
    diffs = ["#%d %s" % (i, first_difference(g[2], e[2]))
             for i, (g, e) in enumerate(zip(got, expected)) if g[2] != e[2]]
    return " (bytes differ: %s)" % "; ".join(diffs) if diffs else ""


def check_case(report, name, received, captured, want, interface, any_port=False):
    """One line for a case: the receivers' list and the list of what left the
    router's sending interface must both equal `want`, and nothing may have
    left by any other interface."""
    got = received_rows(received, any_port)
    sent = captured_rows(captured, interface, any_port)
    stray = [r for r in captured if r["kind"] == "udp" and r["interface"] != interface]
    ok = got == want and sent == want and not stray
    detail = "received %s%s" % (show(got), row_differences(got, want))
    if sent != got:
        detail += "; left %s: %s%s" % (interface, show(sent), row_differences(sent, want))
    if stray:
        detail += "; left other interfaces: %s" % show(captured_rows(stray))
    return report.check(name, ok, detail, show(want) + " received, the same sent, nothing else")


def run_table(report, net, group, cases, source, interface):
    """Each case: (name, datagrams to send, [(destination, datagram), ...]
    expected). Checks what the receivers got and what left the router.
    `source` is "address:port" of the forwarded datagrams; "address:*" takes
    any port."""
    any_port = source.endswith(":*")
    for name, sent, expected in cases:
        full = "%s/%s" % (group, name)
        want = as_rows((d, source, data) for d, data in expected)
        try:
            received, captured = net.exchange(sent, len(expected))
        except Exception as exc:  # the next case still runs
            report.error(full, exc)
            continue
        check_case(report, full, received, captured, want, interface, any_port)


def check_running(report, name, process):
    code = process.poll()
    return report.check(name, code is None,
                        "running" if code is None else "ended with exit code %s" % code,
                        "still running")


def dmx(universe, slots=512, **kw):
    return peer.artdmx(universe, slots, **kw)
