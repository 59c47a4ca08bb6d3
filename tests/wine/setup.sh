#!/usr/bin/env bash
# Makes the test run's throwaway Wine prefix and an Xvfb display for it.
# Usage: setup.sh ROOT. Writes ROOT/env, which run.sh and the test scripts
# source: WINEPREFIX, DISPLAY, WINEDEBUG.
set -euo pipefail
root=$1
here=$(cd "$(dirname "$0")" && pwd)

if [ -f "$root/env" ]; then
    "$here/cleanup.sh" "$root" || true
fi
mkdir -p "$root"

# A display number nobody uses.
display=
for n in $(seq 90 190); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
        display=$n
        break
    fi
done
[ -n "$display" ] || { echo "no free X display" >&2; exit 1; }
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >"$root/xvfb.log" 2>&1 &
echo $! >"$root/xvfb.pid"
for _ in $(seq 100); do
    [ -e "/tmp/.X11-unix/X$display" ] && break
    sleep 0.1
done
[ -e "/tmp/.X11-unix/X$display" ] || { echo "Xvfb did not start" >&2; cat "$root/xvfb.log" >&2; exit 1; }

cat >"$root/env" <<ENV
export WINEPREFIX="$root/prefix"
export WINEDEBUG=-all
export DISPLAY=:$display
export WINEDLLOVERRIDES="mscoree,mshtml="
ENV
. "$root/env"
rm -rf "$WINEPREFIX"
wineboot -i >"$root/wineboot.log" 2>&1
wineserver -w
echo "Wine prefix $WINEPREFIX ready, display :$display"
