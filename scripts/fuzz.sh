#!/bin/sh
# Builds the fuzz preset and runs every libFuzzer target for a while.
#   scripts/fuzz.sh [seconds per target, default 60] [target ...]
# Corpora are kept in build/fuzz/corpus/<target>, crash inputs in build/fuzz/crashes/<target>.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
[ $# -gt 0 ] && shift

cmake --preset fuzz >/dev/null
if [ $# -gt 0 ]; then
  targets="$*"
else
  targets=$(cat build/fuzz/fuzz-targets.txt)
fi
# Only the fuzz targets and what they link: the rest of the tree is not needed here.
# shellcheck disable=SC2086
cmake --build --preset fuzz -j "${FUZZ_JOBS:-2}" --target $targets

status=0
for target in $targets; do
  corpus=build/fuzz/corpus/$target
  crashes=build/fuzz/crashes/$target
  mkdir -p "$corpus" "$crashes"
  echo "== $target: ${seconds}s"
  if ! "build/fuzz/bin/$target" -max_total_time="$seconds" -print_final_stats=1 \
       -artifact_prefix="$crashes/" "$corpus"; then
    echo "== $target FAILED; the input is in $crashes" >&2
    status=1
  fi
done
exit $status
