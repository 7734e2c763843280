"""Kd-trees over float32 points for numpy: exact and approximate k-nearest neighbours
and sphere searches (scipy's ball queries), answered on several threads, exact to the bit.

    >>> import numpy as np, quorix
    >>> cloud = np.random.default_rng(1).random((100_000, 3), dtype=np.float32)
    >>> tree = quorix.KdTree(cloud)
    >>> distances, indices = tree.query(cloud[:10], k=8, workers=2)
    >>> distances.shape, indices.dtype
    ((10, 8), dtype('int64'))

Points are held in single precision: float64 input is rounded to the nearest float32
once, and every distance is computed in float32, so results are identical bit for
bit on every machine and for every ``workers`` value. Indices are rows of the array
the tree was built from. docs/python.md has the details.
"""
from __future__ import annotations

import operator
import os
from typing import TYPE_CHECKING, Any, SupportsFloat

import numpy as np

from ._quorix import TreeCore as _TreeCore
from ._quorix import __version__

if TYPE_CHECKING:  # names for annotations only, which are not evaluated at run time
    from typing import Literal, SupportsIndex

    import numpy.typing as npt

__all__ = ["KdTree", "__version__"]

_TIE_BREAKS = ("tree", "index")


def _thread_count(workers: SupportsIndex) -> int:
    """Threads for a call: a positive count, or -1 for every core this process may use."""
    workers = operator.index(workers)
    if workers == -1:
        try:
            return len(os.sched_getaffinity(0))
        except AttributeError:
            return os.cpu_count() or 1
    if workers < 1:
        raise ValueError(f"workers must be a positive count or -1 (every core), got {workers}")
    return workers


def _native_array(values: npt.ArrayLike) -> np.ndarray:
    """`values` as a numpy array in native byte order, without a copy where possible.

    Nested lists of numbers are read as float64; arrays keep their dtype, so that the
    extension module can refuse any dtype but float32 and float64 instead of a
    conversion being made behind the caller's back.
    """
    array = np.asarray(values)
    if not isinstance(values, np.ndarray) and array.dtype.kind in "biu":
        array = array.astype(np.float64)
    if not array.dtype.isnative:
        array = array.astype(array.dtype.newbyteorder("="))
    return array


