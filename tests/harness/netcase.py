"""Network cases against velkin.exe inside a Sandbox.

A case sends datagrams from the controller to 10.0.0.1:6454 while two
watchers run: a receiver in the receivers namespace (bound to every receiver
address, port 6454) and a packet capture in the router namespace (every
outgoing UDP datagram of port 6454, on every interface; capture.py). Both
lists are compared whole with the expected one (assert_forwarded).

    with Net(sb) as net:
        net.start_velkin(SETTINGS)
        received, captured = net.exchange([artdmx(1)], expect=1)
        assert_forwarded(received, captured, [("2.0.0.10", "2.0.0.1:6454", artdmx(1))],
                         sb.if_router_send)

The peers are sockets of this process made inside the sandbox's namespaces
(setns(2) for the moment of creating each; a socket stays in the namespace it
was made in, whichever thread then uses it). A receiver reads in a thread of
its own while the test sends. Only the capture is a process.
"""

import contextlib
import ctypes
import fcntl
import hashlib
import os
import socket
import struct
import threading
import time
import weakref

from . import peer
from .artdmx import universe_of
from .capture import Capture
from .sandbox import ARTNET_PORT

MAX_INJECT_COUNT = 1000
CLONE_NEWNET = 0x40000000
SIOCGSKNS = 0x894C  # a socket's network namespace, as a file descriptor

_libc = ctypes.CDLL(None, use_errno=True)


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        error = ctypes.get_errno()
        raise OSError(error, "setns: %s" % os.strerror(error))


