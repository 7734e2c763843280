"""The k-nearest driver: the first round answers each tile's points from the tile plus
its halo; later rounds send the rows whose k-th distance reaches past what their task
saw to the tiles their ball meets (or to rings of tiles, wider each round), and merge
the answers, until no row is left."""

import numpy as np

from .margins import reach_of
from .merge import merge_rows
from .plan import knn_halos, rows_of
from .tasks import knn_source, knn_tile


def run_knn(plan, k, upper_bound, halo, halo_factor, threads, progress, stats):
    n = plan.point_count
    runner, grid = plan.runner, plan.grid
    distances = np.full((n, k), np.inf, np.float32)
    indices = np.full((n, k), n, np.intp)
    if n == 0:
        return distances, indices
    tiles = [int(t) for t in plan.occupied_tiles()]
    halos = knn_halos(plan, tiles, k, halo, halo_factor)
    pieces, regions = plan.cut(tiles, halos)
    tasks = [runner.submit(knn_tile, pieces[t], k, upper_bound, regions[t][0], regions[t][1],
                           plan.covers_all(*regions[t]), n, threads, key=f"knn-tile-{t}")
             for t in tiles if pieces[t]]
    if progress:
        runner.progress(tasks)
    unsettled = []
    tree_points = []
    for future in runner.as_completed(tasks):
        rows, d, i, settled, size = future.result()
        distances[rows], indices[rows] = d, i
        unsettled.append(rows[~settled])
        tree_points.append(size)
        runner.release([future])
    unsettled = np.concatenate(unsettled) if unsettled else np.empty(0, np.int64)
    if stats is not None:
        stats.update(tiles=len(tasks), grid=grid.shape, tree_points=int(np.sum(tree_points)),
                     largest_tree=int(np.max(tree_points, initial=0)), answered_again=len(unsettled), rounds=1,
                     again_tasks=0)

    # Later rounds work from the points themselves: read back the rows that need them.
    coordinates = rows_of(plan, unsettled)
    home = grid.cells(coordinates)
    rings = np.ones(len(unsettled), dtype=np.int64)
    shape = np.array(grid.shape)
    rounds = 1
    while len(unsettled):
        rounds += 1
        reach = reach_of(distances[unsettled, -1], upper_bound, plan.dimension)
        bounded = np.isfinite(reach)
        # A row with a finite reach is sent to the tiles its ball meets; one whose task
        # saw fewer than k points, to the ring of tiles around its own, wider each round.
        first = np.maximum(home - rings[:, None], 0)
        last = np.minimum(home + rings[:, None], shape - 1)
        if bounded.any():
            ball = coordinates[bounded] - reach[bounded, None], coordinates[bounded] + reach[bounded, None]
            first[bounded] = grid.cells(ball[0])
            last[bounded] = grid.cells(ball[1])
        group_low = np.where(bounded[:, None], coordinates - reach[:, None], -np.inf)
        group_high = np.where(bounded[:, None], coordinates + reach[:, None], np.inf)
        # Each source tile answers, group by group (one group per home tile and block),
        # the rows whose block holds it, from its points within the group's box.
        key = np.concatenate([grid.flat(home)[:, None], first, last], axis=1)
        patterns, pattern_of = np.unique(key, axis=0, return_inverse=True)
        pattern_of = pattern_of.ravel()
        requests = {}
        for p, pattern in enumerate(patterns):
            members = np.flatnonzero(pattern_of == p)
            group = (members, coordinates[members], group_low[members].min(axis=0), group_high[members].max(axis=0))
            for t in grid.tiles_in_block(pattern[1:1 + grid.dimension], pattern[1 + grid.dimension:]):
                if pieces.get(int(t)):
                    requests.setdefault(int(t), []).append(group)
        tasks = [runner.submit(knn_source, pieces[t], groups, k, upper_bound, n, threads,
                               key=f"knn-again-{rounds}-{t}")
                 for t, groups in requests.items()]
        answers = [a for answer in runner.gather(tasks) for a in answer]
        if stats is not None:
            stats["again_tasks"] += len(tasks)
        runner.release(tasks)
        distances[unsettled], indices[unsettled] = merge_rows(distances[unsettled], indices[unsettled], answers, k, n)
        # Settled: a row whose block held its whole ball (the merge can only shrink the
        # ball), or whose block was the whole grid.
        whole = np.all(first == 0, axis=1) & np.all(last == shape - 1, axis=1)
        done = bounded | whole
        rings = rings[~done] * 2
        unsettled, coordinates, home = unsettled[~done], coordinates[~done], home[~done]
    if stats is not None:
        stats["rounds"] = rounds
    return distances, indices
