#!/usr/bin/env bash
# Runs a Windows test executable under Wine. CMake uses it as the emulator of
# the cross build: run.sh EXE ARGS... In VELKIN_WINE_ROOT's prefix when that
# is set (a root of your own, from setup.sh); else in a copy of the test
# run's prefix (VELKIN_WINE_TEMPLATE) on an Xvfb of its own, removed after.
set -eu
tests=$(cd "$(dirname "$0")/.." && pwd)
if [ -n "${VELKIN_WINE_ROOT:-}" ]; then
    . "$VELKIN_WINE_ROOT/env"
    exec wine "$@"
fi
template=${VELKIN_WINE_TEMPLATE:?the tests set VELKIN_WINE_ROOT or VELKIN_WINE_TEMPLATE}
PYTHONPATH=$tests exec /usr/bin/python3 -m harness.wine copy "$template" -- wine "$@"
