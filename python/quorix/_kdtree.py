"""KdTree: the package's tree, its k-nearest and sphere searches, and the calls of
scipy's cKDTree built on them (pairs, counts, sparse distance matrices, periodic
boxes)."""
from __future__ import annotations

import json
import math
import operator
import os
import sys
from typing import TYPE_CHECKING, Any, SupportsFloat

import numpy as np

from ._frames import PeriodicBox, auto_origin
from ._merge import merge_rows
from ._quorix import IndexSource as _IndexSource
from ._quorix import TreeCore as _TreeCore

if TYPE_CHECKING:  # names for annotations only, which are not evaluated at run time
    from typing import Literal, Sequence, SupportsIndex, Union

    import numpy.typing as npt

    Ranks = Union[SupportsIndex, Sequence[SupportsIndex]]
    Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]

_TIE_BREAKS = ("tree", "index")
_DEFAULT_LEAF_SIZE = 32
# Queries per call of the pair searches that gather every pair (count_neighbors and the
# others): bounds the pairs held at once.
_PAIR_BLOCK = 1 << 14
# The metadata section of the index files the package saves names them by this, with
# the version of what it holds.
_SAVED_BY = "quorix.KdTree"
# The savers whose settings object (the same fields) the package reads: its own and the
# program's `quorix index`.
_SETTINGS_SAVERS = (_SAVED_BY, "quorix index")
_METADATA_VERSION = 1


