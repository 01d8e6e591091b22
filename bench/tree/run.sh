#!/usr/bin/env bash
# The disk-usage benchmark: a "tree" scan through larkspin-harness against `du -s` and `gdu -n -p` on the
# same generated tree (1,000,000 files in 100,000 folders), with a warm cache, timed by hyperfine; byte
# totals checked against `du -s -B1`; peak memory from /usr/bin/time -v. Writes bench/results/tree.md.
#
# usage: bench/tree/run.sh [TREE]
#   TREE      a tree made by bench/tree/make_tree.py (default: make one in a temporary folder)
# environment:
#   BUILD     a Release build folder holding bin/larkspin-harness and the static libraries
#             (default: build/scanner-release)
#   RUNS      timed runs per command (default 10); WARMUP runs before them (default 2)
#   BEFORE    another build's larkspin-harness (an earlier commit) to time beside this one in the same
#             run, so that a change's cost is measured under the same load
#
# The harness scans with HOME pointing at the tree, profile linux, and the data folder and keychain
# file outside it, so the walk covers exactly the tree (plus /usr/share/applications, the linux profile's
# application folder, when it exists: a few kilobytes).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=${BUILD:-$source_dir/build/scanner-release}
runs=${RUNS:-10}
warmup=${WARMUP:-2}
harness=$build/bin/larkspin-harness
out=$source_dir/bench/results/tree.md

for tool in hyperfine du gdu /usr/bin/time python3 c++ pkg-config; do
    command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing" >&2; exit 1; }
