"""Settings files (C:\\Zendrel.cfg) for many routes at once, as the load
tests, the benchmark and scripts/loop_times.py write them."""


def settings_text(routes):
    """C:\\Zendrel.cfg for {universe: address}."""
    lines = ["velkin load test"]
    for universe in sorted(routes):
        lines += [str(universe), routes[universe]]
    lines.append("#end")
    return ("\r\n".join(lines) + "\r\n").encode("ascii")


def spread_routes(receivers, universes=range(256)):
    """Universe u goes to receivers[u % len(receivers)]."""
    return {u: receivers[u % len(receivers)] for u in universes}
