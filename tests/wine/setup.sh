#!/usr/bin/env bash
# The test run's Wine prefix and Xvfb display: tests/harness/wine.py setup ROOT.
set -eu
tests=$(cd "$(dirname "$0")/.." && pwd)
PYTHONPATH=$tests exec /usr/bin/python3 -m harness.wine setup "$@"
