"""All-points k-nearest-neighbour and radius queries over a cloud cut into tiles, on Dask.

``knn_all(points, k)`` returns what ``KdTree(points).query(points, k, sqr_dists=True,
tie_break="index")`` returns, and ``radius_all(points, r)`` what
``KdTree(points).query_ball_point_flat(points, r, return_sorted=True)`` returns, but
neither builds a tree over the whole cloud: space is cut into a grid of tiles, and each
task builds a tree over one tile plus a margin of its neighbours' points (the halo) and
answers the points of its tile. Rows are equal record for record to the
single-machine ones, ties included, because both sides order a row by (squared distance,
caller index) and distances are computed the same way whichever tree measures them.

Radius: a halo as wide as the radius holds every point within reach of the tile.

k nearest: a halo cannot be wide enough for every point, so a point whose k-th distance
reaches past the edge of what its task saw is answered again. It is sent to every tile
that its k-th-distance ball touches (or, if its task saw fewer than k points, to a ring
of tiles that doubles each round); each such tile answers it from its own points, and
the client keeps the k best of all the answers. This repeats until no point is left.

The cloud may be a NumPy array (a ``np.load(..., mmap_mode="r")`` array too), a Dask
array, or the path of a ``.npy`` file that the workers read in row ranges (the file must
then be reachable at that path from every worker). With a ``distributed.Client`` (or a
scheduler address) the tasks run on its workers; with none, on the current default client
if there is one, else in this process one after the other. A task's memory is bounded by
its tile plus halo; the client holds the whole result.
"""

import math
import os
import uuid
import warnings

import numpy as np

__all__ = ["knn_all", "radius_all", "tile_grid"]

# Default number of cloud points per tile: large enough that the halo stays a small part
# of a task's tree, small enough that a worker's memory holds a few tasks at once.
DEFAULT_TILE_POINTS = 250_000
# Default rows per chunk when the cloud is a NumPy array or a .npy file.
DEFAULT_CHUNK_ROWS = 1 << 20
# Default halo of the k-nearest search, as a multiple of the estimated k-th distance.
DEFAULT_HALO_FACTOR = 2.0
# Points of the cloud looked at to place the tile borders and estimate the halo.
_SAMPLE_POINTS = 50_000
# The smallest positive distance for which margins below are computed relatively; below
# it the margin is absolute (covers subnormal squares that round to zero).
_TINY = 1e-18


def _kd_tree():
    # Imported when first needed, so that this module loads on a client without the
    # compiled extension (only the workers run the trees).
    from quorix import KdTree

    return KdTree


# --------------------------------------------------------------------------------------
# Exactness margins
#
# A squared distance summed in single precision over d coordinates is within a relative
# (d + 2) * 2^-24 of the exact value (each difference, square and sum rounds once). The
# margins below are twice that, so that a decision taken in double precision on the
# exact geometry never contradicts the single-precision distances the trees compare.


def _relative_margin(dimension):
    return (dimension + 2) * 2.0**-23


def _radius_reach(r, dimension):
    """Half-width of the box that holds every point a radius search can report."""
    r = float(r)
    return r * (1.0 + _relative_margin(dimension)) + _TINY


def _resolved(kth_squared, border, dimension):
    """True where a k-th squared distance lies strictly inside the distance to the border
    of what was searched: every point beyond the border measures strictly farther."""
    border = np.asarray(border, dtype=np.float64)
    with np.errstate(over="ignore", invalid="ignore"):
        inner = border * border * (1.0 - _relative_margin(dimension)) - _TINY
        return np.isinf(border) | (np.isfinite(kth_squared) & (inner > kth_squared))


def _reach_of(kth_squared, upper_bound, dimension):
    """Distance within which a row's points must all be seen: its k-th distance, or the
    caller's bound when the row is not full; inf when neither is finite."""
    kth = np.sqrt(kth_squared.astype(np.float64))
    reach = np.minimum(kth, upper_bound)
    return np.where(np.isfinite(reach), reach * (1.0 + _relative_margin(dimension)) + _TINY, np.inf)


# --------------------------------------------------------------------------------------
# The tile grid


