"""The shipped velkin.exe from outside, under Wine and Xvfb inside a network
sandbox: its window on the screen, real keystrokes through X, message boxes
and exit codes. What is about the program's code (menu, painting, scroll bar,
the About box's controls) is checked in-process by window_test.cpp.

velkin_window_tool.exe (window_tool.cpp) lists velkin's windows (class,
title, owner, texts, place on the screen), draws the expected route lines,
and reads the exe's resources as a data file in its own process (Wine reads
neither menus nor dialog units across processes). post_message.exe
(tests/harness) posts to velkin's windows: File, Exit, WM_CLOSE, OK to a box.
Screenshots are taken with ImageMagick's `import`; keys and clicks are sent
with xdotool.

    ctest --preset windows -R ui_shipped
    /usr/bin/python3 -m pytest tests/ui/test_shipped.py -k about
"""

import os
import subprocess

import pytest

from harness import paths
from harness.artnet import artdmx
from harness.net import Net
from harness.sandbox import Sandbox
from harness.wait import until
from harness.poster import post_now
from harness.xdriver import XDriver

RECEIVERS = ("2.0.0.10", "2.0.0.11", "2.0.0.12")
# Listed out of order: the window lists them by universe.
ROUTES = b"velkin UI test routes\n3\n2.0.0.11\n255\n2.0.0.12\n0\n2.0.0.10\n#end\n"
ROUTE_LINES = ["Universe 0 send to 2.0.0.10", "Universe 3 send to 2.0.0.11",
               "Universe 255 send to 2.0.0.12"]
ROUTED = {0: "2.0.0.10", 3: "2.0.0.11", 255: "2.0.0.12"}
NO_ROUTES = b"velkin UI test, no routes\n#end\n"

WM_SOCKET_EVENT = 0x6969
FD_CLOSE = 0x20
WSAECONNABORTED = 10053  # not one that says the network went away
TIMEOUT = 30
# Under the route list, the status lines: a rule, then three lines of 16 pixels.
STATUS_HEIGHT = 4 + 3 * 16


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Window:
    """One line of `velkin_window_tool windows`."""

    def __init__(self, line):
        f = line.split("\t")
        self.handle, self.pid = int(f[0]), int(f[1])
        self.cls, self.title, self.owner = f[2], f[3], int(f[4])
        self.visible, self.text, self.buttons = f[5] == "1", f[6], f[7]
        self.client = tuple(int(v) for v in f[8].split())  # x y width height
        self.ok_centre = None if f[9] == "-" else tuple(int(v) for v in f[9].split())
        self.icon = None if f[10] == "-" else tuple(int(v) for v in f[10].split())

    def __repr__(self):
        return "<%s %r %r owner %d%s>" % (self.cls, self.title, self.text, self.owner,
                                         "" if self.visible else " hidden")


