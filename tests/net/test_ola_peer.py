"""OLA's olad as an Art-Net console in the controller namespace, against a
stand-in node at 10.0.0.1:6454 (harness.ola.PollResponder) in the router
namespace: what OLA sends with nobody answering its polls, which
ArtPollReply fields make it send ArtDmx to a node, and the ArtPollReply
reader (harness.tshark.poll_replies) on the stand-in's replies.

Each case starts an olad of its own (its subscriptions last 31 s, longer
than a case) in the module's sandbox, with a capture of everything in the
controller namespace, where olad sends from.
"""

import time

import pytest

from harness import tshark
from harness.artnet import (ARTNET_ID, OP_DMX, OP_POLL, OP_POLL_REPLY, POLL_REPLY_LENGTH,
                            artpollreply)
from harness.capture import Capture
from harness.ola import POLL_INTERVAL, Ola, PollResponder, replies_for
from harness.sandbox import Sandbox

CONTROLLER = "10.0.0.2"
NODE = "10.0.0.1"
BROADCAST = "10.255.255.255"
FRAMES = 10
FRAME_INTERVAL = 0.05
OP_TOD_REQUEST = 0x8000


@pytest.fixture(scope="module")
def sb(wine_root):
    with Sandbox(receivers=("2.0.0.10",)) as sandbox:
        yield sandbox


def opcode(data):
    if len(data) < 10 or data[:8] != ARTNET_ID:
        return None
    return int.from_bytes(data[8:10], "little")


def sent_by_ola(records, sb):
    """What olad sent: every datagram from port 6454 that left the
    controller namespace's veth or went round its lo."""
    return [r for r in records if r["kind"] == "udp" and r["source_port"] == 6454
            and (r["interface"] == sb.if_controller or r["interface"] == "lo")]


def artdmx_rows(records):
    """(destination, Net, SubUni) of each ArtDmx, in order."""
    return [(r["destination"], r["data"][15], r["data"][14]) for r in records
            if opcode(r["data"]) == OP_DMX]


def stream_all(ola, universes, frames=FRAMES):
    """FRAMES frames on each universe, FRAME_INTERVAL apart, one stream
    each, all at once; returns the streams (closed)."""
    streams = [ola.streaming(u, FRAME_INTERVAL, limit=30) for u in universes]
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and min(len(s.sent) for s in streams) < frames:
            time.sleep(FRAME_INTERVAL)
    finally:
        for s in streams:
            s.close()
    return streams


# -- with nobody answering ----------------------------------------------------------------

def test_polls_without_a_node_and_no_artdmx(sb):
    """OLA polls the directed broadcast address once per patched port and
    then every 10 s, answers its own poll, and sends no ArtDmx to anyone
    while no node has answered; then a node that answers gets ArtDmx for
    the universes it lists, from the next frame on."""
    capture = Capture(sb, sb.ns_controller)
    with PollResponder(sb, None, limit=60) as node, Ola(sb) as ola:
        assert ola.broadcast_address() == BROADCAST
        ready = time.monotonic()
        assert ola.patch([1, 2, 3]) == {1: 1, 2: 2, 3: 3}
        patched = time.monotonic()
        assert node.wait_polls(3, timeout=10), "polls after the patches: %r" % node.polls
        streams = stream_all(ola, [1, 2, 3])
        assert all(len(s.sent) >= FRAMES for s in streams)
        assert [ola.subscribed(u) for u in (1, 2, 3)] == [[], [], []]
        silent_polls = len(node.polls)

        # The node answers from the next poll on, the 10 s timer's, while
        # frames go on.
        answering_since = time.time()
        node.replies = replies_for([1, 3])
        streams = [ola.streaming(u, FRAME_INTERVAL, limit=3 * POLL_INTERVAL) for u in (1, 2, 3)]
        try:
            assert node.wait_polls(silent_polls + 1, timeout=POLL_INTERVAL + 10)
            timer_poll = node.polls[silent_polls][0]
            arrived = lambda: {d[14]: t for t, _, d in reversed(node.other)
                               if opcode(d) == OP_DMX}
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and len(arrived()) < 2:
                time.sleep(FRAME_INTERVAL)
            first_dmx = min(arrived().values()) - node.sent[0][0] if arrived() else None
        finally:
            for s in streams:
                s.close()
        subscribed = [ola.subscribed(u) for u in (1, 2, 3)]
    records = capture.finish()
    sent = sent_by_ola(records, sb)
    first_poll = node.polls[0][0] - ready
    print("first poll %.3f s after the patches began (%.3f s for the patches); timer's poll "
          "%.1f s after olad was ready; first ArtDmx %s s after the first reply"
          % (first_poll, patched - ready, timer_poll - ready, first_dmx))

    # Before the node answered: polls, OLA's own replies and TodRequests,
    # all to the broadcast address, and not one ArtDmx.
    before = [r for r in sent if r["time"] < answering_since]
    kinds = {(r["destination"], opcode(r["data"]), r["length"]) for r in before}
    assert kinds == {(BROADCAST, OP_POLL, 14), (BROADCAST, OP_POLL_REPLY, POLL_REPLY_LENGTH),
                     (BROADCAST, OP_TOD_REQUEST, 56)}, kinds
    polls = [r for r in before if opcode(r["data"]) == OP_POLL]
    assert len(polls) == silent_polls >= 3
    assert {r["data"][12] for r in polls} == {0x02}  # TalkToMe: replies on change
    assert first_poll <= patched - ready
    # The timer's poll came on its own, seconds after the patches' polls.
    assert timer_poll - node.polls[silent_polls - 1][0] > 1
    assert timer_poll - ready < POLL_INTERVAL + 5

    # After: ArtDmx unicast to the node for universes 1 and 3 only.
    dmx_rows = artdmx_rows(sent)
    assert dmx_rows and set(dmx_rows) == {(NODE, 0, 1), (NODE, 0, 3)}, dmx_rows
    assert first_dmx is not None and first_dmx < 5
    assert subscribed == [[NODE], [], [NODE]]
    assert {d[14] for _, source, d in node.other
            if opcode(d) == OP_DMX and source == (CONTROLLER, 6454)} == {1, 3}


