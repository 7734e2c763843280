"""What runs on a worker for the queries: a tile's pieces joined, a tree built over
them, and its rows in global indices."""

import hashlib
import os

import numpy as np

from quorix import KdTree

from .margins import resolved


def tile_tree(points, threads, cache):
    """KdTree(points), built; or, with `cache` (a folder), opened from the file a run
    before saved there for the same points, and saved there when built. Files are named
    by a digest of the points (dtype, shape and bytes), so a file serves exactly the
    tree of its points, whatever the call, grid or run that asks; one that cannot be
    opened (damaged, of another format version) is built and saved again."""
    if cache is None:
        return KdTree(points, workers=threads)
    points = np.ascontiguousarray(points)
    digest = hashlib.blake2b(f"{points.dtype.str} {points.shape}".encode(), digest_size=16)
    digest.update(points.data)
    path = os.path.join(cache, f"tile-{digest.hexdigest()}.qix")
    try:
        return KdTree.load(path)
    except (FileNotFoundError, ValueError):
        pass
    tree = KdTree(points, workers=threads)
    tree.save(path)  # written beside and renamed: tasks saving the same tile race harmlessly
    return tree


def joined(pieces):
    """One tile's pieces from every chunk, in chunk order, hence in global index order."""
    points = np.concatenate([p[0] for p in pieces])
    indices = np.concatenate([p[1] for p in pieces])
    own = np.concatenate([p[2] for p in pieces])
    return points, indices, own


def knn_rows(points, indices, queries, k, upper_bound, point_count, threads, cache=None):
    """k-nearest rows of the queries among `points` (whose global indices ascend), with
    global indices; missing neighbours are inf and point_count."""
    count = len(queries)
    if len(points) == 0 or k == 0:
        return np.full((count, k), np.inf, np.float32), np.full((count, k), point_count, np.intp)
    tree = tile_tree(points, threads, cache)
    distances, local = tree.query(queries, k, distance_upper_bound=upper_bound, workers=threads, sqr_dists=True,
                                  tie_break="index")
    distances = np.asarray(distances, dtype=np.float32).reshape(count, k)
    local = np.asarray(local).reshape(count, k)
    missing = local >= len(points)
    found = np.where(missing, point_count, indices[np.minimum(local, len(points) - 1)])
    return distances, found.astype(np.intp, copy=False)


def knn_tile(pieces, k, upper_bound, low, high, covers_all, point_count, threads, cache=None):
    """Round one: the tile's own points answered from the tile plus its halo. Returns
    their global indices and rows, and which of them need another round."""
    points, indices, own = joined(pieces)
    queries = points[own]
    if len(queries) == 0:  # an empty tile: its pieces hold halo points only
        return indices[own], np.empty((0, k), np.float32), np.empty((0, k), np.intp), np.empty(0, bool), 0
    distances, found = knn_rows(points, indices, queries, k, upper_bound, point_count, threads, cache)
    if covers_all:
        settled = np.ones(len(queries), dtype=bool)
    else:
        border = np.minimum(queries - low, high - queries).min(axis=1)
        kth = np.minimum(distances[:, -1].astype(np.float64), upper_bound * upper_bound)
        settled = resolved(kth, border, queries.shape[1])
    # Indices travel to the client in 32 bits when they fit: half the bytes to send.
    if point_count < np.iinfo(np.int32).max:
        found = found.astype(np.int32)
    return indices[own], distances, found, settled, len(points)


def knn_source(pieces, groups, k, upper_bound, point_count, threads, cache=None):
    """Later rounds: queries of other tiles answered from this tile's own points, one tree
    over them for every group (queries of one home tile: home, their global rows, their
    coordinates). Each query gets the k nearest of this tile's points in
    (squared distance, index) order: every one of them that can be among the query's k
    nearest in the whole cloud is there, so the home tile's merge keeps the true rows.
    Returns (home, rows, distances, indices) per group."""
    points, indices, own = joined(pieces)
    points, indices = points[own], indices[own]
    queries = np.concatenate([group[2] for group in groups])
    distances, found = knn_rows(points, indices, queries, k, upper_bound, point_count, threads, cache)
    answers, start = [], 0
    for home, rows, group_queries in groups:
        stop = start + len(group_queries)
        answers.append((home, rows, distances[start:stop], found[start:stop]))
        start = stop
    return answers


def radius_tile(pieces, r, point_count, threads, cache=None):
    points, indices, own = joined(pieces)
    queries = points[own]
    if len(queries) == 0:  # an empty tile: its pieces hold halo points only
        return indices[own], np.zeros(0, np.intp), np.empty(0, np.intp), 0
    tree = tile_tree(points, threads, cache)
    offsets, local = tree.query_ball_point_flat(queries, r, workers=threads, return_sorted=True)
    # Local indices ascend with global ones, so rows sorted locally stay sorted.
    found = indices[np.asarray(local, dtype=np.intp)]
    # Indices travel to the client in 32 bits when they fit: half the bytes to send.
    if point_count < np.iinfo(np.int32).max:
        found = found.astype(np.int32)
    return indices[own], np.diff(np.asarray(offsets)), found, len(points)


# ---------------------------------------------------------------- on the workers: rows kept there
# A tile's rows stay on the worker that answered them, as (rows, first, second, ...):
# rows are the tile's own points (global indices, ascending); for k nearest, first and
# second are the (rows, k) squared distances and indices, then the settled flags and
# the tree's size; for radius, the run lengths and the runs one after the other.


