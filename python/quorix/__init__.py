"""Kd-trees over float32 points for numpy: exact and approximate k-nearest neighbours
and sphere searches (scipy's ball queries), answered on several threads, exact to the bit,
with the calls of scipy's cKDTree.

    >>> import numpy as np, quorix
    >>> cloud = np.random.default_rng(1).random((100_000, 3), dtype=np.float32)
    >>> tree = quorix.KdTree(cloud)
    >>> distances, indices = tree.query(cloud[:10], k=8, workers=2)
    >>> distances.shape, indices.dtype
    ((10, 8), dtype('int64'))

Points are held in single precision: float64 input is rounded to the nearest float32
once, after a cloud far from zero is moved by an origin near its centre (so map
coordinates keep the precision of the cloud's extent), and every distance is computed
in float32, so results are identical bit for bit on every machine and for every
``workers`` value. Indices are rows of the array the tree was built from. A search
stops at Ctrl-C (KeyboardInterrupt) within a fraction of a second, and the tree stays
usable. docs/python.md has the details.
"""
from __future__ import annotations

from ._kdtree import KdTree
from ._quorix import __version__

__all__ = ["KdTree", "__version__"]
