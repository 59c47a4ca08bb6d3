#!/usr/bin/env bash
# Ends what setup.sh started: tests/harness/wine.py cleanup ROOT.
set -eu
tests=$(cd "$(dirname "$0")/.." && pwd)
PYTHONPATH=$tests exec /usr/bin/python3 -m harness.wine cleanup "$@"
