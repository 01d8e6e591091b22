#!/bin/sh
# Runs the real-pkexec tests: a private mount namespace gets a /run/dbus of its own, a system bus and
# polkit's daemon are started there, and the tests run pkexec against them. Run as root, pkexec needs no
# authentication agent (polkit authorizes root), so the whole road (pkexec, polkitd, /bin/sh as root)
# is the real one. This machine's own system bus is never reached. Both daemons are stopped at the end.
#   usage: run.sh <larkspin_tests binary>
# Exit 77 (skipped) when not root or when pkexec, polkitd or dbus-daemon is missing.
set -eu

binary=${1:?usage: run.sh <larkspin_tests binary>}
if [ "$(id -u)" != 0 ]; then
    echo "skipped: the real pkexec test needs root (as another user it needs a desktop's agent to answer)"
    exit 77
fi
for tool in /usr/bin/pkexec /usr/lib/polkit-1/polkitd; do
    if [ ! -x "$tool" ]; then
        echo "skipped: $tool is missing (packages pkexec, polkitd)"
        exit 77
    fi
done
command -v dbus-daemon >/dev/null 2>&1 || { echo "skipped: dbus-daemon is missing (package dbus)"; exit 77; }
command -v unshare >/dev/null 2>&1 || { echo "skipped: unshare is missing (package util-linux)"; exit 77; }

if [ "${LARKSPIN_PKEXEC_INSIDE:-}" != 1 ]; then
    exec env LARKSPIN_PKEXEC_INSIDE=1 unshare -m --propagation private -- "$0" "$@"
fi

mount -t tmpfs -o mode=0755 larkspin-dbus /run/dbus
bus_pid=$(dbus-daemon --system --fork --nopidfile --print-pid)
/usr/lib/polkit-1/polkitd --no-debug >/dev/null 2>&1 &
polkit_pid=$!
trap 'kill "$polkit_pid" "$bus_pid" 2>/dev/null; wait "$polkit_pid" 2>/dev/null || true' EXIT INT TERM

# polkitd takes its bus name shortly after it starts.
tries=0
until dbus-send --system --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetNameOwner \
    string:org.freedesktop.PolicyKit1 >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ]; then
        echo "polkitd did not start" >&2
        exit 1
    fi
    sleep 0.1
done

LARKSPIN_REAL_PKEXEC=1 "$binary" --gtest_filter='RealPkexec.*'
