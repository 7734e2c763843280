"""What KdTree refuses, and that a refusal leaves nothing behind: ValueError naming
the offending row for coordinates that are not finite in float32, wrong shapes and
dtypes; MemoryError when a result cannot be allocated."""
import numpy as np
import pytest

import quorix
from conftest import uniform_cloud


def with_value(points, row, column, value, dtype):
    points = points.astype(dtype)
    points[row, column] = value
    return points


@pytest.mark.parametrize("value,dtype,message", [
    (np.nan, np.float32, r"points row 417 has coordinate 1 = nan: coordinates must be finite"),
    (np.inf, np.float64, r"points row 417 has coordinate 1 = inf"),
    (-np.inf, np.float32, r"points row 417 has coordinate 1 = -inf"),
    (1e39, np.float64, r"points row 417 has coordinate 1 = 1e\+39, beyond the float32 range"),
])
def test_bad_points_are_named(value, dtype, message):
    points = uniform_cloud(1000, 3, 20)
    with pytest.raises(ValueError, match=message):
        quorix.KdTree(with_value(points, 417, 1, value, dtype))
    tree = quorix.KdTree(points)
    queries = with_value(points[:500], 417, 1, value, dtype)
    for call in (lambda: tree.query(queries, k=2), lambda: tree.query_approx(queries, k=2),
                 lambda: tree.query_ball_point(queries, 0.1), lambda: tree.query(queries, k=2, tie_break="index")):
        with pytest.raises(ValueError, match=message.replace("points", "x")):
            call()


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_large_arrays_read_on_several_workers_name_the_first_bad_row(dtype):
    # Read in stretches, one a worker: a bad value in a later stretch must not hide an
    # earlier one, and strided arrays are read as they lie.
    points = uniform_cloud(30000, 3, 21).astype(dtype)
    tree = quorix.KdTree(points, workers=2)
    np.testing.assert_array_equal(tree.data, points.astype(np.float32))
    strided = np.asfortranarray(points)[::2]
    np.testing.assert_array_equal(quorix.KdTree(strided, workers=2).data, strided.astype(np.float32))
    for first, later in ((20001, 29998), (3, 17000), (14999, 15000)):
        bad = points.copy()
        bad[first, 2] = np.nan
        bad[later, 0] = np.inf
        with pytest.raises(ValueError, match=r"points row %d has coordinate 2 = nan" % first):
            quorix.KdTree(bad, workers=2)
        with pytest.raises(ValueError, match=r"x row %d has coordinate 2 = nan" % first):
            tree.query(bad, k=1, workers=2)


@pytest.mark.parametrize("points,message", [
    (np.zeros((4, 3), dtype=np.int64), "float32 or float64 values, got dtype int64"),
    (np.zeros((4, 3), dtype=np.float16), "got dtype float16"),
    (np.zeros(5, dtype=np.float32), r"2-D array of shape \(n, m\), got shape \(5,\)"),
    (np.zeros((2, 3, 4), dtype=np.float32), r"got shape \(2, 3, 4\)"),
    (np.zeros((4, 0), dtype=np.float32), "at least one column"),
    ([["a", "b"]], "got dtype <U1"),
])
def test_bad_point_arrays(points, message):
    with pytest.raises(ValueError, match=message):
        quorix.KdTree(points)


def test_lists_of_numbers_are_read_as_float64():
    tree = quorix.KdTree([[0, 0], [1, 0], [5, 5]])
    assert tree.query([1, 1], k=1)[1] == 1
    assert tree.query_ball_point([[0, 0]], 1, return_sorted=True)[0] == [0, 1]


