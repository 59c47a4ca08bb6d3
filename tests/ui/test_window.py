"""The real main window in-process: velkin_window_test.exe (window_test.cpp)
under Wine, inside a network sandbox whose router holds 10.0.0.1 and
2.0.0.1, so that the window opens both endpoints as on a set-up PC. The
modal-loop cases (Flood/ModalLoop.*) flood 10.0.0.1:6454 from a socket of
the test program itself, which runs in the router namespace; the window
forwards the flood to the receiver 2.0.0.10, the sandbox's own.

    ctest --preset windows -R ui_window
    /usr/bin/python3 -m pytest tests/ui/test_window.py

One GoogleTest case alone: GTEST_FILTER (e.g.
GTEST_FILTER=Window.SocketErrorShowsOneBoxThenEnds, or
GTEST_FILTER='Flood/ModalLoop.*/MenuBarByAltF').
"""

import os

from harness import gtest, paths
from harness.sandbox import Sandbox


def test_main_window_in_process():
    exe = paths.tool("window_test")
    with Sandbox(receivers=("2.0.0.10",)) as sb:
        # This test program's windows are unmanaged (Wine draws their frames):
        # without a window manager each one would take 2 s to go. The setting
        # is the program's own (AppDefaults); velkin.exe keeps the prefix's.
        reg = sb.wine("reg", "add", r"HKCU\Software\Wine\AppDefaults\%s\X11 Driver"
                      % os.path.basename(exe), "/v", "Managed", "/d", "N", "/f")
        assert reg.wait(60) == 0, "reg add: exit %s" % reg.returncode
        gtest.run(sb, exe)
