#!/usr/bin/env bash
# Installs the Debian packages the build, the application and the tests need.
# Silent when everything is already there.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format
    qtbase5-dev libboost-thread-dev libboost-filesystem-dev libboost-system-dev
    libcurl4-openssl-dev libssl-dev zlib1g-dev rapidjson-dev libplist-dev libavahi-client-dev
    libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
    avahi-daemon avahi-utils dbus iproute2 util-linux curl openssl coreutils
    fonts-crosextra-carlito xvfb xauth libxcb1-dev
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
