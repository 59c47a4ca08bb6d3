"""Consoles that poll velkin: a socket of the controller namespace that sends
ArtPoll and takes the ArtPollReply packets that come back, and when those
replies make a whole series (the packets themselves: artnet.py).

    console = Console(sb)                 # 10.0.0.2:6454
    sent = console.send(artpoll())
    got = console.take(3.5)               # [(arrival, (address, port), data)]
"""

import socket
import time

from . import peer
from .artnet import ARTNET_PORT, BIND_INDEX_OFFSET, is_poll_reply
from .netns import socket_in
from .sandbox import Sandbox


class Console:
    """A socket of the controller namespace at `address`:`port`: sends polls,
    and takes what comes back, stamped on arrival."""

    def __init__(self, sb, address=Sandbox.CONTROLLER, port=ARTNET_PORT):
        self.socket = socket_in(sb.ns_controller, lambda: peer.udp_socket(address, port))
        self.socket.settimeout(0.05)

    def send(self, datagram, to=("10.0.0.1", ARTNET_PORT)):
        self.socket.sendto(datagram, to)
        return time.monotonic()

    def take(self, seconds):
        """[(arrival, (address, port), data)] for `seconds`."""
        got = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                data, source = self.socket.recvfrom(2048)
            except socket.timeout:
                continue
            got.append((time.monotonic(), source, data))
        return got

    def close(self):
        self.socket.close()


def whole_series(replies, count):
    """The times at which `replies` ([(time, data)], in order) complete a
    series: every BindIndex from 1 to `count` since the last completion."""
    completions = []
    seen = set()
    for at, data in replies:
        if not is_poll_reply(data):
            continue
        seen.add(data[BIND_INDEX_OFFSET])
        if len(seen) == count:
            completions.append(at)
            seen = set()
    return completions
