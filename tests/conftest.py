"""Fixtures of every test: the build tree and what it holds, and the Wine
root. Any test runs alone, from any directory:

    /usr/bin/python3 -m pytest tests/net/test_faults.py -k route-to-own-2.0.0.1

The Wine tests (tests/net, tests/ui, tests/load, the demo) each run in a
prefix of their own: VELKIN_WINE_ROOT when it is set (a root that
tests/wine/setup.sh made), else a copy of the prefix VELKIN_WINE_TEMPLATE
holds (CTest makes one per run), else one made for the session.
"""

import pytest

from harness import paths, wine

pytest.register_assert_rewrite("harness.netcase")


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
def wine_root():
    """The root of this session's Wine prefix (harness.wine); VELKIN_WINE_ROOT
    names it meanwhile, for the sandboxes."""
    with wine.wine_root() as root:
        yield root
