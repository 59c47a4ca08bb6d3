"""ArtPoll through the real velkin.exe under Wine: a console's poll is
answered from 10.0.0.1:6454 with one ArtPollReply per routed universe,
unicast to port 6454 of the poller, within 3 s; bad and hostile polls are
not answered, other OpCodes are still dropped, nothing of it is forwarded,
and a flood of polls from many consoles costs a bounded number of replies
while ArtDmx goes on being forwarded.

    pytest tests/net/test_artpoll.py -k flood
"""

import socket
import time

import pytest

from harness import tshark
from harness.artdmx import ARTNET_ID, artdmx, artpoll, with_bytes
from harness.netcase import Net
from harness.pollers import REPLY_LENGTH, Console
from harness.sandbox import Sandbox

R10, R11 = "2.0.0.10", "2.0.0.11"
ROUTES = {0: R10, 15: R11, 16: R10, 200: R11}
# A poll is answered after a random delay of up to 1 s; this allows a slow
# machine twice that again.
ANSWER_SECONDS = 3.0
# Replies a second, at most, to every poller together.
REPLY_RATE = 1024


def settings(routes):
    return b"velkin ArtPoll test\n" + b"".join(
        b"%d\n%s\n" % (u, a.encode()) for u, a in sorted(routes.items())) + b"#end\n"


def art_packet(opcode, length):
    """An Art-Net packet of another kind: ID, OpCode, ProtVer 14, zeros."""
    return (ARTNET_ID + opcode.to_bytes(2, "little") + (14).to_bytes(2, "big")).ljust(length,
                                                                                    b"\0")


def reply_fields(data):
    """The fields of one ArtPollReply that depend on the routes."""
    return {"opcode": int.from_bytes(data[8:10], "little"), "ip": socket.inet_ntoa(data[10:14]),
            "port": int.from_bytes(data[14:16], "little"), "net": data[18], "sub": data[19],
            "ports": int.from_bytes(data[172:174], "big"), "sw_out": data[190],
            "bind_ip": socket.inet_ntoa(data[207:211]), "bind_index": data[211]}


def expected_fields(universes):
    return [{"opcode": 0x2100, "ip": "10.0.0.1", "port": 6454, "net": 0, "sub": u // 16,
             "ports": 1, "sw_out": u, "bind_ip": "10.0.0.1", "bind_index": i + 1}
            for i, u in enumerate(sorted(universes))]


@pytest.fixture(scope="module")
def net():
    with Sandbox(receivers=(R10, R11)) as sb, Net(sb) as net:
        sockets = net.start_velkin(settings(ROUTES))
        assert len(sockets) == 2, "sockets on port 6454: %s" % sockets
        yield net


def outgoing(captured):
    return [r for r in captured if r["kind"] == "udp"]


def test_a_poll_is_answered_with_one_reply_per_routed_universe(net):
    console = Console(net.sb)
    capture = net.capture()
    try:
        sent = console.send(artpoll())
        got = console.take(ANSWER_SECONDS + 0.5)
    finally:
        console.close()
        captured = capture.finish()
    assert got, "no reply within %.1f s" % (ANSWER_SECONDS + 0.5)
    late = [round(t - sent, 3) for t, _, _ in got if t - sent > ANSWER_SECONDS]
    assert not late, "replies later than %.1f s: %s" % (ANSWER_SECONDS, late)
    print("replies %.3f-%.3f s after the poll" % (got[0][0] - sent, got[-1][0] - sent))
    assert {source for _, source, _ in got} == {("10.0.0.1", 6454)}
    assert [len(d) for _, _, d in got] == [REPLY_LENGTH] * len(got)
    assert [reply_fields(d) for _, _, d in got] == expected_fields(ROUTES)
    # Nothing but the replies left the router: the poll is not forwarded.
    left = [(r["interface"], r["source"], r["source_port"], r["destination"], r["dest_port"],
             len(r["data"])) for r in outgoing(captured)]
    assert left == [(net.sb.if_router_receive, "10.0.0.1", 6454, "10.0.0.2", 6454,
                     REPLY_LENGTH)] * len(ROUTES), left


def test_replies_go_to_port_6454_of_the_poller_whatever_port_it_polled_from(net):
    listener = Console(net.sb)
    poller = Console(net.sb, port=50000)
    try:
        poller.send(artpoll())
        at_6454 = listener.take(ANSWER_SECONDS + 0.5)
        at_50000 = poller.take(0.1)
    finally:
        listener.close()
        poller.close()
    assert len(at_6454) == len(ROUTES) and not at_50000, (len(at_6454), len(at_50000))


