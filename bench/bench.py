#!/usr/bin/env python3
"""velkin's benchmark: ArtDmx through velkin.exe, and through the baseline
relay (bench/relay.cpp: one blocking recvfrom and sendto per datagram, with the
largest receive buffer the platform grants, under the same Wine), between
network namespaces. Run by scripts/bench.sh, which builds the tools and makes
the Wine root; by hand:

    PYTHONPATH=tests VELKIN_WINE_ROOT=ROOT bench.py --loadgen L --velkin EXE --relay EXE
        --second-wine-root ROOT2 [--subject NAME=EXE ...] [--rounds 3] [--cpus 0,1]
        [--side-rounds 8] [--pinned-side-rounds 16] [--side-cpus 2,3] [--out DIR]
        [--polls] [--poll-rounds 6] [--pinned-poll-rounds 8] [--flood-seconds 20]
        [--poll-bisect-seconds 5] [--poll-every 2.5]

The whole comparison runs twice, each time in a sandbox of its own: with every
CPU, then with Wine (the wineserver, the program under test and every other
Wine process of the prefix) pinned to --cpus, as on a machine with that many
cores. The load generator stands for the console and the nodes, other
machines: in the pinned pass it runs on the other CPUs, since on the pinned
ones it would take a CPU from Wine at random (and leave the wineserver and
the program sharing the other, which under Wine is faster: rounds then
differed by a third). In each, for each program, in rounds whose order
alternates:
  - a ladder of offered rates of 530-byte ArtDmx over 64 universes: delivered %,
    byte-exact, one-way latency p50/p99, less the same figure on the direct path
    (the router namespace's kernel forwarding controller -> receiver, measured
    in the same run);
  - frames of 64 universes back to back at 44 Hz: latency p99;
  - a short bisection for the loss-free rate (the highest offered rate with
    100% delivery and no standing queue), from that round's ladder;
  - frames of 256 universes back to back at 10..44 Hz: delivered %;
  - the receive buffer the kernel gave the receiving socket (ss: rb), and the
    datagrams the socket dropped for want of room (ss: d).
Then, in each pass, velkin and the relay side by side: both at the same time,
each in a sandbox and Wine prefix of its own (ROOT and ROOT2), the same load
sent to both in step, sides swapped every round (--side-rounds; in the pinned
pass --pinned-side-rounds, the second side on --side-cpus):
  - 530-byte ArtDmx over 64 universes offered at 40000 pps: the throughput;
  - a bisection for the loss-free rate between half that throughput and a
    little over it, each side its own, the trials in step;
  - frames of 256 universes back to back at 10..44 Hz: delivered %.
Last, in each pass, polls beside the load: velkin (and each --subject) polled
against the same build not polled, at the same time, each in a sandbox of its
own, sides swapped every round (--poll-rounds; pinned --pinned-poll-rounds).
A console (loadgen poll) in the polled side's controller namespace sends an
ArtPoll every --poll-every seconds from 10.0.0.2:6454 and counts each poll's
ArtPollReply packets (one per routed universe, told apart by BindIndex),
from the start of:
  - a flood of 530-byte ArtDmx at 40000 pps for --flood-seconds (20): the
    throughput (one poll during a sustained flood is where the replies could
    cost forwarding; a rung of 2 s showed nothing);
  - a bisection for the loss-free rate as above, in trials of
    --poll-bisect-seconds (5), in step with the other side;
and every poll must be answered in full: each BindIndex once before the next
poll. Those that went while the flood kept the receive buffer full are
lost as often as the flood's datagrams, and are counted apart. --polls runs
these rounds alone (about 13 minutes with one build).
Rounds one after another differ by 15-40 % on a shared machine, as its load
changes; two programs running at the same time see the same machine, so the
comparison within a side-by-side round varies by a point or two.
Prints medians over the rounds, with the spread of the rounds, and writes the
same as Markdown (results.md) and the raw figures (results.json) to DIR.
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import threading
import time

from harness.traffic import (Sandbox, Traffic, phase_results, settings_text,
                     spread_routes)

UNIVERSES = 64
SLOTS = 512
LATENCY_FPS = 44
LATENCY_TAG = 40
LADDER_TAG = 1
BURST_TAG = 20
BURST_UNIVERSES = 256
PAUSE = 0.3
# A rate counts as loss-free when everything arrives and no queue builds up:
# a rate above what the router keeps up with can still deliver everything
# for a few seconds while its receive buffer fills, at a latency that grows
# to hundreds of milliseconds.
STANDING_QUEUE_US = 50000
# velkin's targets against the relay: loss-free rate and overloaded
# throughput at least this fraction of the relay's.
TARGET_RATIO = 0.95
# Side by side: the rate offered to overload both programs (64 universes).
SIDE_OVERLOAD_RATE = 40000
SIDE_TAG = 70
# How long one side waits for the other at a step of a side-by-side round.
SIDE_WAIT = 180
# Polls beside the load: the flood's tag; the console polls from the
# controller's address, port 6454, where velkin sends its replies.
POLL_FLOOD_TAG = 80
POLL_PORT = 6454
# velkin answers a poll with one ArtPollReply per routed universe, BindIndex
# 1, 2, ...; the last of these 255 stands for the rest.
MAX_BIND_INDEX = 255


def median(values):
    """The median of the figures measured, None (not measured) left out;
    None when there are none."""
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def log(text):
    print(text, flush=True)


def receive_socket(sb):
    """The kernel's view of the socket that receives on 10.0.0.1:6454 in the
    router namespace (Wine binds it as 0.0.0.0 on that interface): its
    receive buffer (rb), its drop count (d) and the pids holding it, from ss."""
    text = subprocess.run(["ip", "netns", "exec", sb.ns_router, "ss", "-uamnpH"],
                          stdout=subprocess.PIPE, text=True, check=True, timeout=30).stdout
    lines = text.splitlines()
    local = {"0.0.0.0%%%s:6454" % sb.if_router_receive, "10.0.0.1:6454"}
    for i, line in enumerate(lines[:-1]):
        fields = line.split()
        if len(fields) >= 4 and fields[3] in local:
            memory = re.search(r"rb(\d+),.*,d(\d+)\)", lines[i + 1])
            return {"rb": int(memory.group(1)), "drops": int(memory.group(2)),
                    "pids": {name: int(pid) for name, pid in
                             re.findall(r'\("([^"]+)",pid=(\d+)', line)}}
    raise RuntimeError("no socket on 10.0.0.1:6454 in %s:\n%s" % (sb.ns_router, text))


def allowed_cpus(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Cpus_allowed_list:"):
                return line.split()[1]
    return "?"


class Subject:
    """A program under test: velkin.exe or a build of it, or the relay."""

    def __init__(self, name, exe, args=()):
        self.name = name
        self.exe = exe
        self.args = list(args)
        self.rounds = []
        self.loss_free = None
        self.log = None

    def start(self, sb, cpus):
        """Starts the program with the CPU affinity `cpus` (a set; None: every
        CPU). Wine's processes inherit it, and so does the prefix's
        wineserver, which the sandbox starts at its first program."""
        self.log = os.path.join(sb.workdir, "%s-%d.log" % (self.name, len(self.rounds)))
        everything = os.sched_getaffinity(0)
        if cpus:
            os.sched_setaffinity(0, cpus)
        try:
            with open(self.log, "wb") as log:
                p = sb.wine(self.exe, *self.args, stdout=log, stderr=subprocess.STDOUT)
        finally:
            os.sched_setaffinity(0, everything)
        sb.wait_for_port(timeout=30, process=p)
        return p

    def reported_buffer(self):
        """The receive buffer the relay read back with getsockopt, from its
        ready line; None for velkin, which says nothing."""
        with open(self.log, errors="replace") as f:
            found = re.search(r"receive buffer (-?\d+) bytes \(asked (\d+)\)", f.read())
        return (int(found.group(1)), int(found.group(2))) if found else None

    @staticmethod
    def stop(sb, p):
        sb.stop(p)
        deadline = time.monotonic() + 15
        while any(port == 6454 for _, port in sb.udp_sockets()):
            if time.monotonic() > deadline:
                raise RuntimeError("UDP port 6454 still bound 15 s after the router ended")
            time.sleep(0.05)


def check_run(got, routes):
    """What makes a run not byte-exact: corrupt, duplicated or foreign
    datagrams, or one that arrived at an address its universe is not routed
    to (not checked when routes is None). Returns a list of problems (empty
    when exact)."""
    problems = []
    for key in ("corrupt", "duplicates", "foreign"):
        if got[key]:
            problems.append("%d %s" % (got[key], key))
    wrong = [(u, d, n) for u, d, n in got["routes"]
             if routes is not None and routes.get(u % 256) != d]
    if wrong:
        problems.append("misrouted: %s" % wrong[:5])
    return problems


def measure(traffic, routes, rates, rung_seconds, bursts, to, pause=PAUSE, bisection=None):
    """One round of one program (or of the direct path, to=receiver address):
    the 64 x 44 Hz latency frames, then the ladder; then, when `bisection`
    is (steps, seconds), a bisection for the loss-free rate; then the
    bursts, unless `bursts` is empty."""
    phases = [("frames", LATENCY_TAG, LATENCY_FPS, rung_seconds), ("pause", pause)]
    for i, rate in enumerate(rates):
        phases += [("paced", LADDER_TAG + i, rate, rung_seconds), ("pause", pause)]
    sent, got = traffic.run(phases, quiet=pause + 0.5, to=to, universes=UNIVERSES, slots=SLOTS)
    result = {"ladder": [], "problems": check_run(got, routes)}
    per_tag = phase_results(sent, got)
    for i, rate in enumerate(rates):
        r = per_tag[LADDER_TAG + i]
        r["rate"] = rate
        r["exact"] = not result["problems"] and got["tags"].get(
            str(LADDER_TAG + i), {}).get("corrupt", 0) == 0
        result["ladder"].append(r)
    result["latency"] = per_tag[LATENCY_TAG]
    if bisection:
        result["loss_free"], result["bisection"] = bisect_round(traffic, routes, result["ladder"],
                                                               *bisection)
    if bursts:
        result["bursts"], problems = run_bursts(traffic, routes, bursts, rung_seconds, to)
        result["problems"] += problems
    return result


def run_bursts(traffic, routes, bursts, seconds, to):
    """Frames of BURST_UNIVERSES universes back to back at each rate of
    `bursts` (frames/s) in turn. Returns each rate's results and the run's
    problems."""
    phases = []
    for i, fps in enumerate(bursts):
        phases += [("frames", BURST_TAG + i, fps, seconds), ("pause", PAUSE)]
    sent, got = traffic.run(phases, quiet=PAUSE + 0.5, to=to, universes=BURST_UNIVERSES,
                            slots=SLOTS)
    per_tag = phase_results(sent, got)
    results = []
    for i, fps in enumerate(bursts):
        r = per_tag[BURST_TAG + i]
        r["fps"] = fps
        results.append(r)
    return results, check_run(got, routes)


def loss_free(rung):
    return rung["percent"] >= 100.0 and rung["p99_us"] is not None and \
        rung["p99_us"] < STANDING_QUEUE_US


def bisect_round(traffic, routes, ladder, steps, seconds):
    """The loss-free rate, from this round's ladder: between its highest
    loss-free rung and the lowest rung above that which lost packets, and no
    higher than a little over the throughput it showed when overloaded. A
    rung that lost nothing but built a queue is no bound: near the limit, one
    stall of the machine is enough for that, and the bisection tries again."""
    passing = [r["rate"] for r in ladder if loss_free(r)]
    if not passing:
        return None, []
    losing = [r["rate"] for r in ladder if r["percent"] < 100.0 and r["rate"] > max(passing)]
    above = [r["rate"] for r in ladder if r["rate"] > max(passing)]
    if not above:
        return max(passing), []
    low, high = max(passing), min(losing or [max(above)])
    overloaded = [r["delivered"] / r["sent"] * r["rate"] for r in ladder
                  if r["percent"] < 50.0 and r["sent"]]
    if overloaded:
        high = max(low + 1, min(high, round(1.15 * median(overloaded))))
    time.sleep(PAUSE)
    return bisect(traffic, routes, low, high, steps, seconds)


def loss_free_trial(traffic, routes, rate, seconds, tag):
    """One paced trial at `rate` through the router: whether it lost nothing,
    built no queue and was exact, and its results."""
    sent, got = traffic.run([("paced", tag, rate, seconds)], quiet=1.0, to="10.0.0.1",
                            universes=UNIVERSES, slots=SLOTS)
    r = phase_results(sent, got)[tag]
    return loss_free(r) and r["delivered"] == r["sent"] and not check_run(got, routes), r


def bisect(traffic, routes, low, high, steps, seconds):
    """The highest loss-free rate in [low, high], to within (high - low) /
    2^steps; `low` is known to pass. Returns (rate, trials)."""
    trials = []
    for step in range(steps):
        rate = round((low + high) / 2)
        ok, r = loss_free_trial(traffic, routes, rate, seconds, 60 + step)
        trials.append((rate, round(r["percent"], 2), round(r["p99_us"] or 0)))
        if ok:
            low = rate
        else:
            high = rate
    return low, trials


def difference(value, baseline):
    return None if value is None or baseline is None else value - baseline


def summarize(subjects, direct, rates, bursts):
    """The medians: one row per ladder rung and program, and the rest."""
    base = {}
    for i, rate in enumerate(rates):
        base[rate] = (median([d["ladder"][i]["p50_us"] for d in direct]),
                      median([d["ladder"][i]["p99_us"] for d in direct]))
    base_latency = (median([d["latency"]["p50_us"] for d in direct]),
                    median([d["latency"]["p99_us"] for d in direct]))
    summary = {"direct": {"ladder": {str(k): v for k, v in base.items()},
                          "latency_64x44": base_latency}, "subjects": {}}
    for s in subjects:
        rows = []
        for i, rate in enumerate(rates):
            rungs = [r["ladder"][i] for r in s.rounds]
            p50 = median([x["p50_us"] for x in rungs])
            p99 = median([x["p99_us"] for x in rungs])
            rows.append({
                "rate": rate,
                "offered": median([x["offered_rate"] for x in rungs]),
                "percent": median([x["percent"] for x in rungs]),
                "exact": all(x["exact"] for x in rungs),
                "p50_us": p50, "p99_us": p99,
                "added_p50_us": difference(p50, base[rate][0]),
                "added_p99_us": difference(p99, base[rate][1]),
                "delivered_rate": median([x["delivered"] / (x["sent"] / x["offered_rate"])
                                          for x in rungs if x["offered_rate"]]),
            })
        passing = [row["rate"] for row in rows if loss_free(row)]
        # Throughput under overload: what it delivers when offered at least
        # twice what it can take.
        saturated = [row["delivered_rate"] for row in rows
                     if row["percent"] < 50.0 and row["delivered_rate"]]
        lat = [r["latency"] for r in s.rounds]
        p99 = median([x["p99_us"] for x in lat])
        p50 = median([x["p50_us"] for x in lat])
        entry = {
            "ladder": rows,
            "ladder_loss_free": max(passing) if passing else None,
            "loss_free": s.loss_free,
            "loss_free_rounds": [r["loss_free"] for r in s.rounds],
            "saturated_throughput": median(saturated),
            "latency_64x44": {"p50_us": p50, "p99_us": p99,
                              "added_p50_us": p50 - base_latency[0] if p50 is not None else None,
                              "added_p99_us": p99 - base_latency[1] if p99 is not None else None,
                              "percent": median([x["percent"] for x in lat])},
            "problems": sorted({p for r in s.rounds for p in r["problems"]}),
        }
        burst_rounds = [r["bursts"] for r in s.rounds if "bursts" in r]
        if burst_rounds:
            entry["bursts"] = [{"fps": fps,
                                "average_rate": fps * BURST_UNIVERSES,
                                "percent": median([b[i]["percent"] for b in burst_rounds]),
                                "rounds": len(burst_rounds)}
                               for i, fps in enumerate(bursts)]
        summary["subjects"][s.name] = entry
    return summary


def fmt(value, form="%.0f"):
    return "-" if value is None else form % value


def tables(summary, rates, rounds, reference="velkin", baseline="relay"):
    """The results as Markdown: it reads as a plain table on a terminal too."""
    subjects = summary["subjects"]
    out = ["## velkin benchmark (medians of %d rounds)" % rounds, ""]
    out.append("530-byte ArtDmx over %d universes, paced; latency one-way, controller to "
               "receiver; added = minus the direct path (kernel forwarding in the router "
               "namespace) at the same rate." % UNIVERSES)
    out.append("")
    out.append("| program | offered pps | delivered % | byte-exact | p50 us | p99 us | "
               "added p50 us | added p99 us |")
    out.append("|---|---:|---:|:---:|---:|---:|---:|---:|")
    for i, rate in enumerate(rates):
        d50, d99 = summary["direct"]["ladder"][str(rate)]
        out.append("| direct | %d | | | %s | %s | | |" % (rate, fmt(d50, "%.1f"),
                                                          fmt(d99, "%.1f")))
        for name, s in subjects.items():
            row = s["ladder"][i]
            out.append("| %s | %d | %.2f | %s | %s | %s | %s | %s |" % (
                name, rate, row["percent"], "yes" if row["exact"] else "NO",
                fmt(row["p50_us"]), fmt(row["p99_us"]), fmt(row["added_p50_us"]),
                fmt(row["added_p99_us"])))
    out.append("")
    out.append("Loss-free: every packet delivered over the run, and no standing queue "
               "(p99 latency under %d ms)." % (STANDING_QUEUE_US // 1000))
    out.append("")
    out.append("| program | loss-free pps (ladder) | loss-free pps (bisection) | each round | "
               "throughput when overloaded, pps |")
    out.append("|---|---:|---:|---|---:|")
    for name, s in subjects.items():
        out.append("| %s | %s | %s | %s | %s |" % (
            name, fmt(s["ladder_loss_free"]), fmt(s["loss_free"]),
            " ".join(fmt(x) for x in s["loss_free_rounds"]), fmt(s["saturated_throughput"])))
    if baseline in subjects:
        for name, s in subjects.items():
            if name == baseline:
                continue
            b = subjects[baseline]
            ratio = (s["loss_free"] / b["loss_free"]) if s["loss_free"] and b["loss_free"] else None
            tput = (s["saturated_throughput"] / b["saturated_throughput"]
                    if s["saturated_throughput"] and b["saturated_throughput"] else None)
            out.append("")
            out.append("%s / %s: loss-free rate ratio %s, overloaded throughput ratio %s" % (
                name, baseline, fmt(ratio, "%.2f"), fmt(tput, "%.2f")))
    out.append("")
    out.append("Bursts: %d universes back to back as one frame (delivered %%):"
               % BURST_UNIVERSES)
    out.append("")
    with_bursts = [(n, s) for n, s in subjects.items() if "bursts" in s]
    out.append("| frames/s | average pps | " + " | ".join(
        "%s (%d rounds)" % (n, s["bursts"][0]["rounds"]) for n, s in with_bursts) + " |")
    out.append("|---:|---:|" + "---:|" * len(with_bursts))
    if with_bursts:
        for i, b in enumerate(with_bursts[0][1]["bursts"]):
            out.append("| %d | %d | " % (b["fps"], b["average_rate"]) + " | ".join(
                "%.2f" % s["bursts"][i]["percent"] for _, s in with_bursts) + " |")
    out.append("")
    d50, d99 = summary["direct"]["latency_64x44"]
    out.append("Latency, frames of %d universes back to back at %d Hz (direct path p50 %s us, "
               "p99 %s us):" % (UNIVERSES, LATENCY_FPS, fmt(d50, "%.1f"), fmt(d99, "%.1f")))
    out.append("")
    out.append("| program | delivered % | p50 us | p99 us | added p50 us | added p99 us |")
    out.append("|---|---:|---:|---:|---:|---:|")
    for name, s in subjects.items():
        lat = s["latency_64x44"]
        out.append("| %s | %.2f | %s | %s | %s | %s |" % (
            name, lat["percent"], fmt(lat["p50_us"]), fmt(lat["p99_us"]),
            fmt(lat["added_p50_us"]), fmt(lat["added_p99_us"])))
    problems = [(n, s["problems"]) for n, s in subjects.items() if s["problems"]]
    out.append("")
    if problems:
        for name, p in problems:
            out.append("NOT byte-exact, %s: %s" % (name, "; ".join(p)))
    else:
        out.append("Every datagram that arrived was byte-exact and at its universe's route.")
    return "\n".join(out) + "\n"


def cpu_list(cpus):
    """CPUs as `taskset -c` takes them: 0,1."""
    return ",".join(str(c) for c in sorted(cpus))


def spread(values, form="%.0f"):
    """The median of the rounds and, when they differ, their range."""
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    low, high, middle = min(values), max(values), median(values)
    if form % low == form % high:
        return form % middle
    return "%s (%s-%s)" % (form % middle, form % low, form % high)


def delivered_rate(rung):
    """What a rung got through, pps: the offered rate times the share
    delivered."""
    return rung["delivered"] / rung["sent"] * rung["offered_rate"] if rung["sent"] else None


def per_round(s):
    """The headline figures of each round of one subject."""
    rounds = []
    for r in s.rounds:
        saturated = [delivered_rate(x) for x in r["ladder"] if x["percent"] < 50.0 and x["sent"]]
        rounds.append({
            "loss_free": r["loss_free"],
            "overloaded": median(saturated),
            "bursts": [b["percent"] for b in r.get("bursts", [])],
            "latency": r["latency"],
            "paced": r["ladder"][0],
            "rb": r["rb"],
            "drops": r["drops"],
        })
    return rounds


def ratio(value, baseline):
    return value / baseline if value and baseline else None


def headline(passes, bursts, velkin="velkin", relay="relay"):
    """One table of velkin against the relay for every pass, as README shows
    it, and whether velkin meets its targets: loss-free rate and overloaded
    throughput each at least TARGET_RATIO of the relay's, and bursts losing
    no more than the relay."""
    header = ["| |"]
    rule = ["|---|"]
    rows = {}
    verdicts = []
    order = ["loss-free rate, pps", "throughput when overloaded, pps"]
    rate = passes[0]["rates"][0]
    order += ["added latency p50 / p99, %d pps paced, us" % rate,
              "added latency p50 / p99, 64 universes back to back at %d Hz, us" % LATENCY_FPS]
    order += ["256 universes as one frame at %d frames/s (%d pps), delivered %%"
              % (fps, fps * BURST_UNIVERSES) for fps in bursts]
    order += ["receive buffer (the kernel's rb), bytes", "datagrams dropped by the receive socket"]
    for label in order:
        rows[label] = ["| %s |" % label]
    for run in passes:
        where = "" if run["cpus"] is None else ", CPUs %s" % run["cpus_text"]
        header.append(" %s%s | %s%s | %s vs %s%s |" % (velkin, where, relay, where, velkin, relay,
                                                      where))
        rule.append("---:|---:|---:|")
        v, b = per_round(run["subjects"][velkin]), per_round(run["subjects"][relay])
        sv, sb = run["summary"]["subjects"][velkin], run["summary"]["subjects"][relay]

        def add(label, mine, theirs, comparison):
            rows[label].append(" %s | %s | %s |" % (mine, theirs, comparison))

        lf = ratio(sv["loss_free"], sb["loss_free"])
        add(order[0], spread([x["loss_free"] for x in v]), spread([x["loss_free"] for x in b]),
            fmt(lf, "%.2f"))
        tp = ratio(median([x["overloaded"] for x in v]), median([x["overloaded"] for x in b]))
        add(order[1], spread([x["overloaded"] for x in v]), spread([x["overloaded"] for x in b]),
            fmt(tp, "%.2f"))
        verdicts.append(("loss-free ratio%s" % where, lf is not None and lf >= TARGET_RATIO))
        verdicts.append(("overloaded ratio%s" % where, tp is not None and tp >= TARGET_RATIO))
        for label, key, lat in ((order[2], "paced", lambda x: x["paced"]),
                                (order[3], "latency", lambda x: x["latency"])):
            cells = []
            for name in (velkin, relay):
                entry = run["summary"]["subjects"][name]
                if key == "paced":
                    first = entry["ladder"][0]
                    cells.append("%s / %s" % (fmt(first["added_p50_us"]),
                                              fmt(first["added_p99_us"])))
                else:
                    cells.append("%s / %s" % (fmt(entry["latency_64x44"]["added_p50_us"]),
                                              fmt(entry["latency_64x44"]["added_p99_us"])))
            add(label, cells[0], cells[1], "")
        for i, fps in enumerate(bursts):
            mine = median([x["bursts"][i] for x in v])
            theirs = median([x["bursts"][i] for x in b])
            add(order[4 + i], spread([x["bursts"][i] for x in v], "%.1f"),
                spread([x["bursts"][i] for x in b], "%.1f"), "%+.1f points" % (mine - theirs))
            # Loss within a tenth of a point of the relay's is no more loss.
            verdicts.append(("bursts at %d frames/s%s" % (fps, where),
                             round(mine, 1) >= round(theirs, 1)))
        add(order[-2], spread([x["rb"] for x in v]), spread([x["rb"] for x in b]), "")
        add(order[-1], spread([x["drops"] for x in v]), spread([x["drops"] for x in b]), "")
    out = ["".join(header), "".join(rule)] + ["".join(rows[label]) for label in order]
    missed = [name for name, ok in verdicts if not ok]
    out.append("")
    out.append("Targets (loss-free and overloaded ratios at least %.2f, bursts losing no more "
               "than the relay): %s." % (TARGET_RATIO, "all met" if not missed else
                                         "missed: " + ", ".join(missed)))
    return "\n".join(out) + "\n", missed


def run_pass(args, rates, bursts, cpus, log_prefix):
    """The whole comparison once, in a sandbox of its own (so a wineserver
    of its own, pinned with the programs when `cpus` is a set, and the load
    generator kept off those CPUs)."""
    others = os.sched_getaffinity(0) - cpus if cpus else None
    subjects = [Subject("velkin", args.velkin)]
    for item in args.subject:
        name, exe = item.split("=", 1)
        subjects.append(Subject(name, exe))
    relay = Subject("relay", args.relay, ["600"])
    subjects.append(relay)
    relay_burst_rounds = args.rounds if args.relay_burst_rounds is None else \
        args.relay_burst_rounds

    started = time.monotonic()
    direct = []
    pinned = {}
    with Sandbox(velkin_exe=args.velkin) as sb:
        routes = spread_routes(sb.RECEIVERS, range(256))
        sb.write_settings(settings_text(routes))
        traffic = Traffic(sb, args.loadgen, cpus=others)
        traffic.enable_direct_path()
        for round_index in range(args.rounds):
            # velkin, relay; relay, velkin; ...: each goes first as often.
            order = subjects if round_index % 2 == 0 else subjects[::-1]
            # The direct path, with short rungs and pauses: it keeps up with
            # anything offered here.
            direct.append(measure(traffic, None, rates, min(0.5, args.seconds), [],
                                  to=sb.RECEIVERS[0], pause=0.1))
            if direct[-1]["problems"]:
                raise RuntimeError("the direct path is not exact: %s" % direct[-1]["problems"])
            for s in order:
                with_bursts = s is not relay or round_index < relay_burst_rounds
                p = s.start(sb, cpus)
                try:
                    before = receive_socket(sb)
                    s.rounds.append(measure(traffic, routes, rates, args.seconds,
                                            bursts if with_bursts else [], to="10.0.0.1",
                                            bisection=(args.bisect_steps, args.bisect_seconds)))
                    after = receive_socket(sb)
                    # Wine hands a process a socket's descriptor at its first
                    # use: the program shows up here only after traffic.
                    for name, pid in after["pids"].items():
                        pinned.setdefault(name, set()).add(allowed_cpus(pid))
                finally:
                    s.stop(sb, p)
                last = s.rounds[-1]
                last["rb"] = after["rb"]
                last["drops"] = after["drops"] - before["drops"]
                last["reported_buffer"] = s.reported_buffer()
                log("%sround %d %-8s delivered %% %s; loss-free %s pps %s; bursts %s; "
                    "rb %d, %d dropped  (%.0f s)" % (
                        log_prefix, round_index + 1, s.name,
                        " ".join("%.1f" % r["percent"] for r in last["ladder"]),
                        last["loss_free"], last["bisection"],
                        " ".join("%.1f" % b["percent"] for b in last.get("bursts", [])),
                        last["rb"], last["drops"], time.monotonic() - started))
        for s in subjects:
            s.loss_free = median([r["loss_free"] for r in s.rounds])
    summary = summarize(subjects, direct, rates, bursts)
    summary["seconds"] = time.monotonic() - started
    summary["rounds"] = args.rounds
    return {"cpus": sorted(cpus) if cpus else None, "loadgen_cpus": sorted(others or []),
            "cpus_text": cpu_list(cpus) if cpus else "all",
            "affinity": {name: sorted(v) for name, v in pinned.items()},
            "rates": rates, "summary": summary, "direct": direct,
            "subjects": {s.name: s for s in subjects}}


def side_loss_free(traffic, routes, overloaded, steps, seconds, barrier, trials=None):
    """The loss-free rate, bisected between half the overloaded throughput
    just measured (tried first) and a little over it, each trial in step with
    the other side, which bisects its own. None when even half loses. Each
    trial's rate, whether it passed and its first and last send times go to
    `trials` when it is a list."""
    low, high = round(0.5 * overloaded), round(1.15 * overloaded)
    passed_low = True
    for step in range(steps + 1):
        rate = low if step == 0 else round((low + high) / 2)
        barrier.wait(SIDE_WAIT)
        ok, r = loss_free_trial(traffic, routes, rate, seconds, 60 + step)
        if trials is not None:
            trials.append({"rate": rate, "ok": ok, "start_ns": r["start_ns"],
                           "end_ns": r["end_ns"]})
        if step == 0:
            passed_low = ok
        elif ok:
            low = rate
        else:
            high = rate
    return low if passed_low else None


def side_round(sb, traffic, subject, cpus, routes, bursts, seconds, bisection, barrier):
    """One side of a side-by-side round: `subject` started in sandbox `sb`,
    then, in step with the other side (`barrier`), the overloaded rung, the
    bisection for the loss-free rate ((steps, seconds)) and the bursts.
    Returns the overloaded throughput (pps), the loss-free rate, the bursts'
    delivered % and any problems."""
    p = subject.start(sb, cpus)
    try:
        # Wine hands the program its socket at the first datagram.
        traffic.run([("paced", SIDE_TAG + 1, 1000, 0.5)], quiet=0.5, to="10.0.0.1",
                    universes=UNIVERSES, slots=SLOTS)
        barrier.wait(SIDE_WAIT)
        sent, got = traffic.run([("paced", SIDE_TAG, SIDE_OVERLOAD_RATE, seconds)], quiet=1.0,
                                to="10.0.0.1", universes=UNIVERSES, slots=SLOTS)
        r = phase_results(sent, got)[SIDE_TAG]
        result = {"overloaded": delivered_rate(r), "problems": check_run(got, routes)}
        result["loss_free"] = side_loss_free(traffic, routes, result["overloaded"] or 0,
                                             bisection[0], bisection[1], barrier)
        barrier.wait(SIDE_WAIT)
        results, problems = run_bursts(traffic, routes, bursts, seconds, "10.0.0.1")
        result["bursts"] = [r["percent"] for r in results]
        result["problems"] += problems
    finally:
        subject.stop(sb, p)
    return result


def side_by_side(args, side_rounds, bursts, sides_cpus, log_prefix):
    """velkin and the relay at the same time, each in a sandbox of its own
    (a Wine prefix and wineserver of its own), under the same load in step:
    both see the same state of the machine, so that the comparison within a
    round is far steadier than one between rounds. They change sides every
    round. `sides_cpus`: the CPUs of each side, or (None, None) for every
    CPU; the load generators run on the CPUs of neither."""
    pinned = set().union(*[c for c in sides_cpus if c])
    others = os.sched_getaffinity(0) - pinned if pinned else None
    roots = (os.environ["VELKIN_WINE_ROOT"], args.second_wine_root)
    started = time.monotonic()
    rounds = []
    with Sandbox(velkin_exe=args.velkin, wine_root=roots[0]) as a, \
            Sandbox(velkin_exe=args.velkin, wine_root=roots[1]) as b:
        sides = (a, b)
        routes = spread_routes(a.RECEIVERS, range(256))
        for sb in sides:
            sb.write_settings(settings_text(routes))
        traffics = [Traffic(sb, args.loadgen, cpus=others) for sb in sides]
        for round_index in range(side_rounds):
            names = ("velkin", "relay") if round_index % 2 == 0 else ("relay", "velkin")
            subjects = [Subject("velkin", args.velkin) if n == "velkin" else
                        Subject("relay", args.relay, ["600"]) for n in names]
            barrier = threading.Barrier(2)
            results, errors = [None, None], []

            def side(i):
                try:
                    results[i] = side_round(sides[i], traffics[i], subjects[i], sides_cpus[i],
                                            routes, bursts, args.seconds,
                                            (args.bisect_steps, args.bisect_seconds), barrier)
                except BaseException as e:  # reported by the main thread
                    errors.append(e)
                    barrier.abort()

            threads = [threading.Thread(target=side, args=(i,)) for i in (0, 1)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            if errors:
                raise errors[0]
            pair = {n: results[i] for i, n in enumerate(names)}
            pair["velkin_side"] = names.index("velkin")
            rounds.append(pair)
            v, r = pair["velkin"], pair["relay"]
            log("%sside by side %d (velkin on side %s): velkin / relay overloaded %.0f / %.0f "
                "pps; loss-free %s / %s pps; bursts %s (%.0f s)" % (
                    log_prefix, round_index + 1, "ab"[pair["velkin_side"]],
                    v["overloaded"] or 0, r["overloaded"] or 0, v["loss_free"], r["loss_free"],
                    " ".join("%.1f/%.1f" % x for x in zip(v["bursts"], r["bursts"])),
                    time.monotonic() - started))
    return {"sides_cpus": [sorted(c) if c else None for c in sides_cpus],
            "loadgen_cpus": sorted(others or []), "rounds": rounds,
            "seconds": time.monotonic() - started}


def start_poller(sb, loadgen, cpus, every):
    """A console in the controller namespace that polls velkin every `every`
    seconds from the controller's address, port 6454, until its standard
    input is closed (loadgen poll); (Popen, report path)."""
    report = os.path.join(sb.workdir, "poll-%d.json" % time.monotonic_ns())
    argv = [loadgen, "poll", "--bind", "%s:%d" % (sb.CONTROLLER, POLL_PORT),
            "--to", "10.0.0.1", "--every", "%g" % every, "--limit", "600", "--report", report]
    if cpus:
        argv = ["taskset", "-c", cpu_list(cpus)] + argv
    p = sb.exec(sb.ns_controller, argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    line = p.stdout.readline().decode().strip()
    if line != "ready":
        sb.stop(p)
        raise RuntimeError("loadgen poll did not start (exit %s, said %r)" % (p.returncode, line))
    return p, report


def finish_poller(p, report, every):
    """Stops the console's polling; it waits one more period for the last
    poll's replies. Returns its report."""
    p.stdin.close()
    try:
        p.wait(every + 15)
    except subprocess.TimeoutExpired:
        raise RuntimeError("loadgen poll still running %ss after it was stopped" % (every + 15))
    if p.returncode != 0:
        raise RuntimeError("loadgen poll failed (exit %d)" % p.returncode)
    with open(report) as f:
        return json.load(f)


