#!/bin/sh
# Runs the keyring tests against a real GNOME Keyring in a private D-Bus session, with a throw-away home
# and keyring, then once more on a bus with no Secret Service at all. The user's own session bus, home
# folder and keyrings are never reached.
#   usage: run.sh <larkspin_keyring_tests binary> [gtest arguments]
set -eu

if [ $# -lt 1 ] || [ ! -x "$1" ]; then
    echo "usage: $0 <larkspin_keyring_tests binary> [gtest arguments]" >&2
    exit 2
fi
for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "$tool is missing (packages dbus, gnome-keyring)" >&2
        exit 2
    fi
done

binary=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/larkspin-keyring.XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
mkdir -m 700 "$scratch/home" "$scratch/run"

# Everything the daemon and the tests find through the environment points into the scratch folder. No
# display: an unlock prompt can never reach a screen (the tests stand in for the prompter).
private() {
    env -u DISPLAY -u WAYLAND_DISPLAY -u GNOME_KEYRING_CONTROL -u SSH_AUTH_SOCK \
        HOME="$scratch/home" \
        XDG_DATA_HOME="$scratch/home/.local/share" \
        XDG_CONFIG_HOME="$scratch/home/.config" \
        XDG_CACHE_HOME="$scratch/home/.cache" \
        XDG_RUNTIME_DIR="$scratch/run" \
        dbus-run-session --config-file="$here/session.conf" -- "$@"
}

status=0

# 1. A real keyring. The daemon creates the login keyring with the password read from standard input
#    and unlocks it; it stays in the foreground so that this script knows its process id and ends it.
private env LARKSPIN_TEST_KEYRING_PASSWORD="larkspin-test-$$" sh -c '
    set -eu
    printf %s "$LARKSPIN_TEST_KEYRING_PASSWORD" |
        gnome-keyring-daemon --foreground --unlock --components=secrets >"$XDG_RUNTIME_DIR/daemon.log" 2>&1 &
    daemon=$!
    tries=0
    until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
        tries=$((tries + 1))
        if [ "$tries" -gt 100 ] || ! kill -0 "$daemon" 2>/dev/null; then
            echo "gnome-keyring-daemon did not start:" >&2
            cat "$XDG_RUNTIME_DIR/daemon.log" >&2
            kill "$daemon" 2>/dev/null || true
            exit 1
        fi
        sleep 0.1
    done
    status=0
    tests=$1
    shift
    "$tests" --gtest_filter="-NoSecretService.*" "$@" || status=$?
    kill "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
    exit "$status"
' run.sh "$binary" "$@" || status=$?

# 2. No Secret Service on the bus.
private env LARKSPIN_TEST_NO_SECRET_SERVICE=1 "$binary" --gtest_filter="NoSecretService.*" "$@" || status=$?

exit "$status"
