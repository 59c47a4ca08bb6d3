"""velkin under a flood of ArtDmx: about twice the rate it forwards without
loss (measured at the start, in the same run), for 10 s, between network
namespaces, on 64 universes.

- velkin stays up, and its memory (VmRSS of the velkin.exe process) does not
  grow between the early and the late part of the flood;
- right after the flood, forwarding resumes at full rate: of a tagged probe
  train sent straight after it (2 s), every probe sent from 100 ms after the flood
  on arrives, byte-exact and in order; the router goes on from the flood's
  backlog to the probes without a pause of more than 100 ms, works through
  that backlog at full rate, and once it is through forwards the probes at
  the rate sent, the last with a latency under 100 ms;
- the window still answers during a flood: WM_NULL sent to it with
  SendMessageTimeout comes back, each time; WM_CLOSE, and File > Exit
  (WM_COMMAND 105), posted in the middle of a flood end the program with exit
  code 0 within 2 s of the time the same close takes without traffic
  (post_message.exe, harness/window.py);
- the "input" tests: Alt+/ pressed through the X server (xdotool) opens the
  About box within 2 s, without traffic and during a flood.

    ctest -R load_flood            (or, after the wine set-up, as root:
    pytest tests/load/test_flood.py -k "close or input")
"""

import subprocess
import time

import pytest

from harness.traffic import (median, phase_results, rss_kib, settings_text, spread_routes,
                             windows_pid)
from harness.window import Poster
from harness.xdriver import XDriver

UNIVERSES = 64
FLOOD_SECONDS = 10.0
# Long enough for the backlog the flood leaves in velkin's receive buffer
# (4 MiB asked for; about 0.7 s of forwarding here) to be worked through
# with time to spare, so that the last probes show the latency of a router
# that has caught up.
PROBE_SECONDS = 2.0
# What "does not grow" allows: Wine maps a few pages lazily.
RSS_NOISE_KIB = 1024
RESUME_MS = 100.0
CLOSE_SECONDS = 2.0
# post_message.exe ping: how many WM_NULL (PINGS in post_message.cpp), and
# when in the flood.
PINGS = 20
PING_AT = 4.0

FLOOD_TAG, PROBE_TAG, CLOSE_TAG, INPUT_TAG = 1, 2, 3, 4


@pytest.fixture(scope="module")
def routed(sandbox):
    sandbox.write_settings(settings_text(spread_routes(sandbox.RECEIVERS, range(UNIVERSES))))
    return sandbox


@pytest.fixture(scope="module")
def loss_free(routed, traffic, velkin):
    return velkin.loss_free(traffic, UNIVERSES)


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


# -- the flood --------------------------------------------------------------------------

