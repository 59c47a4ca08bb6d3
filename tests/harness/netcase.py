"""Network cases against velkin.exe inside a Sandbox.

A case sends datagrams from the controller to 10.0.0.1:6454 while two
watchers run: a receiver in the receivers namespace (bound to every receiver
address, port 6454) and a packet capture in the router namespace (every
outgoing UDP datagram of port 6454, on every interface; capture.py). Both
lists are compared whole with the expected one (assert_forwarded).

    net = Net(sb)
    net.start_velkin(SETTINGS)
    received, captured = net.exchange([artdmx(1)], expect=1)
    assert_forwarded(received, captured, [("2.0.0.10", "2.0.0.1:6454", artdmx(1))],
                     sb.if_router_send)
"""

import hashlib
import json
import os
import select
import subprocess
import sys

from .artdmx import artdmx, universe_of
from .capture import Capture
from .sandbox import ARTNET_PORT

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
PEER = os.path.join(HERE, "peer.py")


def peer_env():
    """The environment of a peer process: tests/ on PYTHONPATH, for its
    imports of harness."""
    env = dict(os.environ)
    paths = [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    if TESTS not in paths:
        env["PYTHONPATH"] = os.pathsep.join([TESTS] + paths)
    return env


def describe(data):
    head = data[:8].decode("latin-1").encode("unicode_escape").decode()
    return "%dB u%s '%s' sha1:%s" % (len(data), universe_of(data), head,
                                     hashlib.sha1(data).hexdigest()[:8])


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return "offset %d: %02x != %02x" % (i, x, y)
    return "lengths %d != %d" % (len(a), len(b)) if len(a) != len(b) else "equal"


class Watcher:
    """A peer process (receive or hold) that says "ready" once it is set;
    a receiver writes its JSON list to a file."""

    def __init__(self, net, ns, argv, out):
        self.out = out
        self.process = net.sb.exec(ns, argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=peer_env())
        ready, _, _ = select.select([self.process.stdout], [], [], 15)
        line = self.process.stdout.readline() if ready else b""
        if line.strip() != b"ready":
            self.process.kill()
            raise RuntimeError("peer %s did not become ready: %r %r"
                               % (argv[2], line, self.process.stderr.read()))

    def running(self):
        return self.process.poll() is None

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
            r["data"] = bytes.fromhex(r.pop("hex"))
        return records


class Net:
    """The peers of one sandbox, and the velkin.exe it runs (self.velkin)."""

    def __init__(self, sb):
        self.sb = sb
        self.serial = 0
        self.velkin = None

    def _path(self, stem):
        self.serial += 1
        return os.path.join(self.sb.workdir, "%s-%d.json" % (stem, self.serial))

    def start_velkin(self, settings, sockets=2):
        """Writes C:\\Zendrel.cfg, starts velkin.exe and waits until `sockets`
        sockets are bound on port 6454 in the router namespace."""
        self.sb.write_settings(settings)
        self.velkin = self.sb.start_velkin()
        return self.sb.wait_for_port(count=sockets, process=self.velkin)

    def assert_running(self):
        code = self.velkin.poll()
        assert code is None, "velkin.exe ended with exit code %s" % code

    def receive(self, addresses=None, expect=0, quiet=0.5, limit=15, stream=False):
        out = self._path("received")
        argv = [sys.executable, PEER, "receive", "--out", out, "--expect", str(expect),
                "--quiet", str(quiet), "--limit", str(limit)]
        if stream:
            argv.append("--stream")
        for a in addresses or self.sb.RECEIVERS:
            argv += ["--bind", a]
        return Watcher(self, self.sb.ns_receivers, argv, out)

    def capture(self, ns=None):
        """A Capture (capture.py) of the router namespace, or of `ns`."""
        return Capture(self.sb, ns or self.sb.ns_router)

    def _run_peer(self, ns, argv, datagrams, timeout):
        path = self._path(argv[0])
        with open(path, "w") as f:
            json.dump([d.hex() for d in datagrams], f)
        p = self.sb.exec(ns, [sys.executable, PEER] + argv + ["--json", path],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=peer_env())
        out, err = p.communicate(timeout=timeout)
        if p.returncode != 0:
            raise RuntimeError("peer %s failed (%d): %s" % (argv[0], p.returncode, err.decode()))

    def send(self, datagrams, source=None, to=None, interval=0.0, timeout=30):
        """Sends from a socket of the controller namespace, by default from
        10.0.0.2:6454 to 10.0.0.1:6454."""
        self._run_peer(self.sb.ns_controller,
                       ["send", "--source", source or "%s:%d" % (self.sb.CONTROLLER, ARTNET_PORT),
                        "--to", to or "%s:%d" % (self.sb.RECEIVE_ADDRESS, ARTNET_PORT),
                        "--interval", str(interval)], datagrams, timeout)

    def inject(self, datagrams, source, to=None, interval=0.0, timeout=30):
        """Writes the datagrams whole (IP and UDP headers) from a raw socket
        in the router namespace, with `source` "address:port": what another
        program on velkin's own host sends to 10.0.0.1:6454."""
        self._run_peer(self.sb.ns_router,
                       ["inject", "--source", source,
                        "--to", to or "%s:%d" % (self.sb.RECEIVE_ADDRESS, ARTNET_PORT),
                        "--interval", str(interval)], datagrams, timeout)

    def hold(self, address, device=None, ns=None, limit=300):
        """A socket held bound on address:6454 (peer.py hold), on one
        interface with `device`; returns the Watcher, whose
        finish(stop=True) releases it."""
        argv = [sys.executable, PEER, "hold", "--bind", address, "--limit", str(limit)]
        if device:
            argv += ["--device", device]
        return Watcher(self, ns or self.sb.ns_router, argv, None)

    def exchange(self, datagrams, expect, addresses=None, quiet=0.5, limit=15, interval=0.0,
                 source=None, batches=None):
        """Sends the datagrams with both watchers running; returns (received,
        captured). The receiver stops `quiet` seconds after its `expect`-th
        datagram (or at `limit`); the capture is stopped after it. `batches`,
        a list of (send, datagrams) where send is a function like self.send,
        sends each batch its own way, in order, instead."""
        batches = batches or [(lambda d: self.send(d, source=source, interval=interval),
                               datagrams)]
        capture = self.capture()
        try:
            receiver = self.receive(addresses, expect, quiet, limit)
            for send, batch in batches:
                send(batch)
            received = receiver.finish(limit + 10)
        finally:
            captured = capture.finish(10)
        return received, captured


def as_rows(entries):
    """(destination, source, data) rows, ordered by destination and, within
    one destination, in arrival order."""
    return sorted(((d, s, data) for d, s, data in entries), key=lambda r: r[0])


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


def assert_forwarded(received, captured, want, interface, any_port=False):
    """The receivers' list and the list of what left the router's sending
    interface must both equal `want`, (destination, "source:port", data)
    rows; nothing may have left by any other interface. "address:*" as the
    source takes any port (with any_port)."""
    want = as_rows(want)
    got = received_rows(received, any_port)
    sent = captured_rows(captured, interface, any_port)
    stray = [r for r in captured if r["kind"] == "udp" and r["interface"] != interface]
    assert got == want, "received %s%s, expected %s" % (show(got), row_differences(got, want),
                                                          show(want))
    assert sent == want, "left %s: %s%s, expected %s" % (interface, show(sent),
                                                          row_differences(sent, want), show(want))
    assert not stray, "left other interfaces: %s" % show(captured_rows(stray))


def dmx(universe, slots=512, **kw):
    return artdmx(universe, slots, **kw)
