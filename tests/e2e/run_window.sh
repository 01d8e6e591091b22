#!/usr/bin/env bash
# Starts the real Larkspin window on a virtual display, inside a private D-Bus session with its own
# unlocked keyring, with HOME pointing at a folder the caller made. Usage:
#   run_window.sh HOME_DIR larkspin-binary [program arguments…]
set -euo pipefail
home=$1; shift
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
       XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/.runtime"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# WebKit's sandbox needs user namespaces that containers often lack; the window works without it.
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1
exec dbus-run-session -- bash -c '
  printf "larkspin-e2e" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  eval "$(gnome-keyring-daemon --start --components=secrets)"
  export GNOME_KEYRING_CONTROL
  exec xvfb-run -a -s "-screen 0 1440x900x24" "$@"
' run_window "$@"
