#!/usr/bin/env bash
# Builds velkin and its tests, natively and for Windows, and runs every test:
# the native unit tests (with sanitizers), then the Windows tests and the
# program itself under Wine. Exits non-zero if anything fails.
set -u
cd "$(dirname "$0")/.."
scripts/install-deps.sh || exit 1
# The Windows tests' prefix and Xvfb are ended by the last test; if the run is
# cut short (Ctrl-C, a time limit), they are ended here.
trap 'tests/wine/cleanup.sh build/windows/wine' EXIT
trap 'exit 130' INT TERM

for preset in native windows; do
    cmake --preset "$preset" >/dev/null || exit 1
    cmake --build --preset "$preset" || exit 1
done

status=0
for preset in native windows; do
    ctest --preset "$preset" || status=1
done
if [ "$status" -eq 0 ]; then echo "All tests passed."; else echo "Some tests FAILED." >&2; fi
exit "$status"