def test_without_a_broadcast_address_polls_stay_on_lo(wine_root):
    """The sandbox adds its addresses without a broadcast address; OLA's
    interface then reports 0.0.0.0 as its broadcast address, its polls go
    there, and the kernel keeps them on the controller's own lo: nothing
    reaches the router. (Ola gives the address one unless broadcast=False.)"""
    with Sandbox(receivers=("2.0.0.10",)) as sb:
        capture = Capture(sb, sb.ns_controller)
        with PollResponder(sb, replies_for([1]), limit=30) as node, \
                Ola(sb, broadcast=False) as ola:
            assert ola.broadcast_address() is None
            ola.patch([1])
            stream_all(ola, [1])
        records = capture.finish()
    sent = sent_by_ola(records, sb)
    assert node.polls == [] and node.other == []
    polls = [r for r in sent if opcode(r["data"]) == OP_POLL]
    assert polls and {(r["interface"], r["destination"]) for r in sent} == {("lo", "127.0.0.1")}
    assert artdmx_rows(sent) == []


# -- what OLA reads of an ArtPollReply ---------------------------------------------------

def subswitch_reply(universe, swout):
    return [artpollreply(NODE, bind_index=1, subswitch=universe >> 4, swout=[swout])]


# (id, olad's Art-Net settings, OLA universes patched, the node's replies,
#  the Port-Addresses OLA must then send to the node)
CASES = [
    ("listed-1-and-3", {}, [1, 2, 3], replies_for([1, 3]), [1, 3]),
    ("four-ports-one-reply", {}, [1, 2, 3], [artpollreply(NODE, [2, 3])], [2, 3]),
    ("no-ports", {}, [1, 2], replies_for([]), []),
    ("netswitch-1", {}, [1, 2], [artpollreply(NODE, [1], net=1)], []),
    ("input-port", {}, [1, 2], [artpollreply(NODE, [1], port_type=0x40)], []),
    ("numports-0", {}, [1, 2], [artpollreply(NODE, [1], num_ports=0)], []),
    ("ip-field-elsewhere", {}, [1], [artpollreply("10.0.0.99", [1])], [1]),
    # OLA compares SwOut whole with its port's Sub-Net and Universe and
    # never reads SubSwitch:
    ("subnet-1-swout-nibble", {"subnet": 1}, [17, 18], subswitch_reply(17, 0x01), []),
    ("subnet-1-swout-whole", {"subnet": 1}, [17, 18], subswitch_reply(17, 0x11), [0x11]),
    ("subswitch-1-seen-as-0", {}, [1, 2], subswitch_reply(17, 0x01), [1]),
]


