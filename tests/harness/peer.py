#!/usr/bin/env python3
"""Art-Net peers for the network tests, run inside a sandbox namespace.

    peer.py send [--source 10.0.0.2:6454] [--to 10.0.0.1:6454]
                 [--hex HEX] [--file PATH] [--json PATH] [--artdmx U[,SLOTS[,NET[,SEQ]]]] ...
                 [--repeat N] [--interval SECONDS] [--limit SECONDS]
        Sends the datagrams in the order given (each --hex, --file, --json entry
        and --artdmx is one or more datagrams), the whole list --repeat times,
        at most 100000 datagrams and never for longer than --limit (120 s).

    peer.py receive --bind ADDR [--bind ADDR ...] [--port 6454] --out FILE
                    [--expect N] [--quiet SECONDS] [--limit SECONDS] [--stream]
        Binds every ADDR on the port, prints "ready" once bound, and records each
        datagram (source, source_port, destination, length, hex) into FILE as a
        JSON list. Stops when, with at least N datagrams in (N defaults to 0),
        nothing has arrived for --quiet seconds, or when --limit seconds have
        passed since it was ready, whichever comes first. --stream also prints
        each datagram as a JSON line as it arrives. SIGTERM stops it too, after
        writing FILE.

    peer.py inject --source ADDR:PORT --to ADDR:PORT [--hex HEX] [--artdmx ...] ...
        Writes each datagram whole, IPv4 and UDP headers included, through a
        raw socket: its source can be any address and port, also one that a
        socket of this namespace holds (such as 10.0.0.1:6454 beside velkin's).
        At most 1000 datagrams.

    peer.py hold --bind ADDR [--port 6454] [--device IFNAME] [--limit SECONDS]
        Holds a UDP socket bound to ADDR:port (on one interface with --device)
        without reading it, prints "ready", and ends on SIGTERM or at --limit.

Run as a script with tests/ on PYTHONPATH; its packets come from
harness.artdmx (peer.artdmx is the same function).
"""

import argparse
import json
import select
import signal
import socket
import struct
import sys
import time

from harness.artdmx import artdmx

ARTNET_PORT = 6454
MAX_DATAGRAM = 65535
MAX_SEND_COUNT = 100000
MAX_INJECT_COUNT = 1000

stopping = False


def stop_on_sigterm():
    def handler(signum, frame):
        global stopping
        stopping = True
    signal.signal(signal.SIGTERM, handler)


def parse_endpoint(text, default_port=ARTNET_PORT):
    if ":" in text:
        host, port = text.rsplit(":", 1)
        return host, int(port)
    return text, default_port


class Ordered(argparse.Action):
    """Keeps every datagram option in one list, in command-line order."""

    def __call__(self, parser, namespace, values, option_string=None):
        items = getattr(namespace, self.dest, None) or []
        items.append((option_string, values))
        setattr(namespace, self.dest, items)


def datagrams_of(items):
    out = []
    for option, value in items or []:
        if option == "--hex":
            out.append(bytes.fromhex(value))
        elif option == "--file":
            with open(value, "rb") as f:
                out.append(f.read())
        elif option == "--json":
            with open(value) as f:
                out.extend(bytes.fromhex(h) for h in json.load(f))
        elif option == "--artdmx":
            fields = [int(x, 0) for x in value.split(",")]
            out.append(artdmx(*fields))
    return out


def send(args):
    datagrams = datagrams_of(args.datagrams)
    if not datagrams:
        sys.exit("send: no datagrams given")
    total = len(datagrams) * args.repeat
    if total > MAX_SEND_COUNT:
        sys.exit("send: %d datagrams is more than the limit of %d" % (total, MAX_SEND_COUNT))
    source = parse_endpoint(args.source)
    destination = parse_endpoint(args.to)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(source)
    sent = 0
    deadline = time.monotonic() + args.limit
    for _ in range(args.repeat):
        if time.monotonic() > deadline:
            break
        for d in datagrams:
            s.sendto(d, destination)
            sent += 1
            if args.interval:
                time.sleep(args.interval)
    s.close()
    print("sent %d" % sent, flush=True)


