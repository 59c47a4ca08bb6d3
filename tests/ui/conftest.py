"""The UI tests run under Wine: each session in a prefix of its own
(the wine_root fixture, tests/conftest.py)."""

import pytest


@pytest.fixture(scope="session", autouse=True)
def wine_prefix(wine_root):
    return wine_root
