#!/usr/bin/env python3
"""velkin's benchmark: ArtDmx through velkin.exe, and through the baseline
relay (bench/relay.cpp: one blocking recvfrom and sendto per datagram, under
the same Wine), between network namespaces. Run by scripts/bench.sh, which
builds the tools and makes the Wine root; by hand:

    VELKIN_WINE_ROOT=ROOT bench.py --loadgen L --velkin EXE --relay EXE
                                   [--subject NAME=EXE ...] [--rounds 3] [--out DIR]

Measures, for each program, in rounds whose order rotates:
  - a ladder of offered rates of 530-byte ArtDmx over 64 universes: delivered %,
    byte-exact, one-way latency p50/p99, less the same figure on the direct path
    (the router namespace's kernel forwarding controller -> receiver, measured
    in the same run);
  - frames of 64 universes back to back at 44 Hz: latency p99;
  - a short bisection for the loss-free rate (the highest offered rate with
    100% delivery and no standing queue), from that round's ladder;
  - frames of 256 universes back to back at 10..44 Hz: delivered %
    (for the relay in the first round only, to keep the run short).
Prints medians over the rounds and writes the same as Markdown (results.md)
and the raw figures (results.json) to DIR.
"""

import argparse
import json
import os
import sys
import time

from harness.traffic import (Sandbox, Traffic, median, phase_results, settings_text,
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


def log(text):
    print(text, flush=True)


class Subject:
    """A program under test: velkin.exe or a build of it, or the relay."""

    def __init__(self, name, exe, args=()):
        self.name = name
        self.exe = exe
        self.args = list(args)
        self.rounds = []
        self.loss_free = None

    def start(self, sb):
        p = sb.wine(self.exe, *self.args)
        sb.wait_for_port(timeout=30, process=p)
        return p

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
        phases = []
        for i, fps in enumerate(bursts):
            phases += [("frames", BURST_TAG + i, fps, rung_seconds), ("pause", PAUSE)]
        sent, got = traffic.run(phases, quiet=PAUSE + 0.5, to=to, universes=BURST_UNIVERSES,
                                slots=SLOTS)
        result["problems"] += check_run(got, routes)
        per_tag = phase_results(sent, got)
        result["bursts"] = []
        for i, fps in enumerate(bursts):
            r = per_tag[BURST_TAG + i]
            r["fps"] = fps
            result["bursts"].append(r)
    return result


def loss_free(rung):
    return rung["percent"] >= 100.0 and rung["p99_us"] is not None and \
        rung["p99_us"] < STANDING_QUEUE_US


def bisect_round(traffic, routes, ladder, steps, seconds):
    """The loss-free rate, from this round's ladder: between its highest
    loss-free rung and the lowest rung above that which is not, and no higher
    than a little over the throughput it showed when overloaded."""
    passing = [r["rate"] for r in ladder if loss_free(r)]
    if not passing:
        return None, []
    failing = [r["rate"] for r in ladder if not loss_free(r) and r["rate"] > max(passing)]
    if not failing:
        return max(passing), []
    low, high = max(passing), min(failing)
    overloaded = [r["delivered"] / r["sent"] * r["rate"] for r in ladder
                  if r["percent"] < 50.0 and r["sent"]]
    if overloaded:
        high = max(low + 1, min(high, round(1.15 * median(overloaded))))
    time.sleep(PAUSE)
    return bisect(traffic, routes, low, high, steps, seconds)


def bisect(traffic, routes, low, high, steps, seconds):
    """The highest loss-free rate in [low, high], to within (high - low) /
    2^steps; `low` is known to pass. Returns (rate, trials)."""
    trials = []
    for step in range(steps):
        rate = round((low + high) / 2)
        sent, got = traffic.run([("paced", 60 + step, rate, seconds)], quiet=1.0,
                                to="10.0.0.1", universes=UNIVERSES, slots=SLOTS)
        r = phase_results(sent, got)[60 + step]
        ok = loss_free(r) and r["delivered"] == r["sent"] and not check_run(got, routes)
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


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--loadgen", required=True)
    parser.add_argument("--velkin", required=True)
    parser.add_argument("--relay", required=True)
    parser.add_argument("--subject", action="append", default=[],
                        help="NAME=EXE: another build of velkin to measure alongside")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--rates", default="2000,5000,10000,20000,40000")
    parser.add_argument("--bursts", default="10,20,30,44")
    parser.add_argument("--seconds", type=float, default=3.0, help="length of each rung")
    parser.add_argument("--relay-burst-rounds", type=int, default=1)
    parser.add_argument("--bisect-steps", type=int, default=3)
    parser.add_argument("--bisect-seconds", type=float, default=2.0)
    parser.add_argument("--out", default=os.path.join(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__))), "build", "bench"))
    args = parser.parse_args()
    rates = [int(x) for x in args.rates.split(",")]
    bursts = [int(x) for x in args.bursts.split(",")]
    if not 1 <= args.rounds <= 9 or not 0.5 <= args.seconds <= 10 or max(rates) > 200000:
        sys.exit("bench.py: rounds 1-9, seconds 0.5-10, rates up to 200000")

    subjects = [Subject("velkin", args.velkin)]
    for item in args.subject:
        name, exe = item.split("=", 1)
        subjects.append(Subject(name, exe))
    relay = Subject("relay", args.relay, ["600"])
    subjects.append(relay)

    started = time.monotonic()
    direct = []
    with Sandbox(velkin_exe=args.velkin) as sb:
        routes = spread_routes(sb.RECEIVERS, range(256))
        sb.write_settings(settings_text(routes))
        traffic = Traffic(sb, args.loadgen)
        traffic.enable_direct_path()
        for round_index in range(args.rounds):
            shift = round_index % len(subjects)
            order = subjects[shift:] + subjects[:shift]
            # The direct path, with short rungs and pauses: it keeps up with
            # anything offered here.
            direct.append(measure(traffic, None, rates, min(0.5, args.seconds), [],
                                  to=sb.RECEIVERS[0], pause=0.1))
            if direct[-1]["problems"]:
                raise RuntimeError("the direct path is not exact: %s" % direct[-1]["problems"])
            for s in order:
                with_bursts = s is not relay or round_index < args.relay_burst_rounds
                p = s.start(sb)
                try:
                    s.rounds.append(measure(traffic, routes, rates, args.seconds,
                                            bursts if with_bursts else [], to="10.0.0.1",
                                            bisection=(args.bisect_steps, args.bisect_seconds)))
                finally:
                    s.stop(sb, p)
                last = s.rounds[-1]
                log("round %d %-14s delivered %% %s; loss-free %s pps %s  (%.0f s)" % (
                    round_index + 1, s.name,
                    " ".join("%.1f" % r["percent"] for r in last["ladder"]),
                    last["loss_free"], last["bisection"], time.monotonic() - started))
        for s in subjects:
            s.loss_free = median([r["loss_free"] for r in s.rounds])

    summary = summarize(subjects, direct, rates, bursts)
    summary["seconds"] = time.monotonic() - started
    summary["rounds"] = args.rounds
    text = tables(summary, rates, args.rounds)
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "results.md"), "w") as f:
        f.write(text)
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump({"summary": summary, "direct": direct,
                   "rounds": {s.name: s.rounds for s in subjects}}, f, indent=1)
    print()
    print(text)
    log("(%.0f s; written to %s/results.md)" % (summary["seconds"], args.out))


if __name__ == "__main__":
    main()
