#!/usr/bin/env python3
"""quorix.dask on a LocalCluster against the single-machine batch query, on one cloud.

    PYTHONPATH=build/test/python /usr/bin/python3 bench/dask_bench.py [--points 5000000] [--k 8]
        [--radius-neighbours 32] [--workers 2] [--repetitions 2] [--cloud uniform|surface|FILE.f32]

Single machine: ``KdTree(points)`` then ``query(points, k, sqr_dists=True,
tie_break="index", workers=W)`` (and ``query_ball_point`` with a radius that holds about
the given number of neighbours), build included. Dask: ``knn_all`` / ``radius_all`` on a
LocalCluster of W worker processes with one thread each, from the NumPy array in this
process to the rows back in it (the cluster's start is left out). Prints the wall times
(best of the repetitions), their ratio, the halo's share of the points the tiles' trees
hold, the points answered again, and checks that both sides return the same rows.
"""
import argparse
import json
import math
import sys
import time

import numpy as np

import distributed  # noqa: E402

from quorix import KdTree  # noqa: E402
from quorix.dask import knn_all, radius_all  # noqa: E402


def make_cloud(kind, count, seed=1):
    rng = np.random.default_rng(seed)
    if kind == "uniform":
        return rng.random((count, 3), dtype=np.float32)
    if kind == "surface":
        # A rolling terrain seen from above: a 2-D surface in 3-D, as city and terrain scans are.
        xy = rng.random((count, 2)) * 100.0
        z = 3.0 * np.sin(xy[:, 0] / 7.0) * np.cos(xy[:, 1] / 5.0) + rng.normal(0.0, 0.02, count)
        return np.column_stack([xy, z]).astype(np.float32)
    return np.fromfile(kind, dtype="<f4").reshape(-1, 3)[:count]


def best_of(repetitions, run):
    times, result = [], None
    for _ in range(repetitions):
        start = time.perf_counter()
        result = run()
        times.append(time.perf_counter() - start)
    return min(times), result


def radius_for(cloud, neighbours):
    """A radius that holds about `neighbours` points on average (from the bounding box
    for a volume, from a sample's neighbour distances otherwise)."""
    sample = cloud[:: max(1, len(cloud) // 200_000)]
    distances, _ = KdTree(sample).query(sample[:2000], 2, sqr_dists=True, tie_break="index")
    typical = float(np.median(np.sqrt(distances[:, 1])))
    # In a sample of fraction f, the nearest other point lies where the cloud has about 1/f.
    fraction = len(sample) / len(cloud)
    dimension = 2.0 if np.ptp(cloud[:, 2]) < 0.2 * np.ptp(cloud[:, 0]) else 3.0
    return typical * (neighbours * fraction) ** (1.0 / dimension)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=5_000_000)
    parser.add_argument("--k", type=int, default=8)
    parser.add_argument("--radius-neighbours", type=int, default=32)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--repetitions", type=int, default=2)
    parser.add_argument("--cloud", default="uniform")
    parser.add_argument("--tile-points", type=int, default=None)
    parser.add_argument("--json", default=None, help="also write the figures to this file")
    args = parser.parse_args()

    cloud = make_cloud(args.cloud, args.points)
    n, workers = len(cloud), args.workers
    tiling = {} if args.tile_points is None else {"tile_points": args.tile_points}
    figures = {"points": n, "k": args.k, "workers": workers, "cloud": args.cloud}

    def single_knn():
        return KdTree(cloud, workers=workers).query(cloud, args.k, sqr_dists=True, tie_break="index", workers=workers)

    r = radius_for(cloud, args.radius_neighbours)

    def single_radius():
        return KdTree(cloud, workers=workers).query_ball_point_flat(cloud, r, return_sorted=True, workers=workers)

    figures["single_knn_s"], want_knn = best_of(args.repetitions, single_knn)
    figures["single_radius_s"], want_radius = best_of(args.repetitions, single_radius)
    figures["radius"] = r
    figures["radius_mean_neighbours"] = len(want_radius[1]) / n

    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                  dashboard_address=None, silence_logs=40) as cluster, \
            distributed.Client(cluster) as client:
        knn_stats, radius_stats = {}, {}
        figures["dask_knn_s"], got_knn = best_of(
            args.repetitions, lambda: knn_all(cloud, args.k, client, stats=knn_stats, **tiling))
        figures["dask_radius_s"], got_radius = best_of(
            args.repetitions, lambda: radius_all(cloud, r, client, stats=radius_stats, **tiling))

    same_knn = all(np.array_equal(g, w) for g, w in zip(got_knn, want_knn))
    same_radius = all(np.array_equal(g, w) for g, w in zip(got_radius, want_radius))
    figures.update(
        knn_ratio=figures["dask_knn_s"] / figures["single_knn_s"],
        radius_ratio=figures["dask_radius_s"] / figures["single_radius_s"],
        tiles=knn_stats["tiles"],
        grid=list(knn_stats["grid"]),
        knn_halo_share=1.0 - n / knn_stats["tree_points"],
        knn_largest_tree=knn_stats["largest_tree"],
        knn_answered_again=knn_stats["answered_again"] / n,
        knn_again_tasks=knn_stats["again_tasks"],
        knn_rounds=knn_stats["rounds"],
        radius_halo_share=1.0 - n / radius_stats["tree_points"],
        radius_largest_tree=radius_stats["largest_tree"],
        same_knn_rows=same_knn,
        same_radius_rows=same_radius,
    )
    for key, value in figures.items():
        print(f"{key:24} {value:.4g}" if isinstance(value, float) and math.isfinite(value) else f"{key:24} {value}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=1)
    return 0 if same_knn and same_radius else 1


if __name__ == "__main__":
    sys.exit(main())
