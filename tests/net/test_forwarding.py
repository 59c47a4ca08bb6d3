"""Forwarding through the real velkin.exe under Wine: real datagrams from
the controller namespace to 10.0.0.1:6454, and what reaches the receivers and
leaves the router. One velkin run serves every case of this file.

    pytest tests/net/test_forwarding.py -k 572-bytes-forwarded-at-572
"""

import pytest

from harness import udp_sockets
from harness.artnet import artdmx, artpoll, with_bytes
from harness.net import Net
from harness.rows import assert_forwarded
from harness.sandbox import Sandbox

R10, R11, R12 = "2.0.0.10", "2.0.0.11", "2.0.0.12"
SOURCE = "2.0.0.1:6454"

SETTINGS = (b"velkin forwarding test\n"
            b"0\n2.0.0.10\n"
            b"1\n2.0.0.11\n"
            b"3\n2.0.0.12\n"
            b"17\n2.0.0.10\n"
            b"255\n2.0.0.11\n"
            b"#end\n")
UNROUTED = (2, 4, 5, 16, 254)
RECEIVE_BUFFER_REQUEST = 4 << 20
# velkin forwards within milliseconds, and in order: a datagram that should
# not have been sent would arrive well within this after the expected ones.
QUIET = 0.3


@pytest.fixture(scope="module")
def net():
    with Sandbox(receivers=(R10, R11, R12)) as sb, Net(sb) as net:
        sockets = net.start_velkin(SETTINGS)
        assert len(sockets) == 2, "sockets on port 6454: %s" % sockets
        yield net


def sentinel(n):
    """A valid ArtDmx for universe 0 (to 2.0.0.10) that follows a rejected
    datagram: velkin reads in order, so once it arrives the datagram before
    it has been dealt with."""
    return artdmx(0, 32, sequence=100 + n)


FULL = artdmx(1)

FORWARDED = [
    pytest.param([FULL], [(R11, FULL)], id="full-530-byte-ArtDmx-byte-identical"),
    pytest.param(
        [artdmx(0, sequence=1), artdmx(5, sequence=1), artdmx(1, sequence=1),
         artdmx(3, sequence=1), artdmx(2, sequence=1), artdmx(17, sequence=1),
         artdmx(255, sequence=1), artdmx(254, sequence=1), artdmx(0, sequence=2),
         artdmx(3, 100, sequence=2)],
        [(R10, artdmx(0, sequence=1)), (R11, artdmx(1, sequence=1)),
         (R12, artdmx(3, sequence=1)), (R10, artdmx(17, sequence=1)),
         (R11, artdmx(255, sequence=1)), (R10, artdmx(0, sequence=2)),
         (R12, artdmx(3, 100, sequence=2))],
        id="each-receiver-gets-exactly-its-universes"),
    pytest.param([artdmx(u, sequence=3) for u in UNROUTED] + [sentinel(0)], [(R10, sentinel(0))],
                 id="unrouted-universes-give-nothing"),
    pytest.param([artdmx(3, net=1)], [(R12, artdmx(3, net=1))],
                 id="SubUni-3-with-Net-1-to-universe-3"),
    pytest.param([artdmx(1, version=0xFFFF)], [(R11, artdmx(1, version=0xFFFF))],
                 id="protocol-version-0xFFFF-accepted"),
    pytest.param([artdmx(17, version=0)], [(R10, artdmx(17, version=0))],
                 id="protocol-version-0-accepted"),
    pytest.param([FULL, artdmx(1, 24, sequence=7)],
                 [(R11, FULL), (R11, artdmx(1, 24, sequence=7))],
                 id="24-slots-after-a-full-packet-at-42-bytes"),
    pytest.param([FULL, artdmx(3, 0, sequence=8)], [(R11, FULL), (R12, artdmx(3, 0, sequence=8))],
                 id="18-byte-header-only-after-a-full-packet-at-18-bytes"),
    pytest.param([artdmx(255, 554)], [(R11, artdmx(255, 554))], id="572-bytes-forwarded-at-572"),
    # The Length field does not decide the length forwarded: the datagram does.
    pytest.param([FULL, artdmx(1, 24, sequence=9, length=512)],
                 [(R11, FULL), (R11, artdmx(1, 24, sequence=9, length=512))],
                 id="24-slots-with-Length-512-after-a-full-packet-at-42-bytes"),
    pytest.param([artdmx(3, sequence=9, length=24)], [(R12, artdmx(3, sequence=9, length=24))],
                 id="512-slots-with-Length-24-at-530-bytes"),
]