class KdTree:
    """A kd-tree over n points of dimension m, held as float32.

    KdTree(points, leaf_size=32, policy="balanced", workers=1)

    points: array-like of shape (n, m), float32 or float64, every coordinate finite
        in float32 (ValueError names the first row that is not). The tree keeps its
        own float32 copy, stored leaf by leaf; the array is not referenced afterwards.
    leaf_size: at most this many points in a leaf (at least 1).
    policy: how a node is split: "balanced" (widest dimension at the median),
        "approximate_balanced" (widest dimension at the median of a sample, a faster
        build) or "highest_variance" (dimension of highest variance at the median).
    workers: threads that build the tree (-1: every core). The tree is the same for
        any count.

    2-D and 3-D points are stored four floats each (16 bytes a point); other
    dimension counts m floats each in their own 16-byte aligned block.
    """

    def __init__(self, points: npt.ArrayLike, leaf_size: SupportsIndex = 32, policy: str = "balanced",
                 workers: SupportsIndex = 1) -> None:
        leaf_size, policy = operator.index(leaf_size), str(policy)
        self._core = _TreeCore(_native_array(points), leaf_size, policy, _thread_count(workers))
        self._leaf_size, self._policy = leaf_size, policy

    @property
    def n(self) -> int:
        """The number of points."""
        return self._core.n

    @property
    def m(self) -> int:
        """The dimension of the points."""
        return self._core.m

    @property
    def data(self) -> npt.NDArray[np.float32]:
        """The points as the tree holds them: a new (n, m) float32 array on each access,
        in the order the tree was built from (rows are the indices queries return)."""
        return self._core.points()

    @property
    def leaf_size(self) -> int:
        """At most this many points in a leaf."""
        return self._leaf_size

    @property
    def policy(self) -> str:
        """The split policy's name."""
        return self._policy

    def __getstate__(self) -> dict[str, Any]:
        """Pickles as the points and the build settings: the tree is built again on
        unpickling, node for node the same, so every query answers as before."""
        return {"points": self.data, "leaf_size": self._leaf_size, "policy": self._policy}

    def __setstate__(self, state: dict[str, Any]) -> None:
        KdTree.__init__(self, state["points"], state["leaf_size"], state["policy"])

    def __repr__(self) -> str:
        return f"KdTree(n={self.n}, m={self.m}, leaf_size={self._leaf_size}, policy={self._policy!r})"

    @staticmethod
    def _queries(x: npt.ArrayLike) -> tuple[np.ndarray, bool]:
        """x as an array for the extension module, which takes (q, m) or one point of
        shape (m,), and whether it is that one point."""
        x = _native_array(x)
        return x, x.ndim == 1

    def query(self, x: npt.ArrayLike, k: SupportsIndex = 1, *, distance_upper_bound: SupportsFloat = np.inf,
              workers: SupportsIndex = 1, sqr_dists: bool = False, tie_break: Literal["tree", "index"] = "tree"
              ) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.intp]]:
        """The k nearest points to each query, nearest first.

        x: array-like (q, m) or (m,), float32 or float64.
        k: neighbours per query (at least 1; more than n is allowed).
        distance_upper_bound: only points strictly closer than this qualify
            (compared in float32: squared distance < bound * bound).
        workers: threads that search (-1: every core); results do not depend on it.
        sqr_dists: return squared distances instead of distances.
        tie_break: "tree" keeps equally distant points in the order the search met
            them (fixed for a given tree); "index" orders them by ascending index,
            and when they straddle the k-th place keeps those of lowest index, so the
            result depends on the points alone and not on the tree's shape.

        Returns (distances, indices): float32 and intp arrays of shape (q, k), or (k,)
        for a single point. Missing neighbours are inf with index n.
        """
        if tie_break not in _TIE_BREAKS:
            raise ValueError(f'tie_break must be "tree" or "index", got {tie_break!r}')
        x, single = self._queries(x)
        distances, indices = self._core.query(x, operator.index(k), float(distance_upper_bound),
                                              _thread_count(workers), bool(sqr_dists), tie_break == "index")
        return (distances[0], indices[0]) if single else (distances, indices)

    def query_approx(self, x: npt.ArrayLike, k: SupportsIndex = 1, *, eps: SupportsFloat = 0.0,
                     max_leaves: SupportsIndex | None = None, distance_upper_bound: SupportsFloat = np.inf,
                     workers: SupportsIndex = 1, sqr_dists: bool = False
                     ) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.intp]]:
        """Approximate k nearest points by priority search.

        eps: the k-th squared distance found is at most (1 + eps) times the true
            k-th squared distance (a factor on squares, where cKDTree's is on distances).
        max_leaves: stop after scanning this many leaves once k candidates are known
            (None: no budget).
        With eps = 0 and no budget the distances are those of query(). The first call
        makes an upper-first copy of the tree (as much memory as the tree), kept for
        later calls. Other arguments and the result as for query().
        """
        x, single = self._queries(x)
        max_leaves = None if max_leaves is None else operator.index(max_leaves)
        distances, indices = self._core.query_approx(x, operator.index(k), float(distance_upper_bound), float(eps),
                                                     max_leaves, _thread_count(workers), bool(sqr_dists))
        return (distances[0], indices[0]) if single else (distances, indices)

    def _sphere_search(self, x: npt.ArrayLike, r: npt.ArrayLike, workers: SupportsIndex, return_sorted: bool
                       ) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.intp], bool]:
        x, single = self._queries(x)
        offsets, indices = self._core.query_sphere(x, np.asarray(r, dtype=np.float64), _thread_count(workers),
                                                   bool(return_sorted))
        return offsets, indices, single

    def query_ball_point_flat(self, x: npt.ArrayLike, r: npt.ArrayLike, *, workers: SupportsIndex = 1,
                              return_sorted: bool = False) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.intp]]:
        """The points within distance r of each query, as flat arrays.

        r: one radius, or one per query; a point qualifies when its squared distance
            is at most r * r (in float32), so points on the sphere count.
        return_sorted: ascending indices within each query (otherwise the search's
            order, fixed for a given tree).

        Returns (offsets, indices), intp arrays: query i's points are
        indices[offsets[i]:offsets[i + 1]]; offsets has q + 1 entries (2 for a
        single point).
        """
        offsets, indices, _ = self._sphere_search(x, r, workers, return_sorted)
        return offsets, indices

    def query_ball_point(self, x: npt.ArrayLike, r: npt.ArrayLike, *, workers: SupportsIndex = 1,
                         return_sorted: bool = False) -> list[int] | npt.NDArray[np.object_]:
        """The points within distance r of each query, as lists of indices.

        For a single point (shape (m,)) a list; for (q, m) an object array of q
        lists, as scipy's cKDTree returns. Unlike cKDTree, lists are in the
        search's order unless return_sorted=True. query_ball_point_flat() returns
        the same indices without making a Python list per query.
        """
        offsets, indices, single = self._sphere_search(x, r, workers, return_sorted)
        values = indices.tolist()
        bounds = offsets.tolist()
        if single:
            return values[bounds[0]:bounds[1]]
        result = np.empty(len(bounds) - 1, dtype=object)
        for i in range(len(bounds) - 1):
            result[i] = values[bounds[i]:bounds[i + 1]]
        return result
