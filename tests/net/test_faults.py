"""Faults that velkin.exe must ride out, with real traffic under Wine:
receivers that are absent or unreachable, routes back to the router's own
addresses, the loop guard against datagrams from every kind of source, the
router lacking 2.0.0.1, 2.0.0.1:6454 held by another program, and the
router's interfaces going down and up. Each class has one sandbox and one
velkin run for its tests.

    pytest tests/net/test_faults.py -k host-10.0.0.1:6454-forwarded
"""

import subprocess

import pytest

from harness.artnet import artdmx
from harness.net import Net
from harness.rows import as_rows, assert_forwarded, captured_rows, received_rows, show
from harness.sandbox import Sandbox
from harness.wait import until

R10, R11 = "2.0.0.10", "2.0.0.11"
SILENT = "2.0.0.13"    # held by the receivers' namespace, nobody listens on it
NOBODY = "2.0.0.99"    # in the receivers' subnet, held by nobody
SOURCE = "2.0.0.1:6454"


def neighbour_line(sb, address):
    out = subprocess.run(["ip", "-n", sb.ns_router, "neigh", "show", address],
                         stdout=subprocess.PIPE, text=True, check=True).stdout.strip()
    return out or "none"


def neighbour_state(sb, address):
    return neighbour_line(sb, address).split()[-1]


def sysctl_value(ns, key):
    return subprocess.run(["ip", "netns", "exec", ns, "sysctl", "-n", key], stdout=subprocess.PIPE,
                          text=True, check=True, timeout=30).stdout.strip()


def link_state(sb, ns, ifname):
    out = subprocess.run(["ip", "-n", ns, "-br", "link", "show", ifname],
                         stdout=subprocess.PIPE, text=True, check=True).stdout.split()
    return out[1] if len(out) > 1 else "?"


def sends_to(captured, address):
    return [r for r in captured if r["kind"] == "udp" and r["destination"] == address]


def sources(records):
    return sorted({"%s:%d on %s" % (r["source"], r["source_port"], r["interface"])
                   for r in records})


def assert_no_storm(net, own, count, captured, received, sentinel, lo_before):
    """`count` packets for a route to our own address `own`: at most one send
    each, and the other route still served."""
    lo_after = net.sb.link_counters(net.sb.ns_router, "lo")
    loops = sends_to(captured, own)
    if len(loops) > count:
        net.sb.stop(net.velkin)  # the storm would go on until velkin ends
    assert len(loops) <= count, (
        "%d send(s) to %s for %d packets, from %s; lo tx_packets +%d; neighbour %s"
        % (len(loops), own, count, sources(loops), lo_after["tx_packets"] -
           lo_before["tx_packets"], neighbour_line(net.sb, own)))
    assert [r["data"] for r in received] == [sentinel], show(received_rows(received))


# -- send socket bound to 2.0.0.1:6454: absent and unreachable receivers,
# routes to the router itself, the loop guard --

BOUND_SETTINGS = (b"velkin faults test\n"
                        b"1\n2.0.0.10\n"
                        b"2\n2.0.0.13\n"
                        b"4\n2.0.0.99\n"
                        b"5\n10.0.0.1\n"
                        b"6\n2.0.0.1\n"
                        b"#end\n")


@pytest.fixture(scope="class")
def bound():
    with Sandbox(receivers=(R10, SILENT)) as sb, Net(sb) as net:
        net.start_velkin(BOUND_SETTINGS)
        yield net


@pytest.fixture
def absent_receiver_failed(bound):
    """Whether 2.0.0.99 (routed, held by nobody) failed to resolve: its
    neighbour entry FAILED, after a packet for it when it is not yet."""
    sb = bound.sb
    if neighbour_state(sb, NOBODY) != "FAILED":
        bound.send([artdmx(4, sequence=1)])
    return until(lambda: neighbour_state(sb, NOBODY) == "FAILED", 15)


