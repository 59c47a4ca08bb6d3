#!/usr/bin/env python3
"""How long velkin takes to act on a key or a click in each loop its window
can be in, without traffic and under a flood, on the shipped velkin.exe
under Wine between network namespaces: keys and the mouse through the X
server, the answer seen from outside (velkin_window_tool watch, through
tests/harness/loops.py, as tests/load/test_loops.py does).

    PYTHONPATH=tests /usr/bin/python3 scripts/loop_times.py [--rounds N] [--factor F] [--exe velkin.exe]
                                           [--loops NAME,...] [--out FILE.md] [--json FILE]

With 256 routes, it measures the rate velkin forwards without loss on all
256 universes, then, in each round, runs every loop once without traffic
and once under a flood at F (default 2.5) times that rate: the File menu
(Alt+F, Escape, Escape), File, Exit (Alt+F, X), the system menu (Alt+Space,
Escape, Escape), the scroll bar's down arrow (pressed, released 1 s later),
a keyboard move (Alt+Space, M, Right, Right, Down, Enter), and for
comparison the About box (Alt+/, Escape) and Alt+F4. For each step: the
time from the X action to the state that shows it acted on, median and
maximum over the rounds ("never": not within 10 s of the flood's end); for
each loop, the rate velkin forwarded in it (from the first step's answer to
the last step), median over the rounds. Prints a Markdown table, also to
--out.

Needs root (network namespaces) and the windows build (VELKIN_BUILD, default
build/windows: velkin.exe, velkin_window_tool.exe, loadgen). Runs in
VELKIN_WINE_ROOT when set (tests/wine/setup.sh ROOT), else in a Wine prefix
made for the run. About 2 minutes a round.
"""

import argparse
import json
import os
import statistics
import sys
import time

from harness import loops, paths, wine
from harness.artnet import ARTNET_PORT
from harness.loadgen import Traffic, quick_loss_free
from harness.loop_figures import result_line
from harness.sandbox import Sandbox
from harness.settings import settings_text, spread_routes
from harness.wait import until

UNIVERSES = 256
ORDER = ["file_menu", "file_exit", "system_menu", "scroll_arrow", "keyboard_move", "about",
         "alt_f4"]


def log(text):
    print(text, file=sys.stderr, flush=True)


def wait_port_free(sb, timeout=15):
    if not until(lambda: all(port != ARTNET_PORT for _, port in sb.udp_sockets()), timeout):
        raise RuntimeError("UDP port %d still bound %d s after velkin ended"
                           % (ARTNET_PORT, timeout))


def measure_loss_free(sb, traffic):
    p = sb.start_velkin()
    try:
        sb.wait_for_port(process=p)
        return quick_loss_free(traffic, UNIVERSES, log=log)
    finally:
        sb.stop(p)
        wait_port_free(sb)


def run_round(sb, traffic, names, rate):
    """Every loop once, at `rate` (0: no traffic); {name: result}. The loops
    that leave velkin running share one start of it; a loop that left a
    step unanswered gets a fresh one after it."""
    results = {}
    session = None
    try:
        # Those that end velkin last.
        for name in sorted(names, key=lambda n: n in loops.ENDING):
            if session is None or not session.running():
                if session is not None:
                    session.close()
                    wait_port_free(sb)
                session = loops.Session(sb)
            result = session.run(loops.LOOPS[name], traffic, rate, UNIVERSES)
            results[name] = result
            log("  " + result_line(result))
            if any(s["ms"] is None for s in result["steps"]) or \
                    len(result["steps"]) < len(loops.LOOPS[name].steps):
                session.close()
                wait_port_free(sb)
                session = None
    finally:
        if session is not None:
            session.close()
            wait_port_free(sb)
    return results


