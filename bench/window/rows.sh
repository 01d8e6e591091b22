#!/usr/bin/env bash
# The engine's part of the 100,000-row reply: building the rows and writing the reply script, timed
# inside one process (bench/window/rows.cpp) against the way it was made before, with a check that both
# give the same bytes. Writes bench/results/rows.md. Not part of the test suite.
#
# usage: bench/window/rows.sh
# environment: BUILD (a Release build folder; default build/bench-release, configured when missing),
#              ROWS (default 100000), ROUNDS (default 15)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD:-$root/build/bench-release}
rows=${ROWS:-100000}
rounds=${ROUNDS:-15}

if [ ! -f "$build/CMakeCache.txt" ]; then
    # Only the engine and the app are needed; the desktop program and the tests are left out.
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLARKSPIN_DESKTOP=OFF \
        -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build "$build" --target larkspin-bench-rows >/dev/null
out=$("$build/bin/larkspin-bench-rows" "$rows" "$rounds")
echo "$out" >&2

load=$(cut -d' ' -f1-3 /proc/loadavg)
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
python3 - "$out" "$load" "$cpu" "$root/bench/results/rows.md" <<'PY'
import sys, datetime
out, load, cpu, path = sys.argv[1:5]
values = {}
for line in out.splitlines():
    if line.startswith("#"):
        continue
    name, *rest = line.split()
    values[name] = rest
def row(label, key):
    b, bmin, a, amin = (float(x) for x in values[key])
    return f"| {label} | {b:.1f} | {bmin:.1f} | {a:.1f} | {amin:.1f} | {a / b:.2f} |"
lines = [
    "# The 100,000-row reply: the engine's part",
    "",
    f"Measured {datetime.date.today()} by bench/window/rows.sh (bench/window/rows.cpp, Release build) on "
    f"{cpu}; load average at the end: {load}. {values['rows'][0]} tree rows, {values['rounds'][0]} rounds, "
    f"the old and the new way alternating in each round.",
    "",
    "What is timed: making the rows' values from the walk's rows (build), and writing the reply script "
    f"the window hands to WebKit, {int(values['script-bytes'][0]):,} bytes (encode). The bytes of the "
    f"script made the new way equal those made the old way: {values['identical'][0]}.",
    "",
    "| ms | before, median | before, min | now, median | now, min | now / before |",
    "|---|---|---|---|---|---|",
    row("build", "build"),
    row("encode", "encode"),
    row("build + encode", "total"),
    row("build + encode, processor time of the thread", "cpu"),
    "",
    "Target: build + encode under 50 ms. The machine is shared: the wall-clock times include time other "
    "processes had the processor, the thread's processor time does not.",
]
open(path, "w").write("\n".join(lines) + "\n")
print("\n".join(lines))
PY
