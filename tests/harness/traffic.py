"""bench/bench.py's old imports, until it takes them from loadgen, settings
and sandbox: nothing else uses this module."""

from .loadgen import Traffic, phase_results  # noqa: F401
from .sandbox import Sandbox  # noqa: F401
from .settings import settings_text, spread_routes  # noqa: F401