def answered_in_full(poll, expected):
    """Whether a poll got each of its `expected` replies exactly once before
    the next poll: BindIndex 1 to `expected`, one reply each."""
    return poll["sent"] and poll["replies"] == expected and \
        poll["bind_index"] == {str(i): 1 for i in range(1, expected + 1)}


def poll_phase(sent_ns, side):
    """When a poll went: at the flood's start (the console's first poll, just
    before the flood's first datagram: it always gets in, and its replies are
    due during the flood), later in the flood (when the receive buffer is
    full, a poll is lost as often as a datagram of the flood), during a trial
    of the bisection that lost nothing (so the poll was not lost either), or
    else (a trial that lost datagrams, or a pause)."""
    if sent_ns < side["flood_ns"][0]:
        return "flood start"
    if sent_ns <= side["flood_ns"][1]:
        return "flood"
    for trial in side["trials"]:
        if trial["start_ns"] <= sent_ns <= trial["end_ns"]:
            return "loss-free trial" if trial["ok"] else "other"
    return "other"


def poll_round(sb, traffic, subject, cpus, routes, polled, args, barrier):
    """One side of a round with polls against one without: `subject` started
    in sandbox `sb`, then, in step with the other side (`barrier`), a flood at
    SIDE_OVERLOAD_RATE for --flood-seconds and a bisection for the loss-free
    rate in trials of --poll-bisect-seconds; when `polled`, a console polls
    every --poll-every seconds from the flood's start to the bisection's end.
    Returns the flood's throughput, the loss-free rate, the polls (when
    polled) and any problems."""
    p = subject.start(sb, cpus)
    poller = None
    try:
        # Wine hands the program its socket at the first datagram.
        traffic.run([("paced", SIDE_TAG + 1, 1000, 0.5)], quiet=0.5, to="10.0.0.1",
                    universes=UNIVERSES, slots=SLOTS)
        barrier.wait(SIDE_WAIT)
        if polled:
            poller = start_poller(sb, args.loadgen, traffic.cpus, args.poll_every)
        sent, got = traffic.run([("paced", POLL_FLOOD_TAG, SIDE_OVERLOAD_RATE, args.flood_seconds)],
                                quiet=1.0, to="10.0.0.1", universes=UNIVERSES, slots=SLOTS)
        r = phase_results(sent, got)[POLL_FLOOD_TAG]
        result = {"overloaded": delivered_rate(r), "problems": check_run(got, routes),
                  "flood_ns": (r["start_ns"], r["end_ns"]), "polled": polled,
                  "flood_delivered": r["delivered"] / r["sent"] if r["sent"] else None,
                  "trials": []}
        result["loss_free"] = side_loss_free(traffic, routes, result["overloaded"] or 0,
                                             args.bisect_steps, args.poll_bisect_seconds, barrier,
                                             result["trials"])
        if poller:
            report = finish_poller(*poller, args.poll_every)
            poller = None
            result["polls"] = report["polls"]
            result["other_datagrams"] = report["others"]
    finally:
        if poller:
            sb.stop(poller[0])
        subject.stop(sb, p)
    return result


