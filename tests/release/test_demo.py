"""The demo that scripts/run.sh runs where the two networks are missing
(scripts/demo.py), end to end, under the test run's Wine prefix, checked
through the JSON report it writes:

- run for 3 seconds on Zendrel.cfg as the release zip ships it (CR LF line
  ends): it exits 0; every route of examples/Zendrel.cfg carried packets at
  about 44 a second, each second byte-exact, at its own length, each universe
  received as often as sent and all byte-exact; the screenshot is a PNG of a
  window; no namespace of the demo is left;
- stopped with Ctrl-C (SIGINT) once its table is up: it ends well within its
  time, says so in its report, and leaves no namespace either.

Needs root (the demo makes network namespaces). It runs in a Wine prefix of
its own (the wine_root fixture, tests/conftest.py).
"""

import json
import os
import re
import signal
import subprocess
import sys
import time
import zipfile

import pytest

from harness import paths
from harness.paths import REPO

DEMO = os.path.join(REPO, "scripts", "demo.py")
# examples/Zendrel.cfg, and the slots the demo sends on each route in turn.
ROUTES = [(0, "2.0.0.10"), (1, "2.0.0.11"), (2, "2.0.0.12")]
LENGTHS = {0: 18 + 512, 1: 18 + 128, 2: 18 + 24}
FPS = 44
SECONDS = 3


pytestmark = pytest.mark.usefixtures("wine_root")


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    path = os.environ.get("VELKIN_DEMO_WORK") or str(tmp_path_factory.mktemp("demo"))
    os.makedirs(path, exist_ok=True)
    return path


@pytest.fixture(scope="module")
def shipped_settings(work):
    """Zendrel.cfg as the release zip ships it (CR LF line ends)."""
    out = os.path.join(work, "zip", "velkin-test-win64.zip")
    subprocess.run([sys.executable, os.path.join(REPO, "packaging", "make_zip.py"),
                    "--exe", paths.velkin_exe(),
                    "--settings", os.path.join(REPO, "examples", "Zendrel.cfg"),
                    "--guide", os.path.join(REPO, "packaging", "README.txt"),
                    "--version", "test", "--out", out],
                   check=True, stdout=subprocess.DEVNULL, timeout=60)
    with zipfile.ZipFile(out) as z:
        data = z.read("Zendrel.cfg")
    assert (data.count(b"\r\n"), data.count(b"\n")) == (8, 8), data
    path = os.path.join(work, "Zendrel.cfg")
    with open(path, "wb") as f:
        f.write(data)
    return path


def start_demo(work, name, *args):
    """scripts/demo.py on the test run's prefix; (Popen, report path)."""
    report = os.path.join(work, name + ".json")
    if os.path.exists(report):
        os.unlink(report)
    env = dict(os.environ, PYTHONPATH=os.path.join(REPO, "tests"))
    p = subprocess.Popen([sys.executable, DEMO, "--wine-root", os.environ["VELKIN_WINE_ROOT"],
                          "--exe", paths.velkin_exe(), "--report", report,
                          "--screenshot", os.path.join(work, name + ".png")] + list(args),
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, cwd=work,
                         env=env)
    return p, report


def finish(p, timeout):
    """The demo's output, once it ended; stopped with SIGINT after `timeout`,
    and when the test's own time runs out meanwhile (it then cleans up)."""
    try:
        out, _ = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.send_signal(signal.SIGINT)
        out, _ = p.communicate(timeout=60)
        out += "\n[the test stopped the demo after %d s]" % timeout
    except BaseException:
        p.send_signal(signal.SIGINT)
        p.communicate(timeout=60)
        raise
    print(out)
    return out


def read_report(path):
    with open(path) as f:
        return json.load(f)


def namespaces_of(pid):
    """The namespaces that still exist and carry the demo's pid in their name."""
    out = subprocess.run(["ip", "netns", "list"], stdout=subprocess.PIPE, text=True,
                         timeout=30).stdout
    mine = re.compile(r"vknet%d(-\d+)?[a-z]$" % pid)
    return [line.split()[0] for line in out.splitlines()
            if line.split() and mine.match(line.split()[0])]


def image_size(path):
    """(format, width, height) of an image file, as ImageMagick reads it."""
    out = subprocess.run(["identify", "-format", "%m %w %h", path], stdout=subprocess.PIPE,
                         text=True, check=True, timeout=30).stdout.split()
    return out[0], int(out[1]), int(out[2])


@pytest.fixture(scope="module")
def full_run(work, shipped_settings):
    p, report = start_demo(work, "full", "--seconds", str(SECONDS),
                           "--settings", shipped_settings)
    finish(p, 180)
    return p, read_report(report)


def test_the_demo_exits_0_and_says_ok(full_run):
    p, report = full_run
    assert (p.returncode, report["ok"], report["stopped"]) == (0, True, False)
    assert report["velkin_exit"] is None
    assert (report["stray"], report["message_boxes"]) == (0, [])


def test_every_route_of_the_settings_carries_every_packet_byte_exact(full_run):
    _, report = full_run
    got = [(r["universe"], r["address"], r["sent"], r["received"], r["byte_exact"], r["ok"])
           for r in report["routes"]]
    frames = SECONDS * FPS
    assert got == [(u, a, frames, frames, frames, True) for u, a in ROUTES]


def test_each_route_at_its_own_length(full_run):
    _, report = full_run
    assert {r["universe"]: r["lengths"] for r in report["routes"]} == \
        {u: [n] for u, n in LENGTHS.items()}


def test_the_table_shows_each_second_at_about_44_packets_byte_exact(full_run):
    _, report = full_run
    for r in report["routes"]:
        seconds = r["per_second"]
        assert len(seconds) == SECONDS, r
        # The first second's row starts mid-way through the stream's start.
        steady = seconds[1:]
        assert [s["byte_exact"] for s in steady] == [True] * len(steady), r
        assert all(35 <= s["packets"] <= 53 for s in steady), r


def test_the_screenshot_is_a_png_of_a_window(full_run):
    _, report = full_run
    assert report["screenshot_error"] is None
    kind, width, height = image_size(report["screenshot"])
    assert kind == "PNG" and width >= 200 and height >= 100, (kind, width, height)


def test_no_namespace_is_left(full_run):
    p, report = full_run
    assert len(report["namespaces"]) == 3
    assert report["namespaces_left"] == []
    assert namespaces_of(p.pid) == []


def test_ctrl_c_ends_the_demo_and_removes_its_namespaces(work):
    p, report_path = start_demo(work, "stopped", "--seconds", "120")
    lines = []
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        line = p.stdout.readline()
        if not line:
            break
        lines.append(line)
        if line.startswith("velkin demo,"):  # its first table is up
            break
    assert lines and lines[-1].startswith("velkin demo,"), "".join(lines[-5:])
    stopped_at = time.monotonic()
    p.send_signal(signal.SIGINT)
    finish(p, 60)
    took = time.monotonic() - stopped_at
    assert p.returncode is not None and took < 60, (p.returncode, took)
    report = read_report(report_path)
    assert report["stopped"] is True
    assert len(report["namespaces"]) == 3
    assert report["namespaces_left"] == []
    assert namespaces_of(p.pid) == []
