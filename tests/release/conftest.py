"""What the release tests read besides the build tree (tests/conftest.py):

    VELKIN_VERSION  the CMake project version (default: the build tree's cache)

scripts/release.sh sets VELKIN_EXE to the exe it is about to pack.
"""

import os
import re
from pathlib import Path

import pytest


@pytest.fixture(scope="session")
def velkin_build(build_dir):
    return Path(build_dir)


@pytest.fixture(scope="session")
def velkin_exe():
    from harness import paths
    try:
        return Path(paths.velkin_exe())
    except RuntimeError as e:
        pytest.fail(str(e))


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
