"""The cloud in chunks of rows: reading them (from a NumPy array, a Dask array or a
.npy file), their summaries, and cutting each chunk into the pieces of the tiles it
meets. The functions that take a chunk run on the workers."""

import os

import numpy as np

from .grid import TileGrid
from .runners import InProcess


def read_rows(path, start, stop):
    return as_points(np.load(path, mmap_mode="r")[start:stop])


def as_points(chunk):
    """A chunk as a C-ordered float32 or float64 array in native byte order (the dtypes
    were checked on the client)."""
    chunk = np.asarray(chunk)
    return np.ascontiguousarray(chunk, dtype=chunk.dtype.newbyteorder("="))


def check_cloud(dtype, shape):
    """KdTree's refusals of a cloud, with its messages, from its dtype and shape alone."""
    dtype = np.dtype(dtype)
    if dtype.kind != "f" or dtype.itemsize not in (4, 8):
        raise ValueError(f"points must hold float32 or float64 values, got dtype {dtype.newbyteorder('=')}")
    if len(shape) != 2:
        raise ValueError(f"points must be a 2-D array of shape (n, m), got shape {tuple(shape)}")
    if shape[1] == 0:
        raise ValueError("points must have at least one column")


def cloud_chunks(points, runner, chunk_rows):
    """Futures of (rows, d) chunks (float32 or float64, as the cloud holds them) in the
    cloud's row order, the shape and the dtype. The dtype and shape are checked first,
    with KdTree's messages, before anything is sent."""
    if isinstance(points, (str, os.PathLike)):
        path = os.fspath(points)
        array = np.load(path, mmap_mode="r")
        check_cloud(array.dtype, array.shape)
        shape = array.shape
        starts = range(0, shape[0], chunk_rows)
        futures = [runner.submit(read_rows, path, s, min(s + chunk_rows, shape[0]), key=f"read-{i}")
                   for i, s in enumerate(starts)]
        return futures, shape, array.dtype
    if hasattr(points, "to_delayed") and hasattr(points, "chunks"):  # a Dask array
        check_cloud(points.dtype, points.shape)
        points = points.rechunk({1: -1})
        if isinstance(runner, InProcess):
            return cloud_chunks(points.compute(), runner, chunk_rows)
        futures = runner.client.compute([delayed_points(d) for d in points.to_delayed().ravel()])
        return futures, points.shape, points.dtype
    was_array = isinstance(points, np.ndarray)
    points = np.asarray(points)
    if not was_array and points.dtype.kind in "biu":  # lists of numbers, as KdTree reads them
        points = points.astype(np.float64)
    check_cloud(points.dtype, points.shape)
    # Each chunk travels inside its task, so the scheduler can run it again on another
    # worker if the one holding it is lost.
    futures = [runner.submit(as_points, points[s:s + chunk_rows], key=f"chunk-{i}")
               for i, s in enumerate(range(0, points.shape[0], chunk_rows))]
    return futures, points.shape, points.dtype


def delayed_points(chunk):
    import dask

    return dask.delayed(as_points)(chunk)


def first_bad_coordinate(chunk, origin):
    """(row, column, value) of the first coordinate KdTree refuses, in row order: not
    finite, or beyond the float32 range once the origin is taken off; None if none."""
    with np.errstate(all="ignore"):
        moved = chunk if origin is None else chunk.astype(np.float64) - origin
        bad = ~np.isfinite(moved.astype(np.float32))
    if not bad.any():
        return None
    row, column = np.argwhere(bad)[0]
    return int(row), int(column), float(chunk[row, column])


def localized(chunk, origin):
    """The chunk as the trees hold it: float32, moved by minus the origin in float64."""
    if origin is not None:
        chunk = chunk.astype(np.float64) - origin
    return np.ascontiguousarray(chunk, dtype=np.float32)


def chunk_summary(chunk, stride):
    """Row count, lower and upper corners (float64, NaN ignored), every stride-th row,
    and the first coordinate that is not finite (None if none)."""
    dimension = chunk.shape[1]
    if len(chunk) == 0:
        return 0, np.full(dimension, np.inf), np.full(dimension, -np.inf), chunk[:0], None
    with np.errstate(invalid="ignore"):
        low = np.fmin.reduce(chunk, axis=0).astype(np.float64)
        high = np.fmax.reduce(chunk, axis=0).astype(np.float64)
    bad = None
    if not np.isfinite(low).all() or not np.isfinite(high).all() or np.isnan(chunk).any():
        row, column = np.argwhere(~np.isfinite(chunk))[0]
        bad = int(row), int(column), float(chunk[row, column])
    return len(chunk), low, high, chunk[::stride].copy(), bad


def split_chunk(chunk, offset, borders, halos, tiles):
    """For each listed tile, the chunk's points inside the tile's box widened by
    halos[tile] on every side (closed): (points, global indices, in-tile flags), in row
    order. Only points within the widest halo of their cell's border are tested against
    other tiles, so the cost is one pass over the chunk plus one per such point."""
    grid = TileGrid(borders)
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


def take(pieces, tile):
    return pieces[tile]


def pick_rows(chunk, rows):
    return chunk[rows]
