#!/usr/bin/env bash
# Installs what is missing, builds Larkspin and runs the whole default test suite.
#   scripts/test.sh          debug build with GCC, every test (unit, keyring, harness)
#   scripts/test.sh asan     the same under AddressSanitizer and UndefinedBehaviorSanitizer
#   scripts/test.sh clang    the same built with Clang
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-debug}
scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" --timeout 600
