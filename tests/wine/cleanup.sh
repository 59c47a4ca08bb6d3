#!/usr/bin/env bash
# Ends what setup.sh started (its wineserver, by prefix, and its Xvfb, by pid)
# and removes the prefix.
set -u
root=$1
[ -f "$root/env" ] || exit 0
. "$root/env"
wineserver -k 2>/dev/null
wineserver -w 2>/dev/null
if [ -f "$root/xvfb.pid" ]; then
    kill "$(cat "$root/xvfb.pid")" 2>/dev/null
    rm -f "$root/xvfb.pid"
fi
rm -rf "$WINEPREFIX" "$root/env"
exit 0