class Shipped:
    """velkin.exe in a sandbox, with the tools that look at it."""

    def __init__(self, sb):
        self.sb = sb
        self.tool = paths.tool("window_tool")
        self.x = XDriver(sb.wine_env)
        self.velkin = None
        self.runs = 0

    # -- Windows side ----------------------------------------------------------

    def run_tool(self, *args):
        self.runs += 1
        out = os.path.join(self.sb.workdir, "tool-%d.out" % self.runs)
        with open(out, "wb") as f:
            p = self.sb.wine(self.tool, *args, stdout=f, stderr=subprocess.DEVNULL)
            code = p.wait(TIMEOUT)
        with open(out, "rb") as f:
            text = f.read().decode("latin-1")
        assert code == 0, "velkin_window_tool %s: exit %d: %s" % (" ".join(args), code, text)
        return text

    def windows(self, hidden=False):
        """Top-level windows of velkin.exe: the visible ones, or all."""
        found = [Window(l) for l in self.run_tool("windows").splitlines() if l.strip()]
        return [w for w in found if w.visible or hidden]

    def wait_for(self, what, test, timeout=TIMEOUT, watch=None):
        """Polls the window list until test(windows) gives something true;
        watch(windows) runs on every list on the way."""
        seen = []

        def look():
            seen[:] = self.windows()
            if watch:
                watch(seen)
            return test(seen) or (self.velkin is not None and self.velkin.poll() is not None)

        until(look, timeout, 0.1)
        got = test(seen)
        if got:
            return got
        if self.velkin is not None and self.velkin.poll() is not None:
            pytest.fail("%s: velkin ended first, exit %s" % (what, self.velkin.returncode))
        pytest.fail("%s: not within %d s; windows %s" % (what, timeout, seen))

    def main_window(self):
        return self.wait_for("the main window", lambda ws: next(
            (w for w in ws if w.cls == "VELKIN"), None))

    def dialog(self, caption):
        return self.wait_for("a dialog %r" % caption, lambda ws: next(
            (w for w in ws if w.cls == "#32770" and w.title == caption), None))

    def post(self, window, message, wparam=0, lparam=0):
        post_now(self.sb, (message, wparam, lparam), window.handle, TIMEOUT)

    def post_to_main(self, how):
        """close or exit, posted to the main window at once."""
        post_now(self.sb, how, timeout=TIMEOUT)

    # -- X side ------------------------------------------------------------------

    def x_window(self, title):
        """The X window whose name is `title` (the newest, when several are)."""
        ids = until(lambda: self.x.windows(title), TIMEOUT)
        if not ids:
            pytest.fail("no X window named %r" % title)
        return ids[-1]

    def key(self, title, keys):
        """Keys typed into the window named `title`, as from the keyboard."""
        code = self.x.key(keys, self.x_window(title))
        assert code == 0, "xdotool key %s" % keys

    def click(self, point, button=1):
        code = self.x.click(point[0], point[1], button)
        assert code == 0, "xdotool click at %s" % (point,)

    def screen(self, client):
        """The screen's pixels in a client area, as RGB bytes (ImageMagick)."""
        x, y, width, height = client
        path = os.path.join(self.sb.workdir, "screen.ppm")
        subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (width, height, x, y),
                        "+repage", "-depth", "8", "ppm:" + path], env=self.sb.wine_env,
                       check=True, timeout=TIMEOUT)
        return read_ppm(path)

    def expected_lines(self, width, height, lines):
        path = os.path.join(self.sb.workdir, "lines.ppm")
        self.run_tool("lines", windows_path(path), str(width), str(height), *lines)
        return read_ppm(path)

    # -- velkin ------------------------------------------------------------------

    def start(self, settings):
        path = self.sb.settings_path()
        if settings is None:
            if os.path.exists(path):
                os.unlink(path)
        else:
            self.sb.write_settings(settings)
        self.velkin = self.sb.start_velkin()
        return self.velkin

    def exit_code(self, watch=None):
        """velkin's exit code once it ends (within 30 s)."""
        def ended():
            if watch:
                watch(self.windows())
            return self.velkin.poll() is not None

        if not until(ended, TIMEOUT, 0.1):
            self.sb.stop(self.velkin)
            pytest.fail("velkin did not end within %d s" % TIMEOUT)
        code, self.velkin = self.velkin.returncode, None
        return code

    def stop(self):
        if self.velkin is not None:
            self.sb.stop(self.velkin)
            self.velkin = None


def read_ppm(path):
    """(width, height, RGB bytes) of a binary PPM with 255 levels."""
    with open(path, "rb") as f:
        data = f.read()
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    at += 1
    assert fields[0] == b"P6" and fields[3] == b"255", fields
    width, height = int(fields[1]), int(fields[2])
    pixels = data[at:at + 3 * width * height]
    assert len(pixels) == 3 * width * height, "%s: cut short" % path
    return width, height, pixels


