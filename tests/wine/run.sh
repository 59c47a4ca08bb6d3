#!/usr/bin/env bash
# Runs a Windows test executable under the test run's Wine prefix.
# CMake uses it as the emulator of the cross build: run.sh EXE ARGS...
set -eu
root=${VELKIN_WINE_ROOT:?the tests set VELKIN_WINE_ROOT}
. "$root/env"
exec wine "$@"
