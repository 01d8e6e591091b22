#!/usr/bin/env python3
"""Generates the tree the disk-usage benchmark walks: 100,000 folders holding 1,000,000 small files with
real bytes, plus a handful of large allocated files so that the walk also produces rows.

Shape (every folder holds ten files of 1 to 9,000 bytes):
    root/                  ten files
      a0 … a9/             10 folders
        b0 … b9/           100 folders
          c0 … c9/         1,000 folders
            d0 … d98/      98,889 folders (98 or 99 below each c folder)
That is 1 + 10 + 100 + 1,000 + 98,889 = 100,000 folders and 1,000,000 files. Five files of 60,000,000
bytes are allocated with fallocate (blocks reserved, not sparse) at levels 2 to 5. 25 files have a
second name (hard links): each big file in another top folder, and 20 small files elsewhere in the
tree; du counts each once, and so must the scan.

Usage: make_tree.py [FOLDER]   (default: a new folder under $TMPDIR or /tmp); prints the folder.
"""

import os
import sys
import tempfile
from multiprocessing import Pool

FILES_PER_FOLDER = 10
TOP = 10
LEAVES = 100_000 - 1 - TOP - TOP * TOP - TOP ** 3  # 98,889 folders at the deepest level
BIG_BYTES = 60_000_000
BIG_FILES = ["a1/big-1.bin", "a2/b3/big-2.bin", "a3/b4/c5/big-3.bin", "a4/b5/c6/d7/big-4.bin",
             "a5/b6/c7/d8/big-5.bin"]
# (existing name, second name)
LINKS = [(big, f"a{9 - n}/b{n}/second-name-of-big-{n + 1}.bin") for n, big in enumerate(BIG_FILES)] + \
        [(f"a{n % 10}/b{n % 7}/c{n % 9}/f{n % 10}.dat", f"a{(n + 3) % 10}/b{n % 5}/c{n % 4}/d0/link-{n}.dat")
         for n in range(20)]


def size_of(folder_number, file_number):
    # Deterministic sizes from 1 to 9,000 bytes, so two runs make the same tree.
    return 1 + (folder_number * 7919 + file_number * 104_729) % 9000


def fill(dir_fd, folder_number):
    for i in range(FILES_PER_FOLDER):
        fd = os.open(f"f{i}.dat", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=dir_fd)
        try:
            os.write(fd, b"x" * size_of(folder_number, i))
        finally:
            os.close(fd)


def leaves_below(c_index):
    # Spreads LEAVES over the 1,000 c folders: the first ones get one more.
    base, extra = divmod(LEAVES, TOP ** 3)
    return base + (1 if c_index < extra else 0)


def make_a(args):
    """Builds one a-folder with everything below it; returns nothing (runs in a worker process)."""
    root, a = args
    number = 1 + a * 10_000
    a_path = os.path.join(root, f"a{a}")
    os.mkdir(a_path)
    a_fd = os.open(a_path, os.O_RDONLY | os.O_DIRECTORY)
    fill(a_fd, number)
    for b in range(TOP):
        os.mkdir(f"b{b}", dir_fd=a_fd)
        b_fd = os.open(f"b{b}", os.O_RDONLY | os.O_DIRECTORY, dir_fd=a_fd)
        number += 1
        fill(b_fd, number)
        for c in range(TOP):
            c_index = (a * TOP + b) * TOP + c
            os.mkdir(f"c{c}", dir_fd=b_fd)
            c_fd = os.open(f"c{c}", os.O_RDONLY | os.O_DIRECTORY, dir_fd=b_fd)
            number += 1
            fill(c_fd, number)
            for d in range(leaves_below(c_index)):
                os.mkdir(f"d{d}", dir_fd=c_fd)
                d_fd = os.open(f"d{d}", os.O_RDONLY | os.O_DIRECTORY, dir_fd=c_fd)
                number += 1
                fill(d_fd, number)
                os.close(d_fd)
            os.close(c_fd)
        os.close(b_fd)
    os.close(a_fd)


def main():
    if len(sys.argv) > 2:
        sys.exit(__doc__)
    if len(sys.argv) == 2:
        root = os.path.abspath(sys.argv[1])
        os.makedirs(root, exist_ok=False)
    else:
        root = tempfile.mkdtemp(prefix="larkspin-bench-tree-")
    root_fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    fill(root_fd, 0)
    os.close(root_fd)
    with Pool(min(os.cpu_count() or 1, 4)) as pool:
        pool.map(make_a, [(root, a) for a in range(TOP)])
    for relative in BIG_FILES:
        fd = os.open(os.path.join(root, relative), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        try:
            os.posix_fallocate(fd, 0, BIG_BYTES)
        finally:
            os.close(fd)
    for existing, second in LINKS:
        os.link(os.path.join(root, existing), os.path.join(root, second))
    print(root)


if __name__ == "__main__":
    main()
