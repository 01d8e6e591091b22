#!/bin/sh
# The link-swap race for a long time: a real process swaps the folder holding the items with a link to a
# folder outside home (renameat2 RENAME_EXCHANGE, as fast as it can) while the engine cleans, puts back,
# organises and undoes. Fails when anything outside moved or landed there, or an item did not come back.
#   scripts/stress-race.sh [seconds per case, default 120] [preset, default debug]
# Each case runs on both profiles; the figures (rounds, moves under the race, swaps) are printed per case.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-120}
preset=${2:-debug}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target larkspin_tests larkspin-link-swapper
log=$(mktemp)
status=0
LARKSPIN_RACE_SECONDS=$seconds nice -n 19 "build/$preset/bin/larkspin_tests" \
  --gtest_filter='Profiles/Race.*:AllWalks/Moves.*:MovesKernel.*' >"$log" 2>&1 || status=$?
grep -E '^\[ (race|walk) ' "$log" || true
if [ "$status" -eq 0 ]; then
  echo "held: nothing outside moved or landed there, every item came back"
else
  grep -E -A8 'Failure|FAILED' "$log" | head -n 80
fi
rm -f "$log"
exit "$status"
