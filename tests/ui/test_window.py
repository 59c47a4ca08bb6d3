"""The real main window in-process: velkin_window_test.exe (window_test.cpp)
under Wine, inside a network sandbox whose router holds 10.0.0.1 and
2.0.0.1, so that the window opens both endpoints as on a set-up PC. Nothing
is sent to them.

    ctest --preset windows -R ui_window
    VELKIN_WINDOW_TEST=build/windows/tests/ui/velkin_window_test.exe \\
        pytest tests/ui/test_window.py          # with VELKIN_WINE_ROOT set

One GoogleTest case can be picked with VELKIN_GTEST_FILTER (e.g.
"Window.SocketErrorShowsOneBoxThenEnds").
"""

import os
import subprocess
import xml.etree.ElementTree as ElementTree

import pytest

from harness.sandbox import Sandbox

RUN_LIMIT = 180


def window_test_exe():
    exe = os.environ.get("VELKIN_WINDOW_TEST") or os.path.join(
        os.environ.get("VELKIN_BUILD", "build/windows"), "tests", "ui", "velkin_window_test.exe")
    if not os.path.exists(exe):
        pytest.fail("no %s: build the windows preset" % exe)
    return exe


def test_main_window_in_process():
    exe = window_test_exe()
    with Sandbox(receivers=("2.0.0.10",)) as sb:
        # This test program's windows are unmanaged (Wine draws their frames):
        # without a window manager each one would take 2 s to go. The setting
        # is the program's own (AppDefaults); velkin.exe keeps the prefix's.
        reg = sb.wine("reg", "add", r"HKCU\Software\Wine\AppDefaults\%s\X11 Driver"
                      % os.path.basename(exe), "/v", "Managed", "/d", "N", "/f")
        assert reg.wait(60) == 0, "reg add: exit %s" % reg.returncode
        report = os.path.join(sb.workdir, "window_test.xml")
        log = os.path.join(sb.workdir, "window_test.log")
        args = ["--gtest_output=xml:Z:" + report.replace("/", "\\")]
        if os.environ.get("VELKIN_GTEST_FILTER"):
            args.append("--gtest_filter=" + os.environ["VELKIN_GTEST_FILTER"])
        with open(log, "wb") as out:
            p = sb.wine(exe, *args, stdout=out, stderr=subprocess.STDOUT)
            try:
                code = p.wait(RUN_LIMIT)
            except subprocess.TimeoutExpired:
                sb.stop(p)
                code = "timeout after %d s" % RUN_LIMIT
        with open(log, "rb") as f:
            output = f.read().decode("latin-1")
        print(output)
        assert os.path.exists(report), "no GoogleTest report; exit %s" % code
        cases = ElementTree.parse(report).getroot().iter("testcase")
        failed = {}
        ran = []
        for case in cases:
            name = "%s.%s" % (case.get("classname"), case.get("name"))
            ran.append(name)
            messages = [f.get("message", "") for f in case.iter("failure")]
            if messages or case.get("status") != "run" or case.get("result") not in (None, "completed"):
                failed[name] = messages or ["not run: %s/%s" % (case.get("status"), case.get("result"))]
    assert ran, "no test case ran"
    assert not failed, "\n\n".join("%s:\n%s" % (n, "\n".join(m)) for n, m in failed.items())
    assert code == 0, "exit %s" % code
