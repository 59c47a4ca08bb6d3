#!/usr/bin/env python3
"""velkin under hostile traffic: 100,000 datagrams of random length (0 to 1,500
bytes) and content, and near-misses of ArtDmx, from several controller
addresses and ports, interleaved with valid ArtDmx for routed and unrouted
universes (each one unique: an id in its data), at a moderate rate (well under
the loss-free rate, measured at the start). The receivers' side is captured
with tcpdump inside the receivers namespace, on its veth. Checks that

  - velkin is still running;
  - every valid ArtDmx for a routed universe arrived at its route, byte for
    byte, from 2.0.0.1:6454, in the order sent;
  - nothing else left the router, and nothing went to an address that is not
    in the route table (no datagram, no ARP request);
  - tshark's Art-Net dissector reads, for each forwarded packet, the universe,
    sequence, length and data that were sent.

    hostile_test.py --loadgen LOADGEN [--seed N] [--count N]
The random data comes from a seed (printed; --seed or VELKIN_HOSTILE_SEED
repeats a run). Needs VELKIN_WINE_ROOT and VELKIN_EXE, as under ctest.
"""

import argparse
import collections
import os
import random
import shutil
import struct
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness.traffic import Sandbox, Traffic, check, failures, quick_loss_free, settings_text

ARTNET_PORT = 6454
ROUTER = "2.0.0.1"
ARTNET_ID = b"Art-Net\0"
OP_DMX = b"\x00\x50"
RECEIVE_LENGTH = 572
MARKER = b"VLKH"
CONTROLLERS = ("10.0.0.2", "10.0.0.3", "10.0.0.4")
# Several senders: (address, port); the first is the usual console endpoint.
SENDERS = (("10.0.0.2", 6454), ("10.0.0.2", 40001), ("10.0.0.3", 6454), ("10.0.0.3", 5568),
           ("10.0.0.4", 1234))
VALID_ROUTED, VALID_UNROUTED = 8000, 4000

def forwarded_universe(datagram, routes):
    """What velkin is to do with a datagram, by its rules: the universe it
    forwards it for, or None."""
    if len(datagram) < 18 or len(datagram) > RECEIVE_LENGTH:
        return None
    if datagram[:8] != ARTNET_ID or datagram[8:10] != OP_DMX:
        return None
    return datagram[14] if datagram[14] in routes else None


def valid_artdmx(rng, universe, ident):
    """A unique ArtDmx packet: random header fields (velkin routes on the
    SubUni byte alone), a length field that matches, data that starts with
    MARKER and the id."""
    slots = rng.choice([8, 9, 24, 100, 511, 512, 554]) if rng.random() < 0.2 else \
        rng.randint(8, RECEIVE_LENGTH - 18)
    data = MARKER + struct.pack("<I", ident) + rng.randbytes(slots - 8)
    header = (ARTNET_ID + OP_DMX + bytes([0, rng.choice([14, 14, 14, 0, 255])]) +
              bytes([ident & 0xFF, rng.randrange(4), universe, rng.choice([0, 0, 0, 1, 0x7F]),
                     slots >> 8, slots & 0xFF]))
    return header + data


def near_miss(rng, routes):
    """Looks like ArtDmx for a routed universe, but is not to be forwarded."""
    universe = rng.choice(sorted(routes))
    base = bytearray(ARTNET_ID + OP_DMX + bytes([0, 14, 1, 0, universe, 0, 2, 0]) +
                     rng.randbytes(512))
    kind = rng.randrange(7)
    if kind == 0:  # another OpCode
        base[8:10] = rng.choice([b"\x00\x20", b"\x00\x21", b"\x50\x00", b"\x00\x51",
                                 b"\x01\x50", b"\x00\x52"])
    elif kind == 1:  # a damaged ID
        base[rng.randrange(8)] ^= 1 << rng.randrange(8)
    elif kind == 2:  # shorter than the ArtDmx header
        return bytes(base[:rng.randrange(0, 18)])
    elif kind == 3:  # longer than a receive takes
        return bytes(base) + rng.randbytes(rng.randint(RECEIVE_LENGTH + 1 - len(base), 1500 -
                                                         len(base)))
    elif kind == 4:  # exactly one byte too long
        return bytes(base) + rng.randbytes(RECEIVE_LENGTH + 1 - len(base))
    elif kind == 5:  # "Art-Net" without its NUL
        base[7] = ord(" ")
    else:  # the ID only
        return bytes(base[:8 + rng.randrange(2)])
    return bytes(base)


