#!/usr/bin/env python3
"""What a second process adds to its memory when it loads an index file that this one
has open: a tree of uniform 3-D points is saved, loaded here (mapped and checked, so
every page is read and mapped), then loaded by child processes that report how much
their resident and private memory (/proc/self/smaps_rollup, Linux) grew across the load.

    PYTHONPATH=build/py/python /usr/bin/python3 scripts/index_sharing.py [--points 1000000] [--dir /tmp]
"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np

import quorix

CHILD = r"""
import sys

import quorix


def memory():
    fields = {}
    with open("/proc/self/smaps_rollup") as status:
        for line in status:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                fields[parts[0].rstrip(":")] = int(parts[1]) * 1024
    return fields["Rss"], fields["Private_Clean"] + fields["Private_Dirty"]


path, mmap, verify = sys.argv[1], sys.argv[2] == "1", sys.argv[3] == "1"
before = memory()
tree = quorix.KdTree.load(path, mmap=mmap, verify=verify)
after = memory()
print(after[0] - before[0], after[1] - before[1])
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=1_000_000)
    parser.add_argument("--dir", default=None, help="where the file is written (default: a temporary folder)")
    arguments = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=arguments.dir) as folder:
        path = os.path.join(folder, "cloud.qix")
        quorix.KdTree(np.random.default_rng(0).random((arguments.points, 3), dtype=np.float32)).save(path)
        size = os.path.getsize(path)
        first = quorix.KdTree.load(path)  # this process: every page read and mapped
        print(f"{arguments.points} points, file {size / 2**20:.1f} MiB, open in this process (n = {first.n})")
        for mmap, verify in [(True, False), (True, True), (False, False)]:
            run = subprocess.run([sys.executable, "-c", CHILD, path, str(int(mmap)), str(int(verify))],
                                 capture_output=True, text=True, check=True)
            resident, private = map(int, run.stdout.split())
            print(f"second process, mmap={mmap!s:5} verify={verify!s:5}: resident +{resident / 2**20:6.2f} MiB "
                  f"({resident / size:6.1%}), private +{private / 2**20:6.2f} MiB ({private / size:6.1%})")


if __name__ == "__main__":
    main()
