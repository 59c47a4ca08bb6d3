#!/usr/bin/env python3
"""velkin under a flood of ArtDmx: about twice the rate it forwards without
loss (measured at the start, in the same run), for 10 s, between network
namespaces. Checks that

  - velkin stays up, and its memory (VmRSS of the velkin.exe process) does not
    grow between the early and the late part of the flood;
  - right after the flood, forwarding resumes at full rate: of a tagged probe
    train sent straight after it, every probe sent from 100 ms after the
    flood on arrives, byte-exact and in order; the router goes on from the
    flood's backlog to the probes without a pause of more than 100 ms, works
    through that backlog at full rate, and once it is through, forwards the
    probes at the rate sent, the last with a latency under 100 ms;
  - the window still answers during a flood: WM_NULL sent to it with
    SendMessageTimeout comes back, each time; WM_CLOSE, and File > Exit
    (WM_COMMAND 105), posted in the middle of a flood end the program with
    exit code 0 within 2 s of the time the same close takes without traffic
    (under Xvfb, with no window manager, Wine adds a fixed wait to every
    window's hiding). tests/load/post_message.exe sends the messages.

With --input, checks instead that the window takes keyboard input during a
flood: Alt+/ pressed through the X server (xdotool) opens the About box
within 2 s, as it does without traffic.

    flood_test.py --loadgen LOADGEN --post-message POST_MESSAGE.EXE
Needs VELKIN_WINE_ROOT (tests/wine/setup.sh) and VELKIN_EXE, as under ctest.
"""

import argparse
import os
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness.traffic import (Sandbox, Traffic, check, failures, median, phase_results, quick_loss_free,
                     rss_kib, settings_text, spread_routes, windows_pid)

UNIVERSES = 64
FLOOD_SECONDS = 10.0
PROBE_SECONDS = 1.0
# What "does not grow" allows: Wine maps a few pages lazily.
RSS_NOISE_KIB = 1024
RESUME_MS = 100.0
CLOSE_SECONDS = 2.0
# post_message.exe ping: how many WM_NULL, and when in the flood.
PINGS = 20
PING_AT = 4.0

FLOOD_TAG, PROBE_TAG = 1, 2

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


class Poster:
    """post_message.exe, started ahead (Wine takes a while to start) and set
    off by a trigger file in C:\\."""

    def __init__(self, sb, exe, how):
        self.sb = sb
        self.name = "post_%s_%d.now" % (how, os.getpid())
        self.trigger = os.path.join(sb.prefix, "drive_c", self.name)
        if os.path.exists(self.trigger):
            os.unlink(self.trigger)
        self.p = sb.wine(exe, how, "C:\\" + self.name, 60, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT)
        self.how = how

    def line(self):
        return self.p.stdout.readline().decode().strip()

    def fire(self):
        with open(self.trigger, "w"):
            pass
        return time.monotonic()

    def close(self):
        self.sb.stop(self.p)
        if os.path.exists(self.trigger):
            os.unlink(self.trigger)


def flood(sb, traffic, p, pid, loss_free, post_message):
    poster = Poster(sb, post_message, "ping")
    try:
        flood_with_ping(sb, traffic, p, pid, loss_free, poster)
    finally:
        poster.close()