@pytest.mark.parametrize("settings,universes,replies,want", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_artdmx_goes_to_the_listed_port_addresses(sb, settings, universes, replies, want):
    capture = Capture(sb, sb.ns_controller)
    with PollResponder(sb, replies, limit=30) as node, Ola(sb, artnet=settings) as ola:
        addresses = ola.patch(universes)
        subnet = int(settings.get("subnet", 0))
        assert addresses == {u: subnet << 4 | u % 16 for u in universes}
        assert node.wait_polls(1, timeout=10)
        wanted = [u for u in universes if addresses[u] in want]
        # OLA has taken the replies in once it lists the node.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not all(ola.subscribed(u) == [NODE]
                                                      for u in wanted):
            time.sleep(0.1)
        stream_all(ola, universes)
        subscribed = {u: ola.subscribed(u) for u in universes}
    records = capture.finish()
    assert subscribed == {u: [NODE] if u in wanted else [] for u in universes}
    dmx_rows = artdmx_rows(sent_by_ola(records, sb))
    assert sorted(set(dmx_rows)) == [(NODE, 0, a) for a in sorted(want)], dmx_rows
    arrived = [d for _, source, d in node.other if opcode(d) == OP_DMX]
    assert sorted({d[14] for d in arrived}) == sorted(want)
    for data in arrived:
        # [universe, frame number, 1, 2]: four slots, the Length field says so.
        assert int.from_bytes(data[16:18], "big") == 4 and len(data) == 22
        assert data[18] == [u for u in universes if addresses[u] == data[14]][0] & 0xFF


# -- the ArtPollReply reader -------------------------------------------------------------------

def test_poll_replies_reads_every_field(sb):
    """The stand-in node's replies for universes 1, 20 and 255 and OLA's own
    replies, field by field as tshark's Art-Net dissector names them."""
    capture = Capture(sb, sb.ns_controller)
    universes = [1, 20, 255]
    with PollResponder(sb, replies_for(universes, mac=bytes.fromhex("020000000001")),
                       limit=30) as node, Ola(sb) as ola:
        ola.patch([1])
        assert node.wait_polls(1, timeout=10)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and len(node.sent) < len(universes):
            time.sleep(0.05)
    capture.finish()
    rows = capture.poll_replies()
    names = tshark.poll_reply_fields()
    for name in ("artnet.poll_reply.netswitch", "artnet.poll_reply.subswitch",
                 "artnet.poll_reply.swout_1", "artnet.poll_reply.bind_index",
                 "artnet.poll_reply.bind_ip_address", "artnet.poll_reply.style",
                 "artnet.poll_reply.num_ports", "artnet.poll_reply.port_types_1"):
        assert name in names

    theirs = [r for r in rows if r["ip.src"] == NODE]
    sent = [d for _, _, d in node.sent]
    assert [r["payload"] for r in theirs] == sent[:len(theirs)] and len(theirs) >= 3
    for row, universe, index in zip(theirs, universes, range(1, 4)):
        n = tshark.number
        expected = {
            "ip.dst": CONTROLLER, "udp.srcport": "6454", "udp.dstport": "6454",
            "udp.length": str(POLL_REPLY_LENGTH + 8), "artnet.header.id": "Art-Net",
            "artnet.poll_reply.ip_address": NODE, "artnet.poll_reply.port_nr": "6454",
            "artnet.poll_reply.bind_ip_address": NODE,
            "artnet.poll_reply.short_name": "stand-in node",
            "artnet.poll_reply.long_name": "Art-Net stand-in node of the tests",
            "artnet.poll_reply.node_report": "#0001 [0000] ready",
            "artnet.poll_reply.mac": "02:00:00:00:00:01",
        }
        numbers = {
            "artnet.header.opcode": OP_POLL_REPLY,
            "artnet.poll_reply.netswitch": 0, "artnet.poll_reply.subswitch": universe >> 4,
            "artnet.poll_reply.swout_1": universe & 0x0F,
            "artnet.poll_reply.swout_1_universe": universe,
            "artnet.poll_reply.bind_index": index, "artnet.poll_reply.num_ports": 1,
            "artnet.poll_reply.port_types_1": 0x80, "artnet.poll_reply.port_types_2": 0,
            "artnet.poll_reply.good_output_1": 0x80, "artnet.poll_reply.style": 0,
            "artnet.poll_reply.status": 0xD0, "artnet.poll_reply.status2": 0x08,
            "artnet.poll_reply.esta_man": 0x7FF0, "artnet.poll_reply.oem": 0xFFFF,
        }
        assert {k: row[k] for k in expected} == expected
        assert {k: n(row[k]) for k in numbers} == numbers
        assert row["payload"][213:] == bytes(26)  # GoodOutputB .. Filler: all zero

    ours = [r for r in rows if r["ip.src"] == CONTROLLER]
    assert ours and {r["ip.dst"] for r in ours} == {BROADCAST}
    last = ours[-1]
    assert last["artnet.poll_reply.short_name"] == "OLA - ArtNet node"
    assert (tshark.number(last["artnet.poll_reply.num_ports"]),
            tshark.number(last["artnet.poll_reply.swin_1"])) == (4, 1)