class tile_grid:
    """A grid of tiles: along each axis, cells split at sorted interior borders.

    Along axis a, cell 0 is (-inf, borders[a][0]), cell i is [borders[a][i-1],
    borders[a][i]) and the last cell reaches +inf, so the grid covers all space and a
    point on a border belongs to the cell above it.
    """

    def __init__(self, borders):
        self.borders = [np.unique(np.asarray(b, dtype=np.float64)) for b in borders]
        self.shape = tuple(len(b) + 1 for b in self.borders)
        self.dimension = len(self.borders)
        self.size = int(np.prod(self.shape))

    def cells(self, points):
        """(m, d) cell coordinates of each point."""
        return np.stack([np.searchsorted(b, points[:, a], side="right") for a, b in enumerate(self.borders)], axis=1)

    def flat(self, cells):
        return np.ravel_multi_index(tuple(np.asarray(cells).T), self.shape)

    def cell_of(self, tile):
        return np.unravel_index(tile, self.shape)

    def box(self, cells_lo, cells_hi=None):
        """Lower and upper corners of the block of cells from cells_lo to cells_hi (inclusive)."""
        cells_hi = cells_lo if cells_hi is None else cells_hi
        lo = np.array([-np.inf if c == 0 else b[c - 1] for b, c in zip(self.borders, cells_lo)])
        hi = np.array([np.inf if c == len(b) else b[c] for b, c in zip(self.borders, cells_hi)])
        return lo, hi

    def block(self, lo, hi):
        """First and last cells, per axis, of the cells that meet the closed box [lo, hi]."""
        first = np.array([np.searchsorted(b, lo[a], side="right") for a, b in enumerate(self.borders)])
        last = np.array([np.searchsorted(b, hi[a], side="right") for a, b in enumerate(self.borders)])
        return first, last

    def tiles_in_block(self, first, last):
        ranges = [np.arange(f, l + 1) for f, l in zip(first, last)]
        mesh = np.meshgrid(*ranges, indexing="ij")
        return np.ravel_multi_index(tuple(m.ravel() for m in mesh), self.shape)

    @staticmethod
    def from_sample(sample, lower, upper, tile_count):
        """Borders at the sample's quantiles, with cells about as long along every axis
        that is not thin (a scan of a terrain gets no borders across its height)."""
        dimension = sample.shape[1]
        extent = np.asarray(upper, dtype=np.float64) - np.asarray(lower, dtype=np.float64)
        counts = np.ones(dimension, dtype=np.int64)
        active = extent > 0
        while tile_count > 1 and active.any():
            side = (np.prod(extent[active]) / tile_count) ** (1.0 / active.sum())
            thin = active & (extent < side)
            if not thin.any():
                counts[active] = np.maximum(1, np.round(extent[active] / side)).astype(np.int64)
                break
            active &= ~thin
        borders = []
        for a in range(dimension):
            if counts[a] < 2 or len(sample) == 0:
                borders.append(np.empty(0))
                continue
            quantiles = np.quantile(sample[:, a], np.arange(1, counts[a]) / counts[a], method="lower")
            borders.append(quantiles[quantiles > lower[a]])
        return tile_grid(borders)


# --------------------------------------------------------------------------------------
# Running tasks: a distributed client, or this process


class _Done:
    """The result of a task run in this process, read like a future."""

    def __init__(self, value):
        self.value = value

    def result(self):
        return self.value


def _resolve(value):
    if isinstance(value, _Done):
        return value.value
    if isinstance(value, list):
        return [_resolve(v) for v in value]
    if isinstance(value, tuple):
        return tuple(_resolve(v) for v in value)
    return value


class _InProcess:
    """Runs each task at once in this process (no client anywhere)."""

    def submit(self, fn, *args, key=None):
        return _Done(fn(*_resolve(args)))

    def gather(self, futures):
        return [f.value for f in futures]

    def as_completed(self, futures):
        return iter(futures)

    def progress(self, futures):
        pass

    def release(self, futures):
        pass


class _Distributed:
    def __init__(self, client):
        self.client = client
        self.run_id = uuid.uuid4().hex[:8]

    def submit(self, fn, *args, key):
        # Named keys show on the dashboard by stage; pure=False skips hashing the chunks.
        # Chunks travel inside their tasks on purpose (scattered data is lost with its
        # worker, a task is run again): Dask's advice to scatter them does not apply.
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", message="Large object of size", category=UserWarning)
            return self.client.submit(fn, *args, key=f"quorix-{key}-{self.run_id}", pure=False)

    def gather(self, futures):
        return self.client.gather(futures)

    def as_completed(self, futures):
        from distributed import as_completed

        for future in as_completed(futures):
            yield future

    def progress(self, futures):
        from distributed import progress

        progress(futures)

    def release(self, futures):
        for future in futures:
            future.release()