@pytest.fixture
def controller_holds_send_address(bound):
    """For one case, the controller holds 2.0.0.1 too, and the router takes
    datagrams from its own address in on vkr0 (accept_local)."""
    sb = bound.sb
    key = "net.ipv4.conf.%s.accept_local" % sb.if_router_receive
    before = sysctl_value(sb.ns_router, key)
    sb.add_controller_address(sb.SEND_ADDRESS, prefix=32)
    try:
        sb.sysctl(sb.ns_router, key, 1)
        yield
    finally:
        subprocess.run(["ip", "-n", sb.ns_controller, "addr", "del", "%s/32" % sb.SEND_ADDRESS,
                        "dev", sb.if_controller], check=True, timeout=30)
        sb.sysctl(sb.ns_router, key, before)


@pytest.fixture
def bound_with_a_path_back(bound):
    """The bound sandbox with a path from the 2.x network back to the 10.x
    network. A sandbox keeps its path back: the cases after this one in the
    class have it too, and pass with it as without it."""
    bound.sb.add_path_back()
    return bound


# The loop guard, velkin's send socket bound to 2.0.0.1:6454: a datagram from
# exactly there is its own, looped back; nothing else is. "controller" sends
# from a socket in the controller namespace (which then holds 2.0.0.1 too; the
# router takes its own address as a source on vkr0, accept_local). "host" writes
# the datagram whole from a raw socket in the router namespace: another program
# on velkin's own host, which under Wine no other socket could send as
# 10.0.0.1:6454 beside velkin's.
GUARD = [
    pytest.param("controller", "2.0.0.1:6454", False, id="controller-2.0.0.1:6454-dropped"),
    pytest.param("controller", "2.0.0.1:6455", True, id="controller-2.0.0.1:6455-forwarded"),
    pytest.param("controller", "10.0.0.2:6454", True, id="controller-10.0.0.2:6454-forwarded"),
    pytest.param("host", "2.0.0.1:6454", False, id="host-2.0.0.1:6454-dropped"),
    pytest.param("host", "10.0.0.1:6454", True, id="host-10.0.0.1:6454-forwarded"),
    pytest.param("host", "10.0.0.1:6455", True, id="host-10.0.0.1:6455-forwarded"),
]


def without_injected(captured, sender):
    """The capture without the injected datagrams themselves (on lo, from
    `sender` to 10.0.0.1): they are velkin's input, not what it sent."""
    address, port = sender.split(":")
    return [r for r in captured if not (r["interface"] == "lo" and r["source"] == address
                                        and r.get("source_port") == int(port))]


def send_from(net, request, how, sender):
    if how == "host":
        return lambda d: net.inject(d, source=sender)
    request.getfixturevalue("controller_holds_send_address")
    return lambda d: net.send(d, source=sender)