def figures(values):
    """'median / max' of answer times in ms; 'never' where one never came."""
    if not values:
        return "-"
    if any(v is None for v in values):
        done = [v for v in values if v is not None]
        return "never (%d of %d)%s" % (len(values) - len(done), len(values),
                                       "; %.0f / %.0f" % (statistics.median(done), max(done))
                                       if done else "")
    return "%.0f / %.0f" % (statistics.median(values), max(values))


def table(names, rounds, loss_free, rate, exe):
    lines = ["| loop | step | quiet, ms (median / max) | flood, ms (median / max) | "
             "forwarded in the loop under the flood, pps (median) |",
             "| --- | --- | --- | --- | --- |"]
    for name in names:
        loop = loops.LOOPS[name]
        rates = [r["flood"][name]["forwarding"]["during"]["pps"] for r in rounds
                 if r["flood"][name].get("forwarding", {}).get("during")]
        for i, step in enumerate(loop.steps):
            times = {}
            for kind in ("quiet", "flood"):
                times[kind] = [r[kind][name]["steps"][i]["ms"]
                               if i < len(r[kind][name]["steps"]) else None for r in rounds]
            lines.append("| %s | %s | %s | %s | %s |" % (
                loop.title if i == 0 else "", step.name, figures(times["quiet"]),
                figures(times["flood"]),
                ("%.0f" % statistics.median(rates) if rates else "-") if i == 0 else ""))
    head = ("%s, %d rounds; 256 routes; flood of 530-byte ArtDmx on 256 universes at %d pps, "
            "%.1f times the loss-free rate measured at the start (%d pps)"
            % (exe, len(rounds), rate, rate / loss_free, loss_free))
    return head + "\n\n" + "\n".join(lines) + "\n"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--factor", type=float, default=2.5,
                        help="the flood's rate, in loss-free rates (default 2.5)")
    parser.add_argument("--exe", help="the velkin.exe to measure (default VELKIN_EXE, or the "
                        "build's)")
    parser.add_argument("--loops", default=",".join(ORDER),
                        help="the loops to run (default %s)" % ",".join(ORDER))
    parser.add_argument("--out", help="also write the table to this Markdown file")
    parser.add_argument("--json", help="write every round's figures to this file")
    args = parser.parse_args(argv)
    names = [n for n in args.loops.split(",") if n]
    unknown = [n for n in names if n not in loops.LOOPS]
    if unknown or args.rounds < 1:
        parser.error("unknown loops %s (known: %s)" % (unknown, ", ".join(loops.LOOPS))
                     if unknown else "--rounds must be 1 or more")
    exe = os.path.abspath(args.exe) if args.exe else paths.velkin_exe()
    rounds = []
    started = time.monotonic()
    with wine.wine_root():
        with Sandbox(velkin_exe=exe) as sb:
            sb.write_settings(settings_text(spread_routes(sb.RECEIVERS, range(UNIVERSES))))
            traffic = Traffic(sb, paths.tool("loadgen"))
            loss_free = measure_loss_free(sb, traffic)
            rate = int(args.factor * loss_free)
            log("loss-free rate %d pps; the flood at %d pps" % (loss_free, rate))
            for n in range(args.rounds):
                log("round %d of %d: without traffic" % (n + 1, args.rounds))
                quiet = run_round(sb, traffic, names, 0)
                log("round %d of %d: under the flood" % (n + 1, args.rounds))
                flood = run_round(sb, traffic, names, rate)
                rounds.append({"quiet": quiet, "flood": flood})
    text = table(names, rounds, loss_free, rate, exe)
    print(text)
    log("%.0f s" % (time.monotonic() - started))
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)
    if args.json:
        keep = ("loop", "flood_rate", "offered", "forwarding", "exit")
        with open(args.json, "w") as f:
            json.dump({"loss_free": loss_free, "rate": rate, "exe": exe, "rounds": [
                {kind: {name: dict({k: r[k] for k in keep if k in r},
                                   steps=[{"name": s["name"], "ms": s["ms"]}
                                          for s in r["steps"]])
                        for name, r in rnd[kind].items()} for kind in rnd}
                for rnd in rounds]}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