@pytest.mark.parametrize("arguments,error,message", [
    ({"leaf_size": 0}, ValueError, "leaf_size must be at least 1"),
    ({"policy": "median"}, ValueError, "policy must be"),
    # The older spellings some front-ends accept are not the package's: one name each.
    ({"policy": "variance"}, ValueError,
     'policy must be "balanced", "approximate_balanced" or "highest_variance", got "variance"'),
    ({"leaf_size": -3}, ValueError, "leaf_size must be at least 1, got -3"),
    ({"workers": 0}, ValueError, "workers must be a positive count or -1"),
    ({"workers": 1.5}, TypeError, ""),
])
def test_bad_build_arguments(arguments, error, message):
    with pytest.raises(error, match=message):
        quorix.KdTree(uniform_cloud(10, 3, 21), **arguments)


@pytest.fixture(scope="module")
def tree():
    return quorix.KdTree(uniform_cloud(100, 3, 22))


@pytest.mark.parametrize("call,error,message", [
    (lambda t: t.query(np.zeros((2, 4)), k=1), ValueError, r"x must have shape \(3,\) or \(\.\.\., 3\), got shape \(2, 4\)"),
    (lambda t: t.query(np.zeros(2), k=1), ValueError, r"got shape \(2,\)"),
    (lambda t: t.query(np.zeros((1, 1, 4)), k=1), ValueError, r"got shape \(1, 1, 4\)"),
    (lambda t: t.query(np.zeros((2, 3), dtype=np.int32), k=1), ValueError, "dtype int32"),
    (lambda t: t.query(np.zeros((2, 3)), k=0), ValueError, "k must be at least 1"),
    (lambda t: t.query(np.zeros((2, 3)), k=2.5), TypeError, ""),
    (lambda t: t.query(np.zeros((2, 3)), k=1, distance_upper_bound=np.nan), ValueError, "NaN"),
    (lambda t: t.query(np.zeros((2, 3)), k=1, workers=-2), ValueError, "workers"),
    (lambda t: t.query(np.zeros((2, 3)), k=1, tie_break="random"), ValueError, "tie_break"),
    (lambda t: t.query(np.zeros((2, 3)), 1, np.inf), TypeError, "positional"),
    (lambda t: t.query_approx(np.zeros((2, 3)), k=1, eps=-0.1), ValueError, "eps must be at least 0"),
    (lambda t: t.query_approx(np.zeros((2, 3)), k=1, max_leaves=0), ValueError, "max_leaves must be at least 1"),
    (lambda t: t.query_ball_point(np.zeros((2, 3)), -1.0), ValueError, "r row 0 is -1: radii must be at least 0"),
    (lambda t: t.query_ball_point(np.zeros((2, 3)), [0.1, np.nan]), ValueError, "r row 1 is nan"),
    (lambda t: t.query_ball_point(np.zeros((2, 3)), [0.1, 0.2, 0.3]), ValueError, "one radius or one per query"),
])
def test_bad_query_arguments(tree, call, error, message):
    with pytest.raises(error, match=message):
        call(tree)


@pytest.mark.parametrize("k, error, message", [
    (2**62, MemoryError, "rows of k = 4611686018427387904 neighbours for 1 queries are beyond any array"),
    (2**64, ValueError, "k must be at most"),
    ([2**64], ValueError, "k must be at most"),
    ([], ValueError, "non-empty list of ranks"),
    ([0, 2], ValueError, "k ranks must be at least 1"),
    ("8", TypeError, ""),
])
def test_k_beyond_any_array(tree, k, error, message):
    with pytest.raises(error, match=message):
        tree.query(tree.data[:1], k=k)


def test_memory_error_leaves_the_tree_usable(tree):
    """Rows of 2^44 slots (128 TiB of indices, beyond any address space) cannot be allocated: MemoryError, and the tree answers afterwards."""
    points = tree.data
    for tie_break in ("tree", "index"):
        with pytest.raises(MemoryError):
            tree.query(points[:1], k=2**44, tie_break=tie_break)
    with pytest.raises(MemoryError):
        tree.query_approx(points[:1], k=2**44)
    distances, indices = tree.query(points[:3], k=1)
    assert indices.ravel().tolist() == [0, 1, 2]
