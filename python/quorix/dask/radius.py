"""The radius driver: a halo as wide as the radius (and its rounding margin) holds every
point within reach of a tile, so one round answers every row."""

import os

import numpy as np

from quorix import KdTree

from .margins import radius_reach
from .merge import merge_runs
from .outputs import radius_output
from .tasks import radius_tile


def run_radius(plan, r, threads, progress, stats, output, cache=None):
    kind, path = output
    n = plan.point_count
    runner = plan.runner
    tiles = [int(t) for t in plan.occupied_tiles()] if n else []
    reach = radius_reach(r, plan.dimension)
    pieces, _ = plan.cut(tiles, {t: reach for t in tiles}) if n else ({}, {})
    results = {t: runner.submit(radius_tile, pieces[t], r, n, threads, cache, key=f"radius-tile-{t}")
               for t in tiles if pieces[t]}
    if progress:
        runner.progress(list(results.values()))
    tree_points = []
    if kind == "numpy":
        parts = []
        for future in runner.as_completed(list(results.values())):
            rows, row_counts, found, size = future.result()
            tree_points.append(size)
            parts.append((rows, row_counts, found))
            runner.release([future])
        answer = merge_runs(parts, n)
    else:
        chunks_of = {}
        summaries = [runner.submit(radius_summary, t, result, plan.chunk_rows, key=f"radius-summary-{t}")
                     for t, result in results.items()]
        for t, size, chunks in runner.gather(summaries):
            tree_points.append(size)
            chunks_of[t] = chunks
        answer = radius_output(kind, path, runner, results, chunks_of, n, plan.chunk_rows)
    if stats is not None:
        stats.update(tiles=len(results), grid=plan.grid.shape, tree_points=int(np.sum(tree_points)),
                     largest_tree=int(np.max(tree_points, initial=0)))
    return answer


def radius_summary(tile, result, rows_per_chunk):
    return tile, result[3], np.unique(result[0] // rows_per_chunk)


def available_memory():
    """Bytes this process may still allocate: the memory the system has available,
    within the process's address-space and data limits."""
    available = None
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    available = int(line.split()[1]) * 1024
    except OSError:
        pass
    try:
        import resource

        with open("/proc/self/statm") as statm:
            size = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        for limit in (resource.RLIMIT_AS, resource.RLIMIT_DATA):
            soft = resource.getrlimit(limit)[0]
            if soft != resource.RLIM_INFINITY:
                available = soft - size if available is None else min(available, soft - size)
    except (ImportError, OSError, ValueError):
        pass
    return available


def check_radius_rows_fit(plan, r):
    """MemoryError when the radius rows, estimated from the sample, would not fit in the
    memory this process may still use: the estimate comes before any tile is answered,
    where the rows' true size is known only at the end."""
    available = available_memory()
    sample = plan.sample
    if available is None or len(sample) == 0 or plan.point_count == 0:
        return
    probes = sample[:: max(1, len(sample) // 2000)]
    counts = KdTree(sample).query_ball_point(probes, r, return_length=True)
    # Points within r of a point, itself included, scaled from the sample's density.
    per_point = 1.0 + (float(np.mean(counts)) - 1.0) * plan.point_count / len(sample)
    # offsets, the indices, and the same again while the tiles' answers are merged
    needed = 8 * (plan.point_count + 1) + 2 * 8 * per_point * plan.point_count
    if needed > available:
        raise MemoryError(f"the radius rows would take about {needed / 2**30:.1f} GiB in this process "
                          f"(about {per_point:.0f} neighbours a point, estimated from a sample), more than "
                          f"the {max(available, 0) / 2**30:.1f} GiB it may still use")
