"""velkin under a flood of ArtDmx: about twice the rate it forwards without
loss (measured at the start, in the same run), for 10 s, between network
namespaces, on 64 universes.

- velkin stays up, and its memory (VmRSS of the velkin.exe process) does not
  grow between the early and the late part of the flood;
- right after the flood, forwarding resumes at full rate. Just before the
  flood, a 0.3 s burst shows how fast velkin works through a backlog here
  (R: the loss-free rate at most). A tagged probe train at R / 5 follows
  the flood straight away and runs as long as the backlog the flood leaves
  may take on this machine: the receive buffer the kernel granted velkin
  (read with ss), counted in datagrams (the receive memory one of them
  takes, measured in the router namespace), takes D to forward at R; the
  probes run for 6 D + 1 s (at least 2 s, at most 30 s). Of them, every
  probe sent once velkin has forwarded 3/4 of the buffer's content since the
  flood (and 100 ms after it at the earliest) arrives, byte-exact and in
  order; velkin never goes more than 250 ms without forwarding a datagram;
  it goes on from the flood's backlog to the probes without a pause of
  more than 100 ms, works through that backlog within 4 times the buffer's
  drain time at the loss-free rate, at 0.3 R or more; and once it has
  caught up (found from the data: the probes' arrivals against their
  sending schedule), it forwards the probes at the rate sent, none of them
  more than 100 ms further behind than the relay (bench/relay.cpp, one
  blocking recvfrom and sendto, under the same Wine in the same sandbox)
  fell behind such probes after a 3 s flood of its own, just before
  velkin's run and just after it (the worse of the two), nor than the
  sender itself was late: on a busy machine velkin has been seen hundreds
  of milliseconds behind now and then, against a fixed 100 ms;
- the window still answers during a flood: WM_NULL sent to it with
  SendMessageTimeout comes back, each time; WM_CLOSE, and File > Exit
  (WM_COMMAND 105), posted in the middle of a flood end the program with exit
  code 0 within 2 s of the time the same close takes without traffic
  (post_message.exe, harness/poster.py);
- the "input" tests: Alt+/ pressed through the X server (xdotool) opens the
  About box within 2 s, without traffic and during a flood.

Each check prints its figures (milliseconds, packets a second) with the
loss-free rate they are set against.

    ctest -R load_flood            (or, after the wine set-up, as root:
    pytest tests/load/test_flood.py -k "close or input")
"""

import statistics
import subprocess
import time

import pytest

from harness.loadgen import phase_results
from harness.poster import Poster
from harness.processes import rss_kib, windows_pid
from harness.udp_sockets import receive_socket
from harness.wait import until
from harness.xdriver import XDriver

