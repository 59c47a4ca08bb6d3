"""velkin under hostile traffic: 100,000 datagrams of random length (0 to 1,500
bytes) and content, and near-misses of ArtDmx, from several controller
addresses and ports, interleaved with valid ArtDmx for routed and unrouted
universes (each one unique: an id in its data), at a moderate rate (well under
the loss-free rate, measured at the start). The receivers' side is captured
with tcpdump inside the receivers namespace, on its veth, and read with
tshark. Checks that

- velkin is still running;
- every valid ArtDmx for a routed universe arrived at its route, byte for
  byte, from 2.0.0.1:6454, in the order sent;
- nothing else left the router, and nothing went to an address that is not in
  the route table (no datagram, no ARP request);
- tshark's Art-Net dissector reads, for each forwarded packet, the universe,
  sequence, length and data that were sent.

The random data comes from a seed, printed at the start: `--seed N` (or
VELKIN_HOSTILE_SEED=N) repeats a run, `--count N` changes the number of random
datagrams.

    ctest -R load_hostile          (or, after the wine set-up, as root:
    pytest tests/load/test_hostile.py --seed 1234)
"""

import collections
import os
import random
import struct
import subprocess

import pytest

from harness import tshark
from harness.artnet import ARTNET_ID, ARTNET_PORT, HEADER_LENGTH, OP_DMX, SUBUNI_OFFSET, artdmx
from harness.loadgen import quick_loss_free
from harness.settings import settings_text

ROUTER = "2.0.0.1"
RECEIVE_LENGTH = 572
MARKER = b"VLKH"
CONTROLLERS = ("10.0.0.2", "10.0.0.3", "10.0.0.4")
# Several senders: (address, port); the first is the usual console endpoint.
SENDERS = (("10.0.0.2", 6454), ("10.0.0.2", 40001), ("10.0.0.3", 6454), ("10.0.0.3", 5568),
           ("10.0.0.4", 1234))
VALID_ROUTED, VALID_UNROUTED = 8000, 4000
# The sending rate: SHARE of the loss-free rate, so that a router that is
# slower for a while, or a busier machine, still loses nothing; at most
# MAX_RATE; and at least MIN_RATE, which keeps the run under two minutes,
# as long as that is no more than MAX_SHARE of the loss-free rate.
SHARE, MAX_SHARE = 0.4, 0.6
MIN_RATE, MAX_RATE = 1000, 3000
CAPTURE_FIELDS = ["frame.len", "frame.cap_len", "eth.src", "eth.type", "arp.dst.proto_ipv4",
                  "ip.proto", "ip.flags.mf", "ip.frag_offset", "ip.src", "udp.srcport", "ip.dst",
                  "udp.dstport", "udp.payload", "artnet.output.universe",
                  "artnet.output.sequence", "artnet.output.length"]


def hostile_rate(loss_free):
    """The datagrams a second to send at, for the loss-free rate measured."""
    return min(MAX_RATE, max(int(SHARE * loss_free), min(MIN_RATE, int(MAX_SHARE * loss_free))))


def forwarded_universe(datagram, routes):
    """What velkin is to do with a datagram, by its rules: the universe it
    forwards it for, or None."""
    if len(datagram) < HEADER_LENGTH or len(datagram) > RECEIVE_LENGTH:
        return None
    if datagram[:8] != ARTNET_ID or datagram[8:10] != OP_DMX.to_bytes(2, "little"):
        return None
    return datagram[SUBUNI_OFFSET] if datagram[SUBUNI_OFFSET] in routes else None


def valid_artdmx(rng, universe, ident):
    """A unique ArtDmx packet: random header fields (velkin routes on the
    SubUni byte alone), a length field that matches, data that starts with
    MARKER and the id."""
    slots = rng.choice([8, 9, 24, 100, 511, 512, 554]) if rng.random() < 0.2 else \
        rng.randint(8, RECEIVE_LENGTH - 18)
    data = MARKER + struct.pack("<I", ident) + rng.randbytes(slots - 8)
    packet = bytearray(artdmx(universe, net=rng.choice([0, 0, 0, 1, 0x7F]), sequence=ident,
                              version=rng.choice([14, 14, 14, 0, 255]), data=data))
    packet[13] = rng.randrange(4)  # Physical
    return bytes(packet)