def _cores() -> int:
    """Cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def _thread_count(workers: SupportsIndex) -> int:
    """Threads for a call: a positive count, or -1 for every core this process may use.
    More threads than cores only take turns on them, so a count is capped at the cores
    (the batches cap it again at their number of chunks); results never depend on it."""
    workers = operator.index(workers)
    if workers == -1:
        return _cores()
    if workers < 1:
        raise ValueError(f"workers must be a positive count or -1 (every core), got {workers}")
    return min(workers, _cores())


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


def _ranks(k: Ranks) -> tuple[int, np.ndarray | None, bool]:
    """(neighbours to search, the 0-based columns to keep or None for all, whether the
    neighbour axis is dropped) for cKDTree's k: a count (1 drops the axis) or a list of
    1-based ranks."""
    try:
        count = operator.index(k)  # type: ignore[arg-type]
    except TypeError:
        if isinstance(k, (str, bytes)) or not hasattr(k, "__iter__"):
            raise
        ranks = [operator.index(rank) for rank in k]  # type: ignore[union-attr]
        if not ranks:
            raise ValueError("k must be a count or a non-empty list of ranks") from None
        if min(ranks) < 1:
            raise ValueError(f"k ranks must be at least 1, got {min(ranks)}") from None
        return _checked_count(max(ranks)), np.asarray(ranks, dtype=np.intp) - 1, False
    return _checked_count(count), None, count == 1


def _checked_count(k: int) -> int:
    if k < 1:
        raise ValueError(f"k must be at least 1, got {k}")
    if k > sys.maxsize:
        raise ValueError(f"k must be at most {sys.maxsize} (the largest array dimension), got {k}")
    return k


def _check_p(p: SupportsFloat) -> None:
    if float(p) != 2.0:
        raise ValueError(f"only the Euclidean distance is searched (p=2), got p={p!r}")


def _check_eps(eps: SupportsFloat) -> float:
    eps = float(eps)
    if not eps >= 0:
        raise ValueError(f"eps must be at least 0, got {eps!r}")
    return eps


class KdTree:
    """A kd-tree over n points of dimension m, held as float32.

    KdTree(points, leaf_size=32, policy="balanced", workers=1, *, origin="auto",
           boxsize=None, leafsize=None)

    points: array-like of shape (n, m), float32 or float64, every coordinate finite
        in float32 after the origin is taken off (ValueError names the first row that
        is not). The tree keeps its own float32 copy, stored leaf by leaf; the array is
        not referenced afterwards.
    leaf_size: at most this many points in a leaf (at least 1); ``leafsize`` is
        cKDTree's name for it.
    policy: how a node is split: "balanced" (widest dimension at the median),
        "approximate_balanced" (widest dimension at the median of a sample, a faster
        build) or "highest_variance" (dimension of highest variance at the median).
    workers: threads that build the tree (-1: every core). The tree is the same for
        any count.
    origin: "auto" (default), None or m coordinates. The points and every query are
        moved by minus the origin in float64 before they are rounded to float32, so a
        cloud far from zero (map coordinates) keeps the precision of its own extent.
        "auto" picks the centre of a float64 cloud's bounding box, rounded to be exact,
        on the axes where that gains precision, and no origin for float32 clouds or
        clouds near zero (quorix._frames has the rule). None: no origin.
    boxsize: periodic boundaries, as cKDTree's: one size L or one per axis (0 or inf:
        not periodic). Positions must lie in [0, L); distances are between nearest
        images. Not combined with an origin.

    Distances are translation-invariant, so an origin changes no answer beyond the
    rounding it saves; indices are always rows of ``points``.
    """

    def __init__(self, points: npt.ArrayLike, leaf_size: SupportsIndex | None = None, policy: str = "balanced",
                 workers: SupportsIndex = 1, *, origin: Literal["auto"] | npt.ArrayLike | None = "auto",
                 boxsize: npt.ArrayLike | None = None, leafsize: SupportsIndex | None = None) -> None:
        if leafsize is not None:
            if leaf_size is not None:
                raise TypeError("leaf_size and leafsize name the same setting: give one of them")
            leaf_size = leafsize
        leaf_size = _DEFAULT_LEAF_SIZE if leaf_size is None else operator.index(leaf_size)
        policy = str(policy)
        points = _native_array(points)
        box = None
        if boxsize is not None and points.ndim == 2 and points.dtype.kind == "f":
            box = PeriodicBox(boxsize, points.shape[1])
            if not box.periodic.any():
                box = None
            elif not (isinstance(origin, str) and origin == "auto") and origin is not None:
                raise ValueError("a periodic box and an origin cannot be combined: the box's positions are the frame")
            else:
                points, origin = box.points(points), None
        if isinstance(origin, str):
            if origin != "auto":
                raise ValueError(f'origin must be "auto", None or one coordinate per axis, got {origin!r}')
            origin = auto_origin(points)
        self._build(points, leaf_size, policy, _thread_count(workers), origin, box)

    def _build(self, points: np.ndarray, leaf_size: int, policy: str, threads: int, origin: Any,
               box: PeriodicBox | None) -> None:
        self._adopt(_TreeCore(points, leaf_size, policy, threads, origin), leaf_size, policy, box)

    def _adopt(self, core: _TreeCore, leaf_size: int, policy: str, box: PeriodicBox | None) -> None:
        self._core = core
        self._leaf_size, self._policy, self._box = leaf_size, policy, box
        self._data: np.ndarray | None = None
        self._bounds: tuple[np.ndarray, np.ndarray] | None = None

    # ------------------------------------------------------------------ attributes

    @property
    def n(self) -> int:
        """The number of points."""
        return self._core.n

    @property
    def m(self) -> int:
        """The dimension of the points."""
        return self._core.m

    @property
    def data(self) -> npt.NDArray[np.floating]:
        """The points as the tree holds them, in the order the tree was built from (rows
        are the indices queries return): float32, or float64 when the tree has an
        origin (its float32 coordinates plus the origin, exactly). One read-only array,
        made at the first access and kept."""
        if self._data is None:
            data = self._core.points()
            origin = self._core.origin
            if origin is not None:
                data = data.astype(np.float64) + origin
            data.flags.writeable = False
            self._data = data
        return self._data

    @property
    def origin(self) -> npt.NDArray[np.float64] | None:
        """The origin the points and queries are moved by (float64, (m,)), or None."""
        return self._core.origin

    @property
    def boxsize(self) -> npt.NDArray[np.float64] | None:
        """The periodic box's size per axis (0 where not periodic), or None."""
        return None if self._box is None else self._box.sizes.copy()

    @property
    def leaf_size(self) -> int:
        """At most this many points in a leaf."""
        return self._leaf_size

    @property
    def leafsize(self) -> int:
        """cKDTree's name for leaf_size."""
        return self._leaf_size

    @property
    def policy(self) -> str:
        """The split policy's name."""
        return self._policy

    @property
    def size(self) -> int:
        """The number of nodes in the tree, leaves included (cKDTree's size)."""
        return self._core.node_count

    def _bounding_box(self) -> tuple[np.ndarray, np.ndarray]:
        if self._bounds is None:
            data = self.data
            if len(data):
                self._bounds = data.min(axis=0).astype(np.float64), data.max(axis=0).astype(np.float64)
            else:
                self._bounds = np.full(self.m, np.inf), np.full(self.m, -np.inf)
        return self._bounds

    @property
    def mins(self) -> npt.NDArray[np.float64]:
        """The smallest coordinate of the points along each axis (float64, (m,))."""
        return self._bounding_box()[0].copy()

    @property
    def maxes(self) -> npt.NDArray[np.float64]:
        """The largest coordinate of the points along each axis (float64, (m,))."""
        return self._bounding_box()[1].copy()

    # ------------------------------------------------------------------ files and pickles

    def save(self, path: Path) -> None:
        """Writes the tree to an index file (docs/index_format.md): its nodes, its points
        in leaf order and its map to your indices, as the searches walk them, with what
        else the tree keeps (m, the origin, leaf_size, policy, boxsize). load() opens it
        again. The file is written beside `path` and renamed over it when complete, so
        a reader never sees half a file. OSError when it cannot be written."""
        self._core.save(os.fsencode(path), self._metadata())

    @classmethod
    def load(cls, path: Path, mmap: bool = True, verify: bool = True) -> KdTree:
        """The tree saved to `path`, the same tree: every query answers as before, bit
        for bit, and data, origin, m, size, mins and maxes are the same.

        mmap: map the file into memory and query it in place (nothing is read before a
            query needs it; processes that open the same file share its pages). False:
            read it into memory, after which the file may change or go.
        verify: compare the checksum of every byte of the file, so that a file damaged
            on disk or in transit is refused. False skips it (the header and the tree's
            structure are always checked): for files you made yourself.

        Also opens index files written by the library (``Quorix::save_tree``): their
        tree has no origin or box, and leaf_size reads as its largest leaf.

        OSError when the file cannot be read; ValueError with the library's message when
        it is not a sound index file (not an index, damaged, truncated, another format
        version or byte order, a tree of a kind the package does not query).
        """
        path = os.fsencode(path)
        return cls._open(_IndexSource.from_file(path, bool(mmap)), bool(verify), os.fsdecode(path))

    @classmethod
    def _open(cls, source: _IndexSource, verify: bool, name: str) -> KdTree:
        info = source.info
        saved = _saved_settings(info, name)
        if saved is None:  # a file of the library's: the tree as it stands
            core = source.open(info["dimension"], None, verify)
            settings = (max(core.largest_leaf, 1), info["policy"], None)
        else:
            m, origin, leaf_size, box = saved
            core = source.open(m, origin, verify)
            settings = (leaf_size, info["policy"], box)
        tree = cls.__new__(cls)
        tree._adopt(core, *settings)
        return tree

    def _metadata(self) -> str:
        """What the index file keeps beside the tree: a JSON object (_saved_settings
        reads it)."""
        origin = self._core.origin
        return json.dumps({
            "saved_by": _SAVED_BY, "version": _METADATA_VERSION, "n": self.n, "m": self.m,
            "leaf_size": self._leaf_size, "policy": self._policy,
            "origin": None if origin is None else origin.tolist(),
            "boxsize": None if self._box is None else [_json_number(x) for x in self._box.sizes.tolist()],
        }, separators=(",", ":"))

    def __getstate__(self) -> npt.NDArray[np.uint8]:
        """Pickles as the bytes of its index file (a read-only uint8 array, which
        pickle protocol 5 can send out of band): unpickling opens them, with no build."""
        return self._core.index_bytes(self._metadata())

    def __setstate__(self, state: Any) -> None:
        if isinstance(state, dict):  # a pickle of quorix 0.1: the points and settings
            self._setstate_points(state)
            return
        opened = KdTree._open(_IndexSource.from_buffer(state), True, "index bytes")
        self._adopt(opened._core, opened._leaf_size, opened._policy, opened._box)

    def _setstate_points(self, state: dict[str, Any]) -> None:
        # The float32 points as the tree held them, moved back by the origin exactly;
        # the tree is built again, node for node the same. The oldest pickles have no
        # origin and no box.
        origin, boxsize = state.get("origin"), state.get("boxsize")
        points = state["points"]
        if origin is not None:
            points = points.astype(np.float64) + origin
        box = None if boxsize is None else PeriodicBox(boxsize, points.shape[1])
        self._build(points, state["leaf_size"], state["policy"], 1, origin, box)

    def __repr__(self) -> str:
        return f"KdTree(n={self.n}, m={self.m}, leaf_size={self._leaf_size}, policy={self._policy!r})"

    # ------------------------------------------------------------------ queries

    def _queries(self, x: npt.ArrayLike) -> tuple[np.ndarray, tuple[int, ...]]:
        """x as (q, m) (or (m,) for one point, which the extension module takes too) and
        the shape of its leading axes: () for one point, (q,) for (q, m), and any
        shape for queries of shape (..., m)."""
        x = _native_array(x)
        if x.ndim == 1:
            return x, ()
        if x.ndim > 2 and x.shape[-1] == self.m:
            return x.reshape(-1, self.m), x.shape[:-1]
        return x, x.shape[:1]  # the module names a wrong shape

    def query(self, x: npt.ArrayLike, k: Ranks = 1, *, eps: SupportsFloat = 0.0, p: SupportsFloat = 2.0,
              distance_upper_bound: SupportsFloat = np.inf, workers: SupportsIndex = 1, sqr_dists: bool = False,
              tie_break: Literal["tree", "index"] = "tree") -> tuple[Any, Any]:
        """The k nearest points to each query, nearest first, with cKDTree's shapes.

        x: array-like (..., m), float32 or float64; (m,) for one point.
        k: neighbours per query (at least 1; more than n is allowed), or a list of
            1-based ranks to return (k=[2]: the nearest other than a point itself).
        eps: as cKDTree's: the k-th distance found is at most (1 + eps) times the true
            one (the approximate search); 0: exact.
        p: 2 only (Euclidean distances).
        distance_upper_bound: only points strictly closer than this qualify
            (compared in float32: squared distance < bound * bound).
        workers: threads that search (-1: every core); results do not depend on it.
        sqr_dists: return squared distances instead of distances.
        tie_break: "tree" keeps equally distant points in the order the search met
            them (fixed for a given tree); "index" orders them by ascending index,
            and when they straddle the k-th place keeps those of lowest index, so the
            result depends on the points alone and not on the tree's shape. A tree
            with a periodic box always orders them by index.

        Returns (distances, indices), float32 and intp: shape x.shape[:-1] + (k,), or
        x.shape[:-1] for an integer k = 1 (Python float and int for one point);
        len(k) columns for a list of ranks. Missing neighbours are inf with index n.
        """
        if tie_break not in _TIE_BREAKS:
            raise ValueError(f'tie_break must be "tree" or "index", got {tie_break!r}')
        _check_p(p)
        eps = _check_eps(eps)
        count, columns, drop = _ranks(k)
        x, lead = self._queries(x)
        bound = float(distance_upper_bound)
        threads = _thread_count(workers)
        if self._box is not None:
            distances, indices = self._periodic_knn(x, count, bound, threads, bool(sqr_dists))
        elif eps > 0:
            # cKDTree's eps is a factor on distances, the approximate search's on squares.
            distances, indices = self._core.query_approx(x, count, bound, (1 + eps) ** 2 - 1, None, threads,
                                                         bool(sqr_dists))
        else:
            distances, indices = self._core.query(x, count, bound, threads, bool(sqr_dists), tie_break == "index")
        return _shaped(distances, indices, lead, columns, drop)

    def query_approx(self, x: npt.ArrayLike, k: Ranks = 1, *, eps: SupportsFloat = 0.0,
                     max_leaves: SupportsIndex | None = None, distance_upper_bound: SupportsFloat = np.inf,
                     workers: SupportsIndex = 1, sqr_dists: bool = False) -> tuple[Any, Any]:
        """Approximate k nearest points by priority search.

        eps: the k-th squared distance found is at most (1 + eps) times the true
            k-th squared distance (a factor on squares, where cKDTree's is on distances).
        max_leaves: stop after scanning this many leaves once k candidates are known
            (None: no budget).
        With eps = 0 and no budget the distances are those of query(). The search runs
        on the same tree as query(), choosing its descent at each node. Other arguments
        and the shapes of the result as for query(); a periodic tree searches exactly.
        """
        count, columns, drop = _ranks(k)
        x, lead = self._queries(x)
        max_leaves = None if max_leaves is None else operator.index(max_leaves)
        threads = _thread_count(workers)
        if self._box is not None:
            _check_eps(eps)
            distances, indices = self._periodic_knn(x, count, float(distance_upper_bound), threads, bool(sqr_dists))
        else:
            distances, indices = self._core.query_approx(x, count, float(distance_upper_bound), float(eps), max_leaves,
                                                         threads, bool(sqr_dists))
        return _shaped(distances, indices, lead, columns, drop)

    def _periodic_knn(self, x: np.ndarray, k: int, bound: float, threads: int, squared: bool
                      ) -> tuple[np.ndarray, np.ndarray]:
        """k nearest by the nearest image: the wrapped queries first, then each image of
        a query that lies nearer the box than the query's k-th distance (or the bound,
        for a row not yet full), merged by (squared distance, index)."""
        box = self._box
        assert box is not None
        single = x.ndim == 1
        # Only arrays the module takes are wrapped; it names what is wrong with the others.
        wrapped = box.wrap(x.reshape(1, -1) if single else x) if self._shaped_like_queries(x) else x
        d2, found = self._core.query(wrapped, k, bound, threads, True, True)
        n = self.n
        full = found[:, -1] < n
        with np.errstate(over="ignore"):
            reach = np.where(full, np.sqrt(d2[:, -1].astype(np.float64)), min(bound, np.inf))
        reach = reach * (1 + 1e-6) + 1e-30  # the float32 distances' rounding
        answers = []
        for rows, images in box.images(wrapped, reach):
            image_d2, image_found = self._core.query(images, k, bound, threads, True, True)
            answers.append((rows, image_d2, image_found))
        if answers:
            d2, found = merge_rows(d2, found, answers, k, n)
        distances = d2 if squared else np.sqrt(d2)
        return (distances[0], found[0]) if single else (distances, found)

    # ------------------------------------------------------------------ sphere searches

    def _sphere_runs(self, x: np.ndarray, r: np.ndarray, threads: int, return_sorted: bool
                     ) -> tuple[np.ndarray, np.ndarray]:
        """(offsets, indices) of the points within r of each query of the (q, m) or (m,)
        array x, r one radius or one per query; on a periodic tree by the nearest image,
        each run in ascending index order."""
        if self._box is None or not self._shaped_like_queries(x):
            return self._core.query_sphere(x, r, threads, return_sorted)
        queries = x.reshape(1, -1) if x.ndim == 1 else x
        rows, found, _ = self._pairs(queries, r, threads, with_distances=False)
        offsets = np.zeros(len(queries) + 1, dtype=np.intp)
        np.cumsum(np.bincount(rows, minlength=len(queries)), out=offsets[1:])
        return offsets, found

    def _shaped_like_queries(self, x: np.ndarray) -> bool:
        return x.ndim in (1, 2) and x.shape[-1] == self.m and x.dtype.kind == "f"

    def _pairs(self, x: np.ndarray, r: np.ndarray, threads: int, with_distances: bool
               ) -> tuple[np.ndarray, np.ndarray, np.ndarray | None]:
        """Every (query, point) pair within r of the (q, m) queries x, in ascending
        (query, point) order, each pair once: a periodic tree's by the nearest image.
        With the squared distances (float32, measured as the searches measure them) when
        asked."""
        box = self._box
        count = len(x)
        radii = np.broadcast_to(np.asarray(r, dtype=np.float64), (count,))
        if box is not None:
            x = box.wrap(x)
        offsets, found = self._core.query_sphere(x, np.asarray(r, dtype=np.float64), threads, False)
        groups = [(np.arange(count), x, offsets, found)]
        if box is not None:
            for rows, images in box.images(x, radii * (1 + 1e-6) + 1e-30):
                image_offsets, image_found = self._core.query_sphere(images, radii[rows], threads, False)
                groups.append((rows, images, image_offsets, image_found))
        queries, points, distances = [], [], []
        for rows, coordinates, run_offsets, run_found in groups:
            local = np.repeat(np.arange(len(rows)), np.diff(run_offsets))
            queries.append(rows[local])
            points.append(run_found)
            if with_distances:
                distances.append(self._squared_distances(coordinates, local, run_found))
        queries, points = np.concatenate(queries), np.concatenate(points)
        d2 = np.concatenate(distances) if with_distances else None
        # By (query, point), the nearest image first, then one record per pair.
        keys = (points, queries) if d2 is None else (d2, points, queries)
        order = np.lexsort(keys)
        queries, points = queries[order], points[order]
        keep = np.ones(len(points), dtype=bool)
        if box is not None:
            keep[1:] = (queries[1:] != queries[:-1]) | (points[1:] != points[:-1])
        return queries[keep], points[keep], None if d2 is None else d2[order][keep]

    def _local_points(self) -> np.ndarray:
        """The tree's float32 coordinates (moved by minus the origin): data itself when
        the tree has no origin, else a copy for the call."""
        return self.data if self._core.origin is None else self._core.points()

    def _squared_distances(self, queries: np.ndarray, rows: np.ndarray, points: np.ndarray) -> np.ndarray:
        """Squared distances from queries[rows] to the tree's points `points`, as the
        searches measure them: coordinates in float32 (queries moved by the origin in
        float64 first), squared differences added in coordinate order in float32."""
        origin = self._core.origin
        if origin is not None:
            queries = np.asarray(queries, dtype=np.float64) - origin
        queries = np.asarray(queries, dtype=np.float32)
        local = self._local_points()
        total = np.zeros(len(rows), dtype=np.float32)
        for axis in range(local.shape[1]):
            difference = queries[rows, axis] - local[points, axis]
            total += difference * difference
        return total

    def _blocks(self, queries: np.ndarray):
        for start in range(0, len(queries), _PAIR_BLOCK):
            yield start, queries[start:start + _PAIR_BLOCK]

    def query_ball_point_flat(self, x: npt.ArrayLike, r: npt.ArrayLike, *, workers: SupportsIndex = 1,
                              return_sorted: bool = False) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.intp]]:
        """The points within distance r of each query, as flat arrays.

        x: (q, m), or (m,) for one point, or (..., m), read as its q rows.
        r: one radius, or one per query; a point qualifies when its squared distance
            is at most r * r (in float32), so points on the sphere count.
        return_sorted: ascending indices within each query (otherwise the search's
            order, fixed for a given tree; always ascending on a periodic tree).

        Returns (offsets, indices), intp arrays: query i's points are
        indices[offsets[i]:offsets[i + 1]]; offsets has q + 1 entries (2 for a
        single point).
        """
        x, lead = self._queries(x)
        radii = np.asarray(r, dtype=np.float64)
        if radii.ndim > 1:
            radii = radii.reshape(-1)
        return self._sphere_runs(x, radii, _thread_count(workers), bool(return_sorted))

    def query_ball_point(self, x: npt.ArrayLike, r: npt.ArrayLike, *, p: SupportsFloat = 2.0,
                         eps: SupportsFloat = 0.0, workers: SupportsIndex = 1, return_sorted: bool | None = False,
                         return_length: bool = False) -> Any:
        """The points within distance r of each query, as cKDTree returns them.

        x: (..., m), or (m,) for one point. r: one radius or an array of radii that
        broadcasts against x's leading shape. p: 2 only; eps: accepted (the answer is
        exact, which any eps allows).
        return_sorted: sort each list (None: as cKDTree, sorted for several queries and
            not for one); by default lists are in the search's order (fixed for a
            given tree; ascending on a periodic tree).
        return_length: return the number of points instead of the lists.

        For one point a list of indices (its length, with return_length); else an
        object array of lists of shape x.shape[:-1] (an intp array of lengths).
        query_ball_point_flat() returns the same indices without making a Python list
        per query.
        """
        _check_p(p)
        _check_eps(eps)
        x, lead = self._queries(x)
        radii = np.asarray(r, dtype=np.float64)
        if radii.ndim > 0 and lead != () and radii.shape != (len(x),):
            try:
                radii = np.broadcast_to(radii, lead).reshape(-1)
            except ValueError:
                raise ValueError(f"r must be one radius or one per query (shape {lead}, or one that broadcasts to "
                                 f"it), got shape {radii.shape}") from None
        single = lead == ()
        if return_sorted is None:
            return_sorted = not single
        threads = _thread_count(workers)
        if return_length:
            lengths = self._sphere_lengths(x, radii, threads)
            return lengths[0] if single else lengths.reshape(lead)
        offsets, indices = self._sphere_runs(x, radii, threads, bool(return_sorted))
        values = indices.tolist()
        bounds = offsets.tolist()
        if single:
            return values[bounds[0]:bounds[1]]
        result = np.empty(len(bounds) - 1, dtype=object)
        for i in range(len(bounds) - 1):
            result[i] = values[bounds[i]:bounds[i + 1]]
        return result.reshape(lead)

    def _sphere_lengths(self, x: np.ndarray, radii: np.ndarray, threads: int) -> np.ndarray:
        """How many points lie within r of each query, a block of queries at a time so
        that the indices found are never all held at once."""
        queries = x.reshape(1, -1) if x.ndim == 1 else x
        if queries.ndim != 2:
            return np.diff(self._sphere_runs(x, radii, threads, False)[0])  # the module names the shape
        lengths = np.empty(len(queries), dtype=np.intp)
        for start in range(0, len(queries), _PAIR_BLOCK):
            stop = min(start + _PAIR_BLOCK, len(queries))
            block_radii = radii if radii.ndim == 0 else radii[start:stop]
            offsets, _ = self._sphere_runs(queries[start:stop], block_radii, threads, False)
            lengths[start:stop] = np.diff(offsets)
        return lengths

    # ------------------------------------------------------------------ pairs

    def query_pairs(self, r: SupportsFloat, p: SupportsFloat = 2.0, eps: SupportsFloat = 0.0,
                    output_type: Literal["set", "ndarray"] = "set", *, workers: SupportsIndex = 1) -> Any:
        """Every pair of points (i, j), i < j, at most r apart, as cKDTree returns them:
        a set of (i, j) tuples, or with output_type="ndarray" an (pairs, 2) intp array
        in ascending (i, j) order. p: 2 only; eps: accepted (the answer is exact)."""
        _check_p(p)
        _check_eps(eps)
        if output_type not in ("set", "ndarray"):
            raise ValueError(f'output_type must be "set" or "ndarray", got {output_type!r}')
        radius = _checked_radius(r)
        threads = _thread_count(workers)
        pairs = []
        for start, block in self._blocks(self.data):
            rows, found, _ = self._pairs(block, radius, threads, with_distances=False)
            rows += start
            later = found > rows
            pairs.append(np.stack([rows[later], found[later]], axis=1))
        array = np.concatenate(pairs) if pairs else np.empty((0, 2), dtype=np.intp)
        if output_type == "ndarray":
            return array
        return set(zip(array[:, 0].tolist(), array[:, 1].tolist()))

    def query_ball_tree(self, other: KdTree, r: SupportsFloat, p: SupportsFloat = 2.0, eps: SupportsFloat = 0.0,
                        *, workers: SupportsIndex = 1) -> list[list[int]]:
        """For each point of this tree, the points of `other` at most r away: a list of
        lists of indices into other, each ascending (cKDTree's query_ball_tree).
        Distances are measured in other's frame (its origin, its periodic box)."""
        _check_p(p)
        _check_eps(eps)
        other = _checked_tree(other, self.m)
        radius = _checked_radius(r)
        threads = _thread_count(workers)
        lists: list[list[int]] = []
        for _, block in self._blocks(self.data):
            rows, found, _ = other._pairs(block, radius, threads, with_distances=False)
            bounds = np.searchsorted(rows, np.arange(len(block) + 1)).tolist()
            values = found.tolist()
            lists.extend(values[bounds[i]:bounds[i + 1]] for i in range(len(block)))
        return lists

    def count_neighbors(self, other: KdTree, r: npt.ArrayLike, p: SupportsFloat = 2.0,
                        weights: Any = None, cumulative: bool = True, *, workers: SupportsIndex = 1) -> Any:
        """How many pairs (x1 of this tree, x2 of other) lie at most r apart, as cKDTree's
        count_neighbors: an int for one radius, an array of r's shape for several;
        with cumulative=False the counts between consecutive radii (r non-decreasing).
        weights: None, one array (both trees, when other is this tree) or a pair of
        arrays (this tree's, other's): pairs count the product of their weights.

        Distances are measured in this tree's frame. The pairs are found by sphere
        searches, so the time grows with the count (cKDTree counts pairs of nodes)."""
        _check_p(p)
        other = _checked_tree(other, self.m)
        radii = np.asarray(r, dtype=np.float64)
        if radii.ndim > 1:
            raise ValueError("r must be either a single value or a one-dimensional array of values")
        if np.isnan(radii).any():
            raise ValueError("r must not be NaN")
        flat = radii.reshape(-1)
        if not cumulative and (np.diff(flat) < 0).any():
            raise ValueError("r must be non-decreasing for non-cumulative counting.")
        own_weights, other_weights = _pair_weights(weights, self, other)
        # A pair counts for radius r when its squared distance is at most float32(r)^2 in
        # float32, the sphere search's test; radii below 0 hold no pair.
        limits = np.where(flat >= 0, np.square(flat.astype(np.float32)), -np.inf).astype(np.float32)
        order = np.argsort(limits, kind="stable")
        counts = np.zeros(len(flat), dtype=np.float64 if own_weights is not None else np.int64)
        threads = _thread_count(workers)
        largest = float(flat.max()) if len(flat) else -1.0
        if largest >= 0 and self.n:
            for start, block in other._blocks(other.data):
                rows, found, d2 = self._pairs(block, largest, threads, with_distances=True)
                assert d2 is not None
                # How many radii each pair falls within: its first radius in sorted order.
                first = np.searchsorted(limits[order], d2, side="left")
                if own_weights is None:
                    per_radius = np.bincount(first, minlength=len(flat) + 1)[:len(flat)]
                else:
                    products = own_weights[found] * other_weights[rows + start]
                    per_radius = np.bincount(first, weights=products, minlength=len(flat) + 1)[:len(flat)]
                counts[order] += np.cumsum(per_radius)
        if not cumulative:
            counts = np.diff(counts, prepend=counts.dtype.type(0)) if len(counts) else counts
        if radii.ndim == 0:
            return counts[0].item()
        return counts.reshape(radii.shape)

    def sparse_distance_matrix(self, other: KdTree, max_distance: SupportsFloat, p: SupportsFloat = 2.0,
                               output_type: Literal["dok_matrix", "coo_matrix", "dict", "ndarray"] = "dok_matrix",
                               *, workers: SupportsIndex = 1) -> Any:
        """The distances between the points of this tree (rows) and of other (columns)
        that are at most max_distance, as cKDTree's sparse_distance_matrix: a scipy.sparse
        dok_matrix (default) or coo_matrix of shape (n, other.n), a dict {(i, j): d}, or
        a structured array with fields i, j, v. Distances are the float32 distances of
        the searches, given as float64; measured in other's frame. Zero distances are
        kept as entries, as cKDTree keeps them."""
        _check_p(p)
        other = _checked_tree(other, self.m)
        if output_type not in ("dok_matrix", "coo_matrix", "dict", "ndarray"):
            raise ValueError('output_type must be "dok_matrix", "coo_matrix", "dict" or "ndarray", '
                             f"got {output_type!r}")
        radius = _checked_radius(max_distance)
        threads = _thread_count(workers)
        rows, columns, values = [], [], []
        for start, block in self._blocks(self.data):
            found_rows, found, d2 = other._pairs(block, radius, threads, with_distances=True)
            assert d2 is not None
            rows.append(found_rows + start)
            columns.append(found)
            values.append(np.sqrt(d2).astype(np.float64))
        i = np.concatenate(rows) if rows else np.empty(0, np.intp)
        j = np.concatenate(columns) if columns else np.empty(0, np.intp)
        v = np.concatenate(values) if values else np.empty(0, np.float64)
        if output_type == "ndarray":
            result = np.empty(len(i), dtype=[("i", np.intp), ("j", np.intp), ("v", np.float64)])
            result["i"], result["j"], result["v"] = i, j, v
            return result
        if output_type == "dict":
            return dict(zip(zip(i.tolist(), j.tolist()), v.tolist()))
        import scipy.sparse

        matrix = scipy.sparse.coo_matrix((v, (i, j)), shape=(self.n, other.n))
        if output_type == "coo_matrix":
            return matrix
        dok = scipy.sparse.dok_matrix((self.n, other.n), dtype=np.float64)
        dok._update(zip(zip(i.tolist(), j.tolist()), v.tolist()))  # keeps the zero distances, as cKDTree's does
        return dok