UNIVERSES = 64
SLOTS = 512
FLOOD_SECONDS = 10.0
# The burst just before the flood, at 40,000 pps.
BURST_SECONDS = 0.3
# The backlog the flood leaves in velkin's receive buffer must be through
# within this many times the time the buffer's content takes to forward at
# the loss-free rate.
BACKLOG_FACTOR = 4
# The probe train lasts this many times the buffer's drain time at R (the
# rate velkin worked through a short burst's backlog at, just before the
# flood; the loss-free rate at most), and a second more: room for the
# flood's backlog, for the probes that queue up behind it (they clear at
# the difference between velkin's rate and theirs, 4/5 R), and for a
# stretch of probes after, which show the latency and rate of a router that
# has caught up.
PROBE_DRAIN_TIMES = 6
PROBES_AFTER_SECONDS = 1.0
PROBE_SECONDS, MAX_PROBE_SECONDS = 2.0, 30.0
# What "does not grow" allows: Wine maps a few pages lazily.
RSS_NOISE_KIB = 1024
# The first probe follows the flood's last packet within this; and probes
# may be lost in the first RESUME_MS after the flood, or until the router
# has forwarded three quarters of the buffer's content since, whichever is
# longer: the kernel gives a UDP socket's memory back in quarters of its
# buffer, so the buffer full at the end of the flood takes in nothing new
# until a quarter of it is through, and the probes may fill that quarter
# before the next, the more so the closer the router's rate is to theirs.
RESUME_MS = 100.0
# velkin never goes longer than this without forwarding a datagram, from
# the flood's first to the probes' last (10-30 ms seen, on two busy CPUs
# too).
STALL_MS = 250.0
# Once the router has caught up, no probe is more than LATENCY_MS further
# behind than the relay fell behind in the same state (1-24 ms seen for
# velkin, 6-18 ms for the relay, quiet or with four more runs of the test
# command on the machine; a 200 ms pause planted in velkin shows as 198-201
# ms). It has caught up from the first moment it is no more than
# CAUGHT_UP_MS behind. The relay's flood is shorter than velkin's: its
# backlog is the same full receive buffer.
LATENCY_MS = 100.0
CAUGHT_UP_MS = 20.0
RELAY_FLOOD_SECONDS = 3.0
# The backlog goes at no less than this fraction of R. On every CPU the
# flood's backlog has gone at 0.9-1.2 of the burst's, on two at 0.55-0.75;
# with two more runs of the test command on the machine, at 0.32 (the load
# on a shared machine changes within a run). Not against the rate
# forwarded during the flood: on two CPUs a router under Wine forwards up
# to five times faster under a flood than right after it. The probes go at
# R / PROBE_SHARE, so that a router slowed down as far as that by other
# work still catches up with them. Once caught up, the probes arrive at
# RATE_FACTOR of the rate sent, measured over at least MIN_RATE_MS.
BACKLOG_RATE_FACTOR = 0.3
PROBE_SHARE = 5
RATE_FACTOR = 0.8
MIN_RATE_MS = 500.0
# A close posted 2 s into a 6 s flood may take this much longer than one
# without traffic; a close that waited for the backlog to be through would
# take the rest of the flood and the backlog's drain time on top.
CLOSE_SECONDS = 2.0
# The flood's receiver stops after a silence as long as the buffer's drain
# time at R, within these.
QUIET_SECONDS, MAX_QUIET_SECONDS = 1.5, 5.0
# Alt+/ opens the About box within this, with or without a flood; a box
# held back until the flood is over would take the rest of it (6 s).
ABOUT_SECONDS = 2.0
# post_message.exe ping: how many WM_NULL (PINGS in post_message.cpp), and
# when in the flood.
PINGS = 20
PING_AT = 4.0

FLOOD_TAG, PROBE_TAG, CLOSE_TAG, INPUT_TAG, BURST_TAG, AFTER_BURST_TAG = 1, 2, 3, 4, 5, 6
RELAY_FLOOD_TAG, RELAY_PROBE_TAG = 7, 8


@pytest.fixture(scope="module")
def datagram_memory(routed, traffic):
    """The receive memory (bytes) one of the flood's datagrams takes."""
    memory = traffic.datagram_memory(slots=SLOTS)
    print("one %d-byte datagram takes %.0f bytes of a receive buffer" % (18 + SLOTS, memory))
    return memory


def bin_rate(got, tags, t0, t1):
    """Packets a second of the given tags that arrived in [t0, t1] (ns), from
    the receiver's bins; (rate, milliseconds covered)."""
    bin_ns = got["bin_ms"] * 1e6
    total, covered = 0, 0
    for tag in tags:
        bins = got["tags"].get(str(tag), {}).get("bins", [])
        for i in range(int((t1 - t0) / bin_ns) + 2):
            index = int((t0 - got["bins_start_ns"]) / bin_ns) + i
            start = got["bins_start_ns"] + index * bin_ns
            if start < t0 or start + bin_ns > t1:
                continue
            if tag == tags[0]:
                covered += 1
            if 0 <= index < len(bins):
                total += bins[index]
    seconds = covered * bin_ns / 1e9
    return (total / seconds if seconds else None), covered * got["bin_ms"]


def lost_ranges(phase, stats):
    """The probes that did not arrive, as sorted (first, last) sequence
    ranges, and how many more the receiver did not list (it lists the first
    32 gaps)."""
    first, sent = phase["first_seq"], phase["sent"]
    ranges = [(first, stats["min_seq"] - 1)] if stats["min_seq"] > first else []
    ranges += [tuple(gap) for gap in stats["gaps"]]
    if stats["max_seq"] + 1 < first + sent:
        ranges.append((stats["max_seq"] + 1, first + sent - 1))
    unlisted = stats["missing_between"] - sum(b - a + 1 for a, b in stats["gaps"])
    return ranges, unlisted


