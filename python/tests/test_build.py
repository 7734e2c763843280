"""The build reads the caller's array straight into the builder's working records: the
tree must be the one built from the same coordinates already rounded to float32 by
numpy, laid out plainly (contiguous, no origin), whatever the array's dtype, strides,
column count and origin and the workers that read it; and a coordinate that is not
finite is named as before, wherever it falls among the stretches the workers read."""
import numpy as np
import pytest

import quorix
from conftest import tie_heavy_cloud, uniform_cloud


def tree_bytes(points, **options):
    return np.asarray(quorix.KdTree(points, **options)._core.index_bytes("")).tobytes()


def layouts(points):
    """The same rows as arrays of other dtypes and strides."""
    wide = np.zeros((2 * len(points), points.shape[1] + 2), dtype=np.float64)
    wide[::2, 1:-1] = points
    return {
        "float32": points.astype(np.float32),
        "float64": points.astype(np.float64),
        "fortran float64": np.asfortranarray(points.astype(np.float64)),
        "strided float64": wide[::2, 1:-1],
        "strided float32": wide.astype(np.float32)[::2, 1:-1],
        "reversed float32": np.ascontiguousarray(points.astype(np.float32)[::-1])[::-1],
    }


@pytest.mark.parametrize("d,policy", [(3, "balanced"), (3, "approximate_balanced"), (2, "balanced"),
                                      (2, "highest_variance")])
@pytest.mark.parametrize("make", [uniform_cloud, tie_heavy_cloud])
def test_tree_is_the_one_of_the_plain_float32_cloud(d, policy, make):
    # 20,000 points: read in stretches by 3 workers, built on several.
    cloud = make(20000, d, 31).astype(np.float64) * 1000.0 + 0.1
    origin = 512.0 + 256.0 * np.arange(d)
    for workers in (1, 3):
        for shift in (None, origin):
            moved = cloud if shift is None else cloud - shift
            expected = tree_bytes(np.ascontiguousarray(moved.astype(np.float32)), policy=policy, origin=None,
                                  workers=workers)
            for name, points in layouts(cloud).items():
                if shift is not None and points.dtype == np.float32:
                    continue  # an origin applies to the float64 values
                got = tree_bytes(points, policy=policy, origin=shift, workers=workers)
                assert got == expected, (name, workers, shift is not None)


def test_two_columns_held_as_three_have_a_zero_third():
    # A policy without a 2-D sphere search keeps 2-D points as 3-D ones: the third
    # coordinate must be 0, as in the 3-D tree of the same points with z = 0.
    cloud = uniform_cloud(9000, 2, 32)
    flat = np.zeros((9000, 3), dtype=np.float32)
    flat[:, :2] = cloud
    for points in (cloud, np.asfortranarray(cloud.astype(np.float64))):
        assert tree_bytes(points, policy="highest_variance", origin=None, workers=3) == \
            tree_bytes(flat, policy="highest_variance", origin=None, workers=3)


@pytest.mark.parametrize("d", [2, 3])
@pytest.mark.parametrize("layout", ["float32", "strided float64", "fortran float64"])
def test_first_bad_coordinate_is_named_across_stretches(d, layout):
    # 30,000 points read by 3 workers: stretches of 10,000; 1e39 is finite in float64
    # and beyond float32.
    cloud = uniform_cloud(30000, d, 33)
    for cases in (((9999, 1, np.nan), (10000, 0, np.inf)), ((10000, d - 1, -np.inf), (29999, 0, np.nan)),
                  ((0, 0, np.nan),), ((29999, d - 1, np.inf),), ((20000, 1, 1e39), (19999, 0, np.nan))):
        bad = cloud.astype(np.float64)
        for row, column, value in cases:
            bad[row, column] = value
        with np.errstate(over="ignore"):  # 1e39 becomes inf in float32
            points = layouts(bad)[layout]
        row, column, value = min(cases)
        with pytest.raises(ValueError, match=r"points row %d has coordinate %d = %s" % (row, column, value)):
            quorix.KdTree(points, workers=3)
