#!/usr/bin/env bash
# Packs the built velkin.exe with scripts/release.sh into OUT, then checks
# the zip. Usage: release_zip.sh BUILD_DIR OUT VERSION EXE
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$1 out=$2 version=$3 exe=$4
rm -rf "$out"
"$here/../../scripts/release.sh" --no-build --build-dir "$build" --out "$out"
exec python3 "$here/check_zip.py" "$out/velkin-$version-win64.zip" --exe "$exe" --version "$version"
