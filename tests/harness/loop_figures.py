"""The figures of a run of a loop (loops.py) under a flood: what velkin
forwarded before, in and after it, from the bins of the receiver's report
(loadgen receive --bins), and a run's result in one line.
"""

# Receiver bins (ms), and the flood's loadgen tag.
BIN_MS = 10
FLOOD_TAG = 7


def forwarding(got, t0, t1, tag=FLOOD_TAG):
    """What velkin forwarded in [t0, t1] (time.monotonic() seconds), from the
    receiver's bins that lie wholly inside: {"pps", "ms" covered, "gap_ms":
    the longest run of empty bins}; None when no whole bin lies inside."""
    bin_ns = got["bin_ms"] * 1e6
    bins = got["tags"].get(str(tag), {}).get("bins", [])
    first = int((t0 * 1e9 - got["bins_start_ns"]) // bin_ns) + 1
    last = int((t1 * 1e9 - got["bins_start_ns"]) // bin_ns) - 1
    if last < first:
        return None
    counts = [bins[i] if 0 <= i < len(bins) else 0 for i in range(first, last + 1)]
    longest = run = 0
    for count in counts:
        run = 0 if count else run + 1
        longest = max(longest, run)
    ms = len(counts) * got["bin_ms"]
    return {"pps": sum(counts) * 1000.0 / ms, "ms": ms, "gap_ms": longest * got["bin_ms"]}


def result_line(result):
    """One line: each step's answer time, and the forwarding around the loop."""
    parts = ["%s %s" % (s["name"], "%.0f ms" % s["ms"] if s["ms"] is not None else "never")
             for s in result["steps"]]
    text = "%s: %s" % (result["loop"], ", ".join(parts))
    if result.get("flood_rate"):
        text += "; flood %d pps (offered %.0f)" % (result["flood_rate"], result["offered"])
        for name in ("before", "during", "after"):
            f = result["forwarding"][name]
            text += "; %s %s" % (name, "%.0f pps over %.0f ms, longest gap %.0f ms"
                                 % (f["pps"], f["ms"], f["gap_ms"]) if f else "-")
    if "exit" in result:
        text += "; exit code %s" % result["exit"]
    return text
