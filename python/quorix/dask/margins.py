"""Exactness margins: when a decision taken in double precision on the exact geometry
(which tile a point may reach, whether a row is final) can be trusted to agree with the
single-precision distances the trees compare.

A squared distance summed in single precision over d coordinates is within a relative
(d + 2) * 2^-24 of the exact value (each difference, square and sum rounds once). The
margins below are twice that.
"""

import numpy as np

# The smallest positive distance for which margins below are computed relatively; below
# it the margin is absolute (covers subnormal squares that round to zero).
TINY = 1e-18


def relative_margin(dimension):
    return (dimension + 2) * 2.0**-23


def radius_reach(r, dimension):
    """Half-width of the box that holds every point a radius search can report."""
    r = float(r)
    return r * (1.0 + relative_margin(dimension)) + TINY


def resolved(kth_squared, border, dimension):
    """True where a k-th squared distance lies strictly inside the distance to the border
    of what was searched: every point beyond the border measures strictly farther."""
    border = np.asarray(border, dtype=np.float64)
    with np.errstate(over="ignore", invalid="ignore"):
        inner = border * border * (1.0 - relative_margin(dimension)) - TINY
        return np.isinf(border) | (np.isfinite(kth_squared) & (inner > kth_squared))


def reach_of(kth_squared, upper_bound, dimension):
    """Distance within which a row's points must all be seen: its k-th distance, or the
    caller's bound when the row is not full; inf when neither is finite."""
    kth = np.sqrt(kth_squared.astype(np.float64))
    reach = np.minimum(kth, upper_bound)
    return np.where(np.isfinite(reach), reach * (1.0 + relative_margin(dimension)) + TINY, np.inf)