def differences(got, want):
    """'equal', or how two pictures differ."""
    if got[:2] != want[:2]:
        return "size %sx%s, expected %sx%s" % (got[0], got[1], want[0], want[1])
    width = got[0]
    bad = [i // 3 for i in range(0, len(got[2]), 3) if got[2][i:i + 3] != want[2][i:i + 3]]
    if not bad:
        return "equal"
    rows = sorted({i // width for i in bad})
    return "%d pixels differ, in rows %d-%d; the first at (%d,%d)" % (
        len(bad), rows[0], rows[-1], bad[0] % width, bad[0] // width)


def expect_on_screen(shipped, window, lines, timeout=10):
    """The route list's part of the window's client area (all but the status
    lines) on the screen against the lines drawn by DrawTextA, polled until
    they agree or the timeout passes."""
    state = {"client": None, "want": None, "result": None}

    def agree():
        # The client area is read anew each time: a scroll bar that the
        # window shows as it settles on the screen makes it narrower.
        client = next((w.client for w in shipped.windows() if w.handle == window.handle),
                      window.client)
        now = (client[0], client[1], client[2], max(0, client[3] - STATUS_HEIGHT))
        if now != state["client"]:
            state["client"] = now
            state["want"] = shipped.expected_lines(now[2], now[3], lines)
            if lines:
                assert len(set(state["want"][2])) > 1, "the expected lines are blank"
        state["result"] = differences(shipped.screen(now), state["want"])
        return state["result"] == "equal"

    until(agree, timeout, 0.2)
    result = state["result"]
    assert result == "equal", "client area on the screen against %s: %s" % (lines, result)


def expect_error_icon(shipped, box, timeout=10):
    """The box shows MB_ICONERROR's icon: its icon control on the screen
    against the system's IDI_HAND drawn at that size."""
    assert box.icon, "no icon shown in %s" % box
    path = os.path.join(shipped.sb.workdir, "icon.ppm")
    shipped.run_tool("icon", windows_path(path), str(box.icon[2]), str(box.icon[3]))
    want = read_ppm(path)
    assert len(set(want[2][i:i + 3] for i in range(0, len(want[2]), 3))) > 2, "a blank icon"
    results = []
    until(lambda: results.append(differences(shipped.screen(box.icon), want))
         or results[-1] == "equal", timeout, 0.2)
    result = results[-1]
    assert result == "equal", "the icon on the screen against IDI_HAND: %s" % result


def forwarding(shipped):
    """One ArtDmx packet per routed universe from the controller; each must
    arrive, whole, at its route's address from 2.0.0.1:6454."""
    packets = [artdmx(u, slots=24, sequence=i + 1) for i, u in enumerate(sorted(ROUTED))]
    with Net(shipped.sb) as net:
        receiver = net.receive(RECEIVERS, expect=len(ROUTED), quiet=0.5, limit=15)
        net.send(packets)
        records = receiver.finish(TIMEOUT)
    got = sorted((r["destination"], r["source"], r["source_port"], r["data"]) for r in records)
    assert got == sorted((ROUTED[p[14]], "2.0.0.1", 6454, p) for p in packets)


# -- fixtures ---------------------------------------------------------------------


@pytest.fixture(scope="module")
def full_sandbox():
    with Sandbox(receivers=RECEIVERS) as sb:
        yield sb


@pytest.fixture
def shipped(full_sandbox):
    s = Shipped(full_sandbox)
    yield s
    s.stop()


def only_main(windows):
    """Nothing but the main window is up."""
    assert [w.cls for w in windows] == ["VELKIN"], windows


# -- the tests ----------------------------------------------------------------------


def test_resources_read_from_the_exe(shipped):
    text = shipped.run_tool("resources", windows_path(shipped.sb.velkin_exe))
    assert text.replace("\r\n", "\n") == (
        "menu &File(E&xit=105) &Help(&About ...=104)\n"
        "accelerators '?' 0x10 104 '/' 0x10 104\n"
        'dialog "About" style 0x04c800c4 size 0 0 230 75\n'
        'control 2 Static "(icon)" style 0x50000003 at 14 9 21 21\n'
        'control 65535 Static "velkin Version 1.0" style 0x50020080 at 49 10 119 8\n'
        'control 65535 Static "Art-Net universe router" style 0x50020000 at 49 20 119 8\n'
        'control 1 Button "OK" style 0x50030001 at 195 6 30 11\n')


class TestOneRun:
    """One start of velkin with three routes, shared by the checks that
    leave it running (each ends with the main window alone again)."""

    @pytest.fixture(scope="class")
    def running(self, full_sandbox):
        s = Shipped(full_sandbox)
        s.start(ROUTES)
        full_sandbox.wait_for_port(timeout=TIMEOUT, process=s.velkin)
        yield s
        s.stop()

    @pytest.fixture(autouse=True)
    def main_window_alone(self, running):
        """A box that an earlier check left open is ended with OK (WM_COMMAND
        IDOK), so that each check starts from the main window alone."""
        left = [w for w in running.windows() if w.cls == "#32770"]
        for w in left:
            running.post(w, 0x0111, 1, 0)
        if left:
            running.wait_for("the box left open to close",
                             lambda ws: [w.cls for w in ws] == ["VELKIN"])
        yield

    def test_window_and_route_lines_on_screen(self, running):
        main = running.main_window()
        assert (main.cls, main.title, main.owner) == ("VELKIN", "velkin", 0)
        assert main.client[2] > 200 and main.client[3] > 3 * 16, main.client
        only_main(running.windows())
        expect_on_screen(running, main, ROUTE_LINES)

    @pytest.mark.parametrize("opener,closer", [
        ("alt+question", "Escape"),
        ("alt+slash", "Escape"),
        ("alt+slash", "Return"),
        ("alt+question", "click-OK"),
    ])
    def test_about_box_by_keys(self, running, opener, closer):
        main = running.main_window()
        only_main(running.windows())
        running.key("velkin", opener)
        about = running.dialog("About")
        assert about.owner == main.handle
        assert sorted(w.title for w in running.windows()) == ["About", "velkin"]
        if closer == "click-OK":
            running.click(about.ok_centre)
        else:
            running.key("About", closer)
        running.wait_for("the About box to close", lambda ws: [w.cls for w in ws] == ["VELKIN"])
        expect_on_screen(running, main, ROUTE_LINES)

    def test_forwards_while_the_about_box_is_open(self, running):
        running.main_window()
        running.key("velkin", "alt+question")
        running.dialog("About")
        forwarding(running)
        running.key("About", "Escape")
        running.wait_for("the About box to close", lambda ws: [w.cls for w in ws] == ["VELKIN"])
        # And after it.
        forwarding(running)


def test_no_routes_blank_on_screen(shipped):
    shipped.start(NO_ROUTES)
    main = shipped.main_window()
    expect_on_screen(shipped, main, [])
    shipped.post_to_main("close")
    assert shipped.exit_code() == 0


def test_page_down_and_home_through_x_move_the_list(shipped):
    """More routes than fit: real keys and the wheel scroll the list on the
    screen."""
    count = 100
    shipped.start(b"many routes\n" + b"".join(b"%d\n2.0.1.%d\n" % (u, u) for u in range(count))
                  + b"#end\n")
    main = shipped.main_window()
    lines = ["Universe %d send to 2.0.1.%d" % (u, u) for u in range(count)]
    page = (main.client[3] - STATUS_HEIGHT) // 16
    assert page < count, main.client
    expect_on_screen(shipped, main, lines)
    shipped.key("velkin", "Next")
    expect_on_screen(shipped, main, lines[page:])
    shipped.key("velkin", "End")
    expect_on_screen(shipped, main, lines[count - page:])
    shipped.key("velkin", "Home")
    expect_on_screen(shipped, main, lines)
    # One notch of the wheel towards the user (X button 5): three lines.
    x, y, width, height = main.client
    shipped.click((x + width // 2, y + height // 2), button=5)
    expect_on_screen(shipped, main, lines[3:])
    shipped.post_to_main("exit")
    assert shipped.exit_code() == 0


@pytest.mark.parametrize("how", ["file-exit-by-keys", "file-exit", "wm-close", "alt-f4"])
def test_ends_with_exit_code_0(shipped, how):
    shipped.start(ROUTES)
    shipped.main_window()
    if how == "file-exit-by-keys":
        # Alt+F opens the File menu from the menu bar (a popup menu window
        # once it is up), X is its E&xit.
        shipped.key("velkin", "alt+f")
        shipped.wait_for("the File menu", lambda ws: [w for w in ws if w.cls == "#32768"
                                                      and w.visible])
        shipped.key("velkin", "x")
    elif how == "file-exit":
        shipped.post_to_main("exit")
    elif how == "wm-close":
        shipped.post_to_main("close")
    else:
        shipped.key("velkin", "alt+F4")
    assert shipped.exit_code(watch=lambda ws: [w for w in ws if w.cls != "VELKIN"] == [] or
                             pytest.fail("a window while ending: %s" % ws)) == 0


@pytest.mark.parametrize("settings,text", [
    (None, "Error opening config file."),
    (b"", "Error reading config file."),
], ids=["no-file", "empty-file"])
def test_settings_failure_box_and_no_window(shipped, settings, text):
    def no_main(windows):
        assert not [w for w in windows if w.cls == "VELKIN"], "a main window: %s" % windows

    shipped.start(settings)
    box = shipped.wait_for("the settings box", lambda ws: next(
        (w for w in ws if w.cls == "#32770"), None), watch=no_main)
    assert (box.title, box.text, box.owner, box.buttons, box.icon) == (
        "Zendrel", text, 0, "1 OK", None)
    assert len(shipped.windows()) == 1
    shipped.key("Zendrel", "Return")
    assert shipped.exit_code(watch=no_main) == 0


def test_socket_error_one_box_then_the_end(shipped):
    shipped.start(ROUTES)
    shipped.sb.wait_for_port(timeout=TIMEOUT, process=shipped.velkin)
    main = shipped.main_window()
    for _ in range(2):
        shipped.post(main, WM_SOCKET_EVENT, 0, WSAECONNABORTED << 16 | FD_CLOSE)
    box = shipped.dialog("Error")
    assert (box.text, box.owner, box.buttons) == ("Connection to server failed", main.handle, "1 OK")
    expect_error_icon(shipped, box)
    # It forwards while the box is up; the second notification shows no box.
    forwarding(shipped)
    boxes = [w for w in shipped.windows() if w.cls == "#32770"]
    assert [b.handle for b in boxes] == [box.handle], boxes
    shipped.key("Error", "Return")
    assert shipped.exit_code(watch=lambda ws: [w for w in ws if w.cls == "#32770" and
                                               w.handle != box.handle] == [] or
                             pytest.fail("another box: %s" % ws)) == 0


def test_bind_failure_box_then_the_window():
    with Sandbox(receivers=RECEIVERS, receive_address=False) as sb:
        shipped = Shipped(sb)
        try:
            shipped.start(ROUTES)
            box = shipped.dialog("Critical Error")
            # The window exists, not yet shown: the box comes from its WM_CREATE.
            main = next(w for w in shipped.windows(hidden=True) if w.cls == "VELKIN")
            assert (box.text, box.owner, box.buttons) == ("Socket bind failed", main.handle, "1 OK")
            expect_error_icon(shipped, box)
            shipped.key("Critical Error", "Return")
            main = shipped.main_window()
            expect_on_screen(shipped, main, ROUTE_LINES)
            shipped.post_to_main("exit")
            assert shipped.exit_code() == 0
        finally:
            shipped.stop()
