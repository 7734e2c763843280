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
its tile plus halo. The rows stay on the workers until they are gathered into NumPy arrays
on the client (``output="numpy"``, the default), or left there as Dask arrays
(``output="dask"``), or written by the workers to a zarr store or .npy files: then the
client never holds them.

The package's modules, by job: ``grid`` (the tile grid), ``chunks`` (reading the cloud
and cutting it into tiles), ``plan`` (the grid, the origin, the halos and the cut of one
call), ``tasks`` (what runs on a worker), ``knn`` and ``radius`` (the two drivers),
``outputs`` (where the rows go), ``merge`` (the client's merge of radius rows),
``margins`` (exactness margins) and ``runners`` (a client, or this process). The names in ``__all__`` are the interface.
"""

from __future__ import annotations

import math
import operator
import os
from typing import TYPE_CHECKING, Any

import numpy as np

from quorix._kdtree import _checked_count

from .grid import TileGrid
from .knn import run_knn
from .outputs import checked_output
from .plan import Plan, threads_per_task
from .radius import check_radius_rows_fit, run_radius

if TYPE_CHECKING:  # names for annotations only, which are not evaluated at run time
    from typing import Literal, SupportsIndex, Union

    import numpy.typing as npt

    # A NumPy array or anything numpy reads as one (a Dask array too), or a .npy path.
    Cloud = Union[npt.ArrayLike, str, os.PathLike[str]]

__all__ = ["knn_all", "radius_all", "TileGrid", "tile_grid"]

# The grid's older name, kept so that code written for it still runs.
tile_grid = TileGrid

# Default number of cloud points per tile: large enough that the halo stays a small part
# of a task's tree, small enough that a worker's memory holds a few tasks at once.
DEFAULT_TILE_POINTS = 250_000
# Default rows per chunk when the cloud is a NumPy array or a .npy file.
DEFAULT_CHUNK_ROWS = 1 << 20
# Default halo of the k-nearest search, as a multiple of the estimated k-th distance.
DEFAULT_HALO_FACTOR = 2.0


def knn_all(points: Cloud, k: SupportsIndex, client: Any = None, *, distance_upper_bound: float = np.inf,
            tile_points: SupportsIndex = DEFAULT_TILE_POINTS, borders: list[npt.ArrayLike] | None = None,
            halo: float | None = None, halo_factor: float = DEFAULT_HALO_FACTOR,
            chunk_rows: SupportsIndex = DEFAULT_CHUNK_ROWS, workers: SupportsIndex | None = None,
            origin: Literal["auto"] | npt.ArrayLike | None = "auto", output: str = "numpy", progress: bool = False,
            stats: dict[str, Any] | None = None, tile_cache: str | os.PathLike[str] | None = None
            ) -> tuple[Any, Any]:
    """The k nearest points of every point of the cloud, computed tile by tile.

    Returns ``(distances, indices)``, each ``(n, k)``: squared distances (float32) and
    indices into ``points`` (intp), each row in ascending (squared distance, index)
    order, missing neighbours as ``inf`` and ``n``: the same arrays as
    ``KdTree(points, origin=origin).query(points, k, distance_upper_bound=...,
    sqr_dists=True, tie_break="index")`` (for an integer k = 1 that call drops the
    neighbour axis; these rows keep it).

    client: a ``distributed.Client`` or a scheduler address; default the current client,
        else this process.
    tile_points: about how many points a tile holds (ignored when ``borders`` is given).
    borders: one sorted sequence of interior tile borders per axis, instead of borders
        placed at the cloud's quantiles.
    halo: width of the margin each task takes from neighbouring tiles; default
        ``halo_factor`` times the k-th-neighbour distance estimated from a sample.
    workers: threads each task's queries run on (default 1 with a client, all cores in
        this process; -1: all the worker's cores).
    origin: as KdTree's: "auto" moves a float64 cloud far from zero by an origin near
        its centre before rounding it to float32, None does not, or the coordinates.
    output: where the rows go: "numpy" (default) gathers them into two NumPy arrays on
        the client; "dask" returns Dask arrays whose chunks (``chunk_rows`` rows each)
        stay on the workers; "zarr://PATH" has the workers write a zarr group with the
        arrays "distances" and "indices" (returned, opened); "npy://FOLDER" has them write
        distances-NNNNNN.npy and indices-NNNNNN.npy per chunk of rows (their paths are
        returned). Paths must be reachable from every worker. Except with "numpy" the
        rows never pass through the client.
    progress: show Dask's progress bar while the tiles are answered.
    stats: a dict to fill with counts of the work (tiles, the points the tiles' trees hold
        with their halos, points answered again, rounds, each tile's halo and the grid's
        borders, in the frame of the origin).
    tile_cache: a folder (made if missing) where each task saves the tree it builds, as
        an index file named by a digest of the tree's points, and where it opens that
        file instead of building when a later call, or a later run of the program, asks
        for the tree of the same points (the same cloud, grid, halo and origin). It must
        be reachable at that path from every worker; its files may be removed at any
        time.

    Every argument is checked with KdTree's rules and messages before any work is sent;
    the coordinates (finite, within float32 once the origin is off) by the first pass
    over the cloud, before any tile is answered.
    """
    k = _checked_count(operator.index(k))
    upper_bound = float(distance_upper_bound)
    if math.isnan(upper_bound):
        raise ValueError("distance_upper_bound must not be NaN")
    if halo is not None:
        halo = float(halo)
        if not (math.isfinite(halo) and halo >= 0):
            raise ValueError(f"halo must be a distance of at least 0, got {halo!r}")
    halo_factor = float(halo_factor)
    if not (math.isfinite(halo_factor) and halo_factor > 0):
        raise ValueError(f"halo_factor must be above 0, got {halo_factor!r}")
    tile_points, chunk_rows, workers = _checked_layout(tile_points, chunk_rows, workers)
    where = checked_output(output)
    cache = _tile_cache(tile_cache)
    plan = Plan(points, client, tile_points, borders, chunk_rows, origin)
    try:
        return run_knn(plan, k, upper_bound, halo, halo_factor, threads_per_task(workers, plan), progress, stats,
                       where, cache)
    finally:
        plan.close()


def radius_all(points: Cloud, r: float, client: Any = None, *, tile_points: SupportsIndex = DEFAULT_TILE_POINTS,
               borders: list[npt.ArrayLike] | None = None, chunk_rows: SupportsIndex = DEFAULT_CHUNK_ROWS,
               workers: SupportsIndex | None = None, origin: Literal["auto"] | npt.ArrayLike | None = "auto",
               output: str = "numpy", progress: bool = False, stats: dict[str, Any] | None = None,
               tile_cache: str | os.PathLike[str] | None = None) -> tuple[Any, Any]:
    """Every point within distance r of every point of the cloud, computed tile by tile.

    Returns the flat form ``(offsets, indices)``: the neighbours of point i are
    ``indices[offsets[i]:offsets[i + 1]]``, in ascending index order, point i itself
    included: the same arrays as ``KdTree(points, origin=origin).query_ball_point_flat(
    points, r, return_sorted=True)``. Arguments as for ``knn_all``; output "zarr://PATH"
    writes the arrays "offsets" and "indices", "npy://FOLDER" offsets-NNNNNN.npy (the
    global offsets' entries 1.. for each chunk of rows) and indices-NNNNNN.npy. With
    output "numpy", before any tile is answered, the rows' size is estimated from a
    sample: MemoryError if they would not fit in the memory this process may still use.
    tile_cache as for ``knn_all``: the tiles' trees (each tile with a halo of r) kept there.
    """
    radius = float(r)
    if not radius >= 0:
        raise ValueError(f"r is {radius:g}: radii must be at least 0")
    tile_points, chunk_rows, workers = _checked_layout(tile_points, chunk_rows, workers)
    where = checked_output(output)
    cache = _tile_cache(tile_cache)
    plan = Plan(points, client, tile_points, borders, chunk_rows, origin)
    try:
        if where[0] == "numpy":
            check_radius_rows_fit(plan, radius)
        return run_radius(plan, radius, threads_per_task(workers, plan), progress, stats, where, cache)
    finally:
        plan.close()


def _checked_layout(tile_points: SupportsIndex, chunk_rows: SupportsIndex, workers: SupportsIndex | None
                    ) -> tuple[int, int, int | None]:
    tile_points, chunk_rows = operator.index(tile_points), operator.index(chunk_rows)
    if tile_points < 1:
        raise ValueError(f"tile_points must be at least 1, got {tile_points}")
    if chunk_rows < 1:
        raise ValueError(f"chunk_rows must be at least 1, got {chunk_rows}")
    if workers is not None:
        workers = operator.index(workers)
        if workers < 1 and workers != -1:
            raise ValueError(f"workers must be a positive count or -1 (every core), got {workers}")
    return tile_points, chunk_rows, workers


def _tile_cache(tile_cache: str | os.PathLike[str] | None) -> str | None:
    """The folder of the tiles' trees as an absolute path, made if missing; None: none."""
    if tile_cache is None:
        return None
    folder = os.path.abspath(os.fspath(tile_cache))
    os.makedirs(folder, exist_ok=True)
    return folder
