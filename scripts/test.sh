#!/usr/bin/env bash
# Builds velkin and its tests, natively and for Windows, and runs every test:
# the native unit tests (with sanitizers), the fuzzers and linters, the
# Windows tests and the program itself under Wine. Tests run side by side,
# as many at a time as this machine has CPUs for (nproc, which follows
# taskset). Exits non-zero if anything fails.
set -u
cd "$(dirname "$0")/.."
scripts/install-deps.sh || exit 1
# What test runs that were killed left behind (namespaces, Wine prefixes and
# their wineservers, Xvfb, work folders, each named after a pid that no
# longer exists) goes first.
PYTHONPATH=tests /usr/bin/python3 -m harness.leftovers || exit 1
jobs=$(nproc)
template=build/windows/wine
logs=build/logs
mkdir -p "$logs"

# Started here, ended here: the template prefix's maker, the native side.
# The template prefix and Xvfb are ended by the last Windows test; if the run
# is cut short (Ctrl-C, a time limit), they are ended here.
pids=()
finish() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null
    done
    wait 2>/dev/null
    tests/wine/cleanup.sh "$template"
}
trap finish EXIT
trap 'exit 130' INT TERM

# The Windows tests' template prefix (wineboot, about 20 s) is made while the
# builds run; CTest's wine_setup then finds it ready.
mkdir -p "$template"
PYTHONPATH=tests /usr/bin/python3 -m harness.wine template "$template" \
    >"$logs/wine-template.log" 2>&1 &
pids+=($!)

for preset in native windows; do
    cmake --preset "$preset" >/dev/null || exit 1
done
cmake --build --preset native -j "$jobs" >"$logs/native-build.log" 2>&1 &
native_build=$!
pids+=($native_build)
cmake --build --preset windows -j "$jobs" || exit 1
if ! wait "$native_build"; then
    cat "$logs/native-build.log"
    exit 1
fi

status=0
ctest --preset native -j "$jobs" >"$logs/native-tests.log" 2>&1 &
native_tests=$!
pids+=($native_tests)
ctest --preset windows -j "$jobs" || status=1
wait "$native_tests" || status=1
cat "$logs/native-tests.log"
if [ "$status" -eq 0 ]; then echo "All tests passed."; else echo "Some tests FAILED." >&2; fi
exit "$status"
