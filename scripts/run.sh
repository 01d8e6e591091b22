#!/usr/bin/env bash
# Installs what is missing, builds Larkspin and starts it. Extra arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
if [ -x build/release/bin/larkspin ]; then
  exec build/release/bin/larkspin "$@"
fi
# Until the desktop program is built, the headless host runs the same engine: one JSON request per line.
exec build/release/bin/larkspin-harness --profile linux "$@"
