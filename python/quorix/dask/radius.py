"""The radius driver: a halo as wide as the radius (and its rounding margin) holds every
point within reach of a tile, so one round answers every row."""

import numpy as np

from .margins import radius_reach
from .merge import merge_runs
from .tasks import radius_tile


def run_radius(plan, r, threads, progress, stats):
    n = plan.point_count
    runner = plan.runner
    tiles = [int(t) for t in plan.occupied_tiles()]
    reach = radius_reach(r, plan.dimension)
    pieces, _ = plan.cut(tiles, {t: reach for t in tiles})
    tasks = [runner.submit(radius_tile, pieces[t], r, n, threads, key=f"radius-tile-{t}") for t in tiles if pieces[t]]
    if progress:
        runner.progress(tasks)
    parts = []
    tree_points = []
    for future in runner.as_completed(tasks):
        rows, row_counts, found, size = future.result()
        tree_points.append(size)
        parts.append((rows, row_counts, found))
        runner.release([future])
    offsets, indices = merge_runs(parts, n)
    if stats is not None:
        stats.update(tiles=len(tasks), grid=plan.grid.shape, tree_points=int(np.sum(tree_points)),
                     largest_tree=int(np.max(tree_points, initial=0)))
    return offsets, indices
