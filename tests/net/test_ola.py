"""A real console: OLA's olad with its default Art-Net settings (discovery,
no always_broadcast) in the controller namespace, velkin.exe under Wine in
the router namespace. OLA polls, velkin's replies list the universes it
routes, and OLA sends ArtDmx for exactly those, which velkin forwards to
their routes.

    pytest tests/net/test_ola.py -s
"""

import time

from harness.artnet import universe_of
from harness.net import Net
from harness.ola import Ola
from harness.sandbox import Sandbox

R10, R11 = "2.0.0.10", "2.0.0.11"
# Universes 1 and 3 routed, 2 not; 17 is routed too, but OLA's four ports
# share Sub-Net 0, so it sees 1, 2 and 3 only.
SETTINGS = b"velkin OLA test\n1\n2.0.0.10\n3\n2.0.0.11\n17\n2.0.0.10\n#end\n"
OLA_UNIVERSES = [1, 2, 3]
FRAME_INTERVAL = 0.05
# OLA polls right after each patch; velkin answers within 1 s; OLA sends
# from its next frame on: allow a slow machine ten times that.
DISCOVERY_SECONDS = 10.0
FRAMES_WANTED = 20


def test_ola_with_its_defaults_finds_velkin_and_gets_the_routed_universes_through():
    with Sandbox(receivers=(R10, R11)) as sb, Net(sb) as net:
        sockets = net.start_velkin(SETTINGS)
        assert len(sockets) == 2, "sockets on port 6454: %s" % sockets
        receiver = net.receive([R10, R11], expect=2 * FRAMES_WANTED, quiet=1.0,
                               limit=DISCOVERY_SECONDS + 20)
        capture = net.capture()
        with Ola(sb) as ola:
            assert ola.patch(OLA_UNIVERSES) == {u: u for u in OLA_UNIVERSES}
            streams = [ola.streaming(u, FRAME_INTERVAL, limit=DISCOVERY_SECONDS + 20)
                       for u in OLA_UNIVERSES]
            try:
                deadline = time.monotonic() + DISCOVERY_SECONDS + 20
                while time.monotonic() < deadline and not receiver.wait(2 * FRAMES_WANTED, 0.2):
                    pass
                subscribed = {u: ola.subscribed(u) for u in OLA_UNIVERSES}
            finally:
                for s in streams:
                    s.close()
        received = receiver.finish(10, stop=True)
        captured = capture.finish()
        net.assert_running()
    print("OLA's nodes per universe: %s" % subscribed)
    assert subscribed == {1: ["10.0.0.1"], 2: [], 3: ["10.0.0.1"]}, subscribed
    by_route = {}
    for r in received:
        by_route.setdefault((r["destination"], universe_of(r["data"])), []).append(r)
    print("forwarded: %s" % {k: len(v) for k, v in by_route.items()})
    assert set(by_route) == {(R10, 1), (R11, 3)}, sorted(by_route)
    assert all(len(v) >= FRAMES_WANTED // 2 for v in by_route.values()), \
        {k: len(v) for k, v in by_route.items()}
    assert {"%s:%d" % (r["source"], r["source_port"]) for r in received} == {"2.0.0.1:6454"}
    # Each forwarded packet is one that OLA sent velkin, byte for byte.
    arrived = {r["data"] for r in captured if r["kind"] == "udp-in"
               and r["destination"] == "10.0.0.1" and r["dest_port"] == 6454}
    assert all(r["data"] in arrived for r in received)
