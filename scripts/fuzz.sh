#!/bin/sh
# Builds the fuzz preset and runs every libFuzzer target for a while.
#   scripts/fuzz.sh [seconds per target, default 60] [target ...]
# Corpora are kept in build/fuzz/corpus/<target>, crash inputs in build/fuzz/crashes/<target>; the small
# seed corpora in fuzz/seeds/<target> are read as well.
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
  # The seeds kept in the repository (fuzz/seeds/<target>) are read too; new finds go to the corpus.
  seeds=
  [ -d "fuzz/seeds/$target" ] && seeds="fuzz/seeds/$target"
  # Inputs may be as long as the target needs: the JSON readers' must reach past the nesting limit of
  # 512 with room to spare (a request nesting 20,000 deep is 40,000 bytes), and at once, not only after
  # libFuzzer's slow growth of the length (which took ten minutes to pass 1,100 bytes).
  case $target in
    fuzz_envelope|fuzz_settings) lengths="-max_len=65536 -len_control=0" ;;
    *) lengths="-max_len=4096" ;;
  esac
  echo "== $target: ${seconds}s"
  # shellcheck disable=SC2086
  if ! "build/fuzz/bin/$target" -max_total_time="$seconds" -print_final_stats=1 $lengths \
       -artifact_prefix="$crashes/" "$corpus" $seeds; then
    echo "== $target FAILED; the input is in $crashes" >&2
    status=1
  fi
done
exit $status