def polls_side_by_side(args, builds, rounds, sides_cpus, log_prefix):
    """Each build of `builds` ((name, exe) pairs) polled and not polled at the
    same time, each side in a sandbox of its own, under the same load in
    step; in each round every build in turn (the order alternating), the
    sides swapping every round. Returns a run per build."""
    pinned = set().union(*[c for c in sides_cpus if c])
    others = os.sched_getaffinity(0) - pinned if pinned else None
    roots = (os.environ["VELKIN_WINE_ROOT"], args.second_wine_root)
    started = time.monotonic()
    results = {name: [] for name, _ in builds}
    with Sandbox(velkin_exe=args.velkin, wine_root=roots[0]) as a, \
            Sandbox(velkin_exe=args.velkin, wine_root=roots[1]) as b:
        sides = (a, b)
        routes = spread_routes(a.RECEIVERS, range(256))
        expected = min(len(routes), MAX_BIND_INDEX)
        for sb in sides:
            sb.write_settings(settings_text(routes))
        traffics = [Traffic(sb, args.loadgen, cpus=others) for sb in sides]
        for round_index in range(rounds):
            polled_side = round_index % 2
            order = builds if round_index % 2 == 0 else builds[::-1]
            for name, exe in order:
                barrier = threading.Barrier(2)
                pair, errors = [None, None], []

                def side(i):
                    try:
                        pair[i] = poll_round(sides[i], traffics[i], Subject(name, exe),
                                             sides_cpus[i], routes, i == polled_side, args,
                                             barrier)
                    except BaseException as e:  # reported by the main thread
                        errors.append(e)
                        barrier.abort()

                threads = [threading.Thread(target=side, args=(i,)) for i in (0, 1)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                if errors:
                    raise errors[0]
                polled, quiet = pair[polled_side], pair[1 - polled_side]
                for poll in polled["polls"]:
                    poll["during"] = poll_phase(poll["start_ns"], polled)
                    poll["in_full"] = bool(answered_in_full(poll, expected))
                results[name].append({"polled": polled, "not_polled": quiet,
                                      "polled_side": polled_side, "expected": expected})
                full = sum(x["in_full"] for x in polled["polls"])
                log("%s%s polled / not polled %d (polled on side %s): flood %.0f / %.0f pps; "
                    "loss-free %s / %s pps; polls answered in full %d of %d, replies %s "
                    "(%.0f s)" % (
                        log_prefix, name, round_index + 1, "ab"[polled_side],
                        polled["overloaded"] or 0, quiet["overloaded"] or 0,
                        polled["loss_free"], quiet["loss_free"], full, len(polled["polls"]),
                        " ".join(str(x["replies"]) for x in polled["polls"]),
                        time.monotonic() - started))
    return [{"name": name, "sides_cpus": [sorted(c) if c else None for c in sides_cpus],
             "loadgen_cpus": sorted(others or []), "rounds": results[name],
             "seconds": time.monotonic() - started} for name, _ in builds]


def poll_expected(run):
    return run["rounds"][0]["expected"] if run["rounds"] else MAX_BIND_INDEX


def polls_table(runs, args):
    """For each build: polled against not polled, from the rounds side by
    side; each comparison the median of the rounds' own. Whether every poll
    was answered in full and the figures are within the rounds' spread."""
    out = []
    names = []
    for run in runs:
        if run["name"] not in names:
            names.append(run["name"])
    for name in names:
        mine = [run for run in runs if run["name"] == name]
        header, rule = ["| |"], ["|---|"]
        order = ["loss-free rate (%g s trials), pps" % args.poll_bisect_seconds,
                 "throughput, %g s flood at %d pps offered, pps" % (args.flood_seconds,
                                                                     SIDE_OVERLOAD_RATE),
                 "polls answered in full: at the flood's start",
                 "polls answered in full: later in the flood (its datagrams delivered, %)",
                 "polls answered in full: during loss-free trials",
                 "polls answered in full: in trials that lost datagrams, in pauses",
                 "polls answered in part (1-%d replies)" % (MAX_BIND_INDEX - 1),
                 "replies per poll, fewest-most",
                 "last reply after its poll, ms, median (max)"]
        rows = {label: ["| %s |" % label] for label in order}
        for run in mine:
            cpus = run["sides_cpus"]
            where = "" if cpus[0] is None else ", CPUs %s and %s" % tuple(
                cpu_list(side) for side in cpus)
            header.append(" polled%s | not polled%s | polled vs not%s |" % (where, where, where))
            rule.append("---:|---:|---:|")
            p = [r["polled"] for r in run["rounds"]]
            q = [r["not_polled"] for r in run["rounds"]]
            for row, key in ((order[0], "loss_free"), (order[1], "overloaded")):
                ratios = [ratio(x[key], y[key]) for x, y in zip(p, q)]
                rows[row].append(" %s | %s | %s |" % (
                    spread([x[key] for x in p]), spread([x[key] for x in q]),
                    spread([x for x in ratios if x is not None], "%.2f")))
            polls = [poll for x in p for poll in x["polls"]]
            for row, during in ((order[2], "flood start"), (order[3], "flood"),
                                (order[4], "loss-free trial"), (order[5], "other")):
                these = [poll for poll in polls if poll["during"] == during]
                cell = "%d of %d" % (sum(x["in_full"] for x in these), len(these))
                if during == "flood":
                    cell += " (%s)" % spread([100 * x["flood_delivered"] for x in p
                                              if x["flood_delivered"] is not None], "%.0f")
                rows[row].append(" %s | | |" % cell)
            partial = [poll for poll in polls if 0 < poll["replies"] < poll_expected(run)]
            rows[order[6]].append(" %d of %d | | |" % (len(partial), len(polls)))
            replies = [poll["replies"] for poll in polls]
            rows[order[7]].append(" %s | | |" % ("%d-%d" % (min(replies), max(replies))
                                                 if replies else "-"))
            last = [poll["last_reply_ms"] for poll in polls if poll["last_reply_ms"] is not None]
            rows[order[8]].append(" %s | | |" % ("%.0f (%.0f)" % (median(last), max(last))
                                                 if last else "-"))
        out += ["### %s" % name, "", "".join(header), "".join(rule)]
        out += ["".join(rows[label]) for label in order]
        out.append("")
        expected = poll_expected(mine[0])
        missing = [(run["sides_cpus"][0] is not None, i + 1, poll["during"], poll["replies"])
                   for run in mine for i, r in enumerate(run["rounds"])
                   for poll in r["polled"]["polls"] if not poll["in_full"]]
        out.append("In full: %d replies, BindIndex 1-%d once each, before the next poll. "
                   % (expected, expected) + (
                       "Every poll answered in full." if not missing else
                       "NOT answered in full: %d polls (pass/round/when/replies: %s)." % (
                           len(missing), ", ".join("%s/%d/%s/%d" % (
                               "pinned" if pinned else "all", i, during, n)
                               for pinned, i, during, n in missing[:30]))))
        problems = ["%s, round %d: %s" % (side, i + 1, "; ".join(r[side]["problems"]))
                    for run in mine for i, r in enumerate(run["rounds"])
                    for side in ("polled", "not_polled") if r[side]["problems"]]
        out.append("NOT byte-exact: " + " | ".join(problems) if problems else
                   "Every datagram that arrived was byte-exact and at its universe's route.")
        others = sum(r["polled"].get("other_datagrams", 0) for run in mine for r in run["rounds"])
        if others:
            out.append("The console got %d datagrams that were no ArtPollReply." % others)
        out.append("")
    return "\n".join(out) + "\n"


def side_by_side_table(runs, bursts):
    """velkin against the relay from the side-by-side rounds: each figure the
    median of the rounds, each comparison the median of the rounds' own
    comparisons; and whether the targets are met there."""
    header, rule = ["| |"], ["|---|"]
    order = ["loss-free rate, pps",
             "throughput when overloaded (%d pps offered), pps" % SIDE_OVERLOAD_RATE]
    order += ["256 universes as one frame at %d frames/s (%d pps), delivered %%"
              % (fps, fps * BURST_UNIVERSES) for fps in bursts]
    rows = {label: ["| %s |" % label] for label in order}
    verdicts = []
    for run in runs:
        cpus = run["sides_cpus"]
        where = "" if cpus[0] is None else ", CPUs %s and %s" % tuple(
            cpu_list(side) for side in cpus)
        header.append(" velkin%s | relay%s | velkin vs relay%s |" % (where, where, where))
        rule.append("---:|---:|---:|")
        v = [r["velkin"] for r in run["rounds"]]
        b = [r["relay"] for r in run["rounds"]]
        for row, key, target in ((order[0], "loss_free", "loss-free ratio"),
                                 (order[1], "overloaded", "overloaded ratio")):
            ratios = [ratio(x[key], y[key]) for x, y in zip(v, b)]
            ratios = [x for x in ratios if x is not None]
            middle = median(ratios) if ratios else None
            rows[row].append(" %s | %s | %s |" % (
                spread([x[key] for x in v]), spread([x[key] for x in b]),
                spread(ratios, "%.2f")))
            verdicts.append(("%s side by side%s" % (target, where),
                             middle is not None and middle >= TARGET_RATIO))
        for i, fps in enumerate(bursts):
            points = [x["bursts"][i] - y["bursts"][i] for x, y in zip(v, b)]
            rows[order[2 + i]].append(" %s | %s | %s points |" % (
                spread([x["bursts"][i] for x in v], "%.1f"),
                spread([x["bursts"][i] for x in b], "%.1f"), spread(points, "%+.1f")))
            # Loss within a tenth of a point of the relay's is no more loss.
            verdicts.append(("bursts at %d frames/s side by side%s" % (fps, where),
                             round(median(points), 1) >= 0))
    missed = [name for name, ok in verdicts if not ok]
    out = ["".join(header), "".join(rule)] + ["".join(rows[label]) for label in order]
    problems = ["%s, round %d: %s" % (name, i + 1, "; ".join(r[name]["problems"]))
                for run in runs for i, r in enumerate(run["rounds"])
                for name in ("velkin", "relay") if r[name]["problems"]]
    out += [""] + (["NOT byte-exact side by side: " + " | ".join(problems)] if problems else
                   ["Side by side too, every datagram that arrived was byte-exact and at its "
                    "universe's route."])
    out += ["", "Targets side by side (loss-free and overloaded ratios at least %.2f, bursts "
            "losing no more than the relay): %s." % (TARGET_RATIO, "all met" if not missed
                                      else "missed: " + ", ".join(missed))]
    return "\n".join(out) + "\n", missed


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--loadgen", required=True)
    parser.add_argument("--velkin", required=True)
    parser.add_argument("--relay", required=True)
    parser.add_argument("--subject", action="append", default=[],
                        help="NAME=EXE: another build of velkin to measure alongside")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--rates", default="2816,5000,7500,10000,20000,40000",
                        help="the ladder, pps; the first is also the latency row's rate "
                             "(2816: 64 universes at 44 Hz)")
    parser.add_argument("--bursts", default="10,20,30,44")
    parser.add_argument("--seconds", type=float, default=3.0, help="length of each rung")
    parser.add_argument("--relay-burst-rounds", type=int, default=None,
                        help="rounds in which the relay gets the bursts too (default: all)")
    parser.add_argument("--bisect-steps", type=int, default=5)
    parser.add_argument("--bisect-seconds", type=float, default=2.0)
    parser.add_argument("--cpus", default="0,1",
                        help="the CPUs of the pinned pass, or 'none' for no pinned pass")
    parser.add_argument("--pinned-only", action="store_true",
                        help="the pinned pass alone, without the pass on every CPU")
    parser.add_argument("--side-rounds", type=int, default=8,
                        help="rounds of velkin and the relay side by side with every CPU "
                             "(0: none)")
    # Pinned, the sides' rounds spread about twice as wide (the two pairs of
    # CPUs are not alike, and two CPUs feel every other load on the machine):
    # with 8 rounds the loss-free median of the same builds came out 0.90 in
    # one run and 1.04 with 16 in the next.
    parser.add_argument("--pinned-side-rounds", type=int, default=16,
                        help="rounds side by side in the pinned pass (0: none)")
    parser.add_argument("--second-wine-root",
                        help="the Wine root of the second side (the first is VELKIN_WINE_ROOT)")
    parser.add_argument("--side-cpus", default="2,3",
                        help="the second side's CPUs in the pinned pass side by side")
    parser.add_argument("--polls", action="store_true",
                        help="only the rounds with polls against those without")
    parser.add_argument("--poll-rounds", type=int, default=6,
                        help="rounds polled against not polled, side by side, with every CPU "
                             "(0: none)")
    # Pinned, the pairs of CPUs are not alike (see --pinned-side-rounds).
    parser.add_argument("--pinned-poll-rounds", type=int, default=8,
                        help="rounds polled against not polled in the pinned pass (0: none)")
    parser.add_argument("--poll-every", type=float, default=2.5,
                        help="seconds from one poll to the next")
    # A rung of 2 s showed no cost of the replies; one poll during a sustained
    # flood is where it would show.
    parser.add_argument("--flood-seconds", type=float, default=20.0,
                        help="length of the flood in the rounds with polls")
    parser.add_argument("--poll-bisect-seconds", type=float, default=5.0,
                        help="length of each trial of the bisection in the rounds with polls")
    parser.add_argument("--out", default=os.path.join(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__))), "build", "bench"))
    args = parser.parse_args()
    rates = [int(x) for x in args.rates.split(",")]
    bursts = [int(x) for x in args.bursts.split(",")]
    if not 1 <= args.rounds <= 9 or not 0.5 <= args.seconds <= 10 or max(rates) > 200000:
        sys.exit("bench.py: rounds 1-9, seconds 0.5-10, rates up to 200000")
    cpu_sets = [] if args.pinned_only else [None]
    if args.pinned_only and args.cpus == "none":
        sys.exit("bench.py: --pinned-only needs --cpus")
    if args.cpus != "none":
        cpus = {int(c) for c in args.cpus.split(",")}
        if not cpus < os.sched_getaffinity(0):
            sys.exit("bench.py: CPUs %s are not all available here, with one left for the "
                     "load generator" % args.cpus)
        cpu_sets.append(cpus)
    side_cpus = {int(c) for c in args.side_cpus.split(",")}
    side_rounds = [args.side_rounds if cpus is None else args.pinned_side_rounds
                   for cpus in cpu_sets]
    poll_rounds = [args.poll_rounds if cpus is None else args.pinned_poll_rounds
                   for cpus in cpu_sets]
    if args.polls:
        side_rounds = [0 for _ in cpu_sets]
        if not any(poll_rounds):
            sys.exit("bench.py: --polls needs rounds with polls")
    if not (0 <= args.poll_rounds <= 20 and 0 <= args.pinned_poll_rounds <= 32 and
            1 <= args.poll_every <= 10 and 2 <= args.flood_seconds <= 60 and
            0.5 <= args.poll_bisect_seconds <= 20):
        sys.exit("bench.py: poll rounds 0-20, pinned 0-32, --poll-every 1-10 s, "
                 "--flood-seconds 2-60, --poll-bisect-seconds 0.5-20")
    if any(side_rounds) or any(poll_rounds):
        if not args.second_wine_root:
            sys.exit("bench.py: rounds side by side need --second-wine-root")
        if args.cpus != "none" and (side_cpus & cpus or len(side_cpus) != len(cpus) or
                                    not side_cpus | cpus < os.sched_getaffinity(0)):
            sys.exit("bench.py: --side-cpus %s must be as many CPUs as --cpus, others, and "
                     "leave one for the load generators" % args.side_cpus)
    if not (0 <= args.side_rounds <= 20 and 0 <= args.pinned_side_rounds <= 32):
        sys.exit("bench.py: side rounds 0-20, pinned 0-32")

    started = time.monotonic()
    passes = []
    def prefix(cpus):
        return "" if cpus is None else "[CPUs %s] " % cpu_list(cpus)

    if not args.polls:
        for cpus in cpu_sets:
            passes.append(run_pass(args, rates, bursts, cpus, prefix(cpus)))
    sides = []
    for cpus, count in zip(cpu_sets, side_rounds):
        if count:
            sides.append(side_by_side(args, count, bursts,
                                      (cpus, side_cpus) if cpus else (None, None), prefix(cpus)))
    builds = [("velkin", args.velkin)] + [tuple(item.split("=", 1)) for item in args.subject]
    polls = []
    for cpus, count in zip(cpu_sets, poll_rounds):
        if count:
            polls += polls_side_by_side(args, builds, count,
                                        (cpus, side_cpus) if cpus else (None, None),
                                        prefix(cpus))
    seconds = time.monotonic() - started

    out = []
    for name in passes[0]["subjects"] if passes else []:
        if name == "relay":
            continue
        text, _ = headline(passes, bursts, velkin=name)
        out += ["## velkin benchmark: %s against the relay (medians of %d rounds; in "
                "brackets the range of the rounds)" % (name, args.rounds), "", text]
    if sides:
        text, _ = side_by_side_table(sides, bursts)
        counts = ", ".join("%d rounds%s" % (len(run["rounds"]),
                                            " pinned" if run["sides_cpus"][0] else "")
                           for run in sides)
        out += ["## Side by side: velkin and the relay at the same time (%s, sides "
                "swapped each round; medians, in brackets the range of the rounds)"
                % counts, "", text]
        for run in sides:
            if run["sides_cpus"][0] is not None:
                out.append("Pinned side by side: the sides' CPUs %s and %s, the load "
                           "generators' %s." % (
                               cpu_list(run["sides_cpus"][0]), cpu_list(run["sides_cpus"][1]),
                               cpu_list(run["loadgen_cpus"])))
        out.append("")
    if polls:
        out += ["## Polls beside the load: each build polled every %g s against the same build "
                "not polled, at the same time (%s; sides swapped each round; medians, in "
                "brackets the range of the rounds)" % (
                    args.poll_every, ", ".join(sorted({"%d rounds%s" % (
                        len(run["rounds"]), " pinned" if run["sides_cpus"][0] else "")
                        for run in polls}))), "", polls_table(polls, args)]
        pinned = [run for run in polls if run["sides_cpus"][0] is not None]
        if pinned:
            out.append("Pinned, with polls: the sides' CPUs %s and %s, the load generators' and "
                       "the console's %s." % (
                           cpu_list(pinned[0]["sides_cpus"][0]),
                           cpu_list(pinned[0]["sides_cpus"][1]),
                           cpu_list(pinned[0]["loadgen_cpus"])))
            out.append("")
    relay_buffers = {r["reported_buffer"] for run in passes
                     for r in run["subjects"]["relay"].rounds if r["reported_buffer"]}
    for granted, asked in sorted(relay_buffers):
        out.append("The relay asked for a receive buffer of %d bytes; getsockopt reported %d, "
                   "the kernel's rb above is what it got." % (asked, granted))
    for run in passes:
        if run["cpus"] is not None:
            out.append("Pinned pass: the CPUs allowed to the processes holding the receive "
                       "socket: %s; the load generator's: %s." % (
                           "; ".join("%s %s" % (name, " ".join(v))
                                     for name, v in sorted(run["affinity"].items())),
                           cpu_list(run["loadgen_cpus"])))
    out.append("")
    out.append("Run time %.0f s." % seconds)
    for run in passes:
        out.append("")
        out.append(tables(run["summary"], rates, args.rounds).replace(
            "## velkin benchmark (medians of %d rounds)" % args.rounds,
            "## Details, CPUs: %s (medians of %d rounds)" % (run["cpus_text"], args.rounds)))
    text = "\n".join(out) + "\n"
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "results.md"), "w") as f:
        f.write(text)
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump({"seconds": seconds, "passes": [
            {"cpus": run["cpus"], "affinity": run["affinity"], "summary": run["summary"],
             "direct": run["direct"],
             "rounds": {name: s.rounds for name, s in run["subjects"].items()}}
            for run in passes], "side_by_side": sides, "polls": polls}, f, indent=1)
    print()
    print(text)
    log("(%.0f s; written to %s/results.md)" % (seconds, args.out))


if __name__ == "__main__":
    main()
