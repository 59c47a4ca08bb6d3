#!/usr/bin/env python3
"""Faults that velkin.exe must ride out, with real traffic under Wine:
receivers that are absent or unreachable, routes back to the router's own
addresses, the router lacking 2.0.0.1, and its interfaces going down and up.
Prints one line per check; exits non-zero when any fails.

    VELKIN_WINE_ROOT=build/<you>-wine python3 tests/net/faults_test.py
"""

import os
import subprocess
import sys
import time


from harness.netcase import (Net, Report, as_rows, captured_rows, received_rows, check_case, check_running,
                     dmx, run_table, show)
from harness.sandbox import Sandbox

R10, R11 = "2.0.0.10", "2.0.0.11"
SILENT = "2.0.0.13"    # held by the receivers' namespace, nobody listens on it
NOBODY = "2.0.0.99"    # in the receivers' subnet, held by nobody


def poll(condition, timeout, interval=0.1):
    """Calls condition() until it returns something true or the timeout
    passes; returns its last result."""
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result or time.monotonic() > deadline:
            return result
        time.sleep(interval)


def neighbour_state(sb, address):
    out = subprocess.run(["ip", "-n", sb.ns_router, "neigh", "show", address],
                         stdout=subprocess.PIPE, text=True, check=True).stdout.split()
    return out[-1] if out else "none"


def neighbour_line(sb, address):
    out = subprocess.run(["ip", "-n", sb.ns_router, "neigh", "show", address],
                         stdout=subprocess.PIPE, text=True, check=True).stdout.strip()
    return out or "none"


def link_state(sb, ns, ifname):
    out = subprocess.run(["ip", "-n", ns, "-br", "link", "show", ifname],
                         stdout=subprocess.PIPE, text=True, check=True).stdout.split()
    return out[1] if len(out) > 1 else "?"


def sends_to(captured, address):
    return [r for r in captured if r["kind"] == "udp" and r["destination"] == address]


# -- receivers absent or unreachable, routes to the router itself ------------

UNREACHABLE_SETTINGS = (b"velkin faults test\n"
                        b"1\n2.0.0.10\n"
                        b"2\n2.0.0.13\n"
                        b"4\n2.0.0.99\n"
                        b"5\n10.0.0.1\n"
                        b"6\n2.0.0.1\n"
                        b"#end\n")


