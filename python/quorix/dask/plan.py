"""The plan shared by both queries: the cloud's chunks and their summaries, the tile
grid, the halos of the k-nearest search (estimated from a sample), and the cutting of
the chunks into the tiles' pieces."""

import math
import os

import numpy as np

from quorix import KdTree

from quorix._frames import origin_of_box

from .chunks import (chunk_summary, cloud_chunks, first_bad_coordinate, localized, pick_rows, split_chunk, take)
from .grid import TileGrid
from .runners import InProcess, runner_for

# Points of the cloud looked at to place the tile borders and estimate the halo.
SAMPLE_POINTS = 50_000


class Plan:
    """One call's view of the cloud: its chunks (futures, float32 as the trees hold them),
    their row offsets and bounding boxes, a sample, and the tile grid over it, all in the
    frame of the origin (KdTree's: a float64 cloud far from zero is moved by minus an
    origin near its centre before it is rounded to float32)."""

    def __init__(self, points, client, tile_points, borders, chunk_rows, origin="auto"):
        self.runner, self.owned_client = runner_for(client)
        try:
            self._plan(points, tile_points, borders, chunk_rows, origin)
        except BaseException:
            self.close()
            raise

    def _plan(self, points, tile_points, borders, chunk_rows, origin):
        self.chunk_rows = chunk_rows
        chunks, shape, dtype = cloud_chunks(points, self.runner, chunk_rows)
        self.dimension = int(shape[1])
        if borders is not None and len(borders) != self.dimension:
            raise ValueError("borders needs one sequence of positions per axis")
        known = shape[0] if isinstance(shape[0], (int, np.integer)) and not math.isnan(shape[0]) else None
        stride = max(1, (known or SAMPLE_POINTS * 64) // SAMPLE_POINTS)
        summaries = self.runner.gather(
            [self.runner.submit(chunk_summary, c, stride, key=f"summary-{i}") for i, c in enumerate(chunks)])
        counts = np.array([s[0] for s in summaries], dtype=np.int64)
        self.point_count = int(counts.sum())
        self.offsets = np.concatenate([[0], np.cumsum(counts)[:-1]]).astype(np.int64)
        for c, summary in enumerate(summaries):
            if summary[4] is not None:
                refuse_coordinate(self.offsets[c] + summary[4][0], *summary[4][1:])
        lower = np.min([s[1] for s in summaries], axis=0) if summaries else np.zeros(self.dimension)
        upper = np.max([s[2] for s in summaries], axis=0) if summaries else np.zeros(self.dimension)
        self.origin = self._origin(origin, dtype, lower, upper)
        if self.origin is not None or np.dtype(dtype) != np.float32:
            self._check_range(chunks, summaries, lower, upper)
            chunks = [self.runner.submit(localized, c, self.origin, key=f"local-{i}") for i, c in enumerate(chunks)]
        self.chunks = chunks
        self.chunk_low = [localized(s[1][None, :], self.origin)[0] for s in summaries]
        self.chunk_high = [localized(s[2][None, :], self.origin)[0] for s in summaries]
        self.lower = localized(lower[None, :], self.origin)[0]
        self.upper = localized(upper[None, :], self.origin)[0]
        self.sample = localized(np.concatenate([s[3] for s in summaries]), self.origin) if summaries else \
            np.empty((0, self.dimension), np.float32)
        if borders is not None:
            self.grid = TileGrid(borders)
        else:
            tile_count = max(1, round(self.point_count / tile_points))
            self.grid = TileGrid.from_sample(self.sample, self.lower, self.upper, tile_count)

    def _origin(self, origin, dtype, lower, upper):
        """KdTree's origin for this cloud: the same rule over the same bounding box."""
        if isinstance(origin, str):
            if origin != "auto":
                raise ValueError(f'origin must be "auto", None or one coordinate per axis, got {origin!r}')
            return origin_of_box(lower, upper) if np.dtype(dtype) == np.float64 and self.point_count else None
        if origin is None:
            return None
        values = np.asarray(origin, dtype=np.float64)
        if values.shape != (self.dimension,):
            raise ValueError(f"origin must be None or {self.dimension} coordinates, got {origin!r}")
        if not np.isfinite(values).all():
            column = int(np.flatnonzero(~np.isfinite(values))[0])
            raise ValueError(f"origin coordinate {column} is {values[column]:g}: it must be finite")
        return values

    def _check_range(self, chunks, summaries, lower, upper):
        """Refuses, naming the first row, a coordinate beyond the float32 range once the
        origin is taken off (read from the chunks whose box says they hold one)."""
        limit = float(np.finfo(np.float32).max)
        with np.errstate(all="ignore"):
            for c, summary in enumerate(summaries):
                low = summary[1] if self.origin is None else summary[1] - self.origin
                high = summary[2] if self.origin is None else summary[2] - self.origin
                if summary[0] and not (np.all(np.abs(low).astype(np.float32) <= limit) and
                                       np.all(np.abs(high).astype(np.float32) <= limit)):
                    bad = self.runner.gather([self.runner.submit(first_bad_coordinate, chunks[c], self.origin,
                                                                 key=f"range-{c}")])[0]
                    if bad is not None:
                        refuse_coordinate(self.offsets[c] + bad[0], *bad[1:])

    def close(self):
        self.chunks = []
        if self.owned_client is not None:
            self.owned_client.close()

    def tile_box(self, tile):
        return self.grid.box(self.grid.cell_of(tile))

    def occupied_tiles(self):
        """Tiles holding at least one sample point or meeting the cloud's bounding box."""
        first, last = self.grid.block(self.lower, self.upper)
        return self.grid.tiles_in_block(first, last)

    def covers_all(self, low, high):
        return bool(np.all(low <= self.lower) and np.all(high >= self.upper))

    def cut(self, tiles, halos):
        """Futures of each tile's pieces: for tile t, its points and those within
        halos[t] of it, from every chunk whose bounding box meets that region."""
        dense = np.zeros(self.grid.size)
        for t in tiles:
            dense[t] = halos[t]
        regions = {}
        for t in tiles:
            low, high = self.tile_box(t)
            regions[t] = (low - dense[t], high + dense[t])
        pieces = {t: [] for t in tiles}
        for c, chunk in enumerate(self.chunks):
            meets = [t for t in tiles
                     if np.all(regions[t][0] <= self.chunk_high[c]) and np.all(regions[t][1] >= self.chunk_low[c])]
            if not meets:
                continue
            split = self.runner.submit(split_chunk, chunk, int(self.offsets[c]), self.grid.borders, dense,
                                       np.array(meets, dtype=np.int64), key=f"split-{c}")
            for t in meets:
                pieces[t].append(self.runner.submit(take, split, t, key=f"piece-{c}-{t}"))
        return pieces, regions


def refuse_coordinate(row, column, value):
    """KdTree's message for a coordinate it cannot hold."""
    reason = ", beyond the float32 range" if np.isfinite(value) else ": coordinates must be finite"
    raise ValueError(f"points row {int(row)} has coordinate {column} = {value:g}{reason}")


def estimated_kth_distance(plan, k):
    """The k-th-neighbour distance in the cloud near each sample point, scaled from the
    sample's own neighbour distances with the cloud's apparent dimension (2 for a scanned
    surface, 3 for a volume)."""
    sample = plan.sample
    if len(sample) < 8:
        return np.full(len(sample), np.inf)
    tree = KdTree(sample)
    probes = sample[:: max(1, len(sample) // 4000)]
    j = min(8, len(sample) - 1)
    distances, _ = tree.query(probes, j + 1, sqr_dists=True, tie_break="index")
    distances = np.sqrt(np.asarray(distances, dtype=np.float64))
    near, far = distances[:, max(1, j // 4)], distances[:, j]
    usable = (near > 0) & (far > near)
    if usable.any():
        ratio = np.log(j / max(1, j // 4)) / np.log(far[usable] / near[usable])
        dimension = float(np.clip(np.median(ratio), 1.0, plan.dimension))
    else:
        dimension = float(plan.dimension)
    fraction = len(sample) / max(1, plan.point_count)
    estimate = far * (k * fraction / j) ** (1.0 / dimension)
    per_probe = np.full(len(sample), np.nan)
    per_probe[:: max(1, len(sample) // 4000)][: len(estimate)] = estimate
    return per_probe


def knn_halos(plan, tiles, k, halo, halo_factor):
    if halo is not None:
        return {t: float(halo) for t in tiles}
    if plan.grid.size == 1:
        return {t: 0.0 for t in tiles}
    estimate = estimated_kth_distance(plan, k)
    known = np.isfinite(estimate)
    fallback = float(np.median(estimate[known])) if known.any() else 0.0
    home = plan.grid.flat(plan.grid.cells(plan.sample)) if len(plan.sample) else np.empty(0, np.int64)
    halos = {}
    for t in tiles:
        local = estimate[known & (home == t)]
        halos[t] = halo_factor * (float(np.median(local)) if len(local) >= 8 else fallback)
    return halos


def threads_per_task(workers, plan):
    if workers is not None:
        return workers
    return (os.cpu_count() or 1) if isinstance(plan.runner, InProcess) else 1


def rows_of(plan, rows):
    """Coordinates (float32) of the given global rows, read from the chunks."""
    if len(rows) == 0:
        return np.empty((0, plan.dimension), np.float32)
    chunk_of = np.searchsorted(plan.offsets, rows, side="right") - 1
    out = np.empty((len(rows), plan.dimension), np.float32)
    tasks, positions = [], []
    for c in np.unique(chunk_of):
        mine = np.flatnonzero(chunk_of == c)
        tasks.append(plan.runner.submit(pick_rows, plan.chunks[c], rows[mine] - plan.offsets[c], key=f"rows-{c}"))
        positions.append(mine)
    for mine, picked in zip(positions, plan.runner.gather(tasks)):
        out[mine] = picked
    return out
