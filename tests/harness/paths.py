"""Where the tests find the build: the one place that knows the build tree's
layout.

    VELKIN_BUILD   the windows build tree (CTest sets it; default build/windows
                   of this checkout, wherever the test is started from)
    VELKIN_EXE     the velkin.exe to test (default: VELKIN_BUILD/velkin.exe)
    VELKIN_NATIVE_BUILD
                   the native build tree (default build/native of this checkout)
"""

import os

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
REPO = os.path.dirname(TESTS)

# The test tools, by the name the tests use, as the build tree holds them.
TOOLS = {
    "post_message": os.path.join("tests", "post_message.exe"),
    "window_tool": os.path.join("tests", "ui", "velkin_window_tool.exe"),
    "window_test": os.path.join("tests", "ui", "velkin_window_test.exe"),
    "endpoints_test": os.path.join("tests", "net", "velkin_endpoints_test.exe"),
    "windows_unit": os.path.join("tests", "velkin_windows_tests.exe"),
    "loadgen": os.path.join("bench", "loadgen", "loadgen"),
    "relay": os.path.join("bench", "relay.exe"),
}


# The native build's tools, by name.
NATIVE_TOOLS = {
    "settings_cases": os.path.join("tests", "velkin_settings_cases"),
}


def native_build_dir():
    return os.path.abspath(os.environ.get("VELKIN_NATIVE_BUILD")
                           or os.path.join(REPO, "build", "native"))


def native_tool(name):
    """The path of one of NATIVE_TOOLS, built or not."""
    return os.path.join(native_build_dir(), NATIVE_TOOLS[name])


def build_dir():
    return os.path.abspath(os.environ.get("VELKIN_BUILD")
                           or os.path.join(REPO, "build", "windows"))


def _existing(path, what):
    if not os.path.exists(path):
        raise RuntimeError("no %s at %s: build the windows preset "
                           "(cmake --preset windows && cmake --build --preset windows)"
                           % (what, path))
    return path


def velkin_exe():
    return _existing(os.path.abspath(os.environ.get("VELKIN_EXE")
                                     or os.path.join(build_dir(), "velkin.exe")), "velkin.exe")


def tool(name):
    """The path of one of TOOLS; raises when it is not built."""
    return _existing(os.path.join(build_dir(), TOOLS[name]), name)