def _runner(client):
    if client is None:
        try:
            from distributed import default_client

            client = default_client()
        except (ImportError, ValueError):
            return _InProcess(), None
    owned = None
    if isinstance(client, str):
        from distributed import Client

        client = owned = Client(client)
    return _Distributed(client), owned


# --------------------------------------------------------------------------------------
# Reading the cloud in chunks


def _read_rows(path, start, stop):
    return np.ascontiguousarray(np.load(path, mmap_mode="r")[start:stop], dtype=np.float32)


def _as_float32(chunk):
    return np.ascontiguousarray(chunk, dtype=np.float32)


def _chunks(points, runner, chunk_rows):
    """Futures of (rows, d) float32 chunks in the cloud's row order, and the dimension."""
    if isinstance(points, (str, os.PathLike)):
        path = os.fspath(points)
        shape = np.load(path, mmap_mode="r").shape
        starts = range(0, shape[0], chunk_rows)
        futures = [runner.submit(_read_rows, path, s, min(s + chunk_rows, shape[0]), key=f"read-{i}")
                   for i, s in enumerate(starts)]
        return futures, shape
    if hasattr(points, "to_delayed") and hasattr(points, "chunks"):  # a Dask array
        points = points.rechunk({1: -1})
        if isinstance(runner, _InProcess):
            return _chunks(points.compute(), runner, chunk_rows)
        futures = runner.client.compute([_delayed_float32(d) for d in points.to_delayed().ravel()])
        return futures, points.shape
    points = np.asarray(points)
    if points.ndim != 2:
        raise ValueError("points must be an (n, d) array")
    # Each chunk travels inside its task, so the scheduler can run it again on another
    # worker if the one holding it is lost.
    futures = [runner.submit(_as_float32, points[s:s + chunk_rows], key=f"chunk-{i}")
               for i, s in enumerate(range(0, points.shape[0], chunk_rows))]
    return futures, points.shape


def _delayed_float32(chunk):
    import dask

    return dask.delayed(_as_float32)(chunk)


def _chunk_summary(chunk, stride):
    """Row count, lower and upper corners, and every stride-th row."""
    if len(chunk) == 0:
        dimension = chunk.shape[1]
        return 0, np.full(dimension, np.inf), np.full(dimension, -np.inf), chunk[:0]
    low, high = chunk.min(axis=0).astype(np.float64), chunk.max(axis=0).astype(np.float64)
    return len(chunk), low, high, chunk[::stride].copy()


# --------------------------------------------------------------------------------------
# Cutting chunks into tile pieces


