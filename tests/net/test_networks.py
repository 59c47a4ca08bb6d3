"""velkin.exe waits for its networks: started before an address is there, it
binds the address once it comes, with no restart; an address that goes away
while velkin runs and comes back finds it forwarding again. Real traffic
under Wine; the addresses come and go with `ip addr` inside the router
namespace. Each test has a sandbox of its own.

    /usr/bin/python3 -m pytest tests/net/test_networks.py -k receive_address_added
"""

import os
import subprocess
import time

import pytest

from harness import paths
from harness.artnet import artdmx
from harness.net import Net
from harness.rows import assert_forwarded, received_rows, show
from harness.sandbox import Sandbox
from harness.wait import until

R10 = "2.0.0.10"
SOURCE = "2.0.0.1:6454"
# ENDPOINT_RETRY_MS (artnet/endpoints.h): how often velkin tries a bind again.
RETRY_SECONDS = 1.0
# An address is bound within a retry period of its coming, and forwarded
# from at once: 2 s, the retry period and as much again for the machine
# (binding, one turn of the message loop and a forward take milliseconds,
# four times as long on a machine four times slower).
BOUND_WITHIN = 2.0
# The probes that look for the first forward: one every PROBE_INTERVAL s.
PROBE_INTERVAL = 0.05
PROBE_LIMIT = 15.0
MAX_PROBES = int(PROBE_LIMIT / PROBE_INTERVAL)

SETTINGS = b"velkin networks test\n1\n2.0.0.10\n5\n10.0.0.1\n"


