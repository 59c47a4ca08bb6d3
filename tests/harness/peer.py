"""Art-Net peers: UDP sockets that send datagrams and record what arrives,
every loop bounded in count and time. netcase.py runs them in the test
process, on sockets it makes inside a sandbox namespace.
"""

import select
import socket
import time

ARTNET_PORT = 6454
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
