"""The peers of one sandbox and the velkin.exe it runs, seen from the test
process. A case sends datagrams from the controller to 10.0.0.1:6454 while
two watchers run: a receiver in the receivers namespace (bound to every
receiver address, port 6454) and a packet capture in the router namespace
(every outgoing UDP datagram of port 6454, on every interface; capture.py).
Both lists are compared whole with the expected one (rows.assert_forwarded).

    with Net(sb) as net:
        net.start_velkin(SETTINGS)
        received, captured = net.exchange([artdmx(1)], expect=1)
        assert_forwarded(received, captured, [("2.0.0.10", "2.0.0.1:6454", artdmx(1))],
                         sb.if_router_send)

The peers are sockets of this process made inside the sandbox's namespaces
(netns.py); a receiver reads in a thread of its own while the test sends.
Only the capture is a process.
"""

import contextlib
import socket
import time
import weakref

from . import peer
from .artnet import ARTNET_PORT
from .capture import Capture
from .ipv4 import ipv4_udp
from .netns import socket_in
from .peer import Holder, Receiver, Repeater

MAX_INJECT_COUNT = 1000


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
