"""Merging k-nearest rows: the k best of several answers for the same queries."""
from __future__ import annotations

import numpy as np


def merge_rows(distances, indices, answers, k, point_count):
    """The k best of each row's candidates in (squared distance, index) order, duplicates
    dropped (a point seen twice keeps its smallest squared distance, which comes first).

    distances, indices: (q, k) rows to start from; answers: (positions, d, i) with
    (len(positions), k) rows d and i for the rows at `positions`. Missing neighbours are
    inf and point_count."""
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
    # A point met twice (by two tiles, or two images of one query) is dropped the
    # second time: sort the row's candidates by index to find it, keep the nearest.
    by_index = np.lexsort((cand_d, cand_i, rows))
    first = np.ones(len(rows), dtype=bool)
    first[1:] = (rows[by_index][1:] != rows[by_index][:-1]) | (cand_i[by_index][1:] != cand_i[by_index][:-1])
    fresh = np.zeros(len(rows), dtype=bool)
    fresh[by_index[first]] = True
    rows, cand_d, cand_i = rows[fresh], cand_d[fresh], cand_i[fresh]
    starts = np.searchsorted(rows, np.arange(len(distances)))
    rank = np.arange(len(rows)) - starts[rows]
    use = rank < k
    merged_d = np.full(distances.shape, np.inf, np.float32)
    merged_i = np.full(indices.shape, point_count, np.intp)
    merged_d[rows[use], rank[use]] = cand_d[use]
    merged_i[rows[use], rank[use]] = cand_i[use]
    return merged_d, merged_i