class TestBoundSendSocket:
    """velkin's send socket bound to 2.0.0.1:6454, as designed."""

    def round(self, net, round_):
        good = [artdmx(1, sequence=10 * round_ + i) for i in range(3)]
        sent = []
        for d in good:
            sent += [artdmx(2, sequence=d[12]), artdmx(4, sequence=d[12]), d]
        received, captured = net.exchange(sent, len(good), addresses=[R10], interval=0.05)
        # The receivers get only 2.0.0.10's packets; the router sends those
        # and the ones for the silent address.
        assert_forwarded(received, [r for r in captured if r.get("destination") != SILENT],
                         [(R10, SOURCE, d) for d in good], net.sb.if_router_send)
        want = as_rows([(R10, SOURCE, d) for d in good] +
                       [(SILENT, SOURCE, artdmx(2, sequence=d[12])) for d in good])
        left = captured_rows(captured, net.sb.if_router_send)
        assert left == want, "left the router %s, expected %s" % (show(left), show(want))
        icmp = [r for r in captured if r["kind"] == "icmp" and r["icmp_code"] == 3
                and r["about_destination"] == SILENT and r["about_port"] == 6454]
        assert icmp, "no ICMP port unreachable came back from %s: %s" % (SILENT, captured)
        net.assert_running()

    def test_served_while_an_absent_receiver_resolves(self, bound):
        self.round(bound, 1)

    def test_absent_receiver_is_unresolvable(self, bound, absent_receiver_failed):
        assert absent_receiver_failed, "neighbour %s" % neighbour_line(bound.sb, NOBODY)

    def test_served_after_an_absent_receiver_failed_to_resolve(self, bound,
                                                               absent_receiver_failed):
        assert absent_receiver_failed, "neighbour %s" % neighbour_line(bound.sb, NOBODY)
        self.round(bound, 2)

    @pytest.mark.parametrize("universe, own", [(5, "10.0.0.1"), (6, "2.0.0.1")],
                             ids=["route-to-own-10.0.0.1", "route-to-own-2.0.0.1"])
    def test_route_to_own_address_no_storm(self, bound, universe, own):
        net, count = bound, 5
        sentinel = artdmx(1, 40, sequence=universe)
        lo_before = net.sb.link_counters(net.sb.ns_router, "lo")
        received, captured = net.exchange(
            [artdmx(universe, sequence=i) for i in range(count)] + [sentinel], 1,
            addresses=[R10], quiet=1.5)
        assert all(r["source"] == net.sb.SEND_ADDRESS for r in sends_to(captured, own)), \
            sources(sends_to(captured, own))
        assert_no_storm(net, own, count, captured, received, sentinel, lo_before)
        net.assert_running()

    @pytest.mark.parametrize("how, sender, forwarded", GUARD)
    def test_loop_guard(self, bound, request, how, sender, forwarded):
        net = bound
        n = request.node.callspec.indices["how"]
        packet = artdmx(1, sequence=70 + n)
        after = artdmx(1, 20, sequence=80 + n)
        received, captured = net.exchange(
            None, 2 if forwarded else 1, addresses=[R10],
            batches=[(send_from(net, request, how, sender), [packet]), (net.send, [after])])
        want = ([(R10, SOURCE, packet)] if forwarded else []) + [(R10, SOURCE, after)]
        assert_forwarded(received, without_injected(captured, sender), want,
                         net.sb.if_router_send)
        net.assert_running()

    def test_route_to_10_0_0_1_with_a_path_back_no_storm(self, bound_with_a_path_back):
        """Our own forwards come back from 2.0.0.1:6454 and are dropped."""
        net, count = bound_with_a_path_back, 5
        sentinel = artdmx(1, 40, sequence=11)
        lo_before = net.sb.link_counters(net.sb.ns_router, "lo")
        received, captured = net.exchange(
            [artdmx(5, sequence=20 + i) for i in range(count)] + [sentinel], 1, addresses=[R10],
            quiet=1.5)
        back = [r for r in captured if r["kind"] == "udp-in" and r["destination"] == "10.0.0.1"
                and r["interface"] == net.sb.if_router_receive and r["source"] == "2.0.0.1"]
        assert back, "no forward came back on %s" % net.sb.if_router_receive
        assert {r["source_port"] for r in back} == {6454}, sources(back)
        assert_no_storm(net, "10.0.0.1", count, captured, received, sentinel, lo_before)
        net.assert_running()


# -- the router without 2.0.0.1 ------------------------------------------------
#
# On Windows the bind of 2.0.0.1 fails with WSAEADDRNOTAVAIL. Wine 8 instead
# turns a bind to an address that no interface holds into a bind to
# 0.0.0.0:6454 on every interface, which then takes the port from the
# receive socket ("Socket bind failed"). A socket held on 0.0.0.0:6454 of the
# sending interface makes that bind fail (WSAEADDRINUSE): the send socket
# stays unbound and takes its port, and the platform's source address
# 2.0.0.254, at its first send.

NO_SEND_ADDRESS_SETTINGS = b"velkin faults test\n1\n2.0.0.10\n3\n2.0.0.11\n5\n10.0.0.1\n"


@pytest.fixture(scope="class")
def no_send_address():
    with Sandbox(receivers=(R10, R11), send_address=False) as sb, Net(sb) as net:
        net.hold("0.0.0.0", device=sb.if_router_send)  # held until net closes
        sockets = net.start_velkin(NO_SEND_ADDRESS_SETTINGS)  # the holder's and velkin's
        assert len(sockets) == 2, sockets
        yield net


