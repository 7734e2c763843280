"""Where the tree's float32 coordinates come from: the origin a cloud far from zero is
moved by, and the periodic box of a simulation's positions.

The origin. A float32 coordinate has 24 significant bits, so a cloud held as it
stands keeps a precision relative to its distance from zero, not to its own size:
around a map's northing of 5,000,000 m the float32 step is 0.5 m, and a 0.1 m grid
collapses onto a few points. Moving the cloud by minus an origin near its centre
before the rounding keeps the precision of its extent instead (a cloud 10 m across
keeps about a micrometre). ``auto_origin`` picks that origin, one coordinate per axis:

- the centre of the bounding box, rounded to a multiple of the smallest power of two
  at least half the extent (and at least the float64 spacing of the coordinates), so
  that the origin is a short binary number, exact in float64;
- used on an axis only where every coordinate x lies in [origin / 2, 2 origin], so that
  x - origin is exact in float64 (Sterbenz's lemma: the one rounding is the one to
  float32), and where moving gains precision (the largest |x - origin| is in a lower
  binade than the largest |x|); 0 on the other axes, which then read as before.

A cloud near zero therefore gets no origin at all (None), and its tree is the tree it
always was, bit for bit; a float32 cloud gets none either, since its precision is
already lost.

The box. With ``boxsize`` L (per axis; 0 or inf for an axis that is not periodic) the
positions live on a torus: each lies in [0, L), and the distance between two is that
between their nearest images. Positions outside are refused, as scipy's cKDTree does;
a float32 position that rounds up to L is wrapped to 0.
"""
from __future__ import annotations

import itertools

import numpy as np


def auto_origin(points: np.ndarray) -> np.ndarray | None:
    """The origin for an (n, m) array as described above, or None where no axis gains.
    Only float64 clouds get one; NaN and infinite coordinates are left for the tree's
    own check (an axis holding one is not moved)."""
    if points.dtype != np.float64 or points.ndim != 2 or points.shape[0] == 0 or points.shape[1] == 0:
        return None
    lower = np.fmin.reduce(points, axis=0)
    upper = np.fmax.reduce(points, axis=0)
    return origin_of_box(lower, upper)


def origin_of_box(lower: np.ndarray, upper: np.ndarray) -> np.ndarray | None:
    """auto_origin's rule for a cloud of this bounding box (float64, per axis)."""
    lower = np.asarray(lower, dtype=np.float64)
    upper = np.asarray(upper, dtype=np.float64)
    origin = np.zeros(len(lower))
    with np.errstate(all="ignore"):
        usable = np.isfinite(lower) & np.isfinite(upper) & (upper >= lower)
        largest = np.maximum(np.abs(lower), np.abs(upper))
        half = (upper - lower) / 2
        centre = lower + half
        power = np.where(half > 0, np.exp2(np.ceil(np.log2(np.where(half > 0, half, 1.0)))), 0.0)
        step = np.maximum(power, np.spacing(largest))
        candidate = np.where(step > 0, np.round(centre / np.where(step > 0, step, 1.0)) * step, 0.0)
        magnitude = np.abs(candidate)
        exact = (np.sign(lower) == np.sign(candidate)) & (np.abs(lower) >= magnitude / 2) & \
                (np.sign(upper) == np.sign(candidate)) & (np.abs(upper) <= 2 * magnitude)
        moved = np.maximum(np.abs(lower - candidate), np.abs(upper - candidate))
        gains = np.frexp(moved)[1] < np.frexp(largest)[1]
    use = usable & (candidate != 0) & exact & gains
    origin[use] = candidate[use]
    return origin if use.any() else None


class PeriodicBox:
    """The periodic axes of a tree: sizes L (float64 and the float32 the tree measures
    with) and the images of queries near the box's faces."""

    def __init__(self, boxsize: object, dimension: int) -> None:
        try:
            sizes = np.broadcast_to(np.asarray(boxsize, dtype=np.float64), (dimension,)).copy()
        except ValueError:
            raise ValueError(f"boxsize must be one size or {dimension}, got {boxsize!r}") from None
        if np.isnan(sizes).any():
            raise ValueError(f"boxsize must not be NaN, got {boxsize!r}")
        self.sizes = sizes
        # As in cKDTree, an axis of size 0 or below is not periodic; nor is one of
        # infinite size, where no image is ever nearer.
        self.periodic = (sizes > 0) & np.isfinite(sizes)
        self.sizes32 = np.where(self.periodic, sizes, 0).astype(np.float32)
        axes = np.flatnonzero(self.periodic)
        shifts = []
        for step in itertools.product((-1, 0, 1), repeat=len(axes)):
            if any(step):
                shift = np.zeros(dimension, dtype=np.int64)
                shift[axes] = step
                shifts.append(shift)
        self.shifts = shifts

    def points(self, points: np.ndarray) -> np.ndarray:
        """The tree's float32 positions: each periodic coordinate checked to lie in
        [0, L) with cKDTree's messages, and one that rounds up to L wrapped to 0."""
        periodic = self.periodic
        with np.errstate(invalid="ignore"):
            if (points[:, periodic] >= self.sizes[periodic]).any():
                raise ValueError("Some input data are greater than the size of the periodic box.")
            if (points[:, periodic] < 0).any():
                raise ValueError("Negative input data are outside of the periodic box.")
        single = np.array(points, dtype=np.float32, order="C")
        if single.size:
            on_face = single[:, periodic] >= self.sizes32[periodic]
            if on_face.any():
                column = single[:, periodic]
                column[on_face] = 0
                single[:, periodic] = column
        return single

    def wrap(self, x: np.ndarray) -> np.ndarray:
        """Queries moved into the box along the periodic axes (float64)."""
        x = np.array(x, dtype=np.float64)
        if x.size == 0:
            return x
        periodic = self.periodic
        x[:, periodic] = np.mod(x[:, periodic], self.sizes[periodic])
        return x

    def images(self, wrapped: np.ndarray, reach: np.ndarray):
        """For each shift of the box, the rows of `wrapped` (queries in the box) whose
        image by that shift lies within `reach` (per query, inf allowed) of the box, and
        those images: (rows, images) pairs for every shift that has any."""
        if len(wrapped) == 0:
            return
        sizes = self.sizes
        reach2 = np.square(np.asarray(reach, dtype=np.float64))
        for shift in self.shifts:
            gap2 = np.zeros(len(wrapped))
            for axis in np.flatnonzero(shift):
                gap = wrapped[:, axis] if shift[axis] > 0 else sizes[axis] - wrapped[:, axis]
                gap2 += gap * gap
            rows = np.flatnonzero(gap2 <= reach2)
            if len(rows):
                yield rows, wrapped[rows] + shift * np.where(self.periodic, sizes, 0)