@pytest.mark.parametrize("sent, expected", FORWARDED)
def test_forwarded(net, sent, expected):
    received, captured = net.exchange(sent, len(expected), quiet=QUIET)
    assert_forwarded(received, captured, [(d, SOURCE, data) for d, data in expected],
                     net.sb.if_router_send)
    net.assert_running()


# Each case: what is sent, then which of it is forwarded (only the valid
# packets sent ahead of the rejected one). A valid packet follows each case
# and must still arrive.
REJECTED = [
    pytest.param([artpoll()], [], id="ArtPoll"),
    pytest.param([with_bytes(FULL, 8, b"\x00\x20")], [], id="ArtDmx-sized-with-OpCode-0x2000"),
    pytest.param([with_bytes(FULL, 8, b"\x50\x00")], [], id="OpCode-bytes-swapped"),
    pytest.param([with_bytes(FULL, 7, b"X")], [], id="ID-eighth-byte-X"),
    pytest.param([with_bytes(FULL, 7, b"\x01")], [], id="ID-eighth-byte-0x01"),
    pytest.param([with_bytes(FULL, 0, b"a")], [], id="ID-first-byte-changed"),
    pytest.param([FULL, FULL[:10]], [(R11, FULL)], id="10-bytes-after-a-full-packet"),
    pytest.param([FULL, FULL[:17]], [(R11, FULL)], id="17-byte-header-after-a-full-packet"),
    pytest.param([FULL, b""], [(R11, FULL)], id="empty-datagram-after-a-full-packet"),
    pytest.param([artdmx(1, 582)], [], id="600-bytes"),
    pytest.param([artdmx(1, 555)], [], id="573-bytes-alone"),
    pytest.param([artdmx(3, 554), artdmx(3, 555)], [(R12, artdmx(3, 554))],
                 id="573-bytes-after-572-bytes"),
]


# The two polls are answered, from 10.0.0.1:6454 to the controller, after a
# random delay of up to 1 s: their replies may come while this case's
# capture runs or the next one's. Which datagrams are answered, and with
# what, is test_artpoll.py's to check; this file's is what is forwarded.
def is_poll_reply(record):
    return (record["kind"] == "udp" and record["source"] == "10.0.0.1"
            and record["source_port"] == 6454 and record["data"][8:10] == b"\x00\x21")


@pytest.mark.parametrize("sent, forwarded", REJECTED)
def test_rejected_and_the_next_packet_forwarded(net, request, sent, forwarded):
    after = sentinel(request.node.callspec.indices["sent"] + 1)
    received, captured = net.exchange(sent + [after], len(forwarded) + 1, quiet=QUIET)
    captured = [r for r in captured if not is_poll_reply(r)]
    assert_forwarded(received, captured,
                     [(d, SOURCE, data) for d, data in forwarded + [(R10, after)]],
                     net.sb.if_router_send)
    net.assert_running()


def test_receive_buffer_granted_by_the_kernel(net):
    """What the kernel gave the receive socket for velkin's 4 MiB request, as
    `ss` shows it (rb: the kernel doubles a request for its bookkeeping and
    caps it at net.core.rmem_max, socket(7))."""
    with open("/proc/sys/net/core/rmem_max") as f:
        rmem_max = int(f.read())
    buffers = {s["local"]: s["rb"] for s in udp_sockets.listed(net.sb.ns_router)}
    receive = "0.0.0.0%%%s:6454" % net.sb.if_router_receive
    assert receive in buffers, "no receive socket in %s" % buffers
    expected = 2 * min(RECEIVE_BUFFER_REQUEST, rmem_max)
    assert buffers[receive] >= expected, (
        "receive buffer %d bytes, expected at least %d (4 MiB request, rmem_max %d): %s"
        % (buffers[receive], expected, rmem_max, buffers))