@pytest.fixture(scope="module")
def flood(routed, traffic, velkin, loss_free):
    """A 10 s flood at twice the loss-free rate, then a probe train, with RSS
    samples and a ping of the window 4 s in. What was measured, as a dict."""
    sb = routed
    p = velkin.start()
    try:
        pid = windows_pid(p, "velkin.exe")
        with Poster(sb, "ping") as poster:
            found = poster.line()
            assert found == "found", "post_message.exe did not find velkin's window"
            flood_rate, probe_rate = 2 * loss_free, max(100, loss_free // 2)
            print("flood: %d pps for %.0f s, then probes at %d pps for %.1f s"
                  % (flood_rate, FLOOD_SECONDS, probe_rate, PROBE_SECONDS), flush=True)
            seconds = FLOOD_SECONDS + PROBE_SECONDS
            receiver, receive_report = traffic.start_receiver(quiet=1.5, limit=seconds + 15,
                                                              bins_ms=10)
            sender, send_report = traffic.start_sender(
                [("paced", FLOOD_TAG, flood_rate, FLOOD_SECONDS),
                 ("paced", PROBE_TAG, probe_rate, PROBE_SECONDS)], universes=UNIVERSES)
            started = time.monotonic()
            samples, fired = [], False
            while sender.poll() is None and time.monotonic() - started < seconds + 10:
                samples.append((time.monotonic() - started, rss_kib(pid)))
                if not fired and time.monotonic() - started >= PING_AT:
                    poster.fire()
                    fired = True
                time.sleep(0.25)
            sent = traffic.finish_sender(sender, send_report, 10)
            ping = poster.line() if fired else "not fired"
        got = traffic.finish_receiver(receiver, receive_report, timeout=30)
        running = p.poll()
    finally:
        velkin.stop(p)
    print("RSS samples (s:KiB): %s" % " ".join("%.1f:%d" % s for s in samples[::4]))
    return {"sent": sent, "got": got, "samples": samples, "ping": ping, "exit": running,
            "loss_free": loss_free, "results": phase_results(sent, got)}


def test_velkin_stays_up_during_the_flood(flood):
    assert flood["exit"] is None


def test_the_window_answers_every_ping_during_the_flood(flood):
    assert flood["ping"].startswith("ping answered %d of %d," % (PINGS, PINGS)), flood["ping"]


def test_rss_does_not_grow_during_the_flood(flood):
    early = [kib for t, kib in flood["samples"] if 1.0 <= t <= 3.0]
    late = [kib for t, kib in flood["samples"] if FLOOD_SECONDS - 2.0 <= t <= FLOOD_SECONDS]
    assert early and late
    assert max(late) <= median(early) + RSS_NOISE_KIB, (median(early), max(late))


def test_the_flood_offers_well_over_the_loss_free_rate(flood):
    offered = flood["results"][FLOOD_TAG]["offered_rate"]
    print("flood: offered %.0f pps, %.1f%% delivered"
          % (offered, flood["results"][FLOOD_TAG]["percent"]))
    assert offered >= 1.5 * flood["loss_free"], (offered, flood["loss_free"])


def test_everything_forwarded_during_the_flood_is_byte_exact(flood):
    got = flood["got"]
    assert (got["corrupt"], got["duplicates"], got["foreign"]) == (0, 0, 0)


def test_every_probe_from_100_ms_after_the_flood_on_arrives_in_order(flood):
    # The receive buffer is full when the flood ends: probes that arrive
    # before the router has made room may be dropped, like the flood's own.
    # From RESUME_MS after the flood on, every probe must arrive.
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
    late = [seq for seq in lost if (seq - first) / probe["offered_rate"] >= RESUME_MS / 1000]
    print("%d of %d probes arrived; %d lost in the first %.0f ms"
          % (probe["delivered"], probe["sent"], len(lost) - len(late), RESUME_MS))
    assert late == []
    assert probe["out_of_order"] == 0


@pytest.fixture(scope="module")
def after_flood(flood):
    """The times (ns) the flood ended and its backlog was through, the
    probes' statistics and results. No packets at all is a failure."""
    f, probe = flood["results"][FLOOD_TAG], flood["results"][PROBE_TAG]
    assert f["delivered"] and probe["delivered"], (f["delivered"], probe["delivered"])
    got = flood["got"]
    stats = got["tags"][str(PROBE_TAG)]
    flood_end, backlog_end = f["end_ns"], got["tags"][str(FLOOD_TAG)]["last_rx_ns"]
    print("the backlog the flood left took %.0f ms to forward; probes: latency p50 %.0f us, "
          "p99 %.0f us, max %.0f us" % ((backlog_end - flood_end) / 1e6, stats["lat_p50_us"],
                                        stats["lat_p99_us"], stats["lat_max_us"]))
    return flood_end, backlog_end, stats, probe


def test_the_first_probe_follows_the_floods_last_packet_within_100_ms(after_flood):
    _, backlog_end, stats, _ = after_flood
    assert (stats["first_rx_ns"] - backlog_end) / 1e6 <= RESUME_MS


def test_the_backlog_is_forwarded_at_full_rate(flood, after_flood):
    flood_end, backlog_end, _, _ = after_flood
    resume = RESUME_MS * 1e6
    if backlog_end - flood_end <= 2 * resume:
        pytest.skip("the backlog was through in %.0f ms, too soon to measure a rate over it"
                    % ((backlog_end - flood_end) / 1e6))
    rate, ms = bin_rate(flood["got"], [FLOOD_TAG, PROBE_TAG], flood_end + resume, backlog_end)
    assert rate is not None and rate >= 0.8 * flood["loss_free"], (rate, ms, flood["loss_free"])


def test_after_the_backlog_probes_go_at_the_rate_sent(flood, after_flood):
    _, backlog_end, _, probe = after_flood
    rate, ms = bin_rate(flood["got"], [PROBE_TAG], backlog_end + RESUME_MS * 1e6,
                        probe["end_ns"])
    assert rate is not None and rate >= 0.8 * probe["offered_rate"], \
        (rate, ms, probe["offered_rate"])


def test_the_last_probes_latency_is_under_100_ms(after_flood):
    _, _, stats, _ = after_flood
    assert (stats["last_rx_ns"] - stats["last_tx_ns"]) / 1e6 <= RESUME_MS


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
    assert seconds is not None and seconds <= CLOSE_SECONDS, seconds
