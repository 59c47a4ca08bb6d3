#!/usr/bin/env bash
# Runs cppcheck over the program's own sources: the platform-neutral core as
# the native build sees it (POSIX, 64-bit Unix), and every source as the
# MinGW-w64 build sees it (Win32, 64-bit Windows). Fails on any finding.
# Suppressions, each with its reason: tests/lint/cppcheck-suppressions.txt.
# Usage: cppcheck.sh SOURCE_DIR NATIVE_SOURCE... --windows WINDOWS_SOURCE...
#   (sources relative to SOURCE_DIR)
set -u
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$1
shift
native=() windows=() into=native
for arg in "$@"; do
    if [ "$arg" = --windows ]; then into=windows; continue; fi
    if [ "$into" = native ]; then native+=("$arg"); else windows+=("$arg"); fi
done
cd "$source_dir" || exit 2

common=(--enable=warning,style,performance,portability,information --inconclusive
        --std=c++17 --language=c++ -I. --inline-suppr --error-exitcode=1 --quiet
        --suppressions-list="$here/cppcheck-suppressions.txt"
        --template='{file}:{line}:{column}: {severity}: {message} [{id}]')

status=0
check() {  # check NAME ARGS...
    local name=$1
    shift
    local output
    output=$(cppcheck "$@" 2>&1)
    local code=$?
    if [ "$code" -ne 0 ] || [ -n "$output" ]; then
        status=1
        echo "== cppcheck, $name: exit $code"
        echo "$output"
    fi
}
# The Windows pass sees every source, so a stale suppression shows there; the
# native pass sees only the core, where some of them have nothing to match.
[ "${#native[@]}" -gt 0 ] &&
    check native "${common[@]}" --platform=unix64 --library=posix -U_WIN32 \
        --suppress=unmatchedSuppression "${native[@]}"
[ "${#windows[@]}" -gt 0 ] &&
    check windows "${common[@]}" --platform=win64 --library=windows \
        -D_WIN32 -D_WIN64 -D__MINGW32__ -DWIN32_LEAN_AND_MEAN "${windows[@]}"
echo "cppcheck $(cppcheck --version | sed 's/^Cppcheck //'): ${#native[@]} native and" \
     "${#windows[@]} Windows sources, $([ "$status" -eq 0 ] && echo "no findings" || echo "FINDINGS above")"
exit "$status"
