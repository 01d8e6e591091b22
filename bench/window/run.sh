#!/usr/bin/env bash
# Benchmarks the desktop program against the floor, a bare WebKitGTK program of the same kind (floor.c):
# cold starts of the two, interleaved, to the page's hello reply drawn (start.js); then, in runs of their
# own, a 100,000-row result crossing Larkspin's channel (bench.js). Not part of the test suite.
#
# Usage: bench/window/run.sh [LARKSPIN]   default build/release/bin/larkspin (cmake --preset release &&
#                                         cmake --build --preset release)
# Environment: RUNS (starts of each program, default 30), ROWS_RUNS (runs of the transfer, five
# transfers each, default 5).
#
# Every start gets a fresh home folder, its own D-Bus session bus, its own unlocked GNOME Keyring and its
# own Xvfb (tests/e2e/run_window.sh), so each Larkspin start is a first start: the data folder and the
# sealing key are made anew. Two measures of each start:
#   mark  the program's own: from its static initialisation (before main) to the page's mark;
#   exec  from the moment the program is executed (the dynamic loader's work included) to the same mark.
# Both programs mark the same way: once the hello reply is drawn, one animation frame later.
# Writes the measured tables into bench/results/window.md between the "measured" markers, leaving the
# notes around them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=${1:-$root/build/release/bin/larkspin}
runs=${RUNS:-30}
rows_runs=${ROWS_RUNS:-5}
for tool in gcc pkg-config xvfb-run dbus-run-session gnome-keyring-daemon python3; do
    command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
done
[ -x "$bin" ] || { echo "no program at $bin: cmake --preset release && cmake --build --preset release" >&2; exit 2; }

floor=$root/build/bench-window/floor
mkdir -p "$(dirname "$floor")"
# shellcheck disable=SC2046
gcc -O2 -Wall -Wextra -o "$floor" "$here/floor.c" $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)

scratch=$(mktemp -d /tmp/larkspin-bench-window.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
python3 - "$bin" "$floor" "$runs" "$rows_runs" "$scratch" "$root" <<'PY'
import os, re, statistics, subprocess, sys, tempfile, time
binary, floor, runs, rows_runs, scratch, root = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6]

# Takes the clock (CLOCK_MONOTONIC, the clock both programs mark with) and becomes the program.
EXEC = ("import os, sys, time; print('exec', time.monotonic_ns() // 1000, flush=True); "
        "os.execv(sys.argv[1], sys.argv[1:])")

def run(name, argv):
    home = tempfile.mkdtemp(prefix=name, dir=scratch)
    out = subprocess.run([os.path.join(root, "tests/e2e/run_window.sh"), home, *argv],
                         capture_output=True, text=True, timeout=300)
    # The processes of a run take a moment to go (a web process that held a large heap most of all);
    # the next start should not share the machine with them.
    time.sleep(1)
    return out

def start(name, argv):
    out = run(name, ["python3", "-c", EXEC, *argv])
    e = re.search(r"^exec ([0-9]+)$", out.stdout, re.M)
    m = re.search(r"^mark hello ([0-9.]+) ([0-9]+)$", out.stdout, re.M)
    if not e or not m or out.returncode != 0:
        sys.exit(f"a start of {name} did not finish:\n{out.stdout}\n{out.stderr}")
    return out.stdout, float(m.group(1)), (int(m.group(2)) - int(e.group(1))) / 1000.0

load_before = os.getloadavg()
measured = {"floor": ([], []), "larkspin": ([], [])}
rows = []
for i in range(runs):
    # Which program goes first alternates, so neither always follows the other.
    order = ["floor", "larkspin"] if i % 2 == 0 else ["larkspin", "floor"]
    for name in order:
        argv = [floor] if name == "floor" else [binary, "--self-test", os.path.join(root, "bench/window/start.js")]
        _, mark, since_exec = start(name, argv)
        measured[name][0].append(mark)
        measured[name][1].append(since_exec)
load_after = os.getloadavg()
for i in range(rows_runs):
    out = run("rows", [binary, "--self-test", os.path.join(root, "bench/window/bench.js")]).stdout
    r = re.search(r"^rows-ms (.*)$", out, re.M)
    if not r:
        sys.exit("the rows transfer did not finish:\n" + out)
    rows.extend(float(x) for x in r.group(1).split())

med = statistics.median
def line(name, values, extra=""):
    return f"| {name} | {med(values):.1f} | {min(values):.1f} | {max(values):.1f} |{extra}"
def paired(a, b):
    return [x / y for x, y in zip(a, b)]
fm, fe = measured["floor"]
lm, le = measured["larkspin"]
cpu = subprocess.run(["sh", "-c", "grep -m1 'model name' /proc/cpuinfo | cut -d: -f2"], capture_output=True, text=True).stdout.strip()
table = "\n".join([
    f"Measured {time.strftime('%Y-%m-%d')} on {os.cpu_count()} cores ({cpu}), Xvfb, software rendering, "
    f"{runs} cold starts of each program interleaved, then {len(rows)} transfers. Program: {binary}. "
    f"Load average (1 min) {load_before[0]:.2f} before the starts, {load_after[0]:.2f} after.", "",
    "| start to the hello reply drawn (ms) | median | min | max |", "|---|---|---|---|",
    line("floor, own mark", fm), line("Larkspin, own mark", lm),
    line("floor, from exec", fe), line("Larkspin, from exec", le), "",
    f"Ratio of the medians, Larkspin / floor: **{med(lm) / med(fm):.3f}** (own mark), "
    f"**{med(le) / med(fe):.3f}** (from exec); target ≤ 1.10 on both. The median of the ratios of the "
    f"starts made one after the other (which the machine's changing load touches less): "
    f"{med(paired(lm, fm)):.3f} (own mark), {med(paired(le, fe)):.3f} (from exec).", "",
    "| 100,000 tree rows, request to reply in the page (ms) | median | min | max |", "|---|---|---|---|",
    line("Larkspin", rows),
])
print(table)

path = os.path.join(root, "bench/results/window.md")
begin, end = "<!-- measured: bench/window/run.sh writes between these markers -->", "<!-- end of measured -->"
old = open(path).read() if os.path.exists(path) else f"# Desktop program benchmark\n\n{begin}\n{end}\n"
if begin not in old or end not in old:
    old = f"# Desktop program benchmark\n\n{begin}\n{end}\n\n" + old
head, rest = old.split(begin, 1)
_, tail = rest.split(end, 1)
with open(path, "w") as f:
    f.write(f"{head}{begin}\n{table}\n{end}{tail}")
PY