class TestNoSendAddress:
    @pytest.mark.parametrize("sent, expected", [
        pytest.param([artdmx(1)], [(R10, artdmx(1))], id="full-ArtDmx-arrives"),
        pytest.param([artdmx(3, sequence=1), artdmx(1, sequence=1), artdmx(2),
                      artdmx(3, 24, sequence=2)],
                     [(R11, artdmx(3, sequence=1)), (R10, artdmx(1, sequence=1)),
                      (R11, artdmx(3, 24, sequence=2))], id="several-universes-each-to-its-route"),
    ])
    def test_forwarded_from_the_fallback_address(self, no_send_address, sent, expected):
        net = no_send_address
        received, captured = net.exchange(sent, len(expected))
        source = "%s:*" % net.sb.SEND_FALLBACK
        assert_forwarded(received, captured, [(d, source, data) for d, data in expected],
                         net.sb.if_router_send, any_port=True)
        net.assert_running()

    def test_every_forward_from_one_source_port(self, no_send_address):
        received, _ = no_send_address.exchange(
            [artdmx(1, sequence=5), artdmx(3, sequence=5), artdmx(1, sequence=6)], 3)
        ports = sorted({r["source_port"] for r in received})
        assert len(received) == 3 and len(ports) == 1, \
            "%d datagram(s) from port(s) %s" % (len(received), ports)

    def test_route_to_own_address_no_storm(self, no_send_address):
        """A forward to our own 10.0.0.1 comes back from 10.0.0.1 at the
        send socket's own port; it is dropped there, not forwarded again."""
        net, count = no_send_address, 5
        sentinel = artdmx(1, 40, sequence=9)
        lo_before = net.sb.link_counters(net.sb.ns_router, "lo")
        received, _ = net.exchange([artdmx(5, sequence=i) for i in range(count)] + [sentinel], 1,
                                   addresses=[R10], quiet=1.5)
        lo_after = net.sb.link_counters(net.sb.ns_router, "lo")
        looped = lo_after["tx_packets"] - lo_before["tx_packets"]
        if looped > 2 * count:
            net.sb.stop(net.velkin)
        assert looped <= 2 * count, "lo tx_packets +%d for %d packets" % (looped, count)
        assert [r["data"] for r in received] == [sentinel], show(received_rows(received))
        net.assert_running()


# -- 2.0.0.1:6454 held by another program ---------------------------------------
#
# Another program's socket on 2.0.0.1:6454 (bound on the sending interface, as
# Wine binds a Windows program's) before velkin starts: velkin's bind there
# fails, its send socket stays unbound and takes a port at its first send, and
# its forwards leave from 2.0.0.1 at that port. With a path from the 2.x network
# back to the 10.x network, a forward routed to 10.0.0.1 comes back in from
# 2.0.0.1 at that port: our own, dropped. The other program's datagrams, from
# 2.0.0.1:6454, are not ours.

HELD_SETTINGS = b"velkin faults test\n1\n2.0.0.10\n3\n2.0.0.11\n5\n10.0.0.1\n"


@pytest.fixture(scope="class")
def held_sandbox():
    with Sandbox(receivers=(R10, R11)) as sb, Net(sb) as net:
        yield net


@pytest.fixture(scope="class")
def other_program(held_sandbox):
    """The other program's socket on 2.0.0.1:6454, on the sending interface."""
    sb = held_sandbox.sb
    with held_sandbox.hold(sb.SEND_ADDRESS, device=sb.if_router_send) as holder:
        yield holder


@pytest.fixture(scope="class")
def held(held_sandbox, other_program):
    """velkin started after the other program took 2.0.0.1:6454; a path back."""
    net = held_sandbox
    sockets = net.start_velkin(HELD_SETTINGS, sockets=1)  # velkin's receive socket
    assert len(sockets) == 1, sockets
    net.sb.add_path_back()
    return net