def ip(sb, *args):
    subprocess.run(["ip", "-n", sb.ns_router] + list(args), check=True, timeout=30,
                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def velkin_windows(sb):
    """velkin's visible top-level windows as (class, title, text), from
    velkin_window_tool under the sandbox's prefix."""
    out = os.path.join(sb.workdir, "windows-%d.out" % time.monotonic_ns())
    with open(out, "wb") as f:
        p = sb.wine(paths.tool("window_tool"), "windows", stdout=f, stderr=subprocess.DEVNULL)
        code = p.wait(60)
    with open(out, "rb") as f:
        lines = f.read().decode("latin-1").splitlines()
    assert code == 0, "velkin_window_tool windows: exit %d: %s" % (code, lines)
    found = []
    for line in lines:
        fields = line.split("\t")
        if len(fields) > 6 and fields[5] == "1":
            found.append((fields[2], fields[3], fields[6]))
    return found


def boxes(sb):
    return [w for w in velkin_windows(sb) if w[0] == "#32770"]


def first_forward(net, since, wanted=lambda r: True):
    """Probes (ArtDmx for universe 1, numbered) every PROBE_INTERVAL s until
    one arrives at 2.0.0.10 that `wanted` accepts; returns (seconds from
    `since` to its arrival, every record received). Bounded: PROBE_LIMIT s."""
    # Read until stopped below (the count is never reached), or at its limit.
    receiver = net.receive([R10], expect=MAX_PROBES + 1, quiet=1.0, limit=PROBE_LIMIT + 5)
    sent = 0
    arrival = None
    deadline = time.monotonic() + PROBE_LIMIT
    while sent < MAX_PROBES and time.monotonic() < deadline:
        sent += 1
        net.send([artdmx(1, 16, sequence=sent & 0xFF)])
        time.sleep(PROBE_INTERVAL)
        if any(wanted(r) for r in list(receiver.records)):
            arrival = time.monotonic()
            break
    records = receiver.finish(PROBE_LIMIT + 10, stop=True)
    delay = None if arrival is None else arrival - since
    return delay, records, sent


def assert_no_loop(net, count, sentinel_sequence):
    """`count` packets for the route to our own 10.0.0.1: each comes back
    to velkin once at most and goes no further (the router's lo carries two
    datagrams per packet, the forward and nothing after it), and the other
    route is still served."""
    sb = net.sb
    sentinel = artdmx(1, 40, sequence=sentinel_sequence)
    before = sb.link_counters(sb.ns_router, "lo")
    received, _ = net.exchange([artdmx(5, sequence=i) for i in range(count)] + [sentinel], 1,
                               addresses=[R10], quiet=1.5)
    looped = sb.link_counters(sb.ns_router, "lo")["tx_packets"] - before["tx_packets"]
    if looped > 2 * count:
        sb.stop(net.velkin)  # a storm would go on until velkin ends
    assert looped <= 2 * count, "lo tx_packets +%d for %d packets" % (looped, count)
    assert [r["data"] for r in received] == [sentinel], show(received_rows(received))


def test_receive_address_added_later():
    """Started without 10.0.0.1: "Socket bind failed", then the address is
    added and velkin forwards within BOUND_WITHIN s of it, the box still up."""
    with Sandbox(receivers=(R10,), receive_address=False) as sb, Net(sb) as net:
        # Only the send socket, 0.0.0.0:6454 on the 2.x interface.
        net.start_velkin(SETTINGS, sockets=1)
        assert until(lambda: any(b[2] == "Socket bind failed" for b in boxes(sb)), 30), \
            "no \"Socket bind failed\" box: %s" % velkin_windows(sb)
        # Tries a retry period or two have made meanwhile changed nothing.
        time.sleep(2 * RETRY_SECONDS)
        net.assert_running()
        assert (sb.RECEIVE_ADDRESS, 6454) not in sb.udp_sockets()

        ip(sb, "addr", "add", "%s/8" % sb.RECEIVE_ADDRESS, "dev", sb.if_router_receive)
        added = time.monotonic()
        delay, records, sent = first_forward(net, added)
        assert delay is not None, "nothing forwarded within %g s of 10.0.0.1 (%d probes)" % (
            PROBE_LIMIT, sent)
        assert delay <= BOUND_WITHIN, "first forward %.2f s after 10.0.0.1 came" % delay
        print("first forward %.3f s after 10.0.0.1 was added" % delay)

        after = [artdmx(1, sequence=200), artdmx(1, 30, sequence=201)]
        received, captured = net.exchange(after, 2)
        assert_forwarded(received, captured, [(R10, SOURCE, d) for d in after],
                         sb.if_router_send)
        assert_no_loop(net, 5, 202)
        net.assert_running()


def test_send_address_added_later():
    """Started without 2.0.0.1, 0.0.0.0:6454 of the 2.x interface held by
    another socket: forwards leave from a port of the platform's choosing,
    no loop; once 2.0.0.1 is added and the holder closed, they leave from
    2.0.0.1:6454 within BOUND_WITHIN s, and every one after it too."""
    with Sandbox(receivers=(R10,), send_address=False) as sb, Net(sb) as net:
        holder = net.hold("0.0.0.0", device=sb.if_router_send)
        sockets = net.start_velkin(SETTINGS)  # the holder's and velkin's receive socket
        assert len(sockets) == 2, sockets

        waiting = [artdmx(1, sequence=1), artdmx(1, 20, sequence=2)]
        received, _ = net.exchange(waiting, 2)
        sources = sorted({"%s:%d" % (r["source"], r["source_port"]) for r in received})
        assert [r["data"] for r in received] == waiting, show(received_rows(received))
        assert len(sources) == 1 and not sources[0].endswith(":6454"), sources
        assert_no_loop(net, 5, 3)

        # The adapter gets its address: 2.0.0.1 in place of the one it had
        # (beside it, the kernel would keep sending from the older one,
        # whatever a socket on the interface is bound to).
        ip(sb, "addr", "del", "%s/8" % sb.SEND_FALLBACK, "dev", sb.if_router_send)
        ip(sb, "addr", "add", "%s/8" % sb.SEND_ADDRESS, "dev", sb.if_router_send)
        holder.close()
        freed = time.monotonic()

        def from_send_address(r):
            return (r["source"], r["source_port"]) == (sb.SEND_ADDRESS, 6454)

        delay, records, sent = first_forward(net, freed, from_send_address)
        assert delay is not None, "nothing from %s within %g s (%d probes): %s" % (
            SOURCE, PROBE_LIMIT, sent, show(received_rows(records[-5:])))
        assert delay <= BOUND_WITHIN, "first forward from %s %.2f s after it was free" % (
            SOURCE, delay)
        print("first forward from %s %.3f s after it was free" % (SOURCE, delay))
        # Once one has left from 2.0.0.1:6454, every later one does.
        first = next(i for i, r in enumerate(records) if from_send_address(r))
        later = [r for r in records[first:] if not from_send_address(r)]
        assert not later, "after the first from %s: %s" % (SOURCE, show(received_rows(later)))

        after = [artdmx(1, sequence=100), artdmx(1, 24, sequence=101)]
        received, captured = net.exchange(after, 2)
        assert_forwarded(received, captured, [(R10, SOURCE, d) for d in after],
                         sb.if_router_send)
        assert_no_loop(net, 5, 102)
        net.assert_running()


@pytest.mark.parametrize("which", ["receive", "send"])
def test_address_deleted_and_added_again_while_traffic_runs(which):
    """A console sends all along; 10.0.0.1 (or 2.0.0.1) is deleted for a few
    retry periods and added again: forwarding resumes, velkin runs on and
    shows no box."""
    with Sandbox(receivers=(R10,)) as sb, Net(sb) as net:
        net.start_velkin(SETTINGS)
        first = [artdmx(1, sequence=1)]
        received, captured = net.exchange(first, 1)
        assert_forwarded(received, captured, [(R10, SOURCE, first[0])], sb.if_router_send)
        # Every 0.05 s for at most 60 s, ended with the Net.
        net.repeat(sb.ns_controller, "10.0.0.2:6454", "10.0.0.1:6454", artdmx(3, 16),
                   interval=0.05)
        address, ifname = ((sb.RECEIVE_ADDRESS, sb.if_router_receive) if which == "receive"
                           else (sb.SEND_ADDRESS, sb.if_router_send))
        ip(sb, "addr", "del", "%s/8" % address, "dev", ifname)
        try:
            time.sleep(3 * RETRY_SECONDS)
            net.assert_running()
        finally:
            ip(sb, "addr", "add", "%s/8" % address, "dev", ifname)
        back = time.monotonic()

        def from_send_address(r):
            return (r["source"], r["source_port"]) == (sb.SEND_ADDRESS, 6454)

        delay, records, sent = first_forward(net, back, from_send_address)
        assert delay is not None, "nothing forwarded within %g s of %s's return (%d probes)" % (
            PROBE_LIMIT, address, sent)
        print("first forward %.3f s after %s was added again" % (delay, address))
        again = [artdmx(1, sequence=100), artdmx(1, 24, sequence=101)]
        received, captured = net.exchange(again, 2)
        assert_forwarded(received, captured, [(R10, SOURCE, d) for d in again],
                         sb.if_router_send)
        net.assert_running()
        assert boxes(sb) == [], "a box is up: %s" % boxes(sb)
