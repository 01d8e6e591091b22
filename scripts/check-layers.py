#!/usr/bin/env python3
"""Fails when an include in the sources runs back up the layers.

The layers, lowest first: base, platform, store, the engines, app, the hosts. A file may include its own
layer's headers and those of any layer below; the engines may include each other. Only the Linux services
and the desktop host may include the GUI and keyring libraries' headers, and only the hosts may include the
fakes or the Linux services directly.

Usage: check-layers.py [SRC_DIR]   (default: the src folder beside this script's folder)
"""
import pathlib
import re
import sys

ENGINES = ("scan", "protect", "vuln", "tools", "health", "automation", "menubar", "housekeeping")
RANK = {"base": 0, "platform": 1, "store": 2, **{e: 3 for e in ENGINES}, "app": 4, "host": 5}
# Headers of system libraries that belong to one place only.
SYSTEM_ONLY = {
    "gtk/": ("host/gtk",),
    "gdk/": ("host/gtk",),
    "webkit2/": ("host/gtk",),
    "security/pam": ("host/gtk",),
    "libsecret/": ("platform/linux",),
    "libayatana-appindicator/": ("host/gtk", "platform/linux"),
}
LOCAL = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SYSTEM = re.compile(r'^\s*#\s*include\s+<([^>]+)>', re.M)


def layer_of(relative: str) -> str:
    return relative.split("/", 1)[0]


def check(src: pathlib.Path) -> list[str]:
    faults = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".h", ".c") or not path.is_file():
            continue
        rel = path.relative_to(src).as_posix()
        own = layer_of(rel)
        if own not in RANK:
            faults.append(f"{rel}: folder '{own}' is in no layer (add it to scripts/check-layers.py)")
            continue
        text = path.read_text(errors="replace")
        for target in LOCAL.findall(text):
            if "/" not in target:
                continue
            other = layer_of(target)
            if other not in RANK:
                continue  # a generated or third-party header
            if RANK[other] > RANK[own]:
                faults.append(f"{rel}: includes {target}, which lies above it ({other} over {own})")
            elif target.startswith(("platform/fake/", "platform/linux/")) and own != "host" and \
                    not rel.startswith(target.rsplit("/", 1)[0] + "/"):
                faults.append(f"{rel}: includes {target}; only the hosts choose real or fake services")
        for target in SYSTEM.findall(text):
            for prefix, allowed in SYSTEM_ONLY.items():
                if target.startswith(prefix) and not rel.startswith(allowed):
                    faults.append(f"{rel}: includes <{target}>, which only {', '.join(allowed)} may")
    return faults


def main() -> int:
    src = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src"
    faults = check(src)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) run against the layers")
        return 1
    print("every include runs down the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
