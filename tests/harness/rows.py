"""What a case received and captured as rows, (destination, "source:port",
data), and the asserts that compare them whole with the rows expected: a
missing, an extra or a changed datagram fails, with every row shown."""

from .artnet import summary


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return "offset %d: %02x != %02x" % (i, x, y)
    return "lengths %d != %d" % (len(a), len(b)) if len(a) != len(b) else "equal"


def as_rows(entries):
    """(destination, source, data) rows, ordered by destination and, within
    one destination, in arrival order."""
    return sorted(((d, s, data) for d, s, data in entries), key=lambda r: r[0])


def source_of(record, any_port=False):
    return "%s:%s" % (record["source"], "*" if any_port else record["source_port"])


def received_rows(records, any_port=False):
    return as_rows((r["destination"], source_of(r, any_port), r["data"]) for r in records)


def captured_rows(records, interface=None, any_port=False):
    return as_rows((r["destination"], source_of(r, any_port), r["data"])
                   for r in records if r["kind"] == "udp"
                   and (interface is None or r["interface"] == interface))


def show(rows):
    if not rows:
        return "[] (nothing)"
    return "[" + ", ".join("%s<-%s %s" % (d, s, summary(data)) for d, s, data in rows) + "]"


def row_differences(got, expected):
    if got == expected or len(got) != len(expected):
        return ""
    diffs = ["#%d %s" % (i, first_difference(g[2], e[2]))
             for i, (g, e) in enumerate(zip(got, expected)) if g[2] != e[2]]
    return " (bytes differ: %s)" % "; ".join(diffs) if diffs else ""


def assert_forwarded(received, captured, want, interface, any_port=False):
    """The receivers' list and the list of what left the router's sending
    interface must both equal `want`, (destination, "source:port", data)
    rows; nothing may have left by any other interface. "address:*" as the
    source takes any port (with any_port)."""
    want = as_rows(want)
    got = received_rows(received, any_port)
    sent = captured_rows(captured, interface, any_port)
    stray = [r for r in captured if r["kind"] == "udp" and r["interface"] != interface]
    assert got == want, "received %s%s, expected %s" % (show(got), row_differences(got, want),
                                                          show(want))
    assert sent == want, "left %s: %s%s, expected %s" % (interface, show(sent),
                                                          row_differences(sent, want), show(want))
    assert not stray, "left other interfaces: %s" % show(captured_rows(stray))