class TestHeldSendAddress:
    def test_forwards_leave_from_2_0_0_1_at_one_other_port(self, held, other_program):
        net = held
        sent = [artdmx(1, sequence=1), artdmx(3, sequence=1), artdmx(1, 24, sequence=2)]
        received, captured = net.exchange(sent, 3)
        assert_forwarded(received, captured,
                         [(R10, "2.0.0.1:*", sent[0]), (R11, "2.0.0.1:*", sent[1]),
                          (R10, "2.0.0.1:*", sent[2])], net.sb.if_router_send, any_port=True)
        ports = sorted({r["source_port"] for r in received})
        assert len(ports) == 1 and ports[0] != 6454, "source ports %s" % ports
        assert other_program.running(), "the other program's socket is gone"
        net.assert_running()

    def test_route_to_10_0_0_1_with_a_path_back_no_storm(self, held):
        net, count = held, 5
        sentinel = artdmx(1, 40, sequence=9)
        lo_before = net.sb.link_counters(net.sb.ns_router, "lo")
        received, captured = net.exchange(
            [artdmx(5, sequence=i) for i in range(count)] + [sentinel], 1, addresses=[R10],
            quiet=1.5)
        # The loop closes: each forward comes back in on vkr0...
        back = [r for r in captured if r["kind"] == "udp-in" and r["destination"] == "10.0.0.1"
                and r["interface"] == net.sb.if_router_receive and r["source"] == "2.0.0.1"]
        assert len(back) >= 1, "no forward came back on %s: %s" % (
            net.sb.if_router_receive, sources(sends_to(captured, "10.0.0.1")))
        # ...and is dropped there: one send per packet.
        assert_no_storm(net, "10.0.0.1", count, captured, received, sentinel, lo_before)
        assert len(sends_to(captured, "10.0.0.1")) == count, sources(sends_to(captured,
                                                                                "10.0.0.1"))
        net.assert_running()

    @pytest.mark.parametrize("sender", ["2.0.0.1:6454", "10.0.0.1:6454"], ids=[
        "other-program-at-2.0.0.1:6454", "other-program-at-10.0.0.1:6454"])
    def test_the_other_programs_datagrams_forwarded(self, held, sender):
        net = held
        packet = artdmx(3, 30, sequence=sender.startswith("2") and 1 or 2)
        after = artdmx(1, 20, sequence=3)
        received, captured = net.exchange(
            None, 2, batches=[(lambda d: net.inject(d, source=sender), [packet]),
                              (net.send, [after])])
        assert_forwarded(received, without_injected(captured, sender),
                         [(R11, "2.0.0.1:*", packet), (R10, "2.0.0.1:*", after)],
                         net.sb.if_router_send, any_port=True)
        net.assert_running()


# -- interfaces going down and up ------------------------------------------------

LINK_SETTINGS = b"velkin faults test\n1\n2.0.0.10\n3\n2.0.0.11\n"


@pytest.fixture(scope="class")
def links():
    with Sandbox(receivers=(R10, R11)) as sb, Net(sb) as net:
        net.start_velkin(LINK_SETTINGS)
        first = [artdmx(1, sequence=1), artdmx(3, sequence=1)]
        received, captured = net.exchange(first, 2)
        assert_forwarded(received, captured, [(R10, SOURCE, first[0]), (R11, SOURCE, first[1])],
                         sb.if_router_send)
        yield net


class TestLinks:
    @pytest.mark.parametrize("which", ["receiving", "sending"])
    def test_interface_down_and_up(self, links, which):
        net, sb = links, links.sb
        ns = sb.ns_router
        ifname = sb.if_router_receive if which == "receiving" else sb.if_router_send
        sb.set_link(ns, ifname, False)
        try:
            assert until(lambda: link_state(sb, ns, ifname) == "DOWN", 10), \
                link_state(sb, ns, ifname)
            # While it is down a console keeps sending; nothing can arrive.
            try:
                net.send([artdmx(1, sequence=50), artdmx(3, sequence=50)])
            except OSError:
                pass  # the controller's link has no carrier: its send may fail
            net.assert_running()
        finally:
            sb.set_link(ns, ifname, True)
        sb.wait_links_up()
        # Forwarding resumes: probe until a packet comes through (bounded).
        receiver = net.receive([R10], expect=1, quiet=0.3, limit=15)
        probes = []

        def probe():
            probes.append(artdmx(1, 16, sequence=(len(probes) + 1) & 0xFF))
            net.send(probes[-1:])
            return receiver.wait(1, 0.2)

        until(probe, 15, interval=0)
        got = receiver.finish(20)
        assert got, "no probe through within 15 s, %d sent" % len(probes)
        again = [artdmx(3, sequence=60), artdmx(1, sequence=60), artdmx(3, 100, sequence=61)]
        received, captured = net.exchange(again, 3)
        assert_forwarded(received, captured, [(R11, SOURCE, again[0]), (R10, SOURCE, again[1]),
                                              (R11, SOURCE, again[2])], sb.if_router_send)
        net.assert_running()
