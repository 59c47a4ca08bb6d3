#!/usr/bin/env bash
# Builds velkin.exe and starts it under Wine, on your display or, where there
# is none, on a virtual one. It reads C:\Zendrel.cfg of its Wine prefix,
# build/run/prefix/drive_c/Zendrel.cfg: put your settings file there (the
# example in examples/Zendrel.cfg is used when there is none).
#
# That needs this machine to have 10.0.0.1 and 2.0.0.1. Where it lacks them,
# run.sh runs the demo instead (scripts/demo.py, as root): velkin routes a
# moving test pattern between network namespaces of the demo's own, with a
# live table of what arrives, for --seconds N (default 30) or until Ctrl-C.
#
# Usage: scripts/run.sh [--seconds N]   the demo, or velkin on its networks
#        scripts/run.sh --demo [...]    the demo even where both addresses exist
#        scripts/run.sh --plain         velkin under Wine here, addresses or not
set -eu
cd "$(dirname "$0")/.."

mode=auto
demo_args=()
while [ $# -gt 0 ]; do
    case "$1" in
        --plain) mode=plain ;;
        --demo) mode=demo ;;
        --seconds) [ $# -ge 2 ] || { echo "run.sh: --seconds needs a number" >&2; exit 2; }
                   demo_args+=("$1" "$2"); shift ;;
        *) demo_args+=("$1") ;;
    esac
    shift
done
scripts/install-deps.sh
has_address() { ip -4 -o addr show 2>/dev/null | grep -q " inet $1/"; }
if [ "$mode" = auto ]; then
    if has_address 10.0.0.1 && has_address 2.0.0.1; then mode=plain; else mode=demo; fi
fi
if [ "$mode" = plain ] && [ ${#demo_args[@]} -gt 0 ]; then
    echo "run.sh: ${demo_args[*]}: only the demo takes options (add --demo)" >&2
    exit 2
fi
if [ "$mode" = demo ] && [ "$(id -u)" -ne 0 ]; then
    echo "run.sh: the demo (run where 10.0.0.1 or 2.0.0.1 is missing, or with --demo)" >&2
    echo "        makes network namespaces, which needs root: sudo scripts/run.sh" >&2
    echo "        (scripts/run.sh --plain starts velkin anyway; it says \"Socket bind failed\")" >&2
    exit 1
fi

cmake --preset windows >/dev/null
cmake --build --preset windows --target velkin
exe=$PWD/build/windows/velkin.exe
echo "Built $exe"

# velkin asks for a receive buffer of RECEIVE_BUFFER_SIZE (artnet/endpoints.h);
# under Wine the kernel grants at most net.core.rmem_max.
request=$(sed -n 's/^ *RECEIVE_BUFFER_SIZE = \([0-9]*\) << \([0-9]*\),.*/\1 << \2/p' artnet/endpoints.h)
request=$(( ${request:-4 << 20} ))
rmem_max=$(cat /proc/sys/net/core/rmem_max 2>/dev/null || echo "")
if [ -n "$rmem_max" ] && [ "$rmem_max" -lt "$request" ]; then
    echo "run.sh: warning: net.core.rmem_max is $rmem_max bytes, below the $request bytes" >&2
    echo "        velkin asks for its receive buffer: it gets only $rmem_max, and a burst of" >&2
    echo "        universes may then be lost. Raise it: sysctl -w net.core.rmem_max=$request" >&2
fi

if [ "$mode" = demo ]; then
    echo "No 10.0.0.1 and 2.0.0.1 here (or --demo): the demo, in network namespaces"
    PYTHONPATH=tests exec /usr/bin/python3 scripts/demo.py --exe "$exe" "${demo_args[@]}"
fi

root=$PWD/build/run
PYTHONPATH=tests /usr/bin/python3 -m harness.wine prefix "$root"
settings=$root/prefix/drive_c/Zendrel.cfg
[ -f "$settings" ] || cp examples/Zendrel.cfg "$settings"
echo "Settings: $settings"
# On your display as it is; where there is none, on an Xvfb display of its
# own, with the prefix set to unmanaged windows (tests/harness/wine.py).
exec env PYTHONPATH=tests /usr/bin/python3 -m harness.wine run "$root" -- wine "$exe"
