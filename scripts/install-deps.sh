#!/usr/bin/env bash
# Installs with apt-get whatever of the build and test tools is missing.
# Quick when everything is there; needs root (or sudo) otherwise.
set -eu
packages="cmake make g++ googletest g++-mingw-w64-x86-64 wine wine64 xvfb xdotool
          iproute2 tcpdump tshark clang libclang-rt-14-dev clang-tidy cppcheck python3
          zip procps imagemagick python3-pytest python3-pytest-timeout python3-pefile ola"
missing=
for package in $packages; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    case "$status" in
        *"install ok installed"*) ;;
        *) missing="$missing $package" ;;
    esac
done
[ -z "$missing" ] && exit 0

echo "Installing:$missing"
sudo=
[ "$(id -u)" -eq 0 ] || sudo=sudo
export DEBIAN_FRONTEND=noninteractive
# No service starts while installing: ola's package would start olad in this
# namespace, its Art-Net plugin polling the machine's real network. The
# tests run olad themselves, inside their sandboxes.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
    trap '$sudo rm -f "$policy"' EXIT
fi
$sudo apt-get update -qq
# shellcheck disable=SC2086
$sudo apt-get install -y -qq $missing >/dev/null
# Nor at boot.
if [ -x /etc/init.d/olad ] && command -v update-rc.d >/dev/null; then
    $sudo update-rc.d olad disable >/dev/null 2>&1 || true
fi
