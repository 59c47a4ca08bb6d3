#!/usr/bin/env bash
# Configures and builds a fuzz tree with the fuzz preset (clang, libFuzzer):
# the fuzz targets and their seeds. Usage: build.sh CMAKE SOURCE_DIR TREE
set -eu
cmake=$1 source=$2 tree=$3
cd "$source"
"$cmake" --preset fuzz -B "$tree" >"$tree.configure.log" 2>&1 || {
    cat "$tree.configure.log" >&2
    exit 1
}
"$cmake" --build "$tree" --target velkin_fuzzers -j 4
