#!/usr/bin/env bash
# Runs a command in a network namespace of its own with only loopback up (multicast on, for
# the DNS-SD tests) and a private mount namespace; both vanish when the command ends.
set -euo pipefail
if [ "${REDAZERA_IN_NETNS:-}" = 1 ]; then
    exec "$@"
fi
exec unshare --net --mount --fork env REDAZERA_IN_NETNS=1 bash -c '
    set -e
    mount --make-rprivate /
    ip link set lo up
    ip link set lo multicast on
    exec "$@"' netns "$@"
