#!/usr/bin/env python3
"""Checks the cost model of docs/dask.md (the plan for clouds of billions of points) on a
run here: many small tiles stand for many machines. For a uniform cloud in the unit cube
the model predicts, from the tile grid and each tile's halo alone:

- the halo points: the cloud's points in each tile's box widened by its halo (and
  clipped to the cloud), outside the tile: density times that volume, summed;
- the rows answered again: a row is final when its k-th distance lies inside what its
  task saw, the tile's box widened by the halo; a point at distance b from its tile's
  nearest inner face sees a ball of radius b + halo, which holds fewer than k other
  points with the Poisson probability P(N < k) for a mean of density x ball volume.
  Summed over the points, this is the expected count of rows answered again;
- the bytes moved: the chunks into the cutting tasks (12 bytes a point), the pieces into
  the tile tasks (21 bytes a point the trees hold: coordinates, global index, flag),
  the rows out (k x 12 bytes a point, float32 distances and int64 indices).

It runs knn_all in this process (the tiling, halos and rounds are those of a cluster)
and prints each prediction beside the count the run reports, with the time per point.

    PYTHONPATH=build/p/python /usr/bin/python3 scripts/dask_scale_model.py [--points 2000000]
        [--tile-points 5000] [--k 8] [--halo-factors 2,0.5]
"""
import argparse
import math
import time

import numpy as np
from scipy.stats import poisson

from quorix.dask import knn_all


def tile_boxes(borders, lower, upper):
    """Lower and upper corners of every tile, clipped to the cloud's box, in flat order."""
    edges = [np.concatenate([[lo], b[(b > lo) & (b < hi)], [hi]]) for b, lo, hi in zip(borders, lower, upper)]
    cells = np.meshgrid(*[np.arange(len(e) - 1) for e in edges], indexing="ij")
    lows = np.stack([e[c.ravel()] for e, c in zip(edges, cells)], axis=1)
    highs = np.stack([e[c.ravel() + 1] for e, c in zip(edges, cells)], axis=1)
    return lows, highs


def predicted_halo_points(borders, halos, count, dimension):
    """Density x the volume of each tile's widened box (clipped to the unit cube) outside
    the tile."""
    lows, highs = tile_boxes(borders, np.zeros(dimension), np.ones(dimension))
    halo = np.array([halos[t] for t in sorted(halos)])
    inner = np.prod(highs - lows, axis=1)
    outer = np.prod(np.minimum(highs + halo[:, None], 1) - np.maximum(lows - halo[:, None], 0), axis=1)
    return count * float(np.sum(outer - inner))


def predicted_answered_again(points, borders, halos, k, dimension):
    """Expected rows whose k-th distance reaches past what their task saw (Poisson)."""
    count = len(points)
    cells = np.stack([np.searchsorted(b, points[:, a], side="right") for a, b in enumerate(borders)], axis=1)
    shape = tuple(len(b) + 1 for b in borders)
    tiles = np.ravel_multi_index(tuple(cells.T), shape)
    halo = np.array([halos.get(int(t), 0.0) for t in tiles])
    gap = np.full(count, np.inf)
    for a, b in enumerate(borders):
        edges = np.concatenate([[-np.inf], b, [np.inf]])
        gap = np.minimum(gap, np.minimum(points[:, a] - edges[cells[:, a]], edges[cells[:, a] + 1] - points[:, a]))
    reach = gap + halo
    ball = math.pi ** (dimension / 2) / math.gamma(dimension / 2 + 1) * np.minimum(reach, 10.0) ** dimension
    # Other points in the ball (the point itself is its own first neighbour).
    return float(np.sum(poisson.cdf(k - 2, count * ball)))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--points", type=int, default=2_000_000)
    parser.add_argument("--tile-points", type=int, default=5_000)
    parser.add_argument("--k", type=int, default=8)
    parser.add_argument("--halo-factors", default="2,0.5")
    arguments = parser.parse_args()
    count, k, dimension = arguments.points, arguments.k, 3
    cloud = np.random.default_rng(1).random((count, dimension), dtype=np.float32)
    print(f"{count} uniform points in the unit cube, k = {k}, about {arguments.tile_points} points a tile")
    for factor in (float(f) for f in arguments.halo_factors.split(",")):
        stats = {}
        start = time.perf_counter()
        knn_all(cloud, k, tile_points=arguments.tile_points, halo_factor=factor, stats=stats, workers=2)
        seconds = time.perf_counter() - start
        halo_points = stats["tree_points"] - count
        predicted_halo = predicted_halo_points(stats["borders"], stats["halos"], count, dimension)
        predicted_again = predicted_answered_again(cloud.astype(np.float64), stats["borders"], stats["halos"], k,
                                                   dimension)
        moved = 12 * count + 21 * stats["tree_points"] + 12 * k * count
        predicted_moved = 12 * count + 21 * (count + predicted_halo) + 12 * k * count
        print(f"halo factor {factor}: {stats['tiles']} tiles (grid {stats['grid']}), {stats['rounds']} rounds, "
              f"{seconds:.1f} s, {1e6 * seconds / count:.2f} us a point on 2 threads")
        print(f"  halo share:      predicted {predicted_halo / (count + predicted_halo):.4f}, "
              f"measured {halo_points / stats['tree_points']:.4f}")
        print(f"  answered again:  predicted {predicted_again:.0f}, measured {stats['answered_again']}")
        print(f"  bytes moved:     predicted {predicted_moved / 1e6:.1f} MB, measured {moved / 1e6:.1f} MB")


if __name__ == "__main__":
    main()
