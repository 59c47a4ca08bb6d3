#!/usr/bin/env python3
"""Forwarding through the real velkin.exe under Wine: real datagrams from
the controller namespace to 10.0.0.1:6454, and what reaches the receivers and
leaves the router. One velkin run serves every table below. Prints one line
per check; exits non-zero when any fails.

    VELKIN_WINE_ROOT=build/<you>-wine python3 tests/net/forwarding_test.py
"""

import os
import sys


from harness.netcase import Net, Report, check_running, dmx, run_table
from harness.sandbox import Sandbox

R10, R11, R12 = "2.0.0.10", "2.0.0.11", "2.0.0.12"

SETTINGS = (b"velkin forwarding test\n"
            b"0\n2.0.0.10\n"
            b"1\n2.0.0.11\n"
            b"3\n2.0.0.12\n"
            b"17\n2.0.0.10\n"
            b"255\n2.0.0.11\n"
            b"#end\n")
UNROUTED = (2, 4, 5, 16, 254)


def with_bytes(data, offset, values):
    data = bytearray(data)
    data[offset:offset + len(values)] = values
    return bytes(data)


def sentinel(n):
    """A valid ArtDmx for universe 0 (to 2.0.0.10) that follows a rejected
    datagram: velkin reads in order, so once it arrives the datagram before
    it has been dealt with."""
    return dmx(0, 32, sequence=100 + n)


FULL = dmx(1)

FORWARDED = [
    ("full 530-byte ArtDmx arrives byte-identical", [FULL], [(R11, FULL)]),
    ("several receivers get exactly their universes, unrouted ones nothing",
     [dmx(0, sequence=1), dmx(5, sequence=1), dmx(1, sequence=1), dmx(3, sequence=1),
      dmx(2, sequence=1), dmx(17, sequence=1), dmx(255, sequence=1), dmx(254, sequence=1),
      dmx(0, sequence=2), dmx(3, 100, sequence=2)],
     [(R10, dmx(0, sequence=1)), (R11, dmx(1, sequence=1)), (R12, dmx(3, sequence=1)),
      (R10, dmx(17, sequence=1)), (R11, dmx(255, sequence=1)), (R10, dmx(0, sequence=2)),
      (R12, dmx(3, 100, sequence=2))]),
    ("every unrouted universe gives no datagram at all",
     [dmx(u, sequence=3) for u in UNROUTED] + [sentinel(0)], [(R10, sentinel(0))]),
    ("SubUni 3 with Net 1 goes to universe 3's route", [dmx(3, net=1)], [(R12, dmx(3, net=1))]),
    ("protocol version 0xFF 0xFF is accepted", [dmx(1, version=0xFFFF)],
     [(R11, dmx(1, version=0xFFFF))]),
    ("protocol version 0x00 0x00 is accepted", [dmx(17, version=0)], [(R10, dmx(17, version=0))]),
    ("24-slot ArtDmx after a full one arrives as its own 42 bytes",
     [FULL, dmx(1, 24, sequence=7)], [(R11, FULL), (R11, dmx(1, 24, sequence=7))]),
    ("18-byte ArtDmx (header, no slots) after a full one is forwarded at 18 bytes",
     [FULL, dmx(3, 0, sequence=8)], [(R11, FULL), (R12, dmx(3, 0, sequence=8))]),
    ("572-byte ArtDmx is forwarded at 572 bytes", [dmx(255, 554)], [(R11, dmx(255, 554))]),
]

ARTPOLL = b"Art-Net\0" + bytes([0x00, 0x20, 0, 14, 0x02, 0x00])

# Each case: what is sent, then which of it is forwarded (only the valid
# packets sent ahead of the rejected one). A valid packet follows each case
# and must still arrive.
REJECTED = [
    ("ArtPoll (OpCode 0x2000)", [ARTPOLL], []),
    ("ArtDmx-sized datagram with OpCode 0x2000, universe 1", [with_bytes(FULL, 8, b"\x00\x20")],
     []),
    ("OpCode bytes swapped (0x50 0x00)", [with_bytes(FULL, 8, b"\x50\x00")], []),
    ("'Art-Net' with eighth byte 'X'", [with_bytes(FULL, 7, b"X")], []),
    ("'Art-Net' with eighth byte 0x01", [with_bytes(FULL, 7, b"\x01")], []),
    ("ID with a changed first byte ('art-Net')", [with_bytes(FULL, 0, b"a")], []),
    ("10-byte 'Art-Net\\0' + OpCode right after a full packet", [FULL, FULL[:10]],
     [(R11, FULL)]),
    ("17-byte ArtDmx header right after a full packet", [FULL, FULL[:17]], [(R11, FULL)]),
    ("empty datagram right after a full packet", [FULL, b""], [(R11, FULL)]),
    ("600-byte ArtDmx", [dmx(1, 582)], []),
    ("573-byte ArtDmx", [dmx(1, 555)], []),
    ("573-byte ArtDmx right after a 572-byte one", [dmx(3, 554), dmx(3, 555)],
     [(R12, dmx(3, 554))]),
]


def rejected_table():
    return [("not forwarded, the next packet is: " + name, sent + [sentinel(n)],
             forwarded + [(R10, sentinel(n))])
            for n, (name, sent, forwarded) in enumerate(REJECTED, 1)]


def main():
    report = Report()
    try:
        with Sandbox(receivers=(R10, R11, R12)) as sb:
            sb.write_settings(SETTINGS)
            velkin = sb.start_velkin()
            sockets = sb.wait_for_port(count=2, process=velkin)
            report.check("start/both endpoints bound on port 6454", len(sockets) == 2,
                         "%s" % sockets, "two sockets")
            net = Net(sb)
            source = "%s:6454" % sb.SEND_ADDRESS
            run_table(report, net, "forwarded", FORWARDED, source, sb.if_router_send)
            run_table(report, net, "rejected", rejected_table(), source, sb.if_router_send)
            check_running(report, "end/velkin still running", velkin)
    except Exception as exc:
        report.error("sandbox", exc)
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
