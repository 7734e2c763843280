#!/usr/bin/env python3
"""scipy's cKDTree on the batch rows of peers_batch_bench: the k = 1 and k = 8
self-queries of the dragon scan and of the 1M uniform 3-D cloud on 1 and 2 workers, and
one dragon query with k = n. Writes Google Benchmark-like JSON (medians) that bench/report.py merges.

    /usr/bin/python3 bench/scipy_bench.py DATA_DIR OUT.json [REPETITIONS]

DATA_DIR holds dragon.f32 and uniform_3d.f32 (x, y, z as little-endian floats, written
by scripts/bench.sh and `peers_batch_bench --export_uniform`). cKDTree works in double
precision: the points are converted once, outside the timing. Rows named
batch_kK/DATA/scipy/threadsT time the query alone (median of the repetitions),
batch_kK/DATA/scipy/threadsT_build one build with its query.

Before timing, a sample of queries is checked: the float squared distances (summed in
coordinate order, as every other library does) of the indices scipy returns must be
the k smallest of a brute-force scan.
"""
import json
import os
import statistics
import sys
import time

import numpy as np
import scipy
from scipy.spatial import cKDTree

KS = (1, 8)
THREADS = (1, 2)
CHECK_QUERIES = 200


def read_cloud(path):
    return np.fromfile(path, dtype="<f4").reshape(-1, 3)


def squared_distances(points, q):
    """Float squared distances from q to every point, summed in coordinate order."""
    d = points - q
    return (d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1]) + d[:, 2] * d[:, 2]


def agrees(points, indices, queries, k):
    for q, found in zip(queries, indices.reshape(len(queries), k)):
        d = squared_distances(points, points[q])
        if not np.array_equal(np.sort(d[found]), np.sort(np.partition(d, k - 1)[:k])):
            return False
    return True


def median_seconds(run, repetitions):
    times = []
    for _ in range(repetitions):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def row(name, items, seconds, threads=None):
    entry = {"name": name, "run_name": name, "run_type": "aggregate", "aggregate_name": "median",
             "real_time": seconds * 1e3, "cpu_time": seconds * 1e3, "time_unit": "ms",
             "items_per_second": items / seconds}
    if threads is not None:
        entry["threads"] = threads
    return entry


def error(name, message):
    return {"name": name, "run_name": name, "error_occurred": True, "error_message": message}


def batch_rows(dataset, points32, repetitions):
    points = points32.astype(np.float64)
    tree = cKDTree(points)
    sample = np.arange(min(CHECK_QUERIES, len(points)))
    rows = []
    for k in KS:
        _, found = tree.query(points[sample], k=k, workers=1)
        if not agrees(points32, found, sample, k):
            for threads in THREADS:
                rows.append(error("batch_k%d/%s/scipy/threads%d" % (k, dataset, threads),
                                  "results differ from Quorix's"))
            continue
        for threads in THREADS:
            query = median_seconds(lambda: tree.query(points, k=k, workers=threads), repetitions)
            rows.append(row("batch_k%d/%s/scipy/threads%d" % (k, dataset, threads), len(points), query, threads))
            both = median_seconds(lambda: cKDTree(points).query(points, k=k, workers=threads), 1)
            rows.append(row("batch_k%d/%s/scipy/threads%d_build" % (k, dataset, threads), len(points), both,
                            threads))
            print("%s, k = %d, %d thread(s): query %.3f s, build + query %.3f s" % (dataset, k, threads, query, both),
                  flush=True)
    return rows


def large_k_rows(points32):
    """One query, the first vertex, asking for every point (one run: it takes seconds)."""
    points = points32.astype(np.float64)
    n = len(points)
    tree = cKDTree(points)
    start = time.perf_counter()
    _, found = tree.query(points[0], k=n)
    query = time.perf_counter() - start
    if not np.array_equal(np.sort(found), np.arange(n)):
        return [error("large_k/dragon/scipy/query", "k = n does not return every point once")]
    start = time.perf_counter()
    cKDTree(points).query(points[0], k=n)
    both = time.perf_counter() - start
    print("dragon, k = n: query %.3f s, build + query %.3f s" % (query, both), flush=True)
    return [row("large_k/dragon/scipy/query", 1, query), row("large_k/dragon/scipy/build_query", 1, both)]


def main():
    data, out = sys.argv[1], sys.argv[2]
    repetitions = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    rows = []
    for dataset, file in (("dragon", "dragon.f32"), ("uniform_3d", "uniform_3d.f32")):
        path = os.path.join(data, file)
        if not os.path.exists(path):
            rows += [error("batch_k%d/%s/scipy/threads1" % (k, dataset), "%s is missing" % path) for k in KS]
            continue
        cloud = read_cloud(path)
        rows += batch_rows(dataset, cloud, repetitions)
        if dataset == "dragon":
            rows += large_k_rows(cloud)
    with open(out, "w") as f:
        json.dump({"context": {"scipy": scipy.__version__}, "benchmarks": rows}, f, indent=2)


if __name__ == "__main__":
    main()
