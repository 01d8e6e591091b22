#!/usr/bin/env bash
# Starts the real Larkspin window on a virtual display, inside a private D-Bus session (the keyring tests'
# bus: nothing is started on demand) with its own unlocked keyring, with HOME pointing at a folder the
# caller made. The user's own session, home folder and keyrings are never reached. Usage:
#   run_window.sh HOME_DIR larkspin-binary [program arguments…]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
home=$1; shift
mkdir -p "$home/.local/share" "$home/.config" "$home/.cache" "$home/.runtime"
chmod 700 "$home/.runtime"
exec env -u DISPLAY -u WAYLAND_DISPLAY -u GNOME_KEYRING_CONTROL -u SSH_AUTH_SOCK -u DBUS_SESSION_BUS_ADDRESS \
    HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
    XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/.runtime" NO_AT_BRIDGE=1 \
    dbus-run-session --config-file="$here/../keyring/session.conf" -- bash -c '
  set -u
  printf %s "larkspin-e2e-$$" | gnome-keyring-daemon --foreground --unlock --components=secrets \
      >"$XDG_RUNTIME_DIR/keyring.log" 2>&1 &
  daemon=$!
  for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true" && break
    sleep 0.1
  done
  status=0
  xvfb-run -a -s "-screen 0 1440x900x24" "$@" || status=$?
  kill "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
  exit "$status"
' run_window "$@"