def flood_with_ping(sb, traffic, p, pid, loss_free, poster):
    line = poster.line()
    if not check(line == "found", "post_message.exe found velkin's window", repr(line)):
        return
    flood_rate = 2 * loss_free
    probe_rate = max(100, loss_free // 2)
    print("flood: %d pps for %.0f s, then probes at %d pps for %.1f s"
          % (flood_rate, FLOOD_SECONDS, probe_rate, PROBE_SECONDS), flush=True)
    seconds = FLOOD_SECONDS + PROBE_SECONDS
    receiver, receive_report = traffic.start_receiver(quiet=1.5, limit=seconds + 15,
                                                      bins_ms=10)
    sender, send_report = traffic.start_sender(
        [("paced", FLOOD_TAG, flood_rate, FLOOD_SECONDS),
         ("paced", PROBE_TAG, probe_rate, PROBE_SECONDS)], universes=UNIVERSES)
    started = time.monotonic()
    samples = []
    fired = False
    while sender.poll() is None and time.monotonic() - started < seconds + 10:
        samples.append((time.monotonic() - started, rss_kib(pid)))
        if not fired and time.monotonic() - started >= PING_AT:
            poster.fire()
            fired = True
        time.sleep(0.25)
    sent = traffic.finish_sender(sender, send_report, 10)
    answer = poster.line()
    check(fired and answer.startswith("ping answered %d of %d," % (PINGS, PINGS)),
          "the window answers every WM_NULL sent to it %.0f s into the flood" % PING_AT,
          repr(answer))
    got = traffic.finish_receiver(receiver, receive_report, timeout=30)
    check(p.poll() is None, "velkin is still running after the flood",
          "exit code %s" % p.returncode)

    early = [kib for t, kib in samples if 1.0 <= t <= 3.0]
    late = [kib for t, kib in samples if FLOOD_SECONDS - 2.0 <= t <= FLOOD_SECONDS]
    print("RSS samples (s:KiB): %s" % " ".join("%.1f:%d" % s for s in samples[::4]))
    check(bool(early) and bool(late) and max(late) <= median(early) + RSS_NOISE_KIB,
          "velkin's RSS does not grow during the flood (late <= early + %d KiB)" % RSS_NOISE_KIB,
          "early median %s KiB, late max %s KiB" % (median(early), max(late) if late else None))

    results = phase_results(sent, got)
    f, probe = results[FLOOD_TAG], results[PROBE_TAG]
    print("flood: offered %.0f pps, %.1f%% delivered" % (f["offered_rate"], f["percent"]))
    check(f["offered_rate"] >= 1.5 * loss_free, "the flood offered well over the loss-free rate",
          "%.0f pps against %d" % (f["offered_rate"], loss_free))
    check(got["corrupt"] == 0 and got["duplicates"] == 0 and got["foreign"] == 0,
          "everything forwarded during the flood is byte-exact",
          "corrupt %d, duplicates %d, foreign %d" % (got["corrupt"], got["duplicates"],
                                                    got["foreign"]))
    # The receive buffer is full when the flood ends: probes that arrive
    # before the router has made room may be dropped, like the flood's own.
    # From RESUME_MS after the flood on, every probe must arrive.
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
    check(not late and probe["out_of_order"] == 0,
          "every probe sent from %.0f ms after the flood on arrived, in order" % RESUME_MS,
          "%d of %d probes arrived; %d lost in the first %.0f ms, %d later; %d out of order"
          % (probe["delivered"], probe["sent"], len(lost) - len(late), RESUME_MS, len(late),
             probe["out_of_order"]))
    if not probe["delivered"] or not f["delivered"]:
        return
    flood_stats = got["tags"][str(FLOOD_TAG)]
    flood_end, backlog_end = f["end_ns"], flood_stats["last_rx_ns"]
    resume = RESUME_MS * 1e6
    print("the backlog the flood left took %.0f ms to forward; probes: latency p50 %.0f us, "
          "p99 %.0f us, max %.0f us" % ((backlog_end - flood_end) / 1e6, stats["lat_p50_us"],
                                        stats["lat_p99_us"], stats["lat_max_us"]))
    gap_ms = (stats["first_rx_ns"] - backlog_end) / 1e6
    check(gap_ms <= RESUME_MS,
          "the first probe follows the flood's last packet within %.0f ms" % RESUME_MS,
          "%.1f ms" % gap_ms)
    # While the backlog is forwarded, the router works at full rate.
    if backlog_end - flood_end > 2 * resume:
        rate, ms = bin_rate(got, [FLOOD_TAG, PROBE_TAG], flood_end + resume, backlog_end)
        check(rate is not None and rate >= 0.8 * loss_free,
              "from %.0f ms after the flood, the backlog is forwarded at full rate" % RESUME_MS,
              "%s pps over %.0f ms (loss-free rate %d)" % (
                  "%.0f" % rate if rate else None, ms, loss_free))
    # Once it is through, probes go as fast as they come.
    rate, ms = bin_rate(got, [PROBE_TAG], backlog_end + resume, probe["end_ns"])
    check(rate is not None and rate >= 0.8 * probe["offered_rate"],
          "from %.0f ms after the backlog, probes are forwarded at the rate sent" % RESUME_MS,
          "%s pps over %.0f ms (offered %.0f)" % ("%.0f" % rate if rate else None, ms,
                                                 probe["offered_rate"]))
    last_latency_ms = (stats["last_rx_ns"] - stats["last_tx_ns"]) / 1e6
    check(last_latency_ms <= RESUME_MS,
          "the last probe's one-way latency is under %.0f ms" % RESUME_MS,
          "%.2f ms" % last_latency_ms)


def close_time(sb, traffic, rate, post_message, how):
    """Starts velkin, floods it at `rate` (none when 0), posts `how` (close
    or exit) 2 s into it; returns the seconds from the post to the end of
    the program, or None."""
    p = sb.start_velkin()
    sb.wait_for_port(process=p)
    poster = Poster(sb, post_message, how)
    sender = None
    try:
        line = poster.line()
        if not check(line == "found", "post_message.exe found velkin's window", repr(line)):
            return None
        if rate:
            sender, _ = traffic.start_sender([("paced", 3, rate, 6.0)], universes=UNIVERSES)
        time.sleep(2.0)
        check(p.poll() is None and (sender is None or sender.poll() is None),
              "velkin is up%s before the %s" % (" and the flood on" if rate else "", how),
              "velkin %s, sender %s" % (p.returncode, sender and sender.returncode))
        fired = poster.fire()
        line = poster.line()
        check(line == "posted", "post_message.exe posted %s" % how, repr(line))
        try:
            code = p.wait(CLOSE_SECONDS + 10)
        except subprocess.TimeoutExpired:
            code = None
        elapsed = time.monotonic() - fired
        check(code == 0, "velkin ended with exit code 0 after %s%s" % (
            how, " during the flood" if rate else ""), code)
        return elapsed if code is not None else None
    finally:
        if sender is not None:
            sb.stop(sender)
        poster.close()
        sb.stop(p)


def xdotool(sb, *args):
    r = subprocess.run(["xdotool"] + [str(a) for a in args], env=sb.wine_env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)
    return r.returncode, r.stdout.split()


def wait_x_window(sb, title, timeout):
    """The X window of a top-level window by its exact title, or None."""
    deadline = time.monotonic() + timeout
    while True:
        _, ids = xdotool(sb, "search", "--name", "^%s$" % title)
        if ids:
            return ids[0]
        if time.monotonic() > deadline:
            return None
        time.sleep(0.02)


def about_time(sb, traffic, rate):
    """Starts velkin, floods it at `rate` (none when 0), presses Alt+/ on its
    window 2 s into the flood (real key events, through the X server); returns
    the seconds until the About box shows, or None when it did not within
    the time the flood lasts."""
    p = sb.start_velkin()
    sb.wait_for_port(process=p)
    sender = None
    try:
        window = wait_x_window(sb, "velkin", 30)
        if not check(window is not None, "velkin's X window is there", window):
            return None
        xdotool(sb, "windowfocus", "--sync", window)
        if rate:
            sender, _ = traffic.start_sender([("paced", 4, rate, 8.0)], universes=UNIVERSES)
            time.sleep(2.0)
        pressed = time.monotonic()
        code, _ = xdotool(sb, "key", "alt+slash")
        check(code == 0, "xdotool pressed Alt+/", "exit %d" % code)
        shown = wait_x_window(sb, "About", 8.0)
        return time.monotonic() - pressed if shown else None
    finally:
        if sender is not None:
            sb.stop(sender)
        sb.stop(p)


def input_check(sb, traffic, loss_free):
    quiet = about_time(sb, traffic, 0)
    check(quiet is not None and quiet <= CLOSE_SECONDS,
          "without traffic, Alt+/ opens the About box within %.0f s" % CLOSE_SECONDS,
          quiet and "%.2f s" % quiet)
    if quiet is None:
        return
    wait_port_free(sb)
    busy = about_time(sb, traffic, 2 * loss_free)
    check(busy is not None and busy <= CLOSE_SECONDS,
          "during the flood, Alt+/ opens the About box within %.0f s" % CLOSE_SECONDS,
          "%s (the flood lasts 6 s more)" % ("%.2f s" % busy if busy else "not within 8 s"))


def wait_port_free(sb, timeout=15):
    deadline = time.monotonic() + timeout
    while any(port == 6454 for _, port in sb.udp_sockets()):
        if time.monotonic() > deadline:
            raise RuntimeError("UDP port 6454 still bound %d s after velkin ended" % timeout)
        time.sleep(0.05)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--loadgen", required=True)
    parser.add_argument("--post-message", required=True)
    parser.add_argument("--input", action="store_true",
                        help="only check that the window takes keyboard input during a flood")
    args = parser.parse_args()
    started = time.monotonic()
    with Sandbox() as sb:
        exe_name = os.path.basename(sb.velkin_exe)
        sb.write_settings(settings_text(spread_routes(sb.RECEIVERS, range(UNIVERSES))))
        traffic = Traffic(sb, args.loadgen)

        p = sb.start_velkin()
        sb.wait_for_port(process=p)
        pid = windows_pid(p, exe_name)
        loss_free = quick_loss_free(traffic, UNIVERSES)
        print("loss-free rate: %d pps" % loss_free, flush=True)
        if args.input:
            sb.stop(p)
            wait_port_free(sb)
            input_check(sb, traffic, loss_free)
            return finish(started)
        flood(sb, traffic, p, pid, loss_free, args.post_message)
        sb.stop(p)
        # Under Xvfb, with no window manager, Wine's X11 driver waits a fixed
        # time for a hidden window to be withdrawn: the close without any
        # traffic is the baseline.
        wait_port_free(sb)
        quiet = close_time(sb, traffic, 0, args.post_message, "close")
        print("WM_CLOSE without traffic ends velkin in %s s" % (
            "%.2f" % quiet if quiet is not None else None))
        for how in ("close", "exit"):
            wait_port_free(sb)
            busy = close_time(sb, traffic, 2 * loss_free, args.post_message, how)
            check(quiet is not None and busy is not None and busy <= quiet + CLOSE_SECONDS,
                  "%s during the flood ends velkin within %.0f s of the time it takes "
                  "without traffic" % (how, CLOSE_SECONDS),
                  "%s s against %s s" % (busy and "%.2f" % busy, quiet and "%.2f" % quiet))
    return finish(started)


def finish(started):
    print("%.0f s" % (time.monotonic() - started))
    if failures:
        print("FAILED: %s" % "; ".join(failures))
        return 1
    print("all flood checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