def socket_in(ns, make):
    """The socket make() returns, made while this thread is inside network
    namespace `ns`; the thread is back in its own namespace afterwards. The
    socket's own namespace is checked: nothing a test sends may leave the
    sandbox."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        target = os.open(os.path.join("/run/netns", ns), os.O_RDONLY)
        try:
            _setns(target)
            try:
                s = make()
            finally:
                _setns(own)
            try:
                inside = fcntl.ioctl(s.fileno(), SIOCGSKNS)
                try:
                    same = os.fstat(inside).st_ino == os.fstat(target).st_ino
                finally:
                    os.close(inside)
                if not same:
                    raise RuntimeError("a socket meant for namespace %s is not in it" % ns)
            except BaseException:
                s.close()
                raise
            return s
        finally:
            os.close(target)
    finally:
        os.close(own)


def ipv4_checksum(header):
    total = sum(struct.unpack("!%dH" % (len(header) // 2), header))
    while total > 0xFFFF:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def ipv4_udp(source, destination, payload, identification=1):
    """An IPv4 datagram carrying one UDP datagram; `source` and
    `destination` are (address, port). The UDP checksum is left 0 (none),
    which IPv4 allows."""
    udp = struct.pack("!HHHH", source[1], destination[1], 8 + len(payload), 0) + payload
    header = struct.pack("!BBHHHBBH4s4s",
                         0x45,                  # version 4, header of 5 words
                         0,                     # DSCP and ECN
                         20 + len(udp),         # total length
                         identification & 0xFFFF,
                         0x4000,                # flags: don't fragment
                         64,                    # TTL
                         socket.IPPROTO_UDP,
                         0,                     # header checksum, filled in below
                         socket.inet_aton(source[0]), socket.inet_aton(destination[0]))
    header = header[:10] + struct.pack("!H", ipv4_checksum(header)) + header[12:]
    return header + udp


def describe(data):
    head = data[:8].decode("latin-1").encode("unicode_escape").decode()
    return "%dB u%s '%s' sha1:%s" % (len(data), universe_of(data), head,
                                     hashlib.sha1(data).hexdigest()[:8])


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return "offset %d: %02x != %02x" % (i, x, y)
    return "lengths %d != %d" % (len(a), len(b)) if len(a) != len(b) else "equal"


class Receiver:
    """Sockets bound in the receivers' namespace, read by a thread from the
    moment they are bound until the stop rules of peer.receive_datagrams
    end it; finish() returns the records (source, source_port, destination,
    length, data, time)."""

    def __init__(self, sockets, expect, quiet, limit):
        self.sockets = sockets
        self.records = []
        self.error = None
        self._arrived = threading.Condition()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(expect, quiet, limit),
                                        name="receiver", daemon=True)
        self._thread.start()

    def _run(self, expect, quiet, limit):
        try:
            peer.receive_datagrams(self.sockets, expect, quiet, limit, stop=self._stop.is_set,
                                   arrived=self._add)
        except BaseException as e:  # reported by finish()
            self.error = e
        finally:
            for s in self.sockets:
                s.close()
            with self._arrived:
                self._arrived.notify_all()

    def _add(self, record):
        with self._arrived:
            self.records.append(record)
            self._arrived.notify_all()

    def wait(self, count=1, timeout=1.0):
        """Whether `count` datagrams are in within `timeout` seconds (false
        at once when the receiver has stopped short of them)."""
        with self._arrived:
            self._arrived.wait_for(
                lambda: len(self.records) >= count or not self._thread.is_alive(), timeout)
            return len(self.records) >= count

    def running(self):
        return self._thread.is_alive()

    def finish(self, timeout=30, stop=False):
        if stop:
            self._stop.set()
        self._thread.join(timeout)
        if self._thread.is_alive():
            self._stop.set()
            raise RuntimeError("receiver did not stop within %ss" % timeout)
        if self.error is not None:
            raise RuntimeError("receiver failed: %r" % self.error) from self.error
        return list(self.records)

    def close(self):
        if self._thread.is_alive():
            self._stop.set()
            self._thread.join(5)


class Holder:
    """A socket held bound, never read, as another program on the host
    would hold it; released by close(), at `limit` seconds, or when its
    sandbox is gone."""

    def __init__(self, sb, ns, sock, limit):
        self._sandbox = weakref.ref(sb)  # a holder must not keep its sandbox alive (Net.hold)
        self.ns = ns
        self.socket = sock
        self.bound = sock.getsockname()
        self._timer = threading.Timer(limit, self.close)
        self._timer.daemon = True
        self._timer.start()

    def running(self):
        """Whether the socket is still open and its namespace lists it bound."""
        sb = self._sandbox()
        return (self.open() and sb is not None
                and tuple(self.bound) in sb.udp_sockets(self.ns))

    def open(self):
        return self.socket.fileno() != -1

    def close(self):
        self._timer.cancel()
        self.socket.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class Repeater:
    """One datagram sent from a socket every `interval` seconds by a thread,
    until close() or `limit` seconds: a console that keeps sending while a
    test waits for something else."""

    def __init__(self, sock, datagram, destination, interval, limit):
        self.socket = sock
        self.sent = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(datagram, destination,
                                                                interval, limit),
                                        name="repeater", daemon=True)
        self._thread.start()

    def _run(self, datagram, destination, interval, limit):
        deadline = time.monotonic() + min(limit, peer.MAX_SEND_SECONDS)
        try:
            while not self._stop.is_set() and time.monotonic() < deadline:
                try:
                    self.socket.sendto(datagram, destination)
                    self.sent += 1
                except OSError:
                    pass  # a link down or an ICMP error: a console sends on
                self._stop.wait(interval)
        finally:
            self.socket.close()

    def close(self):
        self._stop.set()
        self._thread.join(5)


class Net:
    """The peers of one sandbox, and the velkin.exe it runs (self.velkin).
    close(), or leaving a with block, ends every receiver and releases every
    held socket."""

    def __init__(self, sb):
        self.sb = sb
        self.velkin = None
        self._peers = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        peers, self._peers = self._peers, []
        for p in reversed(peers):
            p.close()

    def _socket(self, ns, make):
        if ns not in (self.sb.ns_controller, self.sb.ns_router, self.sb.ns_receivers):
            raise ValueError("%s is not one of this sandbox's namespaces" % ns)
        return socket_in(ns, make)

    def start_velkin(self, settings, sockets=2):
        """Writes C:\\Zendrel.cfg, starts velkin.exe and waits until `sockets`
        sockets are bound on port 6454 in the router namespace."""
        self.sb.write_settings(settings)
        self.velkin = self.sb.start_velkin()
        return self.sb.wait_for_port(count=sockets, process=self.velkin)

    def assert_running(self):
        code = self.velkin.poll()
        assert code is None, "velkin.exe ended with exit code %s" % code

    def receive(self, addresses=None, expect=0, quiet=0.5, limit=15):
        """A Receiver on port 6454 of each address (by default every
        receiver's), bound when this returns."""
        peer.check_receive_limits(quiet, limit)
        sockets = {}
        try:
            for a in addresses or self.sb.RECEIVERS:
                s = self._socket(self.sb.ns_receivers, lambda: peer.udp_socket(
                    a, ARTNET_PORT, receive_buffer=peer.RECEIVE_BUFFER))
                sockets[s] = a
        except BaseException:
            for s in sockets:
                s.close()
            raise
        receiver = Receiver(sockets, expect, quiet, limit)
        self._peers = [p for p in self._peers
                       if not isinstance(p, Receiver) or p.running()] + [receiver]
        return receiver

    def capture(self, ns=None):
        """A Capture (capture.py) of the router namespace, or of `ns`."""
        return Capture(self.sb, ns or self.sb.ns_router)

    def send(self, datagrams, source=None, to=None, interval=0.0, timeout=30):
        """Sends from a socket of the controller namespace, by default from
        10.0.0.2:6454 to 10.0.0.1:6454, for at most `timeout` seconds."""
        source = peer.parse_endpoint(source or "%s:%d" % (self.sb.CONTROLLER, ARTNET_PORT))
        datagrams = list(datagrams)
        with contextlib.closing(self._socket(self.sb.ns_controller,
                                             lambda: peer.udp_socket(*source, reuse=True))) as s:
            sent = peer.send_datagrams(s, datagrams, self._destination(to), interval=interval,
                                       limit=timeout)
        if sent < len(datagrams):
            raise RuntimeError("send: %d of %d datagrams sent in %ss"
                               % (sent, len(datagrams), timeout))

    def inject(self, datagrams, source, to=None, interval=0.0, timeout=30):
        """Writes the datagrams whole (IP and UDP headers) from a raw socket
        in the router namespace, with `source` "address:port": what another
        program on velkin's own host sends to 10.0.0.1:6454, also from an
        address and port that a socket there holds (such as 10.0.0.1:6454
        beside velkin's). At most 1000 datagrams."""
        datagrams = list(datagrams)
        if not 1 <= len(datagrams) <= MAX_INJECT_COUNT:
            raise ValueError("inject: between 1 and %d datagrams" % MAX_INJECT_COUNT)
        source = peer.parse_endpoint(source)
        destination = self._destination(to)
        deadline = time.monotonic() + timeout
        # IPPROTO_RAW: the datagram is written as given, header included.
        with contextlib.closing(self._socket(self.sb.ns_router, lambda: socket.socket(
                socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW))) as s:
            for n, d in enumerate(datagrams, 1):
                if time.monotonic() > deadline:
                    raise RuntimeError("inject: %d of %d datagrams written in %ss"
                                       % (n - 1, len(datagrams), timeout))
                s.sendto(ipv4_udp(source, destination, d, n), (destination[0], 0))
                if interval:
                    time.sleep(interval)

    def repeat(self, ns, source, to, datagram, interval=0.1, limit=60):
        """A Repeater in namespace `ns` sending `datagram` from `source` to
        `to` (both "address:port"), ended with this Net."""
        s = self._socket(ns, lambda: peer.udp_socket(*peer.parse_endpoint(source), reuse=True))
        repeater = Repeater(s, datagram, peer.parse_endpoint(to), interval, limit)
        self._peers.append(repeater)
        return repeater

    def _destination(self, to):
        return peer.parse_endpoint(to or "%s:%d" % (self.sb.RECEIVE_ADDRESS, ARTNET_PORT))

    def hold(self, address, device=None, ns=None, limit=300):
        """A Holder: a socket bound on address:6454 in the router namespace
        (or `ns`), on one interface with `device`. It lasts until it is
        closed, this Net is closed, `limit` seconds pass or the sandbox is
        gone, whichever comes first."""
        s = self._socket(ns or self.sb.ns_router,
                         lambda: peer.udp_socket(address, ARTNET_PORT, device=device))
        holder = Holder(self.sb, ns or self.sb.ns_router, s, limit)
        self._peers.append(holder)
        # Held for the sandbox's life even when this Net is dropped at once,
        # as in Net(sb).hold(...).
        weakref.finalize(self.sb, holder.close)
        return holder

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
        receiver = None
        try:
            receiver = self.receive(addresses, expect, quiet, limit)
            for send, batch in batches:
                send(batch)
            received = receiver.finish(limit + 10)
        finally:
            if receiver is not None:
                receiver.close()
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