def near_miss(rng, routes):
    """Looks like ArtDmx for a routed universe, but is not to be forwarded."""
    universe = rng.choice(sorted(routes))
    base = bytearray(artdmx(universe, sequence=1, data=rng.randbytes(512)))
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
    of those velkin is to forward, in sending order: (id, universe, bytes)."""
    items = []
    for _ in range(count):
        if rng.random() < 0.15:
            items.append(near_miss(rng, routes))
        else:
            items.append(rng.randbytes(rng.randint(0, 1500)))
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
    """loadgen replay's file: per datagram, its sender index, its length, its bytes."""
    with open(path, "wb") as f:
        for index, d in items:
            f.write(struct.pack("<BH", index, len(d)))
            f.write(d)


def mac_of(ns, ifname):
    text = subprocess.run(["ip", "-n", ns, "link", "show", ifname], stdout=subprocess.PIPE,
                          text=True, check=True, timeout=30).stdout
    return text.split("link/ether", 1)[1].split()[0].lower()


def router_frames(rows, router_mac):
    """What the router sent, from tshark's rows: (udp, arp_targets, other, cut)
    where udp is a list of (source, sport, destination, dport, payload, row)."""
    udp, arp, other, cut = [], [], collections.Counter(), 0
    for row in rows:
        if row["eth.src"].lower() != router_mac:
            continue
        if row["frame.len"] != row["frame.cap_len"]:
            cut += 1
        ethertype = tshark.number(row["eth.type"])
        if ethertype == 0x0806:
            arp.append(row["arp.dst.proto_ipv4"])
        elif ethertype == 0x0800:
            fragment = tshark.flag(row["ip.flags.mf"]) or tshark.number(row["ip.frag_offset"], 0)
            if row["ip.proto"] != "17" or fragment:
                other["IPv4 protocol %s%s" % (row["ip.proto"], " fragment" if fragment else "")] += 1
                continue
            udp.append((row["ip.src"], int(row["udp.srcport"]), row["ip.dst"],
                        int(row["udp.dstport"]), bytes.fromhex(row["udp.payload"]), row))
        elif ethertype == 0x86DD:
            # The kernel's own IPv6 neighbour discovery on the veth, not velkin.
            other["IPv6 (kernel, ignored)"] += 1
        else:
            other["ethertype %s" % row["eth.type"]] += 1
    return udp, arp, other, cut


