"""Discovery beside other pollers, through the real velkin.exe under Wine:
with all 256 universes routed (255 replies a poll) and 50 other sources on
the console network polling 100 times a second in all, a console polling
every 2.5 s still gets its complete series, and no other source more
replies a second than it; and a reply that meets a full send buffer is sent
again, not lost.

    pytest tests/net/test_discovery.py -k fifty
"""

import subprocess
import time

import pytest

from harness.artnet import BIND_INDEX_OFFSET, artpoll, is_poll_reply
from harness.net import Net
from harness.pollers import Console, whole_series
from harness.sandbox import Sandbox

R10, R11 = "2.0.0.10", "2.0.0.11"
SERIES = 255  # replies to a poll with all 256 universes routed
CONSOLE_PERIOD = 2.5
OTHERS = ["10.0.2.%d" % i for i in range(1, 51)]
OTHERS_PERIOD = 0.5  # each: 100 polls a second in all
# The others poll on their own first, so that the console meets them all
# waiting; then the console polls for this long.
HEAD_START = 3.0
CONSOLE_SECONDS = 20.0
# 255 replies at about 130 a second, after a delay of up to 1 s, and a slow
# machine's margin.
SLOW_SERIES_SECONDS = 8.0


def settings():
    return b"velkin discovery test\n" + b"".join(
        b"%d\n%s\n" % (u, (R10, R11)[u % 2].encode()) for u in range(256)) + b"#end\n"


@pytest.fixture(scope="module")
def net():
    with Sandbox(receivers=(R10, R11)) as sb, Net(sb) as net:
        for address in OTHERS:
            sb.add_controller_address(address)
        sockets = net.start_velkin(settings())
        assert len(sockets) == 2, "sockets on port 6454: %s" % sockets
        yield net


def test_replies_that_meet_a_full_send_buffer_go_later_not_lost(net):
    """The console's link slowed to about 130 replies a second (a token
    bucket on the router's side of it): velkin's sends fill the socket's
    send buffer and fail for a while with WSAEWOULDBLOCK; every reply of the
    series still arrives, each once."""
    sb = net.sb
    shaper = ["ip", "netns", "exec", sb.ns_router, "tc", "qdisc"]
    subprocess.run(shaper + ["add", "dev", sb.if_router_receive, "root", "tbf", "rate", "300kbit",
                             "burst", "3000", "limit", "2000000"], check=True, timeout=30)
    console = Console(sb)
    try:
        sent = console.send(artpoll())
        got = console.take(SLOW_SERIES_SECONDS)
    finally:
        console.close()
        subprocess.run(shaper + ["del", "dev", sb.if_router_receive, "root"], check=True,
                       timeout=30)
    indices = sorted(d[BIND_INDEX_OFFSET] for _, _, d in got if is_poll_reply(d))
    print("%d replies, the last %.1f s after the poll" % (len(indices), got[-1][0] - sent if got
                                                          else 0))
    missing = sorted(set(range(1, SERIES + 1)) - set(indices))
    assert indices == list(range(1, SERIES + 1)), "missing %d: %s...; %d replies" % (
        len(missing), missing[:10], len(indices))
    net.assert_running()


def replies_to(records, destination, since):
    return [r for r in records if r["kind"] == "udp" and r["source"] == "10.0.0.1"
            and r["destination"] == destination and r["time"] >= since
            and is_poll_reply(r["data"])]


def test_a_console_beside_fifty_other_pollers_gets_whole_series_and_its_share(net):
    console = Console(net.sb)
    # The others take their replies too: a closed port would answer each
    # with an ICMP message.
    others = [Console(net.sb, address) for address in OTHERS]
    for other in others:
        other.socket.setblocking(False)
    capture = net.capture()
    got = []
    polls = []
    try:
        start = time.monotonic()
        next_other = [start + i * OTHERS_PERIOD / len(OTHERS) for i in range(len(OTHERS))]
        next_console = start + HEAD_START
        end = next_console + CONSOLE_SECONDS
        while time.monotonic() < end:
            now = time.monotonic()
            for i, other in enumerate(others):
                if now >= next_other[i]:
                    other.send(artpoll())
                    next_other[i] += OTHERS_PERIOD
            if now >= next_console:
                polls.append((console.send(artpoll()), time.time()))
                next_console += CONSOLE_PERIOD
            wait = min(min(next_other), next_console) - time.monotonic()
            got += [(at, data) for at, _, data in console.take(max(0.0, min(wait, 0.05)))]
            for other in others:
                try:
                    while other.socket.recvfrom(2048):
                        pass
                except BlockingIOError:
                    pass
    finally:
        console.close()
        for other in others:
            other.close()
        records = capture.finish()
    series = whole_series(got, SERIES)
    print("%d console polls; complete series at %s s" % (
        len(polls), [round(at - polls[0][0], 1) for at in series]))
    # A fair share, 1024 / 51 replies a second, completes 255 in under 13 s.
    assert len(series) >= 2, "complete series: %d, replies: %d (BindIndex %d-%d)" % (
        len(series), len(got), min((d[BIND_INDEX_OFFSET] for _, d in got), default=0),
        max((d[BIND_INDEX_OFFSET] for _, d in got), default=0))
    # Replies a second once every poller has polled again: from the
    # console's second poll on.
    since = polls[1][1]
    to_console = len(replies_to(records, Sandbox.CONTROLLER, since))
    to_others = {a: len(replies_to(records, a, since)) for a in OTHERS}
    most = max(to_others.values())
    print("replies from the console's second poll on: console %d, others %d-%d"
          % (to_console, min(to_others.values()), most))
    assert most <= to_console * 1.1 + 5, (to_console, sorted(to_others.items(),
                                                             key=lambda item: -item[1])[:5])
    net.assert_running()
