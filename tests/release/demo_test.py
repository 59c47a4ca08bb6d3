#!/usr/bin/env python3
"""The demo that scripts/run.sh runs where the two networks are missing
(scripts/demo.py), end to end, under the test run's Wine prefix:

- run for 3 seconds on Zendrel.cfg as the release zip ships it (CR LF line
  ends): it exits 0, every route of examples/Zendrel.cfg shows
  packets at about 44 a second with byte-exact "yes", the summary has each
  universe received as often as sent and all byte-exact, the screenshot is a
  PNG of a window, and no namespace of the demo is left;
- stopped with Ctrl-C (SIGINT) once its table is up: it says so, ends well
  within its time, and leaves no namespace either.

Needs root (the demo makes network namespaces); VELKIN_WINE_ROOT and
VELKIN_EXE come from the wine fixture.
"""

import os
import re
import signal
import struct
import subprocess
import sys
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
DEMO = os.path.join(REPO, "scripts", "demo.py")
# examples/Zendrel.cfg
ROUTES = [(0, "2.0.0.10"), (1, "2.0.0.11"), (2, "2.0.0.12")]

failures = []


def expect(what, ok, got):
    print("%s: %s (got %s)" % ("ok" if ok else "FAIL", what, got), flush=True)
    if not ok:
        failures.append(what)


def namespaces_of(pid):
    out = subprocess.run(["ip", "netns", "list"], stdout=subprocess.PIPE, text=True,
                         timeout=30).stdout
    mine = re.compile(r"vknet%d(-\d+)?[a-z]$" % pid)
    return [line.split()[0] for line in out.splitlines()
            if line.split() and mine.match(line.split()[0])]


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def demo(args, work):
    return subprocess.Popen([sys.executable, DEMO, "--wine-root", os.environ["VELKIN_WINE_ROOT"],
                             "--exe", os.environ["VELKIN_EXE"]] + args,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            cwd=work)


def finish(p, timeout):
    try:
        out, _ = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.send_signal(signal.SIGINT)
        out, _ = p.communicate(timeout=60)
        out += "\n[the test stopped the demo after %d s]" % timeout
    return out


def table_rows(out):
    """Every row of every table: (address, universe, bytes, packets/s, slots, exact)."""
    rows = []
    for line in out.splitlines():
        m = re.match(r"\s+(2\.0\.0\.\d+)\s+(\d+)\s+(\d+|-)\s+(\d+)\s+"
                     r"((?:\d+ +){7}\d+|-)\s+(yes|no|-)$", line)
        if m:
            rows.append((m.group(1), int(m.group(2)), m.group(3), int(m.group(4)),
                         m.group(5), m.group(6)))
    return rows


def shipped_settings(work):
    """Zendrel.cfg as the release zip ships it (CR LF line ends)."""
    out = os.path.join(work, "zip", "velkin-test-win64.zip")
    subprocess.run([sys.executable, os.path.join(REPO, "packaging", "make_zip.py"),
                    "--exe", os.environ["VELKIN_EXE"],
                    "--settings", os.path.join(REPO, "examples", "Zendrel.cfg"),
                    "--guide", os.path.join(REPO, "packaging", "README.txt"),
                    "--version", "test", "--out", out],
                   check=True, stdout=subprocess.DEVNULL, timeout=60)
    with zipfile.ZipFile(out) as z:
        data = z.read("Zendrel.cfg")
    path = os.path.join(work, "Zendrel.cfg")
    with open(path, "wb") as f:
        f.write(data)
    expect("the shipped Zendrel.cfg has CR LF line ends", data.count(b"\r\n") == 8
           and data.count(b"\n") == 8, data)
    return path


def run_to_the_end(work):
    shot = os.path.join(work, "velkin.png")
    if os.path.exists(shot):
        os.unlink(shot)
    p = demo(["--seconds", "3", "--screenshot", shot, "--settings", shipped_settings(work)],
             work)
    out = finish(p, 180)
    print(out)
    expect("demo exits 0 after 3 s", p.returncode == 0, p.returncode)

    rows = table_rows(out)
    tables = len(rows) // len(ROUTES)
    expect("3 tables of the 3 routes, one a second", tables == 3 and len(rows) % len(ROUTES) == 0,
           "%d rows" % len(rows))
    routes = sorted({(r[1], r[0]) for r in rows})
    expect("the tables list the routes of examples/Zendrel.cfg", routes == ROUTES, routes)
    # Every row but the first second's, where the stream starts mid-window.
    steady = rows[len(ROUTES):]
    expect("steady rows all byte-exact", [r[5] for r in steady] == ["yes"] * len(steady),
           [r[5] for r in steady])
    rates = [r[3] for r in steady]
    expect("steady rows at about 44 packets/s", all(35 <= n <= 53 for n in rates), rates)
    lengths = sorted({(r[1], r[2]) for r in rows})
    expect("each route at its own length (530, 146, 42 bytes)",
           lengths == [(0, "530"), (1, "146"), (2, "42")], lengths)

    summary = re.findall(r"universe +(\d+) -> (\S+) +sent +(\d+), received +(\d+), "
                         r"byte-exact +(\d+) +(ok|NOT OK)", out)
    got = [(int(u), a, int(s), int(r), int(e), v) for u, a, s, r, e, v in summary]
    wanted = [(u, a, 3 * 44, 3 * 44, 3 * 44, "ok") for u, a in ROUTES]
    expect("summary: 132 sent, received and byte-exact per route", got == wanted, got)

    size = png_size(shot) if os.path.exists(shot) else None
    expect("screenshot is a PNG of a window", size is not None and size[0] >= 200
           and size[1] >= 100, size)
    left = namespaces_of(p.pid)
    expect("no namespace of the demo left", left == [], left)


def stop_with_ctrl_c(work):
    p = demo(["--seconds", "120", "--screenshot", os.path.join(work, "stopped.png")], work)
    lines = []
    deadline = time.monotonic() + 120
    table_seen = False
    while time.monotonic() < deadline:
        line = p.stdout.readline()
        if not line:
            break
        lines.append(line)
        if line.startswith("velkin demo,"):
            table_seen = True
            break
    expect("the demo shows its table", table_seen, "".join(lines[-5:]).strip() or "nothing")
    stopped_at = time.monotonic()
    p.send_signal(signal.SIGINT)
    out = "".join(lines) + finish(p, 60)
    took = time.monotonic() - stopped_at
    print(out)
    expect("Ctrl-C ends it, saying so, within 60 s",
           p.returncode is not None and "Stopped." in out and took < 60,
           "exit %s after %.1f s" % (p.returncode, took))
    left = namespaces_of(p.pid)
    expect("no namespace of the demo left after Ctrl-C", left == [], left)


def main():
    work = os.environ.get("VELKIN_DEMO_WORK") or os.path.join(os.getcwd(), "demo")
    os.makedirs(work, exist_ok=True)
    run_to_the_end(work)
    stop_with_ctrl_c(work)
    print("%d failed" % len(failures) if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
