"""The platform's modal loops on the shipped velkin.exe under a flood: keys
and the mouse through the X server (xdotool's XTEST input, as a user types),
256 routes, a flood of ArtDmx on all 256 universes at 2.5 times the rate
velkin forwards without loss (measured at the start, in the same run).

For each loop the window can be in, every action is acted on within 2 s,
with the flood going on before, during and after the loop:

- the File menu: Alt+F opens it, Escape closes its popup, a second Escape
  leaves the menu bar;
- File, Exit: Alt+F, then X; velkin ends, with exit code 0;
- the system menu: Alt+Space, Escape, Escape, as the File menu;
- the scroll bar's down arrow (the list of 256 routes scrolls): pressed with
  the mouse, the window takes the capture; released 1 s later, it lets go;
- a keyboard move: Alt+Space, M (the move starts), Right, Right, Down (the
  window follows by 8 pixels each), Enter (the move ends, the window 16
  pixels right and 8 down).

"Acted on" is seen from outside: velkin_window_tool watch
(tests/ui/window_tool.cpp) prints the state the wineserver keeps for the
window's thread (menu mode, move or size, capture), the window's rectangle
and the visible popup menus at each change; harness/loops.py stamps each
line as it arrives and each X action as it is made, with the same clock. A
loop that takes posted messages before input answers only once the flood
and its backlog are through: the flood lasts the loop's holds plus 5 s, so
that such an answer comes 3 s or more after the action.

Meanwhile a receiver counts what velkin forwards, in 10 ms bins: in the
flood before the first action, in the loop (from the first action's answer
to the last action), and in the second after the loop, velkin forwards at
least a tenth of its loss-free rate, with no gap of more than 1 s.

Without traffic, the same loops, one after the other on one velkin, answer
within 2 s too: the states are there to be seen.

    ctest -R load_loops          (or, after the wine set-up, as root:
    pytest tests/load/test_loops.py -k keyboard_move -s)

scripts/loop_times.py measures the same answers, with and without a flood,
over rounds.
"""

import pytest

from harness import loops
from harness.loop_figures import result_line

UNIVERSES = 256
FLOOD_FACTOR = 2.5
# The flood as loadgen sent it: at least this many times the loss-free rate.
OFFERED_FACTOR = 1.5
# velkin forwards at least this share of its loss-free rate before, in and
# after each loop, and goes no longer than GAP_MS without forwarding (under
# a flood it forwards at about the loss-free rate, in a loop too; a loop
# that held the batches back until it ended forwards nothing in it).
FORWARD_SHARE = 0.1
GAP_MS = 1000

LOOPS = ["file_menu", "file_exit", "system_menu", "scroll_arrow", "keyboard_move"]
# Without traffic, on one velkin: File, Exit ends it.
QUIET_ORDER = ["file_menu", "system_menu", "scroll_arrow", "keyboard_move", "file_exit"]


def late_steps(result, loop):
    """The steps not acted on within ANSWER_SECONDS, as (name, ms or None),
    the steps not reached included."""
    late = [(s["name"], s["ms"]) for s in result["steps"]
            if s["ms"] is None or s["ms"] > 1000 * loops.ANSWER_SECONDS]
    late += [(step.name, None) for step in loop.steps[len(result["steps"]):]]
    return late


def run(sb, velkin, name, traffic=None, rate=0):
    session = loops.Session(sb, start=velkin.start)
    try:
        result = session.run(loops.LOOPS[name], traffic, rate, UNIVERSES)
        result["running"] = session.running()
    finally:
        session.close()
        velkin.wait_port_free()
    return result


def test_every_loop_answers_without_traffic(routed, velkin):
    session = loops.Session(routed, start=velkin.start)
    results = []
    try:
        for name in QUIET_ORDER:
            assert session.running(), "velkin ended before %s" % name
            results.append(session.run(loops.LOOPS[name]))
            print(result_line(results[-1]))
    finally:
        session.close()
        velkin.wait_port_free()
    for result in results:
        assert late_steps(result, loops.LOOPS[result["loop"]]) == [], result_line(result)
    assert results[-1]["exit"] == 0


@pytest.mark.parametrize("name", LOOPS)
def test_loop_answers_within_2_s_under_a_flood(routed, traffic, velkin, loss_free, name):
    loop = loops.LOOPS[name]
    rate = int(FLOOD_FACTOR * loss_free)
    result = run(routed, velkin, name, traffic, rate)
    print("loss-free rate %d pps; %s" % (loss_free, result_line(result)))
    assert result["offered"] >= OFFERED_FACTOR * loss_free, (result["offered"], loss_free)
    late = late_steps(result, loop)
    assert late == [], "not acted on within %.0f s under a flood of %d pps: %s" % (
        loops.ANSWER_SECONDS, rate, ", ".join("%s (%s)" % (step, "never" if ms is None else
                                                         "%.0f ms" % ms) for step, ms in late))
    if name in loops.ENDING:
        assert result["exit"] == 0, "velkin's exit code after %s" % loop.title
        windows = ("before", "during")
    else:
        assert result["running"], "velkin ended in %s" % loop.title
        windows = ("before", "during", "after")
    for window in windows:
        f = result["forwarding"][window]
        assert f is not None, "nothing to measure forwarding over %s the loop" % window
        assert f["pps"] >= FORWARD_SHARE * loss_free and f["gap_ms"] <= GAP_MS, \
            "%s the loop velkin forwarded %.0f pps over %.0f ms (loss-free %d pps), with a gap " \
            "of %.0f ms" % (window, f["pps"], f["ms"], loss_free, f["gap_ms"])
