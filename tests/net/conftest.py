"""Shared by the network tests: pytest shows the values in the helpers'
asserts too."""

import pytest

pytest.register_assert_rewrite("harness.netcase")