def test_bad_and_hostile_polls_and_other_opcodes_get_nothing(net):
    sb = net.sb
    poll = artpoll()
    own_send = "%s:6454" % sb.SEND_ADDRESS
    # Sent from the controller's own 10.0.0.2:6454 ...
    from_console = [
        ("short", poll[:13]),
        ("wrong ID", with_bytes(poll, 7, b"X")),
        ("ProtVer 13", with_bytes(poll, 10, bytes([0, 13]))),
        ("ArtPollReply", art_packet(0x2100, 239)),
        ("ArtAddress", art_packet(0x6000, 107)),
        ("ArtInput", art_packet(0x7000, 20)),
        ("ArtIpProg", art_packet(0xF800, 34)),
        ("ArtSync", art_packet(0x5200, 14)),
        ("ArtCommand", art_packet(0x2400, 30)),
    ]
    # ... and written whole from a raw socket in the router namespace, from
    # sources no reply may go to.
    injected = [("from velkin's own sending endpoint", own_send),
                # The replies would go to velkin's own receiving endpoint.
                ("from velkin's own receiving address", "10.0.0.1:50001"),
                ("from velkin's own receiving endpoint", "10.0.0.1:6454"),
                ("from the node network", "2.0.0.10:6454"),
                ("from outside 10.0.0.0/8", "192.168.5.2:6454"),
                ("from 10.0.0.0/8's broadcast address", "10.255.255.255:6454"),
                ("from its network address", "10.0.0.0:6454")]
    console = Console(sb)
    capture = net.capture()
    try:
        for _, datagram in from_console:
            console.send(datagram)
        for _, source in injected:
            net.inject([poll], source=source)
        got = console.take(ANSWER_SECONDS + 0.5)
    finally:
        console.close()
        captured = capture.finish()
    assert not got, "answered: %s" % [(s, d[:12]) for _, s, d in got]
    # The injected polls show on lo, on their way to velkin.
    left = [(r["interface"], r["destination"], r["data"][:12]) for r in outgoing(captured)
            if not (r["interface"] == "lo" and r["destination"] == "10.0.0.1"
                    and r["dest_port"] == 6454 and r["data"] == poll)]
    assert not left, "sent: %s (cases %s)" % (left, [n for n, _ in from_console + injected])
    net.assert_running()


def test_tsharks_art_net_dissector_reads_every_field_as_intended(net):
    """The replies as Wireshark shows them to a technician, each field named
    by tshark's Art-Net dissector."""
    console = Console(net.sb)
    capture = net.capture()
    try:
        console.send(artpoll())
        got = console.take(ANSWER_SECONDS + 0.5)
    finally:
        console.close()
        capture.finish()
    rows = capture.poll_replies()
    assert len(rows) == len(ROUTES) == len(got), (len(rows), len(got))
    n = tshark.number
    # NodeReport counts the replies sent since velkin started.
    first_count = int(rows[0]["artnet.poll_reply.node_report"].split("[")[1].split("]")[0])
    for index, (row, universe) in enumerate(zip(rows, sorted(ROUTES))):
        texts = {
            "ip.src": "10.0.0.1", "ip.dst": "10.0.0.2", "udp.srcport": "6454",
            "udp.dstport": "6454", "udp.length": str(REPLY_LENGTH + 8),
            "artnet.header.id": "Art-Net",
            "artnet.poll_reply.ip_address": "10.0.0.1", "artnet.poll_reply.port_nr": "6454",
            "artnet.poll_reply.bind_ip_address": "10.0.0.1",
            "artnet.poll_reply.short_name": "velkin",
            "artnet.poll_reply.long_name": "velkin Art-Net router, 10.0.0.1 to 2.0.0.1",
            "artnet.poll_reply.node_report": "#0001 [%04d] 4 routed, 0 sending, 0 pps in, 0 out"
                                             % (first_count + index),
            "artnet.poll_reply.mac": "00:00:00:00:00:00",
        }
        numbers = {
            "artnet.header.opcode": 0x2100, "artnet.poll_reply.versinfo": 0x0100,
            "artnet.poll_reply.netswitch": 0, "artnet.poll_reply.subswitch": universe >> 4,
            "artnet.poll_reply.oem": 0x00FF, "artnet.poll_reply.ubea_version": 0,
            "artnet.poll_reply.status": 0x10, "artnet.poll_reply.esta_man": 0x7FF0,
            "artnet.poll_reply.num_ports": 1, "artnet.poll_reply.port_types_1": 0x80,
            "artnet.poll_reply.port_types_2": 0, "artnet.poll_reply.good_input_1": 0,
            "artnet.poll_reply.good_output_1": 0, "artnet.poll_reply.swin_1": 0,
            "artnet.poll_reply.swout_1": universe, "artnet.poll_reply.swout_2": 0,
            "artnet.poll_reply.swvideo": 0, "artnet.poll_reply.swmacro": 0,
            "artnet.poll_reply.swremote": 0, "artnet.poll_reply.style": 0,
            "artnet.poll_reply.bind_index": index + 1, "artnet.poll_reply.status2": 0x08,
        }
        assert {k: row[k] for k in texts} == texts, index
        assert {k: n(row[k]) for k in numbers} == numbers, index
        # Past what the dissector names: GoodOutputB (RDM off, continuous
        # output), Status3, DefaultRespUID, User, RefreshRate 44, filler.
        assert row["payload"][213:] == bytes([0xF0]) + bytes(12) + bytes([0, 44]) + bytes(11)


