#!/usr/bin/env bash
# Fuzzes the settings parser, the ArtDmx check and the schedule of the
# replies to ArtPoll for longer than the tests do: builds the fuzz preset
# (clang, libFuzzer, ASan, UBSan) in build/fuzz and runs the targets side by
# side, SECONDS each (default 600). The grown
# corpora stay in build/fuzz/long/TARGET/corpus, so a later run starts where
# this one ended. A crash or a broken check fails the run and leaves its input
# in build/fuzz/long/TARGET/artifacts; reproduce it with
#   build/fuzz/tests/fuzz/velkin_fuzz_TARGET INPUT
# Usage: scripts/fuzz.sh [SECONDS]
set -u
cd "$(dirname "$0")/.."
seconds=${1:-600}
case "$seconds" in
    '' | *[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;;
esac
scripts/install-deps.sh || exit 1
cmake --preset fuzz >/dev/null || exit 1
cmake --build --preset fuzz || exit 1

tree=build/fuzz/tests/fuzz
pids=
for target in settings artdmx artpoll; do
    tests/fuzz/run.sh "$target" "$tree/velkin_fuzz_$target" "$tree/seeds/$target" \
        "build/fuzz/long/$target" "$seconds" --keep >"build/fuzz/long-$target.out" 2>&1 &
    pids="$pids $!"
done
echo "Fuzzing settings, artdmx and artpoll for ${seconds}s each; logs in build/fuzz/long/*/log"

status=0
for pid in $pids; do
    wait "$pid" || status=1
done
cat build/fuzz/long-settings.out build/fuzz/long-artdmx.out
for target in settings artdmx artpoll; do
    echo "corpus $target: $(find "build/fuzz/long/$target/corpus" -type f | wc -l) inputs"
done
if [ "$status" -eq 0 ]; then echo "No crash."; else echo "Fuzzing found a failure (above)." >&2; fi
exit "$status"
