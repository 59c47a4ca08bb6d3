#!/usr/bin/env bash
# Builds velkin.exe and starts it under Wine, on your display or, where there
# is none, on a virtual one. It reads C:\Zendrel.cfg of its Wine prefix,
# build/run/prefix/drive_c/Zendrel.cfg: put your settings file there (the
# example in examples/Zendrel.cfg is used when there is none).
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset windows >/dev/null
cmake --build --preset windows --target velkin
exe=$PWD/build/windows/velkin.exe
echo "Built $exe"

root=$PWD/build/run
mkdir -p "$root"
export WINEPREFIX=$root/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -d "$WINEPREFIX/drive_c" ]; then
    echo "Making the Wine prefix $WINEPREFIX (once)"
    wineboot -i >/dev/null 2>&1
fi
settings=$WINEPREFIX/drive_c/Zendrel.cfg
[ -f "$settings" ] || cp examples/Zendrel.cfg "$settings"
echo "Settings: $settings"

xvfb=
if [ -z "${DISPLAY:-}" ]; then
    export DISPLAY=:$((100 + $$ % 100))
    Xvfb "$DISPLAY" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb=$!
    trap 'kill $xvfb 2>/dev/null' EXIT
    sleep 1
    echo "No display: velkin runs on the virtual display $DISPLAY"
fi
wine "$exe"