def _split_chunk(chunk, offset, borders, halos, tiles):
    """For each listed tile, the chunk's points inside the tile's box widened by
    halos[tile] on every side (closed): (points, global indices, in-tile flags), in row
    order. Only points within the widest halo of their cell's border are tested against
    other tiles, so the cost is one pass over the chunk plus one per such point."""
    grid = tile_grid(borders)
    count, dimension = chunk.shape
    edges = [np.concatenate([[-np.inf], b, [np.inf]]) for b in grid.borders]
    cells = grid.cells(chunk)
    own = grid.flat(cells) if count else np.empty(0, np.int64)
    widest = float(np.max(halos[tiles])) if len(tiles) else 0.0
    near = np.zeros(count, dtype=bool)
    for a in range(dimension):
        if len(grid.borders[a]):
            near |= chunk[:, a] - widest < edges[a][cells[:, a]]
            near |= chunk[:, a] + widest >= edges[a][cells[:, a] + 1]
    near = np.flatnonzero(near)
    halo_tiles, halo_rows = [], []
    if len(near):
        points = chunk[near]
        first = np.stack([np.searchsorted(b, points[:, a] - widest, side="right")
                          for a, b in enumerate(grid.borders)], axis=1)
        last = np.stack([np.searchsorted(b, points[:, a] + widest, side="right")
                         for a, b in enumerate(grid.borders)], axis=1)
        widths = last - first + 1
        for step in np.ndindex(*widths.max(axis=0)):
            fits = np.flatnonzero(np.all(np.array(step) < widths, axis=1))
            cell = first[fits] + np.array(step)
            tile = grid.flat(cell)
            other = tile != own[near[fits]]
            fits, cell, tile = fits[other], cell[other], tile[other]
            halo = halos[tile][:, None]
            low = np.stack([edges[a][cell[:, a]] for a in range(dimension)], axis=1) - halo
            high = np.stack([edges[a][cell[:, a] + 1] for a in range(dimension)], axis=1) + halo
            inside = np.all((points[fits] >= low) & (points[fits] <= high), axis=1)
            halo_tiles.append(tile[inside])
            halo_rows.append(near[fits[inside]])
    halo_tiles = np.concatenate(halo_tiles) if halo_tiles else np.empty(0, np.int64)
    halo_rows = np.concatenate(halo_rows) if halo_rows else np.empty(0, np.int64)
    by_own = np.argsort(own, kind="stable")  # rows ascend within each tile
    by_halo = np.argsort(halo_tiles, kind="stable")
    own_sorted, halo_sorted = own[by_own], halo_tiles[by_halo]
    pieces = {}
    for tile in tiles:
        mine = by_own[np.searchsorted(own_sorted, tile):np.searchsorted(own_sorted, tile, side="right")]
        theirs = halo_rows[by_halo[np.searchsorted(halo_sorted, tile):np.searchsorted(halo_sorted, tile,
                                                                                         side="right")]]
        rows = np.sort(np.concatenate([mine, theirs])) if len(theirs) else mine
        pieces[int(tile)] = (chunk[rows], rows + offset, own[rows] == tile)
    return pieces


def _take(pieces, tile):
    return pieces[tile]


def _joined(pieces):
    """One tile's pieces from every chunk, in chunk order, hence in global index order."""
    points = np.concatenate([p[0] for p in pieces])
    indices = np.concatenate([p[1] for p in pieces])
    own = np.concatenate([p[2] for p in pieces])
    return points, indices, own


def _in_box(points, low, high):
    return np.all((points >= low) & (points <= high), axis=1)


# --------------------------------------------------------------------------------------
# Tasks


def _knn_rows(points, indices, queries, k, upper_bound, point_count, threads):
    """k-nearest rows of the queries among `points` (whose global indices ascend), with
    global indices; missing neighbours are inf and point_count."""
    count = len(queries)
    if len(points) == 0 or k == 0:
        return np.full((count, k), np.inf, np.float32), np.full((count, k), point_count, np.intp)
    tree = _kd_tree()(points, workers=threads)
    distances, local = tree.query(queries, k, distance_upper_bound=upper_bound, workers=threads, sqr_dists=True,
                                  tie_break="index")
    distances = np.asarray(distances, dtype=np.float32).reshape(count, k)
    local = np.asarray(local).reshape(count, k)
    missing = local >= len(points)
    found = np.where(missing, point_count, indices[np.minimum(local, len(points) - 1)])
    return distances, found.astype(np.intp, copy=False)


def _knn_tile(pieces, k, upper_bound, low, high, covers_all, point_count, threads):
    """Round one: the tile's own points answered from the tile plus its halo. Returns
    their global indices and rows, and which of them need another round."""
    points, indices, own = _joined(pieces)
    queries = points[own]
    if len(queries) == 0:  # an empty tile: its pieces hold halo points only
        return indices[own], np.empty((0, k), np.float32), np.empty((0, k), np.intp), np.empty(0, bool), 0
    distances, found = _knn_rows(points, indices, queries, k, upper_bound, point_count, threads)
    if covers_all:
        settled = np.ones(len(queries), dtype=bool)
    else:
        border = np.minimum(queries - low, high - queries).min(axis=1)
        kth = np.minimum(distances[:, -1].astype(np.float64), upper_bound * upper_bound)
        settled = _resolved(kth, border, queries.shape[1])
    # Indices travel to the client in 32 bits when they fit: half the bytes to send.
    if point_count < np.iinfo(np.int32).max:
        found = found.astype(np.int32)
    return indices[own], distances, found, settled, len(points)