def test_replies_say_which_universes_are_sending(net):
    """ArtDmx for universe 15 forwarded meanwhile: its reply's GoodOutputA
    says data is being transmitted, the others' do not, and NodeReport counts
    it as sending."""
    console = Console(net.sb)
    dmx = [artdmx(15, 64, sequence=i) for i in range(60)]
    try:
        net.send(dmx[:30], source="10.0.0.2:50001", interval=0.02)
        console.send(artpoll())
        net.send(dmx[30:], source="10.0.0.2:50001", interval=0.02)
        got = console.take(ANSWER_SECONDS)
    finally:
        console.close()
    assert len(got) == len(ROUTES), len(got)
    good_output_a = {d[190]: d[182] for _, _, d in got}  # SwOut: GoodOutputA
    assert good_output_a == {u: 0x80 if u == 15 else 0 for u in ROUTES}, good_output_a
    reports = {d[108:172].split(b"\0")[0].decode().split("] ")[1] for _, _, d in got}
    assert all(r.startswith("4 routed, 1 sending, ") for r in reports), reports


# -- a flood of polls --------------------------------------------------------------------
# Last in the file: its sandbox is a second one, and the Wine prefix's
# wineserver moves into the newest sandbox's router namespace, so that the
# velkin of the first is cut off from then on.

POLLERS = ["10.0.1.%d" % i for i in range(1, 33)]
FLOOD_SECONDS = 4.0
POLL_INTERVAL = 0.02  # each poller: 50 polls a second


@pytest.fixture(scope="module")
def all_routed():
    """velkin with all 256 universes routed (255 replies a poll), and 32
    consoles."""
    with Sandbox(receivers=(R10, R11)) as sb, Net(sb) as net:
        for address in POLLERS:
            sb.add_controller_address(address)
        sockets = net.start_velkin(settings({u: (R10, R11)[u % 2] for u in range(256)}))
        assert len(sockets) == 2, "sockets on port 6454: %s" % sockets
        yield net


def test_a_flood_of_polls_costs_a_bounded_rate_of_replies_and_forwarding_goes_on(all_routed):
    net = all_routed
    consoles = [Console(net.sb, address) for address in POLLERS]
    dmx = [artdmx(0, 64, sequence=i % 256, data=bytes([i % 256]) * 64) for i in range(200)]
    receiver = net.receive([R10], expect=len(dmx), quiet=1.0, limit=FLOOD_SECONDS + 10)
    opened = time.monotonic()
    capture = net.capture()
    polls = 0
    try:
        start = time.monotonic()
        next_dmx = 0
        while time.monotonic() - start < FLOOD_SECONDS:
            for console in consoles:
                console.send(artpoll())
                polls += 1
            # ArtDmx for universe 0 at 50 a second meanwhile.
            if next_dmx < len(dmx) and time.monotonic() - start >= next_dmx * 0.02:
                net.send([dmx[next_dmx]])
                next_dmx += 1
            time.sleep(POLL_INTERVAL)
        net.send(dmx[next_dmx:], interval=0.02)
        flood_end = time.monotonic()
        time.sleep(ANSWER_SECONDS)
        received = receiver.finish(FLOOD_SECONDS + 15)
    finally:
        for console in consoles:
            console.close()
        captured = capture.finish()
    # Everything captured was sent while the capture ran.
    window = time.monotonic() - opened
    replies = [r for r in outgoing(captured) if r["source"] == "10.0.0.1" and r["dest_port"] == 6454
               and r["data"][8:10] == b"\x00\x21"]
    print("%d polls in %.1f s from %d consoles: %d replies in %.1f s (%d B); unbounded: %d"
          % (polls, flood_end - start, len(POLLERS), len(replies), window,
             sum(len(r["data"]) for r in replies), polls * 255))
    assert len(replies) <= REPLY_RATE * (window + 1), len(replies)
    assert len(replies) >= 255, "the consoles were not answered at all: %d" % len(replies)
    assert {r["destination"] for r in replies} <= set(POLLERS)
    got = [r["data"] for r in received]
    assert got == dmx, "ArtDmx forwarded during the flood: %d of %d, in order: %s" % (
        len(got), len(dmx), got == dmx[:len(got)])
    net.assert_running()

