#!/usr/bin/env bash
# Runs clang-tidy, with the checks of the top-level .clang-tidy, over the
# program's own sources: the platform-neutral core as the native build
# compiles it, and every source (core and Win32 side) as the MinGW-w64 build
# compiles it, for --target=x86_64-w64-mingw32 against the MinGW-w64 headers.
# Fails on any finding, and prints them all.
# Usage: clang_tidy.sh SOURCE_DIR NATIVE_SOURCE... --windows WINDOWS_SOURCE...
#   (sources relative to SOURCE_DIR)
set -u
source_dir=$1
shift
native=() windows=() into=native
for arg in "$@"; do
    if [ "$arg" = --windows ]; then into=windows; continue; fi
    if [ "$into" = native ]; then native+=("$arg"); else windows+=("$arg"); fi
done
cd "$source_dir" || exit 2
source_dir=$PWD
tidy=${CLANG_TIDY:-clang-tidy-14}
command -v "$tidy" >/dev/null || tidy=clang-tidy
mingw_gxx=${MINGW_GXX:-x86_64-w64-mingw32-g++-posix}

common=(-std=c++17 -fno-exceptions -I"$source_dir" -Wall -Wextra)

# The MinGW-w64 g++'s own C++ and C include directories, without its compiler
# headers (clang brings its own), in the order g++ searches them.
mingw=(--target=x86_64-w64-mingw32 -nostdinc -isystem "$(clang++ -print-resource-dir)/include")
while read -r dir; do
    dir=$(readlink -f "$dir")
    case "$dir" in
        */lib/gcc/*/include | */lib/gcc/*/include-fixed) ;;
        *) mingw+=(-isystem "$dir") ;;
    esac
done < <("$mingw_gxx" -E -x c++ - -v </dev/null 2>&1 |
         sed -n '/^#include <...> search starts here:/,/^End of search list./p' |
         sed -n 's/^ \(\/.*\)/\1/p')
[ "${#mingw[@]}" -gt 5 ] || { echo "found no MinGW-w64 include directories via $mingw_gxx" >&2; exit 2; }
mingw+=(-DWIN32_LEAN_AND_MEAN)

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# One clang-tidy per file, eight at a time; each leaves its output and status.
run() {  # run NAME FILE FLAGS...
    local name=$1 file=$2
    shift 2
    "$tidy" --quiet --header-filter="^$source_dir/(routing|artnet|ui)/" "$file" -- "$@" \
        >"$out/$name.log" 2>&1
    echo $? >"$out/$name.status"
}
jobs=0
for file in "${native[@]}"; do
    run "native-${file//\//_}" "$file" "${common[@]}" &
    jobs=$((jobs + 1)); [ $((jobs % 8)) -eq 0 ] && wait
done
for file in "${windows[@]}"; do
    run "windows-${file//\//_}" "$file" "${common[@]}" "${mingw[@]}" &
    jobs=$((jobs + 1)); [ $((jobs % 8)) -eq 0 ] && wait
done
wait

status=0 count=0
for log in "$out"/*.log; do
    name=$(basename "$log" .log)
    count=$((count + 1))
    # Findings and compiler errors; the "N warnings generated" counts are noise.
    findings=$(grep -E '(warning|error):' "$log")
    if [ "$(cat "$out/$name.status")" -ne 0 ] || [ -n "$findings" ]; then
        status=1
        echo "== $name: clang-tidy exit $(cat "$out/$name.status")"
        grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$log"
    fi
done
if [ "$count" -eq 0 ]; then echo "no sources given" >&2; exit 2; fi
echo "clang-tidy: ${#native[@]} native and ${#windows[@]} MinGW-w64 translation units," \
     "$([ "$status" -eq 0 ] && echo "no findings" || echo "FINDINGS above")"
exit "$status"