def _knn_source(pieces, groups, k, upper_bound, point_count, threads):
    """Later rounds: queries of other tiles answered from this tile's own points. Each
    group (queries of one home tile) is answered from the points inside its box only."""
    points, indices, own = _joined(pieces)
    points, indices = points[own], indices[own]
    answers = []
    for rows, queries, low, high in groups:
        near = _in_box(points, low, high)
        distances, found = _knn_rows(points[near], indices[near], queries, k, upper_bound, point_count, threads)
        answers.append((rows, distances, found))
    return answers


def _radius_tile(pieces, r, point_count, threads):
    points, indices, own = _joined(pieces)
    queries = points[own]
    if len(queries) == 0:  # an empty tile: its pieces hold halo points only
        return indices[own], np.zeros(0, np.intp), np.empty(0, np.intp), 0
    tree = _kd_tree()(points, workers=threads)
    offsets, local = tree.query_ball_point_flat(queries, r, workers=threads, return_sorted=True)
    # Local indices ascend with global ones, so rows sorted locally stay sorted.
    found = indices[np.asarray(local, dtype=np.intp)]
    # Indices travel to the client in 32 bits when they fit: half the bytes to send.
    if point_count < np.iinfo(np.int32).max:
        found = found.astype(np.int32)
    return indices[own], np.diff(np.asarray(offsets)), found, len(points)


# --------------------------------------------------------------------------------------
# The plan shared by both queries