def behind_schedule(got, phase, stats):
    """How far behind the probes' sending schedule the router was at the end
    of each receiver's bin that had seen a probe: [(ns, ms)]. The probes go
    out evenly paced and arrive in order (checked): so the newest probe in by
    a moment is the one whose place among those that arrived is the count
    so far, and the time since it was due is the latency of a probe that
    arrives then. Gaps the receiver did not list count as lost first."""
    bin_ns = got["bin_ms"] * 1e6
    ranges, unlisted = lost_ranges(phase, stats)
    arrived, curve = 0, []
    for i, count in enumerate(stats.get("bins", [])):
        arrived += count
        if not arrived:
            continue
        seq = phase["first_seq"] + unlisted + arrived - 1
        for a, b in ranges:
            if a > seq:
                break
            seq += b - a + 1
        due = phase["start_ns"] + (seq - phase["first_seq"]) * 1e9 / phase["rate"]
        end = got["bins_start_ns"] + (i + 1) * bin_ns
        curve.append((end, (end - due) / 1e6))
    return curve


def caught_up_latency(got, phase, stats, backlog_end):
    """How far behind the probes' schedule the router was once it had caught
    up with them after a backlog that ended at backlog_end (ns): (the moment
    it caught up, ns, or None; the most it was behind since, ms, or None)."""
    curve = [(t, ms) for t, ms in behind_schedule(got, phase, stats) if t >= backlog_end]
    caught_up = next((t for t, ms in curve if ms <= CAUGHT_UP_MS), None)
    after = [ms for t, ms in curve if caught_up is not None and t >= caught_up]
    return caught_up, max(after) if after else None


def relay_behind(sb, traffic, velkin, relay_exe, loss_free, probe_rate, datagram_memory):
    """The relay in velkin's place, flooded at twice the loss-free rate for
    RELAY_FLOOD_SECONDS, then probes at probe_rate for as long as velkin's
    would take for the same backlog: how far behind their schedule it fell
    once it had caught up, and the last probe's latency (ms; the larger),
    less how late the sender itself was against it. When it never caught up,
    how far behind it was at the end."""
    p = sb.wine(relay_exe, "600")
    flood_rate = 2 * loss_free
    try:
        sb.wait_for_port(process=p)
        capacity = int(receive_socket(sb)["rb"] / datagram_memory) + 1
        probe_seconds = max(PROBE_SECONDS, min(MAX_PROBE_SECONDS, PROBE_DRAIN_TIMES * capacity
                                               / loss_free + PROBES_AFTER_SECONDS))
        receiver, receive_report = traffic.start_receiver(
            quiet=QUIET_SECONDS, limit=RELAY_FLOOD_SECONDS + probe_seconds + 15, bins_ms=10)
        sender, send_report = traffic.start_sender(
            [("paced", RELAY_FLOOD_TAG, flood_rate, RELAY_FLOOD_SECONDS),
             ("paced", RELAY_PROBE_TAG, probe_rate, probe_seconds)], universes=UNIVERSES,
            slots=SLOTS)
        sent = traffic.finish_sender(sender, send_report, RELAY_FLOOD_SECONDS + probe_seconds
                                     + 10)
        got = traffic.finish_receiver(receiver, receive_report, timeout=30)
    finally:
        sb.stop(p)
        velkin.wait_port_free()
    stats = got["tags"].get(str(RELAY_PROBE_TAG))
    flood = got["tags"].get(str(RELAY_FLOOD_TAG))
    assert stats and flood, "the relay forwarded no probes or no flood: %s" % sorted(got["tags"])
    phase = sent["phases"][1]
    caught_up, worst = caught_up_latency(got, phase, stats, flood["last_rx_ns"])
    last = (stats["last_rx_ns"] - stats["last_tx_ns"]) / 1e6
    sender_ms = phase["worst_lateness_us"] / 1000
    if caught_up is None:
        curve = behind_schedule(got, phase, stats)
        worst = curve[-1][1] if curve else last
        print("the relay never caught up with the probes (%d pps) after its flood: %.1f ms "
              "behind at the end" % (probe_rate, worst))
    else:
        print("the relay, after a %.0f s flood at %d pps, caught up with the probes (%d pps) "
              "%.0f ms after it; since, at most %.1f ms behind; the last probe's latency %.1f "
              "ms; the sender at most %.1f ms late"
              % (RELAY_FLOOD_SECONDS, flood_rate, probe_rate,
                 (caught_up - phase["start_ns"]) / 1e6, worst, last, sender_ms), flush=True)
    return max(worst - sender_ms, last, 0.0)