def receive(args):
    if args.limit <= 0 or args.limit > 600 or args.quiet <= 0:
        sys.exit("receive: --limit must be in (0, 600] and --quiet positive")
    sockets = {}
    for address in args.bind:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        s.bind((address, args.port))
        sockets[s] = address
    stop_on_sigterm()
    print("ready", flush=True)
    got = []
    start = time.monotonic()
    last = start
    while not stopping:
        now = time.monotonic()
        if now - start >= args.limit:
            break
        if len(got) >= args.expect and now - last >= args.quiet:
            break
        wait = min(args.limit - (now - start), 0.05 if len(got) < args.expect else
                   args.quiet - (now - last))
        readable, _, _ = select.select(list(sockets), [], [], max(0.0, wait))
        for s in readable:
            data, (host, port) = s.recvfrom(MAX_DATAGRAM)
            last = time.monotonic()
            record = {"source": host, "source_port": port, "destination": sockets[s],
                      "length": len(data), "hex": data.hex(), "time": last - start}
            got.append(record)
            if args.stream:
                print(json.dumps(record), flush=True)
    with open(args.out, "w") as f:
        json.dump(got, f)
    for s in sockets:
        s.close()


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


def inject(args):
    datagrams = datagrams_of(args.datagrams)
    if not datagrams or len(datagrams) > MAX_INJECT_COUNT:
        sys.exit("inject: between 1 and %d datagrams" % MAX_INJECT_COUNT)
    source = parse_endpoint(args.source)
    destination = parse_endpoint(args.to)
    # IPPROTO_RAW: the datagram is written as given, header included.
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    for n, d in enumerate(datagrams, 1):
        s.sendto(ipv4_udp(source, destination, d, n), (destination[0], 0))
        if args.interval:
            time.sleep(args.interval)
    s.close()
    print("injected %d" % len(datagrams), flush=True)


def hold(args):
    if args.limit <= 0 or args.limit > 600:
        sys.exit("hold: --limit must be in (0, 600]")
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    if args.device:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, args.device.encode() + b"\0")
    s.bind((args.bind, args.port))
    stop_on_sigterm()
    print("ready", flush=True)
    start = time.monotonic()
    while not stopping and time.monotonic() - start < args.limit:
        time.sleep(0.05)
    s.close()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    s = commands.add_parser("send")
    s.add_argument("--source", default="10.0.0.2:%d" % ARTNET_PORT)
    s.add_argument("--to", default="10.0.0.1:%d" % ARTNET_PORT)
    for option in ("--hex", "--file", "--json", "--artdmx"):
        s.add_argument(option, dest="datagrams", action=Ordered)
    s.add_argument("--repeat", type=int, default=1)
    s.add_argument("--interval", type=float, default=0.0)
    s.add_argument("--limit", type=float, default=120.0)
    r = commands.add_parser("receive")
    r.add_argument("--bind", action="append", required=True)
    r.add_argument("--port", type=int, default=ARTNET_PORT)
    r.add_argument("--out", required=True)
    r.add_argument("--expect", type=int, default=0)
    r.add_argument("--quiet", type=float, default=1.0)
    r.add_argument("--limit", type=float, default=20.0)
    r.add_argument("--stream", action="store_true")
    j = commands.add_parser("inject")
    j.add_argument("--source", required=True)
    j.add_argument("--to", default="10.0.0.1:%d" % ARTNET_PORT)
    for option in ("--hex", "--file", "--json", "--artdmx"):
        j.add_argument(option, dest="datagrams", action=Ordered)
    j.add_argument("--interval", type=float, default=0.0)
    h = commands.add_parser("hold")
    h.add_argument("--bind", required=True)
    h.add_argument("--port", type=int, default=ARTNET_PORT)
    h.add_argument("--device")
    h.add_argument("--limit", type=float, default=300.0)
    args = parser.parse_args(argv)
    {"send": send, "receive": receive, "inject": inject, "hold": hold}[args.command](args)


if __name__ == "__main__":
    main()
