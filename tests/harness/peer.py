"""Art-Net peers: UDP sockets that send datagrams and record what arrives,
every loop bounded in count and time; a receiver that reads in a thread of
its own while the test sends (Receiver), a socket held bound as another
program would hold it (Holder), a console that keeps sending (Repeater).
Net (net.py) makes their sockets inside a sandbox's namespaces.
"""

import select
import socket
import threading
import time
import weakref

from .artnet import ARTNET_PORT
MAX_DATAGRAM = 65535
MAX_SEND_COUNT = 100000
MAX_SEND_SECONDS = 120.0
MAX_RECEIVE_SECONDS = 600.0
RECEIVE_BUFFER = 4 << 20


def parse_endpoint(text, default_port=ARTNET_PORT):
    if ":" in text:
        host, port = text.rsplit(":", 1)
        return host, int(port)
    return text, default_port


def udp_socket(address, port=ARTNET_PORT, device=None, receive_buffer=None, reuse=False):
    """A UDP socket bound to address:port, in the namespace of the calling
    thread; on one interface with `device` (SO_BINDTODEVICE)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        if reuse:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if receive_buffer:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        if device:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, device.encode() + b"\0")
        s.bind((address, port))
    except BaseException:
        s.close()
        raise
    return s


def send_datagrams(s, datagrams, destination, repeat=1, interval=0.0, limit=MAX_SEND_SECONDS):
    """Sends the list `repeat` times from socket `s` to `destination`
    (address, port), `interval` seconds after each datagram; at most
    MAX_SEND_COUNT datagrams, and none after `limit` seconds. Returns how
    many were sent."""
    total = len(datagrams) * repeat
    if total > MAX_SEND_COUNT:
        raise ValueError("%d datagrams is more than the limit of %d" % (total, MAX_SEND_COUNT))
    deadline = time.monotonic() + min(limit, MAX_SEND_SECONDS)
    sent = 0
    for _ in range(repeat):
        for d in datagrams:
            if time.monotonic() > deadline:
                return sent
            s.sendto(d, destination)
            sent += 1
            if interval:
                time.sleep(interval)
    return sent


def check_receive_limits(quiet, limit):
    if limit <= 0 or limit > MAX_RECEIVE_SECONDS or quiet <= 0:
        raise ValueError("the limit must be in (0, %g] and quiet positive" % MAX_RECEIVE_SECONDS)


def receive_datagrams(sockets, expect=0, quiet=1.0, limit=20.0, stop=None, arrived=None):
    """Reads every socket of `sockets` ({socket: its bound address}) and
    returns the records of what arrived, in arrival order: source,
    source_port, destination (the bound address), length, data, time
    (seconds since the start). Stops once at least `expect` datagrams are in
    and nothing has arrived for `quiet` seconds, after `limit` seconds, or
    when stop() returns true. arrived(record) is called as each comes in."""
    check_receive_limits(quiet, limit)
    got = []
    start = time.monotonic()
    last = start
    while not (stop and stop()):
        now = time.monotonic()
        if now - start >= limit:
            break
        if len(got) >= expect and now - last >= quiet:
            break
        wait = min(limit - (now - start), 0.05 if len(got) < expect else
                   quiet - (now - last))
        readable, _, _ = select.select(list(sockets), [], [], max(0.0, wait))
        for s in readable:
            data, (host, port) = s.recvfrom(MAX_DATAGRAM)
            last = time.monotonic()
            record = {"source": host, "source_port": port, "destination": sockets[s],
                      "length": len(data), "data": data, "time": last - start}
            got.append(record)
            if arrived:
                arrived(record)
    return got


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
            receive_datagrams(self.sockets, expect, quiet, limit, stop=self._stop.is_set,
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
        deadline = time.monotonic() + min(limit, MAX_SEND_SECONDS)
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
