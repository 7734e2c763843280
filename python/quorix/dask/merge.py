"""The client's merge of the tiles' answers into the rows of the whole cloud."""

import numpy as np


def merge_rows(distances, indices, answers, k, point_count):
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


def merge_runs(parts, point_count):
    """The flat rows (offsets, indices) of every point, from the tiles' answers: for each
    tile (rows, row_counts, found), the global rows it answered, their run lengths and
    their runs one after the other."""
    counts = np.zeros(point_count, np.intp)
    for rows, row_counts, _ in parts:
        counts[rows] = row_counts
    offsets = np.zeros(point_count + 1, np.intp)
    np.cumsum(counts, out=offsets[1:])
    indices = np.empty(int(offsets[-1]), np.intp)
    for rows, row_counts, found in parts:
        # Element j of a tile's answer goes to j plus how far its row moves from the
        # tile's answer to the result.
        shift = offsets[rows] - (np.cumsum(row_counts) - row_counts)
        destination = np.repeat(shift, row_counts)
        destination += np.arange(len(found))
        indices[destination] = found
    return offsets, indices
