"""What the release tests read, from the environment (CTest and
scripts/release.sh set it; by hand the defaults fit a windows-preset build):

    VELKIN_BUILD    the windows build tree (default: build/windows)
    VELKIN_EXE      the velkin.exe to check (default: VELKIN_BUILD/velkin.exe)
    VELKIN_VERSION  the CMake project version (default: the build tree's cache)
"""

import os
import re
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def velkin_build():
    return Path(os.environ.get("VELKIN_BUILD", REPO / "build" / "windows"))


@pytest.fixture(scope="session")
def velkin_exe(velkin_build):
    path = Path(os.environ.get("VELKIN_EXE", velkin_build / "velkin.exe"))
    if not path.is_file():
        pytest.fail("no %s: build it (cmake --build --preset windows) or set VELKIN_EXE" % path)
    return path


@pytest.fixture(scope="session")
def project_version(velkin_build):
    version = os.environ.get("VELKIN_VERSION")
    if version:
        return version
    cache = velkin_build / "CMakeCache.txt"
    found = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.+)$",
                      cache.read_text() if cache.is_file() else "", re.M)
    if not found:
        pytest.fail("no project version in %s: configure the build or set VELKIN_VERSION" % cache)
    return found.group(1)


@pytest.fixture(scope="session")
def version_numbers(project_version):
    """"1.0" -> (1, 0, 0, 0), the four numbers the version resource holds."""
    parts = [int(p) for p in project_version.split(".")]
    if not 1 <= len(parts) <= 4:
        pytest.fail("project version %r has not one to four numbers" % project_version)
    return tuple(parts + [0] * (4 - len(parts)))
