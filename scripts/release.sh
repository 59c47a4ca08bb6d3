#!/usr/bin/env bash
# Builds velkin.exe (the windows preset), checks it (tests/release/test_exe.py)
# and packs the release for Windows users: build/release/velkin-VERSION-win64.zip
# with velkin.exe, the example Zendrel.cfg and the users' guide README.txt
# (both with CR LF line ends). VERSION is the CMake project version.
#
# Usage: scripts/release.sh [--no-build] [--build-dir DIR] [--out DIR]
#   --no-build     pack DIR/velkin.exe as it is (default DIR: build/windows)
#   --out DIR      where the zip goes (default: build/release)
set -eu
cd "$(dirname "$0")/.."
repo=$PWD

build=1
build_dir=$repo/build/windows
out_dir=$repo/build/release
while [ $# -gt 0 ]; do
    case "$1" in
        --no-build) build=0 ;;
        --build-dir) build_dir=$(cd "$2" && pwd); shift ;;
        --out) mkdir -p "$2"; out_dir=$(cd "$2" && pwd); shift ;;
        -h|--help) sed -n '2,10s/^# \{0,1\}//p' "$0"; exit 0 ;;
        *) echo "release.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift
done

if [ "$build" -eq 1 ]; then
    scripts/install-deps.sh
    cmake --preset windows >/dev/null
    cmake --build --preset windows --target velkin
fi

exe=$build_dir/velkin.exe
cache=$build_dir/CMakeCache.txt
[ -f "$exe" ] || { echo "release.sh: no $exe (build it, or drop --no-build)" >&2; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$cache" 2>/dev/null || true)
[ -n "$version" ] || { echo "release.sh: no project version in $cache" >&2; exit 1; }

# What Windows users get must be a program they can start as it is: the
# release_exe checks, on this exe.
python=/usr/bin/python3
if ! report=$(VELKIN_EXE=$exe VELKIN_BUILD=$build_dir VELKIN_VERSION=$version \
              PYTHONPATH=tests $python -m pytest -q -rfE tests/release/test_exe.py 2>&1); then
    echo "$report" >&2
    echo "release.sh: $exe fails the checks above" >&2
    exit 1
fi

zip=$out_dir/velkin-$version-win64.zip
$python packaging/make_zip.py --exe "$exe" --settings examples/Zendrel.cfg \
    --guide packaging/README.txt --version "$version" --out "$zip"
$python - "$zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        print("  %-12s %8d bytes" % (i.filename, i.file_size))
PY
