#!/usr/bin/env python3
"""Writes the duplicate-finder benchmark's results as Markdown on stdout.

Usage: report.py SET CHECK.json TIMES.json...
  SET         the generated set (its manifest.json gives the file count and bytes)
  CHECK.json  check_groups.py's summary
  TIMES.json  hyperfine's --export-json output, one file or more; the first command of the first is the
              finder, then the other tools as asked and with a 1 MB minimum
"""

import datetime
import json
import os
import platform
import subprocess
import sys

OURS = "larkspin dup section (harness)"
# The other tool's command name → the largest allowed ratios of ours to its: wall-clock time, processor
# time (user + system).
TARGETS = {
    "jdupes -r": {"wall": 0.5, "processor": 0.5},
    "rdfind -dryrun true": {"wall": 0.7},
    "rmlint -T df --algorithm=paranoid": {"wall": 0.8},
    "rmlint -T df --algorithm=paranoid --without-fiemap": {"wall": 0.8},
    "jdupes -r, files of 1 MB and more": {"wall": 0.5, "processor": 0.5},
    "rdfind -dryrun true, files of 1 MB and more": {"wall": 0.7},
    "rmlint -T df --algorithm=paranoid, files of 1 MB and more": {"wall": 0.8},
    "rmlint -T df --algorithm=paranoid --without-fiemap, files of 1 MB and more": {"wall": 0.8},
}


def run(*args):
    try:
        return subprocess.run(args, capture_output=True, text=True, timeout=30).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return ""


def machine(set_dir):
    cpu = ""
    for line in run("lscpu").splitlines():
        if line.startswith("Model name:"):
            cpu = line.split(":", 1)[1].strip()
    memory = ""
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                memory = f"{int(line.split()[1]) / 1024 / 1024:.1f} GiB"
    fs = run("findmnt", "-n", "-o", "FSTYPE", "-T", set_dir)
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    return [
        ("Processor", f"{cpu}, {os.cpu_count()} logical processors"),
        ("Memory", memory),
        ("Kernel", platform.release()),
        ("File system of the set", fs),
        ("Load average when the report was written (1, 5, 15 min)", load),
        ("jdupes", run("jdupes", "-v").splitlines()[0] if run("jdupes", "-v") else "?"),
        ("rdfind", run("rdfind", "-v")),
        ("rmlint", run("rmlint", "--version").splitlines()[0] if run("rmlint", "--version") else "?"),
    ]


def main():
    set_dir, check_path, times_paths = sys.argv[1], sys.argv[2], sys.argv[3:]
    with open(os.path.join(set_dir, "manifest.json")) as f:
        manifest = json.load(f)
    results = {}
    for times_path in times_paths:
        with open(times_path) as f:
            results.update({r["command"]: r for r in json.load(f)["results"]})
    with open(check_path) as f:
        check = json.load(f)
    ours = results[OURS]

    out = []
    w = out.append
    w("# Duplicate finder benchmark")
    w("")
    w(f"Written by `bench/dups/run.sh` on {datetime.date.today().isoformat()}. Every number below was "
      "measured in that run; nothing is edited by hand.")
    w("")
    w("## Machine")
    w("")
    w("| | |")
    w("|---|---|")
    for key, value in machine(set_dir):
        w(f"| {key} | {value} |")
    w("")
    w("The machine is shared: other processes were running, so absolute times vary from run to run. "
      "Processor time (user + system) is shown beside the wall-clock time because it depends less on "
      "the other load. All runs read a warm page cache (the warm-up rounds read the set first).")
    w("")
    w("## The set")
    w("")
    w(f"`bench/dups/make_set.py`: {manifest['files']:,} files, {manifest['bytes'] / 1e9:.2f} GB, in "
      "1,400 leaf folders under seven home folders. About 20 % of the files are extra copies of another "
      "file; same-size files that differ only in the middle, just before the last 64 KiB, or in the last "
      "64 KiB are among them, and 100,000- and 200,000-byte pairs that differ in the tail or the middle. "
      "Duplicates below 1,000,000 bytes exist on purpose: the finder never considers them (its smallest "
      "\"dupMin\" setting is 1 MB), so the tools are timed both as asked (`jdupes -r`, `rdfind -dryrun "
      "true`, `rmlint -T df`, which also work through every small file) and with their own 1 MB minimum, "
      "which is the like-for-like comparison. rmlint is run for duplicate files only (`-T df`), in its "
      "default mode (hashing) and with `--algorithm=paranoid` (byte for byte, as the finder confirms). The set has no hidden files, skip folders, packages, links, hard links "
      "or sparse files, so the finder's other rules take nothing out.")
    w("")
    w("## Groups")
    w("")
    w(f"- The finder: {check['ourGroups']} groups, {check['ourFiles']} files.")
    w(f"- `jdupes -r`: {check['jdupesGroups']:,} groups, {check['jdupesFiles']:,} files; "
      f"{check['jdupesGroupsAtOrAboveMinimum']} of its groups hold files of 1,000,000 bytes or more.")
    w(f"- `rmlint -T df --algorithm=paranoid --size 1M`: {check['rmlintGroups']} groups.")
    w(f"- The finder's groups equal those {check['jdupesGroupsAtOrAboveMinimum']} groups of jdupes (compared as "
      f"sets of path sets): **{'yes' if check['equalToJdupes'] else 'no'}**; rmlint's: "
      f"**{'yes' if check['equalToRmlint'] else 'no'}**. They equal the "
      f"{check['manifestGroups']} groups of large identical files the generator wrote: "
      f"**{'yes' if check['equalToManifest'] else 'no'}**.")
    w("")
    w("## Times")
    w("")
    w("| Command | Wall mean ± σ (s) | Wall min (s) | User (s) | System (s) | Our wall / theirs | "
      "Our processor time / theirs | Target |")
    w("|---|---|---|---|---|---|---|---|")
    ours_cpu = ours["user"] + ours["system"]
    for name, r in results.items():
        cpu = r["user"] + r["system"]
        if name == OURS:
            ratio, cpu_ratio, target = "", "", ""
        else:
            wall, processor = ours["mean"] / r["mean"], ours_cpu / cpu
            ratio, cpu_ratio = f"{wall:.2f}", f"{processor:.2f}"
            checks = []
            for kind, limit in TARGETS.get(name, {}).items():
                value = wall if kind == "wall" else processor
                checks.append(f"{kind} ≤ {limit} — {'met' if value <= limit else 'missed'}")
            target = "; ".join(checks)
        w(f"| {name} | {r['mean']:.3f} ± {r['stddev']:.3f} | {r['min']:.3f} | {r['user']:.3f} | "
          f"{r['system']:.3f} | {ratio} | {cpu_ratio} | {target} |")
    w("")
    w("rmlint's `--without-fiemap`: the set's disk says it is rotational, so rmlint's default mode syncs "
      "every file and reads its extents to plan a reading order for a spinning disk; the option leaves "
      "that out, which is faster here. Both are timed, and the targets are checked against both.")
    w("")
    w(f"{len(ours['times'])} timed rounds, each running every command once in turn (bench/dups/timing.py), "
      "so that the machine's other load falls on all of them alike; 3 hyperfine runs for rmlint in its "
      "default mode over every file, when it was timed at all (SLOW=1). The finder's time is the whole "
      "harness process: "
      "start, reading its settings, the scan of the \"dup\" section, and writing the reply with every "
      "group as JSON.")
    w("")
    print("\n".join(out))


if __name__ == "__main__":
    main()