def unreachable_group(report):
    with Sandbox(receivers=(R10, SILENT)) as sb:
        sb.write_settings(UNREACHABLE_SETTINGS)
        velkin = sb.start_velkin()
        sb.wait_for_port(count=2, process=velkin)
        net = Net(sb)
        source = "%s:6454" % sb.SEND_ADDRESS

        # Two rounds: while 2.0.0.99 is still being resolved, and once its
        # resolution has failed.
        for round_ in (1, 2):
            name = "unreachable/round %d: silent and absent receivers, others still served" % round_
            good = [dmx(1, sequence=10 * round_ + i) for i in range(3)]
            sent = []
            for d in good:
                sent += [dmx(2, sequence=d[12]), dmx(4, sequence=d[12]), d]
            received, captured = net.exchange(sent, len(good), addresses=[R10], interval=0.05)
            want = as_rows([(R10, source, d) for d in good] +
                           [(SILENT, source, dmx(2, sequence=d[12])) for d in good])
            # What reaches the receivers: only 2.0.0.10's packets; what leaves
            # the router: those and the ones for the silent address.
            check_case(report, name, received, [r for r in captured if r.get("destination") != SILENT],
                       as_rows([(R10, source, d) for d in good]), sb.if_router_send)
            sent_rows = captured_rows(captured, sb.if_router_send)
            report.check(name + " [left the router]", sent_rows == want, show(sent_rows), show(want))
            icmp = [r for r in captured if r["kind"] == "icmp" and r["icmp_code"] == 3
                    and r["about_destination"] == SILENT and r["about_port"] == 6454]
            report.check(name + " [port unreachable came back from %s]" % SILENT, len(icmp) >= 1,
                         "%d ICMP port-unreachable message(s)" % len(icmp), "at least 1")
            if round_ == 1:
                state = poll(lambda: neighbour_state(sb, NOBODY) == "FAILED"
                             and neighbour_state(sb, NOBODY), 15)
                report.check("unreachable/address nobody holds is unresolvable",
                             state == "FAILED", "neighbour %s %s" % (NOBODY, neighbour_state(sb, NOBODY)),
                             "FAILED")
            check_running(report, name + " [velkin still running]", velkin)

        # Routes to the router's own addresses: each packet gives at most one
        # send, and nothing comes back round again.
        for universe, own in ((5, sb.RECEIVE_ADDRESS), (6, sb.SEND_ADDRESS)):
            name = "loop/route of universe %d to own address %s" % (universe, own)
            count = 5
            sentinel = dmx(1, 40, sequence=universe)
            lo_before = sb.link_counters(sb.ns_router, "lo")
            received, captured = net.exchange(
                [dmx(universe, sequence=i) for i in range(count)] + [sentinel], 1,
                addresses=[R10], quiet=1.5)
            lo_after = sb.link_counters(sb.ns_router, "lo")
            loops = sends_to(captured, own)
            check_case(report, name + ", other routes served", received,
                       [r for r in captured if r.get("destination") != own],
                       as_rows([(R10, source, sentinel)]), sb.if_router_send)
            report.check(name + ": %d packets, at most %d sends, no storm" % (count, count),
                         len(loops) <= count and all(r["source"] == sb.SEND_ADDRESS for r in loops),
                         "%d send(s) to %s %s within 1.5s after the last; lo tx_packets +%d; "
                         "neighbour %s: %s"
                         % (len(loops), own, sorted({"%s:%d on %s" % (r["source"], r["source_port"],
                                                                      r["interface"]) for r in loops}),
                            lo_after["tx_packets"] - lo_before["tx_packets"], own,
                            neighbour_line(sb, own)),
                         "at most %d, one per packet" % count)
            check_running(report, name + " [velkin still running]", velkin)

        # What a looped packet would look like: from 2.0.0.1:6454, arriving at
        # 10.0.0.1. The controller sends it (the router accepts a source
        # address of its own on that interface); it must be dropped.
        sb.add_controller_address(sb.SEND_ADDRESS, prefix=32)
        sb.sysctl(sb.ns_router, "net.ipv4.conf.%s.accept_local" % sb.if_router_receive, 1)
        guard = [
            ("from 2.0.0.1:6454 (our own sending endpoint) is dropped", "2.0.0.1:6454", []),
            ("from 2.0.0.1:6455 is forwarded", "2.0.0.1:6455", [(R10, dmx(1, sequence=71))]),
            ("from 10.0.0.2:6454 is forwarded", "10.0.0.2:6454", [(R10, dmx(1, sequence=71))]),
        ]
        for n, (name, sender, forwarded) in enumerate(guard):
            name = "loop guard/" + name
            after = dmx(1, 20, sequence=80 + n)
            received, captured = net.exchange(
                None, len(forwarded) + 1, addresses=[R10],
                batches=[(sender, [dmx(1, sequence=71)]), (None, [after])])
            check_case(report, name + ", the next packet is forwarded", received, captured,
                       as_rows([(R10, source, d) for _, d in forwarded] + [(R10, source, after)]),
                       sb.if_router_send)
        check_running(report, "loop guard/velkin still running", velkin)


# -- the router without 2.0.0.1 ------------------------------------------------
#
# On Windows the bind of 2.0.0.1 fails with WSAEADDRNOTAVAIL, the send socket
# stays unbound and the first send picks a source address. Wine 8 instead
# turns a bind to an address that no interface holds into a bind to
# 0.0.0.0:6454 on every interface, which then takes the port from the
# receive socket ("Socket bind failed"). A socket held on 0.0.0.0:6454 of the
# sending interface makes that bind fail, as on Windows; what the test checks
# is what the program does after it.

NO_SEND_ADDRESS_SETTINGS = b"velkin faults test\n1\n2.0.0.10\n3\n2.0.0.11\n5\n10.0.0.1\n"


