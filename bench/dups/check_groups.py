#!/usr/bin/env python3
"""Checks that the duplicate finder's groups equal jdupes's and rmlint's on a generated set.

Runs the harness's scan of the "dup" section with HOME at SET/home, and `jdupes -r` and `rmlint -T df
--algorithm=paranoid` over the same folders (the home's visible folders other than Library and
Applications, which are the finder's roots). The answers become sets of path sets. The other tools know
nothing of the finder's rules, so their groups are
first held to them: files below the minimum size, and files inside hidden folders, skip folders or
packages, are taken out, and groups left with fewer than two files are dropped. The generated set holds
nothing those folder rules would touch, so in practice only the size minimum takes anything out. The
groups of large files the generator wrote (SET/manifest.json) are compared too.

Usage: check_groups.py HARNESS SET [MIN_BYTES]   (MIN_BYTES: the finder's minimum, 1,000,000 by default)
Prints a JSON summary; exits 1 when the groups differ.
"""

import json
import os
import subprocess
import sys
import tempfile

SKIP_FOLDERS = {"node_modules", "bower_components", "vendor", "Pods", "Carthage", "DerivedData", ".build",
                "build", "dist", "target", ".gradle", "venv", ".venv", "site-packages", "__pycache__", ".tox",
                ".git", ".svn", ".hg", ".cargo", ".rustup"}
PACKAGE_SUFFIXES = (".app", ".appex", ".bundle", ".component", ".dsym", ".fcpbundle", ".framework",
                    ".imovielibrary", ".kext", ".key", ".logicx", ".mdimporter", ".mpkg", ".musiclibrary",
                    ".numbers", ".pages", ".photolibrary", ".photoslibrary", ".pkg", ".playground", ".plugin",
                    ".prefpane", ".qlgenerator", ".rtfd", ".saver", ".sparsebundle", ".systemextension",
                    ".tvlibrary", ".vst", ".vst3", ".wdgt", ".xcarchive", ".xcodeproj", ".xpc")


def roots_of(home):
    return [os.path.join(home, name) for name in sorted(os.listdir(home))
            if not name.startswith(".") and name not in ("Library", "Applications")
            and os.path.isdir(os.path.join(home, name)) and not os.path.islink(os.path.join(home, name))]


def ours(harness, home):
    request = json.dumps({"id": 1, "cmd": "scan", "args": {"sections": ["dup"]}}) + "\n"
    env = dict(os.environ, HOME=home)
    out = subprocess.run([harness], input=request, capture_output=True, text=True, env=env, check=True).stdout
    for line in out.splitlines():
        message = json.loads(line)
        if message.get("reply") == 1:
            if not message["ok"]:
                sys.exit(f"the scan failed: {message['value']}")
            return {frozenset(row[0] for row in group["files"]) for group in message["value"]["dup"]}
    sys.exit("the harness gave no answer to the scan")


def is_package(name):
    return any(name.lower().endswith(s) and len(name) > len(s) for s in PACKAGE_SUFFIXES)


def searched(path, root):
    """Whether the finder's folder rules let it see path (below one of its roots)."""
    parts = os.path.relpath(path, root).split(os.sep)
    for folder in parts[:-1]:
        if folder.startswith(".") or folder in SKIP_FOLDERS or is_package(folder):
            return False
    return not parts[-1].startswith(".")


def jdupes(roots, min_bytes):
    out = subprocess.run(["jdupes", "-r", "-q", *roots], capture_output=True, text=True, check=True).stdout
    raw, group = [], []
    for line in out.splitlines():
        if line:
            group.append(line)
        elif group:
            raw.append(group)
            group = []
    if group:
        raw.append(group)
    held = set()
    for group in raw:
        kept = [p for p in group if os.lstat(p).st_size >= min_bytes
                and any(p.startswith(r + "/") and searched(p, r) for r in roots)]
        if len(kept) >= 2:
            held.add(frozenset(kept))
    return raw, held


def rmlint(roots, min_bytes, scratch):
    """rmlint's byte-for-byte groups of files of min_bytes and more, held to the finder's folder rules."""
    out = os.path.join(scratch, "rmlint.json")
    subprocess.run(["rmlint", "-T", "df", "--algorithm=paranoid", "--size", str(min_bytes), "-o", f"json:{out}",
                    *roots], capture_output=True, check=True)
    with open(out) as f:
        entries = json.load(f)
    groups = {}
    for entry in entries:
        if entry.get("type") == "duplicate_file":
            groups.setdefault((entry["checksum"], entry["size"]), []).append(entry["path"])
    held = set()
    for group in groups.values():
        kept = [p for p in group if any(p.startswith(r + "/") and searched(p, r) for r in roots)]
        if len(kept) >= 2:
            held.add(frozenset(kept))
    return held


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    harness, set_dir = sys.argv[1], sys.argv[2]
    min_bytes = int(sys.argv[3]) if len(sys.argv) > 3 else 1_000_000
    home = os.path.join(set_dir, "home")
    roots = roots_of(home)
    mine = ours(harness, home)
    raw, theirs = jdupes(roots, min_bytes)
    with tempfile.TemporaryDirectory() as scratch:
        by_rmlint = rmlint(roots, min_bytes, scratch)
    with open(os.path.join(set_dir, "manifest.json")) as f:
        written = {frozenset(g) for g in json.load(f)["largeGroups"]}
    summary = {
        "ourGroups": len(mine),
        "ourFiles": sum(len(g) for g in mine),
        "jdupesGroups": len(raw),
        "jdupesFiles": sum(len(g) for g in raw),
        "jdupesGroupsAtOrAboveMinimum": len(theirs),
        "manifestGroups": len(written),
        "equalToJdupes": mine == theirs,
        "rmlintGroups": len(by_rmlint),
        "equalToRmlint": mine == by_rmlint,
        "equalToManifest": mine == written,
        "onlyOurs": [sorted(g) for g in list(mine - theirs)[:5]],
        "onlyJdupes": [sorted(g) for g in list(theirs - mine)[:5]],
        "onlyRmlint": [sorted(g) for g in list(by_rmlint - mine)[:5]],
    }
    print(json.dumps(summary, indent=1))
    sys.exit(0 if summary["equalToJdupes"] and summary["equalToRmlint"] and summary["equalToManifest"] else 1)


if __name__ == "__main__":
    main()