def make_traffic(rng, count, routes, unrouted):
    """The datagrams to send, shuffled: (sender index, bytes). Also the list
    of valid routed ones in sending order: (id, universe, bytes)."""
    items = []
    for _ in range(count):
        if rng.random() < 0.15:
            d = near_miss(rng, routes)
        else:
            d = rng.randbytes(rng.randint(0, 1500))
        items.append(d)
    ident = 0
    for universe_set, n in ((sorted(routes), VALID_ROUTED), (unrouted, VALID_UNROUTED)):
        for _ in range(n):
            ident += 1
            items.append(valid_artdmx(rng, rng.choice(universe_set), ident))
    rng.shuffle(items)
    out, expected = [], []
    for d in items:
        if forwarded_universe(d, routes) is not None:
            # Every one forwarded must be one of ours (a random datagram that
            # happens to pass velkin's check would be forwarded too).
            expected.append((struct.unpack("<I", d[22:26])[0] if d[18:22] == MARKER else None,
                             d[14], d))
        out.append((rng.randrange(len(SENDERS)), d))
    return out, expected


def write_replay(path, items):
    with open(path, "wb") as f:
        for index, d in items:
            f.write(struct.pack("<BH", index, len(d)))
            f.write(d)


def read_pcap(path):
    """(Ethernet frame) list from a classic pcap file."""
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack("<I", data[:4])[0]
    if magic not in (0xA1B2C3D4, 0xA1B23C4D):
        raise RuntimeError("%s is not a little-endian pcap (magic %08x)" % (path, magic))
    linktype = struct.unpack("<I", data[20:24])[0]
    if linktype != 1:
        raise RuntimeError("%s: link type %d, not Ethernet" % (path, linktype))
    frames, at = [], 24
    while at + 16 <= len(data):
        caplen, origlen = struct.unpack("<II", data[at + 8:at + 16])
        frame = data[at + 16:at + 16 + caplen]
        if caplen != origlen:
            raise RuntimeError("a frame was cut by the capture (%d of %d)" % (caplen, origlen))
        frames.append(frame)
        at += 16 + caplen
    return frames


def ip_text(raw):
    return ".".join(str(b) for b in raw)


def classify(frames, router_mac):
    """The frames the router sent: (udp, arp_targets, other) where udp is a
    list of (source, sport, destination, dport, payload)."""
    udp, arp, other = [], [], collections.Counter()
    for frame in frames:
        if frame[6:12] != router_mac:
            continue
        ethertype = struct.unpack("!H", frame[12:14])[0]
        if ethertype == 0x0806:
            arp.append(ip_text(frame[14 + 24:14 + 28]))
        elif ethertype == 0x0800:
            ip = frame[14:]
            header = (ip[0] & 0x0F) * 4
            total = struct.unpack("!H", ip[2:4])[0]
            fragment = struct.unpack("!H", ip[6:8])[0] & 0x3FFF
            if ip[9] != 17 or fragment:
                other["IPv4 protocol %d%s" % (ip[9], " fragment" if fragment else "")] += 1
                continue
            u = ip[header:total]
            sport, dport, length = struct.unpack("!HHH", u[:6])
            udp.append((ip_text(ip[12:16]), sport, ip_text(ip[16:20]), dport, bytes(u[8:length])))
        elif ethertype == 0x86DD:
            # The kernel's own IPv6 neighbour discovery on the veth, not velkin.
            other["IPv6 (kernel, ignored)"] += 1
        else:
            other["ethertype %04x" % ethertype] += 1
    return udp, arp, other


def mac_of(ns, ifname):
    text = subprocess.run(["ip", "-n", ns, "link", "show", ifname], stdout=subprocess.PIPE,
                          text=True, check=True, timeout=30).stdout
    mac = text.split("link/ether", 1)[1].split()[0]
    return bytes(int(x, 16) for x in mac.split(":"))


