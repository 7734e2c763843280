"""The client's merge of the tiles' radius runs into the rows of the whole cloud (output
"numpy"); k-nearest rows are merged on the workers (quorix._merge.merge_rows)."""

import numpy as np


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
