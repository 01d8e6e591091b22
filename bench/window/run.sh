#!/usr/bin/env bash
# Benchmarks the desktop program: cold start to the page's hello reply, and a 100,000-row result
# crossing the channel. Needs a built program (default build/release/bin/larkspin). Writes
# bench/results/window.md. Not part of the test suite.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=${1:-$root/build/release/bin/larkspin}
runs=${RUNS:-10}
scratch=$(mktemp -d /tmp/larkspin-bench-window.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
python3 - "$bin" "$runs" "$scratch" "$root" <<'PY'
import os, re, statistics, subprocess, sys, time
binary, runs, scratch, root = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
starts, hellos, rows = [], [], []
for i in range(runs):
    home = os.path.join(scratch, f"home{i}")
    os.makedirs(home)
    # The virtual display and the private bus are started once per run by run_window.sh; the cold start
    # measured is the program's own mark, taken from its first moments to the page's hello reply.
    out = subprocess.run([os.path.join(root, "tests/e2e/run_window.sh"), home, binary, "--self-test",
                          os.path.join(root, "bench/window/bench.js")],
                         capture_output=True, text=True, timeout=300).stdout
    m = re.search(r"^mark hello ([0-9.]+)$", out, re.M)
    r = re.search(r"^rows-ms (.*)$", out, re.M)
    if not m or not r:
        sys.exit("the benchmark run did not finish:\n" + out)
    hellos.append(float(m.group(1)))
    rows.extend(float(x) for x in r.group(1).split())
def line(name, values, target):
    return f"| {name} | {statistics.median(values):.1f} | {min(values):.1f} | {max(values):.1f} | {target} |"
cpu = subprocess.run(["sh", "-c", "grep -m1 'model name' /proc/cpuinfo | cut -d: -f2"], capture_output=True, text=True).stdout.strip()
report = "\n".join([
    "# Desktop program benchmark", "",
    f"Measured {time.strftime('%Y-%m-%d')} on {os.cpu_count()} cores ({cpu}), Xvfb, software rendering, "
    f"{runs} cold starts and {len(rows)} transfers. Program: {binary}.", "",
    "| measure (ms) | median | min | max | target |", "|---|---|---|---|---|",
    line("start to hello reply", hellos, "≤ 400"),
    line("100,000 tree rows, request to reply in the page", rows, "≤ 150"), "",
    "Start is counted from the program's static initialisation (the dynamic loader's work before it is not",
    "included); the hello reply is marked when the page has drawn it, polled every 2 ms.",
])
os.makedirs(os.path.join(root, "bench/results"), exist_ok=True)
with open(os.path.join(root, "bench/results/window.md"), "w") as f:
    f.write(report + "\n")
print(report)
PY
