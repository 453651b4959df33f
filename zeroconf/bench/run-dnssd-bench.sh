#!/usr/bin/env bash
# run-dnssd-bench.sh [build dir]: runs dnssd_bench against a private avahi-daemon inside a
# network namespace of its own (nothing reaches a real network).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build/plain}
exec "$top/scripts/in-netns.sh" bash -c '
    set -euo pipefail
    harness="$1/tests/integration/dnssd/harness.sh"
    dir=$(mktemp -d)
    "$harness" start "$dir"
    trap "\"$harness\" stop \"$dir\"; rmdir \"$dir\"" EXIT
    DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus.sock" "$2/zeroconf/bench/dnssd_bench"' \
    bench "$top" "$build"
