#!/usr/bin/env python3
"""Times shell commands interleaved: every round runs each command once, in turn, so that a change in
the machine's other load during the run falls on all of them alike (hyperfine runs all the runs of one
command before the next, which on a shared machine can put one tool in a busy minute and another in a
quiet one). Writes hyperfine's JSON form (results: command, mean, stddev, median, min, max, user, system,
times) so report.py reads either.

Usage: timing.py OUT.json RUNS WARMUP NAME COMMAND [NAME COMMAND]...
Each command runs through /bin/sh with its output thrown away; user and system time are the command's
own and its children's (getrusage of the finished child).
"""

import json
import os
import statistics
import subprocess
import sys
import time


def once(command):
    start = time.perf_counter()
    before = os.times()
    subprocess.run(["/bin/sh", "-c", command], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    after = os.times()
    wall = time.perf_counter() - start
    return wall, after.children_user - before.children_user, after.children_system - before.children_system


def main():
    out, runs, warmup, pairs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:]
    if len(pairs) % 2 or not pairs:
        sys.exit(__doc__)
    commands = list(zip(pairs[0::2], pairs[1::2]))
    measured = {name: [] for name, _ in commands}
    for round_ in range(warmup + runs):
        for name, command in commands:
            result = once(command)
            if round_ >= warmup:
                measured[name].append(result)
        print(f"round {round_ + 1} of {warmup + runs} done", file=sys.stderr)
    results = []
    for name, _ in commands:
        walls = [m[0] for m in measured[name]]
        results.append({
            "command": name,
            "mean": statistics.mean(walls),
            "stddev": statistics.stdev(walls) if len(walls) > 1 else 0.0,
            "median": statistics.median(walls),
            "min": min(walls),
            "max": max(walls),
            "user": statistics.mean(m[1] for m in measured[name]),
            "system": statistics.mean(m[2] for m in measured[name]),
            "times": walls,
        })
    with open(out, "w") as f:
        json.dump({"results": results}, f, indent=1)


if __name__ == "__main__":
    main()
