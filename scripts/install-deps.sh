#!/usr/bin/env bash
# Installs with apt-get whatever of the build and test tools is missing.
# Quick when everything is there; needs root (or sudo) otherwise.
set -eu
packages="cmake make g++ googletest g++-mingw-w64-x86-64 wine wine64 xvfb xdotool
          iproute2 tcpdump tshark clang libclang-rt-14-dev clang-tidy cppcheck python3
          zip procps imagemagick python3-pytest python3-pefile"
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
$sudo apt-get update -qq
# shellcheck disable=SC2086
$sudo apt-get install -y -qq $missing >/dev/null
