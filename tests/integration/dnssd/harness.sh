#!/usr/bin/env bash
# harness.sh start|stop DIR [--own-netns]
#
# Runs a private D-Bus system bus and an avahi-daemon bound to loopback, for the DNS-SD tests.
# The bus socket is DIR/bus.sock. DIR becomes a tmpfs of this mount namespace, and the daemon
# gets a /run of its own, so runs in other namespaces never meet. With --own-netns the daemon
# also gets a network namespace of its own (a peer nobody else hears).
#
# Refuses to run outside a fresh network namespace: multicast must never reach a real network.
set -euo pipefail

action=${1:?start or stop}
dir=${2:?directory}
own_netns=${3:-}

here=$(cd "$(dirname "$0")" && pwd)

if [ "${REDAZERA_IN_NETNS:-}" != 1 ] || [ "$(ip -o link show | awk -F": " "{print \$2}")" != lo ]; then
    echo "harness.sh: not inside a network namespace with only loopback; refusing" >&2
    exit 1
fi

stop() {
    for name in avahi dbus; do
        if [ -f "$dir/$name.pid" ]; then
            pid=$(cat "$dir/$name.pid")
            kill "$pid" 2>/dev/null || true
            for _ in $(seq 50); do
                kill -0 "$pid" 2>/dev/null || break
                sleep 0.1
            done
            kill -9 "$pid" 2>/dev/null || true
            rm -f "$dir/$name.pid"
        fi
    done
}

case "$action" in
start)
    mkdir -p "$dir"
    if mountpoint -q "$dir"; then
        stop
        umount "$dir"
    fi
    mount -t tmpfs -o mode=0700 tmpfs "$dir"
    sed "s|@BUS@|$dir/bus.sock|" "$here/dbus.conf.in" >"$dir/dbus.conf"
    cp "$here/avahi-daemon.conf" "$dir/avahi-daemon.conf"

    dbus-daemon --config-file="$dir/dbus.conf" --fork --print-pid=3 3>"$dir/dbus.pid" \
        </dev/null >"$dir/dbus.log" 2>&1
    export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus.sock"

    net_args=()
    setup_lo=""
    if [ "$own_netns" = --own-netns ]; then
        net_args=(--net)
        setup_lo="ip link set lo up && ip link set lo multicast on &&"
    fi
    # The daemon keeps its pid file and socket under /run/avahi-daemon: give it a private /run.
    unshare --mount --propagation private "${net_args[@]}" sh -c "$setup_lo
        mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon &&
        exec avahi-daemon -f '$dir/avahi-daemon.conf' --no-drop-root --no-chroot --no-rlimits" \
        </dev/null >"$dir/avahi.log" 2>&1 &
    echo $! >"$dir/avahi.pid"

    # Running (state 2) once its host name is established.
    for _ in $(seq 300); do
        state=$(dbus-send --system --print-reply --dest=org.freedesktop.Avahi / \
            org.freedesktop.Avahi.Server.GetState 2>/dev/null | awk '/int32/ {print $2}') || true
        if [ "$state" = 2 ]; then
            exit 0
        fi
        sleep 0.1
    done
    echo "harness.sh: avahi-daemon did not start" >&2
    cat "$dir/avahi.log" >&2 || true
    stop
    exit 1
    ;;
stop)
    stop
    if mountpoint -q "$dir"; then
        umount "$dir"
    fi
    ;;
*)
    echo "usage: harness.sh start|stop DIR [--own-netns]" >&2
    exit 2
    ;;
esac