def _json_number(value: float) -> float | str:
    """A float for JSON, which has no infinities: those as the strings float() reads."""
    return value if math.isfinite(value) else repr(value)


def _saved_settings(info: dict[str, Any], name: str
                    ) -> tuple[int, np.ndarray | None, int, PeriodicBox | None] | None:
    """(m, origin, leaf_size, box) from the metadata of an index file the package or
    the program saved, checked against its header; None for a file without them (the
    library's).
    `name` stands for the file in messages."""
    try:
        saved = json.loads(info["metadata"])
    except ValueError:
        return None
    if not isinstance(saved, dict) or saved.get("saved_by") not in _SETTINGS_SAVERS:
        return None

    def refuse(what: str) -> ValueError:
        return ValueError(f"{name}: the tree's settings in the file are damaged: {what}")

    if saved.get("version") != _METADATA_VERSION:
        raise ValueError(f"{name}: the tree's settings in the file are of version {saved.get('version')!r}; "
                         f"this quorix reads version {_METADATA_VERSION}")
    m, n, leaf_size = saved.get("m"), saved.get("n"), saved.get("leaf_size")
    if not all(type(v) is int for v in (m, n, leaf_size)) or leaf_size < 1 or m < 1:
        raise refuse("m, n and leaf_size must be positive integers")
    if n != info["point_count"] or saved.get("policy") != info["policy"]:
        raise refuse(f"n = {n} and policy {saved.get('policy')!r} against the tree's {info['point_count']} points "
                     f"and policy {info['policy']!r}")

    def coordinates(values: Any, what: str) -> list[float]:
        try:
            if not isinstance(values, list) or len(values) != m or any(isinstance(v, bool) for v in values):
                raise ValueError
            return [float(v) for v in values]
        except (TypeError, ValueError):
            raise refuse(f"{what} must be None or {m} numbers") from None

    origin = box = None
    if saved.get("origin") is not None:
        origin = np.array(coordinates(saved["origin"], "the origin"), dtype=np.float64)
    if saved.get("boxsize") is not None:
        if origin is not None:
            raise refuse("a periodic box with an origin")
        box = PeriodicBox(coordinates(saved["boxsize"], "boxsize"), m)
    return m, origin, leaf_size, box


