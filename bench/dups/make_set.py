#!/usr/bin/env python3
"""Generates the file set the duplicate-finder benchmark searches: about 60,000 files of real,
pseudo-random bytes in a home-shaped folder, about 20 % of them extra copies of another file, with
same-size files that differ only in the middle or in the tail among them.

Shape:
    SET/home/{Desktop,Documents,Downloads,Movies,Music,Pictures,Projects}/s00…s19/t0…t9/
Files go into those 1,400 leaf folders at random (seeded: two runs make the same set).

  small files (below 1,000,000 bytes, what the finder never considers at its smallest setting):
    45,500 originals of 1 to 32 KiB, 11,375 copies of them, 300 pairs of 100,000-byte files that differ
    only in their last byte (beyond a fingerprint of the first 64 KiB), 300 pairs that differ in the
    middle of a 200,000-byte file.
  large files (1,000,000 to 1,250,000 bytes):
    2,000 originals, 500 copies (some originals get two or three), 200 files of the same size as an
    original and the same first and last 64 KiB that differ in one byte of the middle, 100 that differ
    in the last byte before the last 64 KiB, 100 that differ in one byte of the last 64 KiB.

So the finder's own rules never decide anything here except the size minimum: there are no hidden
files or folders, no folder named like a build or package folder, no packages, no links, no hard
links and no sparse files. Duplicate groups below 1,000,000 bytes exist on purpose; the comparison with
other tools leaves them out (the finder does not consider them), and the timed runs are made both with
and without the other tools' own size limit.

Writes SET/manifest.json: the groups of identical large files as lists of paths.

Usage: make_set.py [SET]   (default: a new folder under $TMPDIR or /tmp); prints the folder.
"""

import json
import os
import random
import sys
import tempfile

TOPS = ["Desktop", "Documents", "Downloads", "Movies", "Music", "Pictures", "Projects"]
SUBS, LEAVES = 20, 10
FP = 65_536
MIN_LARGE, MAX_LARGE = 1_000_000, 1_250_000


def leaf_folders(home):
    return [os.path.join(home, top, f"s{s:02d}", f"t{t}")
            for top in TOPS for s in range(SUBS) for t in range(LEAVES)]


class Writer:
    def __init__(self, home, rng):
        self.rng = rng
        self.folders = leaf_folders(home)
        for folder in self.folders:
            os.makedirs(folder, exist_ok=True)
        self.count = 0
        self.bytes = 0

    def put(self, data, stem, ext):
        """Writes data as a new file in a random folder and answers its path."""
        self.count += 1
        path = os.path.join(self.rng.choice(self.folders), f"{stem}-{self.count:05d}{ext}")
        with open(path, "wb") as out:
            out.write(data)
        self.bytes += len(data)
        return path


def changed(data, offset):
    b = bytearray(data)
    b[offset] ^= 0x5A
    return bytes(b)


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="larkspin-dups-")
    home = os.path.join(target, "home")
    if os.path.exists(home):
        sys.exit(f"{home} exists already")
    rng = random.Random(20240607)
    w = Writer(home, rng)
    exts = [".pdf", ".jpg", ".txt", ".docx", ".png", ".mp3", ".zip", ".csv"]

    # Small files: originals, copies of a fifth of them on average, and same-size pairs whose
    # difference a partial fingerprint would miss.
    small = []
    for _ in range(45_500):
        data = rng.randbytes(rng.randint(1_024, 32_768))
        small.append(data)
        w.put(data, "note", rng.choice(exts))
    for _ in range(11_375):
        w.put(rng.choice(small), "copy", ".bak")
    for _ in range(300):
        data = rng.randbytes(100_000)
        w.put(data, "tail", ".dat")
        w.put(changed(data, 99_999), "tail", ".dat")
        data = rng.randbytes(200_000)
        w.put(data, "mid", ".dat")
        w.put(changed(data, 100_000), "mid", ".dat")

    # Large files.
    groups = []
    originals = []
    for _ in range(2_000):
        data = rng.randbytes(rng.randint(MIN_LARGE, MAX_LARGE))
        path = w.put(data, "media", rng.choice(exts))
        originals.append(data)
        groups.append([path])
    copies = 0
    while copies < 500:
        i = rng.randrange(len(originals))
        for _ in range(min(rng.choice([1, 1, 1, 1, 2, 3]), 500 - copies)):
            groups[i].append(w.put(originals[i], "copy", ".bak"))
            copies += 1
    # Same size and same first and last 64 KiB, one byte different: in the middle, just before the
    # last 64 KiB, and inside it. Each of these files is unique.
    # Every variant comes from a different original, so no two variants are identical by chance.
    sources = iter(rng.sample(range(len(originals)), 400))
    for count, where in ((200, "middle"), (100, "before-tail"), (100, "tail")):
        for _ in range(count):
            data = originals[next(sources)]
            n = len(data)
            if where == "middle":
                offset = rng.randint(FP, n - FP - 1)
            elif where == "before-tail":
                offset = n - FP - 1
            else:
                offset = rng.randint(n - FP, n - 1)
            w.put(changed(data, offset), where, ".bin")

    manifest = sorted(sorted(g) for g in groups if len(g) >= 2)
    with open(os.path.join(target, "manifest.json"), "w") as out:
        json.dump({"files": w.count, "bytes": w.bytes, "largeGroups": manifest}, out)
    print(target)
    print(f"{w.count} files, {w.bytes / 1e9:.2f} GB, {len(manifest)} large duplicate groups",
          file=sys.stderr)


if __name__ == "__main__":
    main()