def tshark_rows(path):
    """tshark's reading of each Art-Net ArtDmx packet in the capture."""
    fields = ["ip.src", "ip.dst", "artnet.output.universe", "artnet.output.sequence",
              "artnet.output.length", "udp.payload"]
    argv = ["tshark", "-r", path, "-d", "udp.port==6454,artnet", "-Y", "artnet.output",
            "-T", "fields", "-E", "separator=\t"]
    for field in fields:
        argv += ["-e", field]
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            timeout=120)
    if result.returncode != 0:
        raise RuntimeError("tshark failed: %s" % result.stderr.strip())
    return [line.split("\t") for line in result.stdout.splitlines() if line]


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--loadgen", required=True)
    parser.add_argument("--post-message", help="unused; the tests share their options")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--count", type=int, default=100000,
                        help="hostile datagrams (the valid ones come on top)")
    parser.add_argument("--keep", help="copy the capture to this file")
    args = parser.parse_args()
    seed = args.seed
    if seed is None and os.environ.get("VELKIN_HOSTILE_SEED"):
        seed = int(os.environ["VELKIN_HOSTILE_SEED"])
    if seed is None:
        seed = int.from_bytes(os.urandom(4), "little")
    print("seed %d (repeat with --seed %d or VELKIN_HOSTILE_SEED=%d)" % (seed, seed, seed),
          flush=True)
    rng = random.Random(seed)
    started = time.monotonic()

    with Sandbox() as sb:
        for address in CONTROLLERS[1:]:
            sb.add_controller_address(address)
        # Universes 0-15 (for the rate measurement) and 24 others are routed;
        # the rest are not.
        routed = list(range(16)) + rng.sample(range(16, 256), 24)
        routes = {u: sb.RECEIVERS[i % len(sb.RECEIVERS)] for i, u in enumerate(routed)}
        unrouted = [u for u in range(256) if u not in routes]
        sb.write_settings(settings_text(routes))
        items, expected = make_traffic(rng, args.count, routes, unrouted)
        replay = os.path.join(sb.workdir, "hostile.bin")
        write_replay(replay, items)
        print("%d datagrams: %d valid ArtDmx for routed universes, %d for unrouted ones, "
              "%d random or near misses" % (len(items), VALID_ROUTED, VALID_UNROUTED, args.count))
        check(len(expected) == VALID_ROUTED and all(e[0] is not None for e in expected),
              "exactly the valid routed packets are to be forwarded",
              "%d to be forwarded" % len(expected))

        traffic = Traffic(sb, args.loadgen)
        p = sb.start_velkin()
        sb.wait_for_port(process=p)
        loss_free = quick_loss_free(traffic, 16)
        rate = max(1000, min(3000, int(0.4 * loss_free)))
        print("loss-free rate %d pps; sending at %d pps (%.0f s)" % (loss_free, rate,
                                                                    len(items) / rate))

        capture = os.path.join(sb.workdir, "receivers.pcap")
        tcpdump = sb.exec(sb.ns_receivers,
                          ["tcpdump", "-i", sb.if_receivers, "-n", "-U", "-B", "65536",
                           "-s", "2048", "-w", capture],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        line = tcpdump.stderr.readline().decode()
        if "listening on" not in line:
            raise RuntimeError("tcpdump did not start: %r" % line)
        receiver, receive_report = traffic.start_receiver(quiet=2.0, limit=len(items) / rate + 60)
        binds = []
        for address, port in SENDERS:
            binds += ["--bind", "%s:%d" % (address, port)]
        sender = sb.exec(sb.ns_controller,
                         [args.loadgen, "replay", "--to", "10.0.0.1:6454", "--file", replay,
                          "--rate", str(rate), "--report", os.path.join(sb.workdir,
                                                                        "replay.json")] + binds)
        code = sender.wait(len(items) / rate + 60)
        check(code == 0, "every datagram was sent", "loadgen replay exit %d" % code)
        traffic.finish_receiver(receiver, receive_report, 60)
        check(p.poll() is None, "velkin is still running after the hostile traffic",
              "exit code %s" % p.returncode)
        tcpdump.terminate()
        stats = tcpdump.communicate(timeout=30)[1].decode()
        dropped = [ln for ln in stats.splitlines() if "dropped by kernel" in ln]
        check(dropped and dropped[0].split()[0] == "0", "tcpdump lost nothing",
              dropped[0] if dropped else stats.strip())

        router_mac = mac_of(sb.ns_router, sb.if_router_send)
        if args.keep:
            shutil.copy(capture, args.keep)
        udp, arp, other = classify(read_pcap(capture), router_mac)
        analyse(routes, expected, udp, arp, other, capture)
    print("%.0f s" % (time.monotonic() - started))
    if failures:
        print("FAILED (seed %d): %s" % (seed, "; ".join(failures)))
        return 1
    print("all hostile-traffic checks passed (seed %d)" % seed)
    return 0


def analyse(routes, expected, udp, arp, other, capture):
    # -- what left the router ---------------------------------------------------
    print("from the router: %d UDP datagrams, ARP requests for %s, other: %s"
          % (len(udp), sorted(set(arp)), dict(other)))
    allowed = set(routes.values())
    check(set(arp) <= allowed, "ARP asked only for routed addresses", sorted(set(arp)))
    strays = sorted({d for _, _, d, _, _ in udp} - allowed)
    check(not strays, "no datagram went to an address outside the route table", strays)
    check(not [k for k in other if not k.startswith("IPv6")],
          "nothing but UDP (and the kernel's IPv6) left the router", dict(other))
    wrong_ends = collections.Counter((s, sp, dp) for s, sp, _, dp, _ in udp
                                     if (s, sp, dp) != (ROUTER, ARTNET_PORT, ARTNET_PORT))
    check(not wrong_ends, "every datagram went from 2.0.0.1:6454 to port 6454",
          dict(wrong_ends))

    sent_payloads = [d for _, _, d in expected]
    got_payloads = [payload for _, _, _, _, payload in udp]
    expected_set = collections.Counter(sent_payloads)
    got_set = collections.Counter(got_payloads)
    missing = expected_set - got_set
    extra = got_set - expected_set
    check(not missing, "every valid ArtDmx for a routed universe arrived byte for byte",
          "%d of %d missing%s" % (sum(missing.values()), len(sent_payloads),
                                  (", first: universe %d, %d bytes" % (
                                      next(iter(missing))[14], len(next(iter(missing)))))
                                  if missing else ""))
    check(not extra, "nothing else was forwarded",
          "%d others%s" % (sum(extra.values()), (", first %s" % next(iter(extra))[:40].hex())
                           if extra else ""))
    first_difference = next((i for i, (a, b) in enumerate(zip(got_payloads, sent_payloads))
                             if a != b), min(len(got_payloads), len(sent_payloads)))
    check(got_payloads == sent_payloads, "they arrived in the order sent",
          "the same order" if got_payloads == sent_payloads else
          "first difference at packet %d" % first_difference)
    misrouted = [(d[14], dst) for _, _, dst, _, d in udp
                 if len(d) > 14 and routes.get(d[14]) != dst]
    check(not misrouted, "each went to its universe's route",
          "%d misrouted, e.g. %s" % (len(misrouted), misrouted[:3]))

    # -- tshark's reading ---------------------------------------------------------
    rows = tshark_rows(capture)
    bad = []
    for i, (row, (_, universe, d)) in enumerate(zip(rows, expected)):
        want = [ROUTER, routes[universe], str(d[14] | (d[15] << 8)), str(d[12]),
                str((d[16] << 8) | d[17]), d.hex()]
        if row != want:
            bad.append((i, row[:5], want[:5]))
    check(len(rows) == len(expected) and not bad,
          "tshark reads the universe, sequence, length and data sent, for each packet",
          "%d rows for %d packets, %d differ%s" % (len(rows), len(expected), len(bad),
                                                   (", first: %s" % (bad[0],)) if bad else ""))


if __name__ == "__main__":
    sys.exit(main())
