#!/usr/bin/env python3
"""Where quorix.dask's time goes against one KdTree: knn_all on a LocalCluster of 2 worker
processes (1 thread each) beside KdTree(points, workers=2) and its query on 2 threads, with
the workers' task time summed by stage (from the scheduler's task stream) and the wall
time of the call, for output="numpy" (rows gathered on the client) and output="dask"
(rows left on the workers; the wall time then ends when the chunks are assembled).

    PYTHONPATH=build/p/python /usr/bin/python3 scripts/dask_overhead.py [--points 2000000] [--k 8]
"""
import argparse
import re
import time
from collections import defaultdict

import numpy as np

import dask
import distributed
from quorix import KdTree
from quorix.dask import knn_all


def stage_times(stream):
    """Seconds of work per stage (the key's name between "quorix-" and the numbers)."""
    totals = defaultdict(float)
    for task in stream:
        if not isinstance(task["key"], str) or not task["key"].startswith("quorix-"):
            continue  # the Dask arrays' own tasks of output="dask": no work
        stage = re.sub(r"^quorix-|-[0-9a-f]{8}$", "", task["key"])
        stage = re.sub(r"(-\d+)+$", "", stage)
        for part in task["startstops"]:
            if part["action"] == "compute":
                totals[stage] += part["stop"] - part["start"]
    return dict(sorted(totals.items(), key=lambda item: -item[1]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--points", type=int, default=2_000_000)
    parser.add_argument("--k", type=int, default=8)
    arguments = parser.parse_args()
    cloud = np.random.default_rng(1).random((arguments.points, 3), dtype=np.float32)
    k = arguments.k

    start = time.perf_counter()
    tree = KdTree(cloud, workers=2)
    built = time.perf_counter() - start
    tree.query(cloud, list(range(1, k + 1)), sqr_dists=True, tie_break="index", workers=2)
    single = time.perf_counter() - start
    del tree
    print(f"one KdTree, 2 threads: {single:.2f} s (build {built:.2f} s)")

    with dask.config.set({"distributed.scheduler.worker-saturation": float("inf")}):
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None,
                                           silence_logs=50)
    with cluster, distributed.Client(cluster) as client:
        knn_all(cloud[:20_000], k, client)  # the workers import the package once
        for output in ("numpy", "dask"):
            with distributed.get_task_stream(client) as stream:
                start = time.perf_counter()
                rows = knn_all(cloud, k, client, output=output)
                if output == "dask":
                    rows = client.persist(list(rows))
                    distributed.wait(rows)
                wall = time.perf_counter() - start
            stages = stage_times(stream.data)
            work = sum(stages.values())
            print(f"knn_all output={output}: {wall:.2f} s, {wall / single:.2f}x one KdTree; "
                  f"workers busy {work:.2f} s of {2 * wall:.2f} s")
            for stage, seconds in stages.items():
                print(f"  {stage:<20} {seconds:7.2f} s")
            del rows


if __name__ == "__main__":
    main()
