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

    peer.py capture --out FILE [--port 6454] [--limit SECONDS]
        Watches every interface of its namespace (a packet socket) and records
        each outgoing IPv4 UDP datagram from or to the port (interface, source,
        source_port, destination, dest_port, length, hex) and each incoming
        ICMP destination-unreachable message (interface, source, icmp_type,
        icmp_code, and the destination and port of the datagram it reports).
        Prints "ready" once watching; stops on SIGTERM or after --limit
        seconds, then writes FILE.

    peer.py hold --bind ADDR [--port 6454] [--device IFNAME] [--limit SECONDS]
        Holds a UDP socket bound to ADDR:port (on one interface with --device)
        without reading it, prints "ready", and ends on SIGTERM or at --limit.

Standard library only. Importable too: artdmx() builds an ArtDmx packet.
"""

import argparse
import json
import select
import signal
import socket
import struct
import sys
import time

ARTNET_PORT = 6454
MAX_DATAGRAM = 65535
MAX_SEND_COUNT = 100000
ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4

stopping = False


def stop_on_sigterm():
    def handler(signum, frame):
        global stopping
        stopping = True
    signal.signal(signal.SIGTERM, handler)


def artdmx(universe, slots=512, net=0, sequence=0, version=14, data=None):
    """An ArtDmx packet: the Art-Net header, OpCode 0x5000, the protocol
    version, sequence, physical, SubUni (universe), Net, the length (high
    byte first), then the slots. Without `data`, the slots are a pattern that
    depends on universe and sequence, so that packets differ."""
    if data is None:
        data = bytes(((i * 7) + universe * 13 + sequence * 31 + 1) & 0xFF for i in range(slots))
    else:
        data = bytes(data)
        slots = len(data)
    header = (b"Art-Net\0" + bytes([0x00, 0x50, (version >> 8) & 0xFF, version & 0xFF,
                                    sequence & 0xFF, 0, universe & 0xFF, net & 0xFF,
                                    (slots >> 8) & 0xFF, slots & 0xFF]))
    return header + data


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


def parse_frame(frame):
    """(protocol, ip header fields, transport bytes) of an Ethernet frame
    carrying IPv4, or None."""
    if len(frame) < 34 or frame[12:14] != b"\x08\x00":
        return None
    ip = frame[14:]
    ihl = (ip[0] & 0x0F) * 4
    total = struct.unpack("!H", ip[2:4])[0]
    return ip[9], socket.inet_ntoa(ip[12:16]), socket.inet_ntoa(ip[16:20]), ip[ihl:total]


def capture(args):
    if args.limit <= 0 or args.limit > 600:
        sys.exit("capture: --limit must be in (0, 600]")
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    stop_on_sigterm()
    print("ready", flush=True)
    got = []
    start = time.monotonic()
    while not stopping and time.monotonic() - start < args.limit:
        readable, _, _ = select.select([s], [], [], 0.05)
        if not readable:
            continue
        frame, (ifname, _, pkttype, _, _) = s.recvfrom(MAX_DATAGRAM + 100)
        parsed = parse_frame(frame)
        if parsed is None:
            continue
        protocol, source, destination, payload = parsed
        now = time.monotonic() - start
        if protocol == 17 and pkttype == PACKET_OUTGOING and len(payload) >= 8:
            sport, dport = struct.unpack("!HH", payload[:4])
            if args.port not in (sport, dport):
                continue
            data = payload[8:]
            got.append({"kind": "udp", "interface": ifname, "source": source,
                        "source_port": sport, "destination": destination, "dest_port": dport,
                        "length": len(data), "hex": data.hex(), "time": now})
        elif protocol == 1 and pkttype != PACKET_OUTGOING and len(payload) >= 8 + 28 \
                and payload[0] == 3:
            inner = payload[8:]
            ihl = (inner[0] & 0x0F) * 4
            dport = struct.unpack("!H", inner[ihl + 2:ihl + 4])[0] if inner[9] == 17 else None
            got.append({"kind": "icmp", "interface": ifname, "source": source,
                        "icmp_type": payload[0], "icmp_code": payload[1],
                        "about_destination": socket.inet_ntoa(inner[16:20]),
                        "about_port": dport, "time": now})
    with open(args.out, "w") as f:
        json.dump(got, f)
    s.close()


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
    c = commands.add_parser("capture")
    c.add_argument("--out", required=True)
    c.add_argument("--port", type=int, default=ARTNET_PORT)
    c.add_argument("--limit", type=float, default=60.0)
    h = commands.add_parser("hold")
    h.add_argument("--bind", required=True)
    h.add_argument("--port", type=int, default=ARTNET_PORT)
    h.add_argument("--device")
    h.add_argument("--limit", type=float, default=300.0)
    args = parser.parse_args(argv)
    {"send": send, "receive": receive, "capture": capture, "hold": hold}[args.command](args)


if __name__ == "__main__":
    main()
