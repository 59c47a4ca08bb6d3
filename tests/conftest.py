"""Fixtures of every test: the build tree and what it holds, and the Wine
root. Any test runs alone, from any directory:

    /usr/bin/python3 -m pytest tests/net/test_faults.py -k route-to-own-2.0.0.1

The Wine tests (tests/net, tests/ui, tests/load, and test files elsewhere
that ask with `pytestmark = pytest.mark.usefixtures("wine_root")`) each run
in a prefix of their own: VELKIN_WINE_ROOT when it is set (a root that
tests/wine/setup.sh made), else a copy of the prefix VELKIN_WINE_TEMPLATE
holds (CTest makes one per run), else one made for the session. Their
sandboxes' work folders are in pytest's temporary folder of the session.

VELKIN_TEST_SECONDS (CTest sets it, below the test's TIMEOUT) bounds the
whole session: each test gets what is left of it as its pytest-timeout
(Debian's python3-pytest-timeout; setup, call and teardown), so a test that
hangs fails at the deadline, its fixtures tear down (namespaces, wineserver,
prefix, Xvfb), and no test starts after it. CTest, which kills at its
TIMEOUT, then finds the session over.

Tests that make network namespaces need root: those of tests/net,
tests/load, tests/ui and the demo's (ROOT_TESTS), and any marked
`@pytest.mark.root`. Run by another user, they are skipped, with the reason.
"""

import os
import time
from pathlib import Path

import pytest

from harness import gtest, paths, wine
from harness.sandbox import Sandbox

pytest.register_assert_rewrite("harness.rows")

# Every test of these folders runs under Wine, in network namespaces: they
# need root (ip netns), as the demo's test does (relative to tests/).
WINE_FOLDERS = ("net", "load", "ui")
ROOT_TESTS = WINE_FOLDERS + (os.path.join("release", "test_demo.py"),)

_deadline = None
TESTS = os.path.dirname(os.path.abspath(__file__))


def pytest_configure(config):
    global _deadline
    config.addinivalue_line("markers", "root: needs root (network namespaces); skipped otherwise")
    seconds = os.environ.get("VELKIN_TEST_SECONDS")
    if not seconds:
        return
    if not config.pluginmanager.hasplugin("timeout"):
        raise pytest.UsageError("VELKIN_TEST_SECONDS needs pytest-timeout "
                                "(apt-get install python3-pytest-timeout)")
    _deadline = time.monotonic() + float(seconds)


def pytest_collectstart(collector):
    """The test files of WINE_FOLDERS use the wine_root fixture, before any
    fixture of theirs (a sandbox) starts."""
    if isinstance(collector, pytest.Module) and collector.path.parent.name in WINE_FOLDERS \
            and collector.path.parent.parent == Path(__file__).parent:
        collector.add_marker(pytest.mark.usefixtures("wine_root"))


def needs_root(item):
    path = os.path.relpath(str(item.fspath), TESTS)
    return item.get_closest_marker("root") is not None or any(
        path == place or path.startswith(place + os.sep) for place in ROOT_TESTS)


def pytest_collection_modifyitems(config, items):
    if os.geteuid() == 0:
        return
    skip = pytest.mark.skip(reason="needs root: it makes network namespaces (ip netns)")
    for item in items:
        if needs_root(item):
            item.add_marker(skip)


def pytest_terminal_summary(terminalreporter):
    """Which GoogleTest cases ran, pass or fail."""
    for name, gtest_filter, ran, failed in gtest.RUNS:
        terminalreporter.write_line("GoogleTest %s, filter %s: %d cases ran, %d failed"
                                    % (name, gtest_filter, len(ran), len(failed)))
        for case in ran:
            terminalreporter.write_line("    %s%s" % (case, "  FAILED" if case in failed else ""))


@pytest.hookimpl(hookwrapper=True, tryfirst=True)
def pytest_runtest_protocol(item, nextitem):
    """Outside pytest-timeout's own wrapper, so that the marker is there when
    it sets its timer."""
    if _deadline is not None:
        left = _deadline - time.monotonic()
        item.add_marker(pytest.mark.timeout(max(1.0, left), method="signal"))
    yield
    if _deadline is not None and time.monotonic() >= _deadline:
        item.session.shouldstop = ("VELKIN_TEST_SECONDS (%s s) ran out"
                                   % os.environ["VELKIN_TEST_SECONDS"])


@pytest.fixture(scope="session")
def build_dir():
    return paths.build_dir()


@pytest.fixture(scope="session")
def velkin_exe():
    return paths.velkin_exe()


@pytest.fixture(scope="session")
def post_message_exe():
    return paths.tool("post_message")


@pytest.fixture(scope="session")
def window_tool_exe():
    return paths.tool("window_tool")


@pytest.fixture(scope="session")
def loadgen():
    return paths.tool("loadgen")


@pytest.fixture(scope="session")
def relay_exe():
    """bench/relay.cpp: the least a Windows program does to route ArtDmx."""
    return paths.tool("relay")


@pytest.fixture(scope="session")
def wine_root():
    """The root of this session's Wine prefix (harness.wine); VELKIN_WINE_ROOT
    names it meanwhile, for the sandboxes."""
    with wine.wine_root() as root:
        yield root


@pytest.fixture(scope="session", autouse=True)
def sandbox_work_folders(tmp_path_factory):
    """The sandboxes' work folders (logs, captures) go in pytest's temporary
    folder of the session (harness.sandbox)."""
    Sandbox.work_base = str(tmp_path_factory.mktemp("sandboxes"))
    yield
    Sandbox.work_base = None
