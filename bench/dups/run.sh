#!/usr/bin/env bash
# The duplicate finder's benchmark: the "dup" section of a scan through the headless harness against
# `jdupes -r`, `rdfind -dryrun true` and `rmlint -T df` (its default hashing, and byte for byte with
# --algorithm=paranoid) on a generated set of about 60,000 files (make_set.py), timed in one run, the
# commands interleaved (timing.py). Checks first that the finder's groups equal jdupes's and rmlint's (check_groups.py), then
# writes bench/results/dups.md. The tools it needs are listed in bench/dups/packages.txt (README.md).
#
# Usage: bench/dups/run.sh [SET]      SET: the set's folder (made when it has no manifest.json yet);
#                                     default $TMPDIR/larkspin-dups-set or /tmp/larkspin-dups-set.
# Environment: RUNS (timed rounds, default 10), WARMUP (rounds before them, default 2), SLOW=1, BUILD (the Release build
# folder, default build/dups-release).
#
# The harness is a Release build of its own in $BUILD. Every tool runs with a warm page
# cache (the warm-up rounds read the set); nothing here drops caches, since the machine is shared.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
set_dir=${1:-${TMPDIR:-/tmp}/larkspin-dups-set}
runs=${RUNS:-10}
warmup=${WARMUP:-2}
build=${BUILD:-$repo/build/dups-release}
results=$repo/bench/results/dups.md

for tool in hyperfine jdupes rdfind rmlint cmake python3; do
    command -v "$tool" >/dev/null || { echo "needs $tool (see bench/dups/README.md)" >&2; exit 2; }
done

# GCC 12 at -O3 reports a false -Wrestrict in code that builds clean at -O0; it is not made an error here.
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-Wno-error=restrict >/dev/null
cmake --build "$build" --target larkspin-harness -j2 >/dev/null
harness=$build/bin/larkspin-harness

if [ ! -f "$set_dir/manifest.json" ]; then
    python3 "$here/make_set.py" "$set_dir" >/dev/null
fi
home=$set_dir/home

# The finder's roots: the home's visible folders other than Library and Applications. The other tools
# get the same folders, so none of them reads the harness's own data or keychain file in the home.
roots=()
for dir in "$home"/*/; do
    dir=${dir%/}
    case $(basename "$dir") in Library | Applications) continue ;; esac
    [ -L "$dir" ] || roots+=("$dir")
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
request=$work/scan.jsonl
echo '{"id":1,"cmd":"scan","args":{"sections":["dup"]}}' >"$request"

# The finder's settings at their defaults (smallest file 1 MB): a settings file left by an earlier
# experiment would change what is searched.
printf '%s\n' '{"id":1,"cmd":"saveSettings","args":{"settings":{"dupMin":1}}}' | HOME=$home "$harness" >/dev/null

echo "checking the groups against jdupes and rmlint…" >&2
python3 "$here/check_groups.py" "$harness" "$set_dir" 1000000 >"$work/check.json" || {
    cat "$work/check.json" >&2
    echo "the groups differ from jdupes's or rmlint's; no timing written" >&2
    exit 1
}

echo "timing…" >&2
# rdfind writes results.txt into its working folder: it runs in the scratch folder. rmlint looks for
# duplicate files only (-T df; its other kinds of lint are not the finder's work) and writes its list in
# fdupes's form to nowhere instead of its default script and JSON files; its 1 MB is 1,000,000 bytes.
# On a disk that says it is rotational (a virtual disk usually does) rmlint's default mode first syncs
# every file and reads its extents to plan the reading order; it is timed so and with --without-fiemap.
# rmlint in its default mode over every small file takes minutes per run here: SLOW=1 adds it (3 runs).
# Its report goes to a file of the scratch folder: rmlint writes an output by replacing the path, which
# for /dev/null would put a plain file in place of the device.
rmlint="rmlint -T df -o fdupes:$work/rmlint.out"
# Interleaved (timing.py): each round runs every command once, so the machine's other load falls on all
# of them alike.
python3 "$here/timing.py" "$work/times.json" "$runs" "$warmup" \
    "larkspin dup section (harness)" "HOME='$home' '$harness' <'$request'" \
    "jdupes -r" "jdupes -r -q ${roots[*]}" \
    "rdfind -dryrun true" "cd '$work' && rdfind -dryrun true ${roots[*]}" \
    "rmlint -T df --without-fiemap" "$rmlint --without-fiemap ${roots[*]}" \
    "rmlint -T df --algorithm=paranoid --without-fiemap" "$rmlint --algorithm=paranoid --without-fiemap ${roots[*]}" \
    "jdupes -r, files of 1 MB and more" "jdupes -r -q -X size+=:1000000 ${roots[*]}" \
    "rdfind -dryrun true, files of 1 MB and more" "cd '$work' && rdfind -dryrun true -minsize 1000000 ${roots[*]}" \
    "rmlint -T df, files of 1 MB and more" "$rmlint --size 1M ${roots[*]}" \
    "rmlint -T df --algorithm=paranoid, files of 1 MB and more" "$rmlint --size 1M --algorithm=paranoid ${roots[*]}" \
    "rmlint -T df --without-fiemap, files of 1 MB and more" "$rmlint --size 1M --without-fiemap ${roots[*]}" \
    "rmlint -T df --algorithm=paranoid --without-fiemap, files of 1 MB and more" \
    "$rmlint --size 1M --algorithm=paranoid --without-fiemap ${roots[*]}" \
    >&2
times=("$work/times.json")
if [ "${SLOW:-0}" = 1 ]; then
    hyperfine --warmup 1 --runs 3 --export-json "$work/slow.json" \
        -n "rmlint -T df" "$rmlint ${roots[*]}" \
        -n "rmlint -T df --algorithm=paranoid" "$rmlint --algorithm=paranoid ${roots[*]}" >&2
    times+=("$work/slow.json")
fi

python3 "$here/report.py" "$set_dir" "$work/check.json" "${times[@]}" >"$results"
echo "wrote $results" >&2
