#!/usr/bin/env bash
# Runs one fuzz target for a bounded time, from its seeds, and fails on any
# crash, sanitizer report, broken check, leak or hang.
# Usage: run.sh TARGET BINARY SEEDS WORK SECONDS [--keep]
#   TARGET   settings, artdmx or artpoll
#   SEEDS    the seed corpus (read only)
#   WORK     where the grown corpus, the crash inputs and the log go; the
#            grown corpus starts empty unless --keep is given
# Prints the executions, coverage and corpus size; on failure, the end of the
# log and the saved input.
set -u
if [ $# -lt 5 ]; then
    echo "usage: $0 TARGET BINARY SEEDS WORK SECONDS [--keep]" >&2
    exit 2
fi
target=$1 binary=$2 seeds=$3 work=$4 seconds=$5 keep=${6:-}
here=$(cd "$(dirname "$0")" && pwd)

case "$target" in
    settings) max_len=7000 ;;  # past the 6000-byte read limit
    artdmx) max_len=1507 ;;    # endpoint, sender, then up to 1500 bytes
    artpoll) max_len=1205 ;;   # routes, clock, then up to 400 steps
    *) echo "unknown fuzz target: $target" >&2; exit 2 ;;
esac
[ -x "$binary" ] || { echo "no fuzz target binary at $binary" >&2; exit 2; }
[ -d "$seeds" ] && [ -n "$(ls -A "$seeds")" ] || { echo "no seeds in $seeds" >&2; exit 2; }

[ "$keep" = --keep ] || rm -rf "$work/corpus"
rm -rf "$work/artifacts"
mkdir -p "$work/corpus" "$work/artifacts"
log=$work/log

# New inputs go to the first directory, never to the seeds.
"$binary" "$work/corpus" "$seeds" \
    -max_total_time="$seconds" -max_len="$max_len" -dict="$here/$target.dict" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" >"$log" 2>&1
status=$?

stat() { sed -n "s/^stat::$1: *//p" "$log" | tail -1; }
done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1)
echo "fuzz $target: exit $status, $(stat number_of_executed_units) executions" \
     "in ${seconds}s max ($(stat average_exec_per_sec)/s), new units $(stat new_units_added)," \
     "peak RSS $(stat peak_rss_mb) MB"
echo "  ${done_line:-no DONE line}"
if [ "$status" -ne 0 ] || [ -z "$done_line" ]; then
    echo "fuzz $target FAILED; end of $log:" >&2
    tail -n 60 "$log" >&2
    for input in "$work"/artifacts/*; do
        [ -f "$input" ] || continue
        echo "saved input $input:" >&2
        od -A d -c "$input" | head -n 40 >&2
    done
    exit 1
fi
exit 0