def backlog_rate(traffic, loss_free):
    """How fast velkin works through a backlog here once an overload is over,
    while datagrams keep coming at half the loss-free rate (pps): a 0.3 s
    burst at 40,000 pps, then 3 s at half the loss-free rate; the rate from
    the burst's end until its last datagram was forwarded. None when that
    took less than 200 ms. Under Wine the two need not agree: on two CPUs a
    router (velkin, and bench/relay.cpp alike) that forwards 15,000 pps
    under a flood may work through its backlog at 4,000 once the flood is
    over."""
    receiver, receive_report = traffic.start_receiver(quiet=1.0, limit=20, bins_ms=10)
    sender, send_report = traffic.start_sender(
        [("paced", BURST_TAG, 40000, BURST_SECONDS),
         ("paced", AFTER_BURST_TAG, max(100, loss_free // 2), 3.0)], universes=UNIVERSES,
        slots=SLOTS)
    sent = traffic.finish_sender(sender, send_report, 15)
    got = traffic.finish_receiver(receiver, receive_report, 25)
    burst_end = sent["phases"][0]["end_ns"]
    last = got["tags"].get(str(BURST_TAG), {}).get("last_rx_ns", burst_end)
    rate = None
    if last - burst_end >= 2e8:
        rate, _ = bin_rate(got, [BURST_TAG, AFTER_BURST_TAG], burst_end, last)
    print("after a %.1f s burst velkin worked through its backlog in %.0f ms, at %s pps"
          % (BURST_SECONDS, (last - burst_end) / 1e6, "%.0f" % rate if rate else "-"),
          flush=True)
    return rate and int(rate)


# -- the flood --------------------------------------------------------------------------

# Under a flood velkin forwards at least about its loss-free rate (0.9 to 5
# times it, seen). Less than this share of it means the machine itself got
# slower between the loss-free measure and the flood (four times, seen with
# the whole test command on a slow day): every figure the flood is set
# against is then stale, so the loss-free rate is measured again and the
# flood run once more.
SLOWED_SHARE = 0.5


@pytest.fixture(scope="module")
def flood(routed, traffic, velkin, loss_free, datagram_memory, relay_exe):
    """A 10 s flood at twice the loss-free rate, then a probe train as long as
    this machine may take for the flood's backlog, with RSS samples and a ping
    of the window 4 s in. What was measured, as a dict."""
    result = run_flood(routed, traffic, velkin, loss_free, datagram_memory, relay_exe)
    f = result["results"][FLOOD_TAG]
    during, _ = bin_rate(result["got"], [FLOOD_TAG], f["start_ns"] + 1e9, f["end_ns"])
    if during is not None and during < SLOWED_SHARE * loss_free:
        print("during the flood velkin forwarded %.0f pps, under %.1f of the loss-free rate "
              "measured before (%d pps): the machine slowed down; measuring again"
              % (during, SLOWED_SHARE, loss_free), flush=True)
        result = run_flood(routed, traffic, velkin, velkin.loss_free(traffic, UNIVERSES),
                           datagram_memory, relay_exe)
    return result


def run_flood(sb, traffic, velkin, loss_free, datagram_memory, relay_exe):
    # How far a router as simple as can be falls behind the probes here,
    # before velkin's run and after it: the load of a shared machine changes.
    relay_before = relay_behind(sb, traffic, velkin, relay_exe, loss_free,
                                max(100, loss_free // PROBE_SHARE), datagram_memory)
    p = velkin.start()
    try:
        pid = windows_pid(p, "velkin.exe")
        backlog = backlog_rate(traffic, loss_free)
        # The rate velkin works through a backlog at here: the loss-free
        # rate, or what the short overload showed where that is less.
        sustained = min(loss_free, backlog or loss_free)
        probe_rate = max(100, sustained // PROBE_SHARE)
        buffer = receive_socket(sb)
        # The kernel takes datagrams in while the memory they hold is below
        # the buffer's size.
        capacity = int(buffer["rb"] / datagram_memory) + 1
        drain = capacity / sustained
        probe_seconds = max(PROBE_SECONDS, min(MAX_PROBE_SECONDS,
                                               PROBE_DRAIN_TIMES * drain + PROBES_AFTER_SECONDS))
        bound = min(BACKLOG_FACTOR * capacity / loss_free, probe_seconds - PROBES_AFTER_SECONDS)
        print("receive buffer granted: %d bytes, %d datagrams: %.0f ms at the loss-free rate "
              "(%d pps), %.0f ms at %d pps" % (buffer["rb"], capacity, 1000 * capacity / loss_free,
                                               loss_free, 1000 * drain, sustained), flush=True)
        with Poster(sb, "ping") as poster:
            found = poster.line()
            assert found == "found", "post_message.exe did not find velkin's window"
            flood_rate = 2 * loss_free
            print("flood: %d pps for %.0f s, then probes at %d pps for %.1f s"
                  % (flood_rate, FLOOD_SECONDS, probe_rate, probe_seconds), flush=True)
            seconds = FLOOD_SECONDS + probe_seconds
            # The receiver ends once nothing came for a while: as long as
            # the buffer's content takes, so that a router that stalls on a
            # slow machine is measured to its end.
            receiver, receive_report = traffic.start_receiver(
                quiet=max(QUIET_SECONDS, min(MAX_QUIET_SECONDS, drain)), limit=seconds + 15,
                bins_ms=10)
            sender, send_report = traffic.start_sender(
                [("paced", FLOOD_TAG, flood_rate, FLOOD_SECONDS),
                 ("paced", PROBE_TAG, probe_rate, probe_seconds)], universes=UNIVERSES,
                slots=SLOTS)
            started = time.monotonic()
            samples, fired = [], []

            def sample():
                """One RSS sample (and the ping, once it is time); true once
                the sender is done."""
                samples.append((time.monotonic() - started, rss_kib(pid)))
                if not fired and time.monotonic() - started >= PING_AT:
                    fired.append(poster.fire())
                return sender.poll() is not None

            until(sample, seconds + 10, 0.25)
            sent = traffic.finish_sender(sender, send_report, 10)
            ping = poster.line() if fired else "not fired"
        got = traffic.finish_receiver(receiver, receive_report, timeout=30)
        running = p.poll()
        drops = receive_socket(sb)["drops"] - buffer["drops"]
    finally:
        velkin.stop(p)
    print("RSS samples (s:KiB): %s" % " ".join("%.1f:%d" % s for s in samples[::4]))
    print("the receive socket dropped %d datagrams" % drops)
    # The relay once more, right after velkin: its worse run is the measure.
    relay_ms = max(relay_before, relay_behind(sb, traffic, velkin, relay_exe, loss_free,
                                              probe_rate, datagram_memory))
    return {"sent": sent, "got": got, "samples": samples, "ping": ping, "exit": running,
            "loss_free": loss_free, "sustained": sustained, "results": phase_results(sent, got),
            "rb": buffer["rb"], "capacity": capacity, "drain_ms": 1000 * drain,
            "lf_drain_ms": 1000 * capacity / loss_free,
            "bound_ms": 1000 * bound, "started_ns": started * 1e9, "relay_ms": relay_ms}


def test_velkin_stays_up_during_the_flood(flood):
    assert flood["exit"] is None


def test_the_window_answers_every_ping_during_the_flood(flood):
    print(flood["ping"])
    assert flood["ping"].startswith("ping answered %d of %d," % (PINGS, PINGS)), flood["ping"]


def test_rss_does_not_grow_during_the_flood(flood):
    early = [kib for t, kib in flood["samples"] if 1.0 <= t <= 3.0]
    late = [kib for t, kib in flood["samples"] if FLOOD_SECONDS - 2.0 <= t <= FLOOD_SECONDS]
    assert early and late
    t0, t1 = (flood["started_ns"] + s * 1e9 for s in (2.0, FLOOD_SECONDS))
    forwarded, _ = bin_rate(flood["got"], [FLOOD_TAG], t0, t1)
    print("RSS early (median) %d KiB, late (max) %d KiB; velkin forwarded %.0f pps meanwhile"
          % (statistics.median(early), max(late), forwarded or 0))
    assert max(late) <= statistics.median(early) + RSS_NOISE_KIB, \
        (statistics.median(early), max(late))


def test_the_flood_offers_well_over_the_loss_free_rate(flood):
    offered = flood["results"][FLOOD_TAG]["offered_rate"]
    print("flood: offered %.0f pps, %.1f%% delivered; loss-free rate %d pps"
          % (offered, flood["results"][FLOOD_TAG]["percent"], flood["loss_free"]))
    assert offered >= 1.5 * flood["loss_free"], (offered, flood["loss_free"])


def test_everything_forwarded_during_the_flood_is_byte_exact(flood):
    got = flood["got"]
    assert (got["corrupt"], got["duplicates"], got["foreign"]) == (0, 0, 0)


def resume_ms(flood):
    """Probes sent this long after the flood may be lost: until velkin had
    forwarded three quarters of the buffer's datagrams since it ended (the
    receiver's bins), RESUME_MS at least."""
    got, end = flood["got"], flood["results"][FLOOD_TAG]["end_ns"]
    bin_ns = got["bin_ms"] * 1e6
    counts = {}
    for tag in (FLOOD_TAG, PROBE_TAG):
        for i, count in enumerate(got["tags"].get(str(tag), {}).get("bins", [])):
            counts[i] = counts.get(i, 0) + count
    forwarded = 0
    for i in sorted(counts):
        start = got["bins_start_ns"] + i * bin_ns
        if start >= end:
            forwarded += counts[i]
            if forwarded >= 0.75 * flood["capacity"]:
                return max(RESUME_MS, (start + bin_ns - end) / 1e6)
    return max(RESUME_MS, (got["bins_start_ns"] + (max(counts, default=0) + 1) * bin_ns
                           - end) / 1e6)


def test_every_probe_sent_once_there_is_room_arrives_in_order(flood):
    # The receive buffer is full when the flood ends: probes that arrive
    # before the router has made room may be dropped, like the flood's own.
    # From resume_ms() after the flood on, every probe must arrive; the
    # router must not stall meanwhile (test_velkin_never_stalls_for_more_than_250_ms).
    sent, got = flood["sent"], flood["got"]
    probe = flood["results"][PROBE_TAG]
    stats = got["tags"].get(str(PROBE_TAG), {})
    first = sent["phases"][1]["first_seq"]
    lost = []
    if stats:
        lost += range(first, stats["min_seq"])
        lost += range(stats["max_seq"] + 1, first + probe["sent"])
        for a, b in stats["gaps"]:
            lost += range(a, b + 1)
        if stats["missing_between"] > sum(b - a + 1 for a, b in stats["gaps"]):
            lost += [first + probe["sent"]]  # more gaps than listed: counts as late
    else:
        lost = list(range(first, first + probe["sent"]))
    allowed = resume_ms(flood)
    late = [seq for seq in lost if (seq - first) / probe["offered_rate"] >= allowed / 1000]
    print("%d of %d probes arrived; %d lost in the first %.0f ms after the flood (%.0f ms at "
          "least; then velkin had forwarded 3/4 of the buffer's %d datagrams), the last sent "
          "%.0f ms after it" % (probe["delivered"], probe["sent"], len(lost) - len(late),
                                allowed, RESUME_MS, flood["capacity"],
                                1000 * (max(lost) - first) / probe["offered_rate"] if lost
                                else 0))
    assert late == []
    assert probe["out_of_order"] == 0


@pytest.fixture(scope="module")
def after_flood(flood):
    """What the flood's backlog and the probes after it did, as a dict (ns,
    ms, pps). No packets at all is a failure."""
    f, probe = flood["results"][FLOOD_TAG], flood["results"][PROBE_TAG]
    assert f["delivered"] and probe["delivered"], (f["delivered"], probe["delivered"])
    got, phase = flood["got"], flood["sent"]["phases"][1]
    stats = got["tags"][str(PROBE_TAG)]
    flood_end, backlog_end = f["end_ns"], got["tags"][str(FLOOD_TAG)]["last_rx_ns"]
    during, _ = bin_rate(got, [FLOOD_TAG], f["start_ns"] + 1e9, flood_end)
    backlog_rate, _ = bin_rate(got, [FLOOD_TAG, PROBE_TAG], flood_end + RESUME_MS * 1e6,
                               backlog_end)
    curve = [(t, ms) for t, ms in behind_schedule(got, phase, stats) if t >= backlog_end]
    caught_up, worst_after = caught_up_latency(got, phase, stats, backlog_end)
    # The longest run of bins without a datagram of the flood or the
    # probes, from the first arrival to the last: (ms, ms after the flood).
    counts = {}
    for tag in (FLOOD_TAG, PROBE_TAG):
        for i, count in enumerate(got["tags"].get(str(tag), {}).get("bins", [])):
            counts[i] = counts.get(i, 0) + count
    seen = [i for i, count in counts.items() if count]
    longest, run, at = 0, 0, 0
    for i in range(min(seen), max(seen) + 1):
        run = run + 1 if not counts.get(i) else 0
        if run > longest:
            longest = run
            at = got["bins_start_ns"] + (i + 1 - run) * got["bin_ms"] * 1e6 - flood_end
    a = {"flood_end": flood_end, "backlog_end": backlog_end, "stats": stats, "probe": probe,
         "during": during, "backlog_rate": backlog_rate, "caught_up": caught_up,
         "backlog_ms": (backlog_end - flood_end) / 1e6,
         "first_gap_ms": (stats["first_rx_ns"] - backlog_end) / 1e6,
         "last_ms": (stats["last_rx_ns"] - stats["last_tx_ns"]) / 1e6,
         "worst_after_ms": worst_after,
         "longest_gap": (longest * got["bin_ms"], at / 1e6)}
    print("loss-free rate %d pps; during the flood velkin forwarded %.0f pps; the flood's "
          "backlog took %.0f ms (at most %.0f: %d x the %.0f ms of the buffer's %d datagrams "
          "at the loss-free rate), at %s pps; the first probe followed its last packet after "
          "%.1f ms" % (flood["loss_free"], during or 0, a["backlog_ms"], flood["bound_ms"],
                       BACKLOG_FACTOR, flood["lf_drain_ms"], flood["capacity"],
                       "%.0f" % backlog_rate if backlog_rate else "-", a["first_gap_ms"]))
    if caught_up is None:
        caught = "never caught up (%.0f ms behind at the end)" % (curve[-1][1] if curve else 0)
    else:
        caught = "caught up %.0f ms after the flood; since, at most %.1f ms behind" % (
            (caught_up - flood_end) / 1e6, a["worst_after_ms"])
    print("probes at %.0f pps: %s; the last probe's latency %.1f ms"
          % (probe["offered_rate"], caught, a["last_ms"]))
    return a


def test_velkin_never_stalls_for_more_than_250_ms(after_flood):
    gap, at = after_flood["longest_gap"]
    print("longest time without a datagram forwarded: %.0f ms, %.0f ms after the flood"
          % (gap, at))
    assert gap <= STALL_MS


def test_the_first_probe_follows_the_floods_last_packet_within_100_ms(after_flood):
    assert after_flood["first_gap_ms"] <= RESUME_MS


def test_the_backlog_is_through_within_4_times_its_drain_time(flood, after_flood):
    assert after_flood["backlog_ms"] <= flood["bound_ms"], \
        "the flood's backlog took %.0f ms; the buffer's %d datagrams take %.0f ms at the " \
        "loss-free rate (%d pps)" % (after_flood["backlog_ms"], flood["capacity"],
                                    flood["lf_drain_ms"], flood["loss_free"])


def test_the_backlog_is_forwarded_at_full_rate(flood, after_flood):
    a = after_flood
    if a["backlog_ms"] <= 2 * RESUME_MS:
        pytest.skip("the backlog was through in %.0f ms, too soon to measure a rate over it"
                    % a["backlog_ms"])
    rate = a["backlog_rate"]
    print("backlog %s pps; during the flood %.0f pps; loss-free %d pps, R %d pps"
          % ("%.0f" % rate if rate else "-", a["during"] or 0, flood["loss_free"],
             flood["sustained"]))
    assert rate is not None and rate >= BACKLOG_RATE_FACTOR * flood["sustained"]


def caught_up(after_flood):
    """When the router had caught up with the probes (ns); fails when it
    never did, with the figures."""
    a = after_flood
    assert a["caught_up"] is not None, \
        "velkin never caught up with the probes (%.0f pps) after the flood's backlog (%.0f ms, " \
        "at %s pps); the last probe's latency %.0f ms" % (
            a["probe"]["offered_rate"], a["backlog_ms"],
            "%.0f" % a["backlog_rate"] if a["backlog_rate"] else "-", a["last_ms"])
    return a["caught_up"]


def test_after_the_backlog_probes_go_at_the_rate_sent(flood, after_flood):
    start, probe = caught_up(after_flood), after_flood["probe"]
    rate, ms = bin_rate(flood["got"], [PROBE_TAG], start, probe["end_ns"])
    print("once caught up: %s pps over %.0f ms, sent at %.0f pps" % (
        "%.0f" % rate if rate is not None else "-", ms, probe["offered_rate"]))
    assert ms >= MIN_RATE_MS, \
        "velkin caught up with the probes only %.0f ms before their end" % (
            (probe["end_ns"] - start) / 1e6)
    assert rate >= RATE_FACTOR * probe["offered_rate"], (rate, ms, probe["offered_rate"])


def test_once_caught_up_no_probe_is_100_ms_further_behind_than_the_relay(flood, after_flood):
    caught_up(after_flood)
    # The sender's own lateness puts the probes behind their schedule too.
    sender_ms = flood["sent"]["phases"][1]["worst_lateness_us"] / 1000
    allowed = LATENCY_MS + flood["relay_ms"] + sender_ms
    print("once caught up velkin was at most %.1f ms behind, the last probe %.1f ms; the "
          "relay %.1f ms, the sender at most %.1f ms late: %.1f ms allowed"
          % (after_flood["worst_after_ms"], after_flood["last_ms"], flood["relay_ms"], sender_ms,
             allowed))
    assert after_flood["worst_after_ms"] <= allowed, \
        "%.1f ms behind after catching up (the relay: %.1f ms)" % (
            after_flood["worst_after_ms"], flood["relay_ms"])
    assert after_flood["last_ms"] <= allowed, \
        "the last probe's latency: %.1f ms (the relay: %.1f ms)" % (after_flood["last_ms"],
                                                                   flood["relay_ms"])


# -- closing during a flood ---------------------------------------------------------------

def close_time(sb, traffic, velkin, rate, how):
    """Starts velkin, floods it at `rate` (none when 0), posts `how` (close or
    exit) 2 s in; the seconds from the post to the end of the program."""
    p = velkin.start()
    sender = None
    try:
        with Poster(sb, how) as poster:
            assert poster.line() == "found"
            if rate:
                sender, _ = traffic.start_sender([("paced", CLOSE_TAG, rate, 6.0)],
                                                 universes=UNIVERSES)
            time.sleep(2.0)
            assert p.poll() is None and (sender is None or sender.poll() is None), \
                (p.returncode, sender and sender.returncode)
            fired = poster.fire()
            assert poster.line() == "posted"
            try:
                code = p.wait(CLOSE_SECONDS + 10)
            except subprocess.TimeoutExpired:
                code = None
            elapsed = time.monotonic() - fired
        assert code == 0, "velkin's exit code after %s" % how
        return elapsed
    finally:
        if sender is not None:
            sb.stop(sender)
        velkin.stop(p)


@pytest.fixture(scope="module")
def quiet_close(routed, traffic, velkin):
    """WM_CLOSE without traffic: the time to compare with."""
    seconds = close_time(routed, traffic, velkin, 0, "close")
    print("WM_CLOSE without traffic ends velkin in %.2f s" % seconds)
    return seconds


@pytest.mark.parametrize("how", ["close", "exit"])
def test_close_during_the_flood_ends_velkin_as_fast_as_without(routed, traffic, velkin,
                                                              loss_free, quiet_close, how):
    busy = close_time(routed, traffic, velkin, 2 * loss_free, how)
    print("%s during the flood: %.2f s, without traffic: %.2f s" % (how, busy, quiet_close))
    assert busy <= quiet_close + CLOSE_SECONDS, (busy, quiet_close)


# -- typing during a flood ---------------------------------------------------------------

def about_time(sb, traffic, velkin, rate):
    """Starts velkin, floods it at `rate` (none when 0), presses Alt+/ on its
    window 2 s after it is up (into the flood; real key events, through the X
    server); the seconds until the About box shows, or None when it did not
    within 8 s."""
    x = XDriver(sb.wine_env)
    p = velkin.start()
    sender = window = None
    try:
        window = x.wait_window("velkin", 30, visible=True)
        assert window is not None, "no X window titled velkin"
        assert x.focus(window) == 0
        if rate:
            sender, _ = traffic.start_sender([("paced", INPUT_TAG, rate, 8.0)],
                                             universes=UNIVERSES)
        # With traffic and without, the keys come 2 s after the window took
        # the focus: pressed at once, Alt+/ is lost now and then (Wine's
        # unmanaged window not yet taking keys), more often on two CPUs.
        time.sleep(2.0)
        pressed = time.monotonic()
        assert x.key("alt+slash") == 0
        shown = x.wait_window("About", 8.0, visible=True)
        return time.monotonic() - pressed if shown else None
    finally:
        if sender is not None:
            sb.stop(sender)
        # Closed as a user closes it (Escape, then Alt+F4): ended by a signal
        # with the About box up after a flood, velkin leaves Wine holding its
        # socket now and then.
        x.key("Escape")
        x.wait_gone("About", 5.0)
        if window is not None:
            x.key("alt+F4", window)
        try:
            p.wait(5.0)
        except subprocess.TimeoutExpired:
            pass
        velkin.stop(p)


@pytest.mark.parametrize("flooded", [False, True], ids=["quiet", "flood"])
def test_input_alt_slash_opens_about_within_2_s(routed, traffic, velkin, loss_free, flooded):
    seconds = about_time(routed, traffic, velkin, 2 * loss_free if flooded else 0)
    print("Alt+/ %s: About after %s s" % ("during the flood" if flooded else "without traffic",
                                          seconds and "%.2f" % seconds))
    assert seconds is not None and seconds <= ABOUT_SECONDS, seconds
