"""The k-nearest driver: the first round answers each tile's points from the tile plus
its halo; later rounds send the rows whose k-th distance reaches past what their task
saw to the tiles their ball meets (or to rings of tiles, wider each round), until no
row is left. Rows stay on the workers: each tile's rows are kept by the worker that
answered them, the answers of later rounds are merged into them there, and the client
sees only the rows that need another round (their index and k-th distance) before the
output is assembled (outputs.py)."""

import numpy as np

from .margins import reach_of
from .outputs import knn_output
from .plan import knn_halos, rows_of
from .tasks import kth_of, knn_merge, knn_source, knn_summary, knn_tile


def run_knn(plan, k, upper_bound, halo, halo_factor, threads, progress, stats, output, cache=None):
    kind, path = output
    n = plan.point_count
    runner, grid = plan.runner, plan.grid
    rows_per_chunk = plan.chunk_rows
    tiles = [int(t) for t in plan.occupied_tiles()] if n else []
    halos = knn_halos(plan, tiles, k, halo, halo_factor) if n else {}
    pieces, regions = plan.cut(tiles, halos) if n else ({}, {})
    results = {t: runner.submit(knn_tile, pieces[t], k, upper_bound, regions[t][0], regions[t][1],
                                plan.covers_all(*regions[t]), n, threads, cache, key=f"knn-tile-{t}")
               for t in tiles if pieces[t]}
    if progress:
        runner.progress(list(results.values()))
    summaries = [runner.submit(knn_summary, t, result, rows_per_chunk, key=f"knn-summary-{t}")
                 for t, result in results.items()]
    unsettled, kth, home_tile, tree_points, chunks_of = [], [], [], [], {}
    for future in runner.as_completed(summaries):
        t, open_rows, open_kth, size, chunks = future.result()
        unsettled.append(open_rows)
        kth.append(open_kth)
        home_tile.append(np.full(len(open_rows), t, np.int64))
        tree_points.append(size)
        chunks_of[t] = chunks
        runner.release([future])
    unsettled = np.concatenate(unsettled) if unsettled else np.empty(0, np.int64)
    kth = np.concatenate(kth) if kth else np.empty(0, np.float32)
    home_tile = np.concatenate(home_tile) if home_tile else np.empty(0, np.int64)
    if stats is not None:
        stats.update(tiles=len(results), grid=grid.shape, tree_points=int(np.sum(tree_points)),
                     largest_tree=int(np.max(tree_points, initial=0)), answered_again=len(unsettled), rounds=1,
                     again_tasks=0, halos={t: halos[t] for t in results}, borders=[b.copy() for b in grid.borders])

    # Later rounds work from the points themselves: read back the rows that need them.
    coordinates = rows_of(plan, unsettled)
    home = grid.cells(coordinates)
    rings = np.ones(len(unsettled), dtype=np.int64)
    shape = np.array(grid.shape)
    rounds = 1
    while len(unsettled):
        rounds += 1
        reach = reach_of(kth, upper_bound, plan.dimension)
        bounded = np.isfinite(reach)
        # A row with a finite reach is sent to the tiles its ball meets; one whose task
        # saw fewer than k points, to the ring of tiles around its own, wider each round.
        first = np.maximum(home - rings[:, None], 0)
        last = np.minimum(home + rings[:, None], shape - 1)
        if bounded.any():
            ball = coordinates[bounded] - reach[bounded, None], coordinates[bounded] + reach[bounded, None]
            first[bounded] = grid.cells(ball[0])
            last[bounded] = grid.cells(ball[1])
        # Each source tile answers the rows whose block holds it (in groups: one per home
        # tile and block) from its own points.
        key = np.concatenate([home_tile[:, None], first, last], axis=1)
        patterns, pattern_of = np.unique(key, axis=0, return_inverse=True)
        pattern_of = pattern_of.ravel()
        requests = {}
        for p, pattern in enumerate(patterns):
            members = np.flatnonzero(pattern_of == p)
            group = (int(pattern[0]), unsettled[members], coordinates[members])
            for t in grid.tiles_in_block(pattern[1:1 + grid.dimension], pattern[1 + grid.dimension:]):
                if pieces.get(int(t)):
                    requests.setdefault(int(t), []).append(group)
        sources = {t: runner.submit(knn_source, pieces[t], groups, k, upper_bound, n, threads, cache,
                                    key=f"knn-again-{rounds}-{t}")
                   for t, groups in requests.items()}
        if stats is not None:
            stats["again_tasks"] += len(sources)
        # Each home tile merges the answers for its rows into them, on its worker.
        answering = {}
        for t, groups in requests.items():
            for group in groups:
                answering.setdefault(group[0], set()).add(t)
        for h, answered_by in answering.items():
            results[h] = runner.submit(knn_merge, results[h], [sources[t] for t in sorted(answered_by)], h, k, n,
                                       key=f"knn-merge-{rounds}-{h}")
        runner.release(list(sources.values()))
        # Settled: a row whose block held its whole ball (the merge can only shrink the
        # ball), or whose block was the whole grid.
        whole = np.all(first == 0, axis=1) & np.all(last == shape - 1, axis=1)
        done = bounded | whole
        rings = rings[~done] * 2
        unsettled, coordinates, home, home_tile = unsettled[~done], coordinates[~done], home[~done], home_tile[~done]
        if len(unsettled):
            asked = [runner.submit(kth_of, results[h], np.sort(unsettled[home_tile == h]), key=f"knn-kth-{rounds}-{h}")
                     for h in np.unique(home_tile).tolist()]
            known = dict(pair for rows_, values in runner.gather(asked) for pair in zip(rows_.tolist(), values))
            kth = np.array([known[r] for r in unsettled.tolist()], dtype=np.float32)
    if stats is not None:
        stats["rounds"] = rounds
    return knn_output(kind, path, runner, results, chunks_of, n, k, rows_per_chunk)