def knn_summary(tile, result, rows_per_chunk):
    """What the client needs of a tile's k-nearest rows to plan later rounds and the
    output: the rows not yet final with their k-th squared distance, the tree's size,
    and the output chunks the tile's rows fall in."""
    rows, distances, _, settled, size = result
    open_rows = ~settled
    return tile, rows[open_rows], distances[open_rows, -1], size, np.unique(rows // rows_per_chunk)


def knn_merge(result, answers, home, k, point_count):
    """A tile's rows with the later rounds' answers for its rows merged in: the k best of
    each row in (squared distance, index) order, on the worker."""
    from quorix._merge import merge_rows

    rows, distances, found, settled, size = result
    parts = [(rows_, d, i) for answer in answers for (h, rows_, d, i) in answer if h == home]
    if not parts:
        return result
    asked = np.unique(np.concatenate([p[0] for p in parts]))
    positions = np.searchsorted(rows, asked)
    merged_d, merged_i = merge_rows(distances[positions], found[positions].astype(np.intp),
                                    [(np.searchsorted(asked, r), d, i) for r, d, i in parts], k, point_count)
    distances, found = distances.copy(), found.copy()
    distances[positions], found[positions] = merged_d, merged_i
    return rows, distances, found, settled, size


def kth_of(result, asked):
    """The k-th squared distance of the given rows of a tile."""
    rows, distances = result[0], result[1]
    return asked, distances[np.searchsorted(rows, asked), -1]


def rows_by_chunk(result, rows_per_chunk):
    """A tile's rows cut by output chunk: {chunk: (rows within the chunk, *columns)}."""
    rows = result[0]
    chunk = rows // rows_per_chunk
    cuts = np.flatnonzero(np.diff(chunk)) + 1
    starts = np.concatenate([[0], cuts])
    stops = np.concatenate([cuts, [len(rows)]])
    pieces = {}
    for start, stop in zip(starts, stops):
        if stop > start:
            c = int(chunk[start])
            pieces[c] = (rows[start:stop] - c * rows_per_chunk,) + tuple(column[start:stop] for column in
                                                                         _row_columns(result))
    return pieces


def _row_columns(result):
    """The per-row columns of a tile's result (k nearest: distances and indices; radius:
    the run lengths)."""
    if len(result) == 5:  # k nearest
        return result[1], result[2]
    return (result[1],)


def radius_runs_by_chunk(result, rows_per_chunk):
    """A tile's radius rows cut by output chunk: {chunk: (rows within it, lengths, runs)}."""
    rows, lengths, found = result[0], result[1], result[2]
    ends = np.cumsum(lengths)
    starts = ends - lengths
    pieces = {}
    for c, (local, piece_lengths) in rows_by_chunk((rows, lengths), rows_per_chunk).items():
        first = np.searchsorted(rows, local[0] + c * rows_per_chunk) if len(local) else 0
        last = first + len(local)
        pieces[c] = (local, piece_lengths, found[starts[first]:ends[last - 1]] if last > first else found[:0])
    return pieces


def assemble_knn(count, k, point_count, pieces):
    """One output chunk of k-nearest rows, in row order, from the tiles' pieces."""
    distances = np.full((count, k), np.inf, np.float32)
    indices = np.full((count, k), point_count, np.intp)
    for local, d, i in pieces:
        distances[local], indices[local] = d, i
    return distances, indices


def assemble_radius(count, pieces):
    """One output chunk of radius rows: (run lengths, runs in row order)."""
    lengths = np.zeros(count, np.intp)
    for local, piece_lengths, _ in pieces:
        lengths[local] = piece_lengths
    starts = np.concatenate([[0], np.cumsum(lengths)])
    indices = np.empty(int(starts[-1]), np.intp)
    for local, piece_lengths, runs in pieces:
        destination = np.repeat(starts[local] - (np.cumsum(piece_lengths) - piece_lengths), piece_lengths)
        destination += np.arange(len(runs))
        indices[destination] = runs
    return lengths, indices


def write_knn_zarr(path, chunk, rows_per_chunk, rows):
    import zarr

    group = zarr.open_group(path, mode="r+")
    start = chunk * rows_per_chunk
    group["distances"][start:start + len(rows[0])] = rows[0]
    group["indices"][start:start + len(rows[1])] = rows[1]
    return len(rows[0])


def write_radius_zarr(path, chunk, rows_per_chunk, first_index, rows):
    import zarr

    group = zarr.open_group(path, mode="r+", synchronizer=zarr.ProcessSynchronizer(path + ".sync"))
    lengths, indices = rows
    start = chunk * rows_per_chunk
    group["offsets"][start + 1:start + 1 + len(lengths)] = first_index + np.cumsum(lengths)
    group["indices"][first_index:first_index + len(indices)] = indices
    return len(lengths)


def write_npy(directory, chunk, names, arrays):
    import os

    for name, array in zip(names, arrays):
        np.save(os.path.join(directory, f"{name}-{chunk:06d}.npy"), array)
    return len(arrays[0])


def radius_offsets(first_index, rows):
    """A chunk's entries of the global offsets (each row's end) from its run lengths."""
    return first_index + np.cumsum(rows[0])
