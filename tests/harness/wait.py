"""Waiting for a condition with a deadline: the one wait loop of the harness."""

import time


def until(condition, timeout, interval=0.05):
    """Calls condition() until it returns something true or `timeout` seconds
    have passed; returns its last result (false when the time ran out)."""
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result or time.monotonic() >= deadline:
            return result
        time.sleep(interval)