done
[ -x "$harness" ] || { echo "run.sh: no harness at $harness (cmake --build $build --target larkspin-harness)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/larkspin-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

if [ $# -ge 1 ]; then
    tree=$(cd "$1" && pwd)
else
    echo "Generating the tree…" >&2
    tree=$(python3 "$here/make_tree.py" "$work/tree")
fi

# The exact-bytes checker: the scanner's walk on one thread and on several, compared row for row.
c++ -std=c++20 -O2 -I"$source_dir/src" "$here/walk_check.cpp" -o "$work/walk_check" \
    -Wl,--start-group "$build/liblarkspin_app.a" "$build/liblarkspin_engine.a" "$build/liblarkspin_store.a" "$build/liblarkspin_platform.a" \
    "$build/liblarkspin_base.a" -Wl,--end-group \
    $(pkg-config --libs libutf8proc libplist-2.0 libcurl openssl) -lpthread

echo '{"id":1,"cmd":"scan","args":{"sections":["tree"]}}' >"$work/scan.json"
mkdir -p "$work/xdg"
cat >"$work/larkspin.sh" <<EOF
#!/bin/sh
exec env -i PATH=/usr/bin:/bin HOME="$tree" XDG_DATA_HOME="$work/xdg" "$harness" --profile linux \
    --keychain "$work/keychain.json" <"$work/scan.json" >"$work/scan.out"
EOF
chmod +x "$work/larkspin.sh"
if [ -n "${BEFORE:-}" ]; then
    sed -e "s|$harness|$BEFORE|" -e "s|scan.out|before.out|" "$work/larkspin.sh" >"$work/before.sh"
    chmod +x "$work/before.sh"
fi

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "Warming the cache…" >&2
du -s "$tree" >/dev/null

hyperfine --warmup "$warmup" --runs "$runs" --export-json "$work/hyperfine.json" \
    -n "larkspin tree" "$work/larkspin.sh" \
    -n "du -s" "du -s '$tree'" \
    -n "gdu -n -p" "gdu -n -p '$tree'"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
# The earlier build against this one, interleaved round by round so that both meet the same load.
if [ -n "${BEFORE:-}" ]; then
    python3 "$here/../dups/timing.py" "$work/before.json" "$runs" "$warmup" \
        "this build" "$work/larkspin.sh" "earlier build" "$work/before.sh"
fi

# Peak memory, one run each.
peak() { /usr/bin/time -v "$@" 2>&1 >/dev/null | sed -n 's/.*Maximum resident set size (kbytes): //p'; }
mem_larkspin=$(peak "$work/larkspin.sh")
mem_du=$(peak du -s "$tree")
mem_gdu=$(peak gdu -n -p "$tree")

du_bytes=$(du -s -B1 "$tree" | cut -f1)
"$work/walk_check" "$tree" >"$work/walk_check.txt" || true
walk_bytes=$(sed -n 's/^bytes=//p' "$work/walk_check.txt")
identical=$(sed -n 's/^rows and sizes identical: //p' "$work/walk_check.txt")
files=$(find "$tree" -type f | wc -l)
folders=$(find "$tree" -type d | wc -l)

python3 - "$work" "$tree" "$out" <<EOF
import json, os, platform, subprocess, sys, datetime
work, tree, out = sys.argv[1:4]
results = {r["command"]: r for r in json.load(open(os.path.join(work, "hyperfine.json")))["results"]}
scan = json.loads(open(os.path.join(work, "scan.out")).read().splitlines()[-1])
rows = scan["value"]["tree"]["rows"]
root_row = next(r for r in rows if r[0] == tree)
def t(name):
    r = results[name]
    return r["mean"], r["stddev"], r["user"], r["system"], r["min"]
lk, du, gdu = t("larkspin tree"), t("du -s"), t("gdu -n -p")
cpu = subprocess.run(["sh", "-c", "lscpu | sed -n 's/^Model name: *//p'"], capture_output=True, text=True).stdout.strip()
fs = subprocess.run(["df", "-T", tree], capture_output=True, text=True).stdout.splitlines()[-1].split()[1]
du_bytes, walk_bytes = int("$du_bytes"), int("$walk_bytes" or 0)
lines = [
    "# Tree benchmark",
    "",
    f"Measured {datetime.date.today()} by bench/tree/run.sh on {platform.node() or 'this machine'}: {os.cpu_count()} processors "
    f"({cpu}), {round(os.sysconf('SC_PAGE_SIZE') * os.sysconf('SC_PHYS_PAGES') / 2**30)} GiB memory, Linux "
    f"{platform.release()}, the tree on {fs}. Load average before / after: $load_before / $load_after "
    "(the machine was shared with other work while it ran).",
    "",
    f"Tree: {int('$files'):,} files in {int('$folders'):,} folders made by bench/tree/make_tree.py (small files of "
    "1–9,000 bytes and five 60,000,000-byte allocated files; 25 files have a second name). Warm cache (one du before, $warmup warm-up runs each), "
    f"$runs timed runs each, hyperfine.",
    "",
    "What is timed: the whole process. larkspin = larkspin-harness (Release) started with HOME at the tree, "
    "answering one \`scan\` of the \"tree\" section and exiting; that includes start-up, the walk (on as many threads "
    "as processors, at most 4), registering the rows, writing the reply and the storage history.",
    "",
    "| command | mean (s) | ± (s) | min (s) | user (s) | system (s) | mean / du | mean / gdu | peak memory (MB) |",
    "|---|---|---|---|---|---|---|---|---|",
]
for name, r, mem in (("larkspin tree", lk, "$mem_larkspin"), ("du -s", du, "$mem_du"), ("gdu -n -p", gdu, "$mem_gdu")):
    lines.append(f"| {name} | {r[0]:.3f} | {r[1]:.3f} | {r[4]:.3f} | {r[2]:.3f} | {r[3]:.3f} | {r[0] / du[0]:.2f} | "
                 f"{r[0] / gdu[0]:.2f} | {int(mem) / 1024:.1f} |")
if os.path.exists(os.path.join(work, "before.json")):
    ab = {r["command"]: r for r in json.load(open(os.path.join(work, "before.json")))["results"]}
    now, earlier = ab["this build"], ab["earlier build"]
    lines += ["", f"This build against the earlier one (${BEFORE:-}), the two interleaved round by round "
              f"($runs rounds): wall-clock median {now['median']:.3f} s against {earlier['median']:.3f} s "
              f"({now['median'] / earlier['median']:.3f} ×), processor time {now['user'] + now['system']:.3f} s "
              f"against {earlier['user'] + earlier['system']:.3f} s "
              f"({(now['user'] + now['system']) / (earlier['user'] + earlier['system']):.3f} ×; user "
              f"{now['user']:.3f} against {earlier['user']:.3f} s)."]
cpu_ratio = (lk[2] + lk[3]) / (du[2] + du[3])
lines += [
    "",
    f"CPU time (user + system) of larkspin against du: {cpu_ratio:.2f}. When other work keeps the processors "
    "busy, wall-clock times also depend on how the scheduler shares them out: the scanner's threads compete for "
    "a share each where du's one thread competes for one. CPU time does not depend on that.",
    "",
    "Byte totals:",
    "",
    f"- \`du -s -B1\`: {du_bytes:,} bytes.",
    f"- the scanner's walk (bench/tree/walk_check.cpp, exact): {walk_bytes:,} bytes — "
    f"{'equal' if walk_bytes == du_bytes else 'DIFFERENT'}.",
    f"- the harness's row for the tree: {root_row[1]} MB (du: {round(du_bytes / 100000) / 10} MB).",
    f"- the walk on one thread and on several gave identical rows and sizes: $identical "
    f"({sum(1 for r in rows if r[0] == tree or r[0].startswith(tree + '/'))} rows for the tree).",
    "",
    "Targets: no slower than gdu, at most 0.6 × du, peak memory at most 120 MB.",
    "",
    "The walk alone (walk_check: the scanner's walk inside one process, no harness, first on one thread, then on "
    "as many as processors), once:",
    "",
    "\`\`\`",
    open(os.path.join(work, "walk_check.txt")).read().strip(),
    "\`\`\`",
]
open(out, "w").write("\n".join(lines) + "\n")
print("\n".join(lines))
EOF
