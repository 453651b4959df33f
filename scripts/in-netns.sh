#!/usr/bin/env bash
# Runs a command in a network namespace of its own with only loopback up (multicast on, for
# the DNS-SD tests) and a private mount namespace; both vanish when the command ends.
set -euo pipefail
if [ "${REDAZERA_IN_NETNS:-}" = 1 ]; then
    exec "$@"
fi
# Namespaces need root, and so do the fake devices' ports 80 and 8080: a user goes through sudo,
# as the install does, keeping the sanitizers' options and what the tests read.
if [ "$(id -u)" -ne 0 ]; then
    keep=ASAN_OPTIONS,LSAN_OPTIONS,TSAN_OPTIONS,UBSAN_OPTIONS,QT_QPA_PLATFORM
    keep+=,REDAZERA_TEST_SOURCE,REDAZERA_SCREENSHOTS
    # The C library drops TMPDIR for a set-user-ID program, so it goes on the command line.
    exec sudo --preserve-env="$keep" env ${TMPDIR:+TMPDIR="$TMPDIR"} \
        "$(cd "$(dirname "$0")" && pwd)/$(basename "$0")" "$@"
fi
exec unshare --net --mount --fork env REDAZERA_IN_NETNS=1 bash -c '
    set -e
    mount --make-rprivate /
    # X servers of runs in other namespaces take the same display numbers as ours (each finds
    # its own abstract socket free): the sockets and compiled keymaps they keep under these
    # names stay apart from ours.
    mkdir -p /tmp/.X11-unix
    mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
    if [ -d /var/lib/xkb ]; then mount -t tmpfs tmpfs /var/lib/xkb; fi
    ip link set lo up
    ip link set lo multicast on
    exec "$@"' netns "$@"
