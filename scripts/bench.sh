#!/usr/bin/env bash
# velkin's benchmark: ArtDmx through velkin.exe and through a minimal relay
# (bench/relay.cpp) under the same Wine, between network namespaces, with
# every CPU and then with Wine pinned to two (--cpus), and velkin polled by a
# console against velkin not polled; prints a table of medians and writes it
# to build/bench/results.md. About 40 minutes (45 with --rounds 5); --polls
# runs the rounds with polls alone (about 13 minutes with one build).
#
#   scripts/bench.sh [bench/bench.py options, e.g. --rounds 5, --cpus none, --polls]
# Needs root (network namespaces).
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh

build=$PWD/build/bench
# A build tree of its own: the shared ones may be rebuilt while this runs.
toolchain=()
[ -f "$build/windows/CMakeCache.txt" ] || toolchain=(--toolchain cmake/toolchain-mingw.cmake)
cmake -S . -B "$build/windows" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build/windows" -j4 --target velkin bench_relay bench_loadgen >/dev/null

root=$build/wine-$$
# The second side's own prefix, for the rounds side by side.
root2=$build/wine2-$$
trap 'tests/wine/cleanup.sh "$root"; tests/wine/cleanup.sh "$root2"; rm -rf "$root" "$root2"' EXIT
tests/wine/setup.sh "$root" >/dev/null
tests/wine/setup.sh "$root2" >/dev/null

VELKIN_WINE_ROOT=$root PYTHONPATH=tests /usr/bin/python3 bench/bench.py \
    --loadgen "$build/windows/bench/loadgen/loadgen" \
    --velkin "$build/windows/velkin.exe" \
    --relay "$build/windows/bench/relay.exe" \
    --second-wine-root "$root2" --out "$build" "$@"