def _checked_radius(r: SupportsFloat) -> float:
    radius = float(r)
    if not radius >= 0:
        raise ValueError(f"r must be at least 0, got {radius!r}")
    return radius


def _checked_tree(other: Any, dimension: int) -> KdTree:
    if not isinstance(other, KdTree):
        raise TypeError(f"other must be a quorix.KdTree, got {type(other).__name__}")
    if other.m != dimension:
        raise ValueError(f"other has points of dimension {other.m}, this tree of {dimension}")
    return other


def _pair_weights(weights: Any, tree: KdTree, other: KdTree) -> tuple[np.ndarray | None, np.ndarray | None]:
    """cKDTree's weights of count_neighbors: None, one array for both (other is tree),
    or a pair (tree's, other's), either of which may be None (weight 1)."""
    if weights is None:
        return None, None
    if isinstance(weights, tuple):
        if len(weights) != 2:
            raise ValueError("weights must be one array or a pair of arrays (this tree's, other's)")
        own, theirs = weights
    else:
        if other is not tree:
            raise ValueError("one array of weights is for counting a tree with itself: give a pair for two trees")
        own = theirs = weights
    own = np.ones(tree.n) if own is None else np.asarray(own, dtype=np.float64)
    theirs = np.ones(other.n) if theirs is None else np.asarray(theirs, dtype=np.float64)
    if own.shape != (tree.n,) or theirs.shape != (other.n,):
        raise ValueError(f"weights must have one value per point: ({tree.n},) and ({other.n},), "
                         f"got {own.shape} and {theirs.shape}")
    return own, theirs


def _shaped(distances: np.ndarray, indices: np.ndarray, lead: tuple[int, ...], columns: np.ndarray | None,
            drop: bool) -> tuple[Any, Any]:
    """Rows of the module ((q, k), or (k,) for one point) in cKDTree's shapes: the
    ranks' columns, the leading shape of the queries, the neighbour axis dropped for an
    integer k = 1, and Python numbers for one point and k = 1."""
    if columns is not None:
        distances, indices = distances[..., columns], indices[..., columns]
    if drop:
        distances, indices = distances[..., 0], indices[..., 0]
        if lead == ():
            return float(distances), int(indices)
        return distances.reshape(lead), indices.reshape(lead)
    width = distances.shape[-1]
    return distances.reshape(lead + (width,)), indices.reshape(lead + (width,))