class _Plan:
    def __init__(self, points, client, tile_points, borders, chunk_rows):
        self.runner, self.owned_client = _runner(client)
        self.chunks, shape = _chunks(points, self.runner, chunk_rows)
        self.dimension = int(shape[1])
        known = shape[0] if isinstance(shape[0], (int, np.integer)) and not math.isnan(shape[0]) else None
        stride = max(1, (known or _SAMPLE_POINTS * 64) // _SAMPLE_POINTS)
        summaries = self.runner.gather(
            [self.runner.submit(_chunk_summary, c, stride, key=f"summary-{i}") for i, c in enumerate(self.chunks)])
        counts = np.array([s[0] for s in summaries], dtype=np.int64)
        self.point_count = int(counts.sum())
        self.offsets = np.concatenate([[0], np.cumsum(counts)[:-1]]).astype(np.int64)
        self.chunk_low = [s[1] for s in summaries]
        self.chunk_high = [s[2] for s in summaries]
        self.lower = np.min(self.chunk_low, axis=0) if summaries else np.zeros(self.dimension)
        self.upper = np.max(self.chunk_high, axis=0) if summaries else np.zeros(self.dimension)
        self.sample = np.concatenate([s[3] for s in summaries]) if summaries else np.empty((0, self.dimension))
        if borders is not None:
            if len(borders) != self.dimension:
                raise ValueError("borders needs one sequence of positions per axis")
            self.grid = tile_grid(borders)
        else:
            tile_count = max(1, round(self.point_count / max(1, tile_points)))
            self.grid = tile_grid.from_sample(self.sample, self.lower, self.upper, tile_count)

    def close(self):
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
            split = self.runner.submit(_split_chunk, chunk, int(self.offsets[c]), self.grid.borders, dense,
                                       np.array(meets, dtype=np.int64), key=f"split-{c}")
            for t in meets:
                pieces[t].append(self.runner.submit(_take, split, t, key=f"piece-{c}-{t}"))
        return pieces, regions


def _estimated_kth_distance(plan, k):
    """The k-th-neighbour distance in the cloud near each sample point, scaled from the
    sample's own neighbour distances with the cloud's apparent dimension (2 for a scanned
    surface, 3 for a volume)."""
    sample = plan.sample
    if len(sample) < 8:
        return np.full(len(sample), np.inf)
    tree = _kd_tree()(sample)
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


def _knn_halos(plan, tiles, k, halo, halo_factor):
    if halo is not None:
        return {t: float(halo) for t in tiles}
    if plan.grid.size == 1:
        return {t: 0.0 for t in tiles}
    estimate = _estimated_kth_distance(plan, k)
    known = np.isfinite(estimate)
    fallback = float(np.median(estimate[known])) if known.any() else 0.0
    home = plan.grid.flat(plan.grid.cells(plan.sample)) if len(plan.sample) else np.empty(0, np.int64)
    halos = {}
    for t in tiles:
        local = estimate[known & (home == t)]
        halos[t] = halo_factor * (float(np.median(local)) if len(local) >= 8 else fallback)
    return halos


def _merge_rows(distances, indices, answers, k, point_count):
    """The k best of each row's candidates in (squared distance, index) order, duplicates
    dropped (a point seen by two tasks has one squared distance)."""
    rows = [np.repeat(np.arange(len(distances)), k)]
    cand_d = [distances.ravel()]
    cand_i = [indices.ravel()]
    for position, d, i in answers:
        rows.append(np.repeat(position, k))
        cand_d.append(d.ravel())
        cand_i.append(i.ravel())
    rows, cand_d, cand_i = np.concatenate(rows), np.concatenate(cand_d), np.concatenate(cand_i)
    keep = cand_i < point_count
    rows, cand_d, cand_i = rows[keep], cand_d[keep], cand_i[keep]
    order = np.lexsort((cand_i, cand_d, rows))
    rows, cand_d, cand_i = rows[order], cand_d[order], cand_i[order]
    fresh = np.ones(len(rows), dtype=bool)
    fresh[1:] = (rows[1:] != rows[:-1]) | (cand_i[1:] != cand_i[:-1])
    rows, cand_d, cand_i = rows[fresh], cand_d[fresh], cand_i[fresh]
    starts = np.searchsorted(rows, np.arange(len(distances)))
    rank = np.arange(len(rows)) - starts[rows]
    use = rank < k
    merged_d = np.full(distances.shape, np.inf, np.float32)
    merged_i = np.full(indices.shape, point_count, np.intp)
    merged_d[rows[use], rank[use]] = cand_d[use]
    merged_i[rows[use], rank[use]] = cand_i[use]
    return merged_d, merged_i


def knn_all(points, k, client=None, *, distance_upper_bound=np.inf, tile_points=DEFAULT_TILE_POINTS, borders=None,
            halo=None, halo_factor=DEFAULT_HALO_FACTOR, chunk_rows=DEFAULT_CHUNK_ROWS, workers=None, progress=False,
            stats=None):
    """The k nearest points of every point of the cloud, computed tile by tile.

    Returns ``(distances, indices)``, each ``(n, k)``: squared distances (float32) and
    indices into ``points`` (intp), each row in ascending (squared distance, index)
    order, missing neighbours as ``inf`` and ``n``: the same arrays as
    ``KdTree(points).query(points, k, distance_upper_bound=..., sqr_dists=True,
    tie_break="index")``.

    client: a ``distributed.Client`` or a scheduler address; default the current client,
        else this process.
    tile_points: about how many points a tile holds (ignored when ``borders`` is given).
    borders: one sorted sequence of interior tile borders per axis, instead of borders
        placed at the cloud's quantiles.
    halo: width of the margin each task takes from neighbouring tiles; default
        ``halo_factor`` times the k-th-neighbour distance estimated from a sample.
    workers: threads each task's queries run on (default 1 with a client, all cores in
        this process).
    progress: show Dask's progress bar while the tiles are answered.
    stats: a dict to fill with counts of the work (tiles, halo points, points answered
        again and rounds).
    """
    k = int(k)
    if k < 1:
        raise ValueError(f"k must be at least 1, got {k}")
    upper_bound = float(distance_upper_bound)
    plan = _Plan(points, client, tile_points, borders, chunk_rows)
    try:
        return _knn(plan, k, upper_bound, halo, halo_factor, _threads(workers, plan), progress, stats)
    finally:
        plan.close()


def _threads(workers, plan):
    if workers is not None:
        return int(workers)
    return (os.cpu_count() or 1) if isinstance(plan.runner, _InProcess) else 1


def _knn(plan, k, upper_bound, halo, halo_factor, threads, progress, stats):
    n = plan.point_count
    runner, grid = plan.runner, plan.grid
    distances = np.full((n, k), np.inf, np.float32)
    indices = np.full((n, k), n, np.intp)
    if n == 0:
        return distances, indices
    tiles = [int(t) for t in plan.occupied_tiles()]
    halos = _knn_halos(plan, tiles, k, halo, halo_factor)
    pieces, regions = plan.cut(tiles, halos)
    tasks = [runner.submit(_knn_tile, pieces[t], k, upper_bound, regions[t][0], regions[t][1],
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
    coordinates = _rows_of(plan, unsettled)
    home = grid.cells(coordinates)
    rings = np.ones(len(unsettled), dtype=np.int64)
    shape = np.array(grid.shape)
    rounds = 1
    while len(unsettled):
        rounds += 1
        reach = _reach_of(distances[unsettled, -1], upper_bound, plan.dimension)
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
        tasks = [runner.submit(_knn_source, pieces[t], groups, k, upper_bound, n, threads,
                               key=f"knn-again-{rounds}-{t}")
                 for t, groups in requests.items()]
        answers = [a for answer in runner.gather(tasks) for a in answer]
        if stats is not None:
            stats["again_tasks"] += len(tasks)
        runner.release(tasks)
        distances[unsettled], indices[unsettled] = _merge_rows(distances[unsettled], indices[unsettled], answers, k,
                                                               n)
        # Settled: a row whose block held its whole ball (the merge can only shrink the
        # ball), or whose block was the whole grid.
        whole = np.all(first == 0, axis=1) & np.all(last == shape - 1, axis=1)
        done = bounded | whole
        rings = rings[~done] * 2
        unsettled, coordinates, home = unsettled[~done], coordinates[~done], home[~done]
    if stats is not None:
        stats["rounds"] = rounds
    return distances, indices


def _rows_of(plan, rows):
    """Coordinates (float32) of the given global rows, read from the chunks."""
    if len(rows) == 0:
        return np.empty((0, plan.dimension), np.float32)
    chunk_of = np.searchsorted(plan.offsets, rows, side="right") - 1
    out = np.empty((len(rows), plan.dimension), np.float32)
    tasks, positions = [], []
    for c in np.unique(chunk_of):
        mine = np.flatnonzero(chunk_of == c)
        tasks.append(plan.runner.submit(_pick_rows, plan.chunks[c], rows[mine] - plan.offsets[c], key=f"rows-{c}"))
        positions.append(mine)
    for mine, picked in zip(positions, plan.runner.gather(tasks)):
        out[mine] = picked
    return out


def _pick_rows(chunk, rows):
    return chunk[rows]


def radius_all(points, r, client=None, *, tile_points=DEFAULT_TILE_POINTS, borders=None,
               chunk_rows=DEFAULT_CHUNK_ROWS, workers=None, progress=False, stats=None):
    """Every point within distance r of every point of the cloud, computed tile by tile.

    Returns the flat form ``(offsets, indices)``: the neighbours of point i are
    ``indices[offsets[i]:offsets[i + 1]]``, in ascending index order, point i itself
    included: the same arrays as ``KdTree(points).query_ball_point_flat(points, r,
    return_sorted=True)``. Arguments as for ``knn_all``.
    """
    plan = _Plan(points, client, tile_points, borders, chunk_rows)
    try:
        return _radius(plan, float(r), _threads(workers, plan), progress, stats)
    finally:
        plan.close()


def _radius(plan, r, threads, progress, stats):
    n = plan.point_count
    runner = plan.runner
    tiles = [int(t) for t in plan.occupied_tiles()]
    reach = _radius_reach(r, plan.dimension)
    pieces, _ = plan.cut(tiles, {t: reach for t in tiles})
    tasks = [runner.submit(_radius_tile, pieces[t], r, n, threads, key=f"radius-tile-{t}") for t in tiles if pieces[t]]
    if progress:
        runner.progress(tasks)
    parts = []
    tree_points = []
    counts = np.zeros(n, np.intp)
    for future in runner.as_completed(tasks):
        rows, row_counts, found, size = future.result()
        tree_points.append(size)
        counts[rows] = row_counts
        parts.append((rows, row_counts, found))
        runner.release([future])
    offsets = np.zeros(n + 1, np.intp)
    np.cumsum(counts, out=offsets[1:])
    indices = np.empty(int(offsets[-1]), np.intp)
    for rows, row_counts, found in parts:
        # Element j of a tile's answer goes to j plus how far its row moves from the
        # tile's answer to the result.
        shift = offsets[rows] - (np.cumsum(row_counts) - row_counts)
        destination = np.repeat(shift, row_counts)
        destination += np.arange(len(found))
        indices[destination] = found
    if stats is not None:
        stats.update(tiles=len(tasks), grid=plan.grid.shape, tree_points=int(np.sum(tree_points)),
                     largest_tree=int(np.max(tree_points, initial=0)))
    return offsets, indices