def no_send_address_group(report):
    with Sandbox(receivers=(R10, R11), send_address=False) as sb:
        sb.write_settings(NO_SEND_ADDRESS_SETTINGS)
        net = Net(sb)
        holder = net.hold("0.0.0.0", device=sb.if_router_send)
        velkin = sb.start_velkin()
        sockets = sb.wait_for_port(count=2, process=velkin)  # the holder's and velkin's
        report.check("no 2.0.0.1/receive socket bound", len(sockets) == 2, str(sockets),
                     "the holder's and the receive socket")
        cases = [
            ("full ArtDmx leaves from %s and arrives" % sb.SEND_FALLBACK, [dmx(1)], [(R10, dmx(1))]),
            ("several universes, each to its route",
             [dmx(3, sequence=1), dmx(1, sequence=1), dmx(2), dmx(3, 24, sequence=2)],
             [(R11, dmx(3, sequence=1)), (R10, dmx(1, sequence=1)), (R11, dmx(3, 24, sequence=2))]),
        ]
        run_table(report, net, "no 2.0.0.1", cases, "%s:*" % sb.SEND_FALLBACK, sb.if_router_send)
        # Every forward goes out through the one socket: one source port.
        received, _ = net.exchange([dmx(1, sequence=5), dmx(3, sequence=5), dmx(1, sequence=6)], 3)
        ports = sorted({r["source_port"] for r in received})
        report.check("no 2.0.0.1/every forward from one source port", len(received) == 3 and
                     len(ports) == 1, "%d datagram(s) from port(s) %s" % (len(received), ports),
                     "3 from one port")
        # Without 2.0.0.1 a forward to our own 10.0.0.1 comes back from
        # 10.0.0.1 at the send socket's own port; it must be dropped there,
        # not forwarded again and again.
        count = 5
        sentinel = dmx(1, 40, sequence=9)
        lo_before = sb.link_counters(sb.ns_router, "lo")
        received, _ = net.exchange([dmx(5, sequence=i) for i in range(count)] + [sentinel], 1,
                                   addresses=[R10], quiet=1.5)
        lo_after = sb.link_counters(sb.ns_router, "lo")
        looped = lo_after["tx_packets"] - lo_before["tx_packets"]
        report.check("no 2.0.0.1/route to own 10.0.0.1: %d packets, no storm" % count,
                     looped <= 2 * count and [r["data"] for r in received] == [sentinel],
                     "lo tx_packets +%d; received %s" % (looped, show(received_rows(received))),
                     "at most %d on lo, and the other route's packet" % (2 * count))
        check_running(report, "no 2.0.0.1/velkin still running", velkin)
        holder.finish(10, stop=True)


# -- interfaces going down and up ------------------------------------------------

LINK_SETTINGS = b"velkin faults test\n1\n2.0.0.10\n3\n2.0.0.11\n"


def link_group(report):
    with Sandbox(receivers=(R10, R11)) as sb:
        sb.write_settings(LINK_SETTINGS)
        velkin = sb.start_velkin()
        sb.wait_for_port(count=2, process=velkin)
        net = Net(sb)
        source = "%s:6454" % sb.SEND_ADDRESS
        first = [dmx(1, sequence=1), dmx(3, sequence=1)]
        run_table(report, net, "link", [("before: forwarded", first,
                                         [(R10, first[0]), (R11, first[1])])],
                  source, sb.if_router_send)

        for ns, ifname, what in ((sb.ns_router, sb.if_router_receive, "receiving"),
                                 (sb.ns_router, sb.if_router_send, "sending")):
            name = "link/%s interface %s down and up" % (what, ifname)
            sb.set_link(ns, ifname, False)
            state = poll(lambda: link_state(sb, ns, ifname) == "DOWN", 10)
            # While it is down a console keeps sending; nothing can arrive.
            try:
                net.send([dmx(1, sequence=50), dmx(3, sequence=50)])
            except RuntimeError:
                pass  # the controller's link has no carrier: its send may fail
            report.check(name + ": went down", state, link_state(sb, ns, ifname), "DOWN")
            check_running(report, name + ": velkin running while down", velkin)
            sb.set_link(ns, ifname, True)
            sb._wait_links_up()
            # Forwarding resumes: probe until a packet comes through (bounded).
            receiver = net.receive([R10], expect=1, quiet=0.3, limit=15)
            started = time.monotonic()
            probes = 0
            while receiver.process.poll() is None and time.monotonic() - started < 15:
                probes += 1
                net.send([dmx(1, 16, sequence=probes & 0xFF)])
                time.sleep(0.2)
            got = receiver.finish(20)
            report.check(name + ": forwarding resumed", len(got) >= 1,
                         "%d probe(s) through after %.1fs, %d sent"
                         % (len(got), time.monotonic() - started, probes), ">= 1 within 15s")
            again = [dmx(3, sequence=60), dmx(1, sequence=60), dmx(3, 100, sequence=61)]
            run_table(report, net, name, [("after: every packet forwarded", again,
                                           [(R11, again[0]), (R10, again[1]),
                                            (R11, again[2])])],
                      source, sb.if_router_send)
            check_running(report, name + ": velkin still running", velkin)


def main():
    report = Report()
    for group in (unreachable_group, no_send_address_group, link_group):
        try:
            group(report)
        except Exception as exc:
            report.error(group.__name__, exc)
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
