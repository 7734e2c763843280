"""What runs on a worker for the queries: a tile's pieces joined, a tree built over
them, and its rows in global indices."""

import numpy as np

from quorix import KdTree

from .margins import resolved


def joined(pieces):
    """One tile's pieces from every chunk, in chunk order, hence in global index order."""
    points = np.concatenate([p[0] for p in pieces])
    indices = np.concatenate([p[1] for p in pieces])
    own = np.concatenate([p[2] for p in pieces])
    return points, indices, own


def in_box(points, low, high):
    return np.all((points >= low) & (points <= high), axis=1)


def knn_rows(points, indices, queries, k, upper_bound, point_count, threads):
    """k-nearest rows of the queries among `points` (whose global indices ascend), with
    global indices; missing neighbours are inf and point_count."""
    count = len(queries)
    if len(points) == 0 or k == 0:
        return np.full((count, k), np.inf, np.float32), np.full((count, k), point_count, np.intp)
    tree = KdTree(points, workers=threads)
    distances, local = tree.query(queries, k, distance_upper_bound=upper_bound, workers=threads, sqr_dists=True,
                                  tie_break="index")
    distances = np.asarray(distances, dtype=np.float32).reshape(count, k)
    local = np.asarray(local).reshape(count, k)
    missing = local >= len(points)
    found = np.where(missing, point_count, indices[np.minimum(local, len(points) - 1)])
    return distances, found.astype(np.intp, copy=False)


def knn_tile(pieces, k, upper_bound, low, high, covers_all, point_count, threads):
    """Round one: the tile's own points answered from the tile plus its halo. Returns
    their global indices and rows, and which of them need another round."""
    points, indices, own = joined(pieces)
    queries = points[own]
    if len(queries) == 0:  # an empty tile: its pieces hold halo points only
        return indices[own], np.empty((0, k), np.float32), np.empty((0, k), np.intp), np.empty(0, bool), 0
    distances, found = knn_rows(points, indices, queries, k, upper_bound, point_count, threads)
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


def knn_source(pieces, groups, k, upper_bound, point_count, threads):
    """Later rounds: queries of other tiles answered from this tile's own points. Each
    group (queries of one home tile) is answered from the points inside its box only."""
    points, indices, own = joined(pieces)
    points, indices = points[own], indices[own]
    answers = []
    for rows, queries, low, high in groups:
        near = in_box(points, low, high)
        distances, found = knn_rows(points[near], indices[near], queries, k, upper_bound, point_count, threads)
        answers.append((rows, distances, found))
    return answers


def radius_tile(pieces, r, point_count, threads):
    points, indices, own = joined(pieces)
    queries = points[own]
    if len(queries) == 0:  # an empty tile: its pieces hold halo points only
        return indices[own], np.zeros(0, np.intp), np.empty(0, np.intp), 0
    tree = KdTree(points, workers=threads)
    offsets, local = tree.query_ball_point_flat(queries, r, workers=threads, return_sorted=True)
    # Local indices ascend with global ones, so rows sorted locally stay sorted.
    found = indices[np.asarray(local, dtype=np.intp)]
    # Indices travel to the client in 32 bits when they fit: half the bytes to send.
    if point_count < np.iinfo(np.int32).max:
        found = found.astype(np.int32)
    return indices[own], np.diff(np.asarray(offsets)), found, len(points)