@pytest.fixture(scope="module")
def hostile(request, sandbox, traffic, velkin, loadgen, seed):
    """The whole run: velkin routes 40 universes, gets the hostile traffic, the
    receivers' side is captured. What was sent, captured and seen, as a dict."""
    sb = sandbox
    rng = random.Random(seed)
    count = request.config.getoption("--count")
    for address in CONTROLLERS[1:]:
        sb.add_controller_address(address)
    # Universes 0-15 (for the rate measurement) and 24 others are routed;
    # the rest are not.
    routed = list(range(16)) + rng.sample(range(16, 256), 24)
    routes = {u: sb.RECEIVERS[i % len(sb.RECEIVERS)] for i, u in enumerate(routed)}
    unrouted = [u for u in range(256) if u not in routes]
    sb.write_settings(settings_text(routes))
    items, expected = make_traffic(rng, count, routes, unrouted)
    # The generator's own check: exactly the valid routed packets qualify.
    assert len(expected) == VALID_ROUTED and all(e[0] is not None for e in expected), \
        "seed %d: %d datagrams qualify for forwarding" % (seed, len(expected))
    replay = os.path.join(sb.workdir, "hostile.bin")
    write_replay(replay, items)
    print("%d datagrams: %d valid ArtDmx for routed universes, %d for unrouted ones, "
          "%d random or near misses" % (len(items), VALID_ROUTED, VALID_UNROUTED, count))

    p = velkin.start()
    try:
        loss_free = quick_loss_free(traffic, 16)
        rate = hostile_rate(loss_free)
        print("loss-free rate %d pps; sending at %d pps, %.0f%% of it (%.0f s)"
              % (loss_free, rate, 100.0 * rate / loss_free, len(items) / rate), flush=True)

        capture = os.path.join(sb.workdir, "receivers.pcap")
        tcpdump = sb.exec(sb.ns_receivers,
                          ["tcpdump", "-i", sb.if_receivers, "-n", "-U", "-B", "65536",
                           "-s", "2048", "-w", capture],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        line = tcpdump.stderr.readline().decode()
        assert "listening on" in line, "tcpdump did not start: %r" % line
        receiver, receive_report = traffic.start_receiver(quiet=2.0,
                                                          limit=len(items) / rate + 60)
        binds = []
        for address, port in SENDERS:
            binds += ["--bind", "%s:%d" % (address, port)]
        sender = sb.exec(sb.ns_controller,
                         [loadgen, "replay", "--to", "10.0.0.1:6454", "--file", replay,
                          "--rate", str(rate),
                          "--report", os.path.join(sb.workdir, "replay.json")] + binds)
        replay_exit = sender.wait(len(items) / rate + 60)
        traffic.finish_receiver(receiver, receive_report, 60)
        velkin_exit = p.poll()
        tcpdump.terminate()
        stats = tcpdump.communicate(timeout=30)[1].decode()
    finally:
        velkin.stop(p)
    dropped = [ln for ln in stats.splitlines() if "dropped by kernel" in ln]
    udp, arp, other, cut = router_frames(tshark.fields(capture, CAPTURE_FIELDS),
                                         mac_of(sb.ns_router, sb.if_router_send))
    print("from the router: %d UDP datagrams, ARP requests for %s, other: %s"
          % (len(udp), sorted(set(arp)), dict(other)))
    return {"routes": routes, "expected": expected, "replay_exit": replay_exit,
            "velkin_exit": velkin_exit, "dropped": dropped, "tcpdump": stats, "udp": udp,
            "arp": arp, "other": other, "cut": cut}


def test_every_datagram_was_sent_and_captured(hostile):
    assert hostile["replay_exit"] == 0, "loadgen replay's exit code"
    assert hostile["dropped"] and hostile["dropped"][0].split()[0] == "0", hostile["tcpdump"]
    assert hostile["cut"] == 0, "frames cut short by the capture"


def test_velkin_is_still_running(hostile):
    assert hostile["velkin_exit"] is None


def test_arp_asks_only_for_routed_addresses(hostile):
    assert set(hostile["arp"]) <= set(hostile["routes"].values())


def test_no_datagram_goes_outside_the_route_table(hostile):
    assert sorted({d for _, _, d, _, _, _ in hostile["udp"]} -
                  set(hostile["routes"].values())) == []


def test_nothing_but_udp_leaves_the_router(hostile):
    assert [k for k in hostile["other"] if not k.startswith("IPv6")] == []


def test_every_datagram_goes_from_2_0_0_1_6454_to_port_6454(hostile):
    wrong = collections.Counter((s, sp, dp) for s, sp, _, dp, _, _ in hostile["udp"]
                                if (s, sp, dp) != (ROUTER, ARTNET_PORT, ARTNET_PORT))
    assert dict(wrong) == {}


def test_every_valid_routed_artdmx_arrives_byte_for_byte_and_nothing_else(hostile):
    sent = collections.Counter(d for _, _, d in hostile["expected"])
    got = collections.Counter(payload for _, _, _, _, payload, _ in hostile["udp"])
    missing, extra = sent - got, got - sent
    assert sum(missing.values()) == 0, "of %d, first missing: universe %d, %d bytes" % (
        len(hostile["expected"]), next(iter(missing))[14], len(next(iter(missing))))
    assert sum(extra.values()) == 0, "first forwarded that should not be: %s" % (
        next(iter(extra))[:40].hex())


def test_they_arrive_in_the_order_sent(hostile):
    got = [payload for _, _, _, _, payload, _ in hostile["udp"]]
    sent = [d for _, _, d in hostile["expected"]]
    first = next((i for i, (a, b) in enumerate(zip(got, sent)) if a != b),
                 min(len(got), len(sent)))
    assert (len(got), first) == (len(sent), len(sent)), "first difference at packet %d" % first


def test_each_goes_to_its_universes_route(hostile):
    routes = hostile["routes"]
    misrouted = [(d[14], dst) for _, _, dst, _, d, _ in hostile["udp"]
                 if len(d) > 14 and routes.get(d[14]) != dst]
    assert misrouted == []


def test_tshark_reads_the_universe_sequence_length_and_data_sent(hostile):
    rows = [row for _, _, _, _, _, row in hostile["udp"] if row["artnet.output.universe"]]
    got = [(r["ip.src"], r["ip.dst"], r["artnet.output.universe"], r["artnet.output.sequence"],
            r["artnet.output.length"], r["udp.payload"]) for r in rows]
    want = [(ROUTER, hostile["routes"][universe], str(d[14] | (d[15] << 8)), str(d[12]),
             str((d[16] << 8) | d[17]), d.hex()) for _, universe, d in hostile["expected"]]
    assert len(got) == len(want)
    bad = [(i, g[:5], w[:5]) for i, (g, w) in enumerate(zip(got, want)) if g != w]
    assert bad == [], "%d of %d differ" % (len(bad), len(want))
