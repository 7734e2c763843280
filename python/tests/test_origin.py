"""Clouds far from zero keep their geometry: the tree moves float64 points by an origin
near their centre before rounding them to float32, queries by the same origin, and
answers as cKDTree does in float64. Clouds near zero and float32 clouds are held as
they always were, bit for bit."""
import pickle

import numpy as np
import pytest
from scipy.spatial import cKDTree

import quorix
from conftest import bits, brute_knn, uniform_cloud


def utm_grid(seed=1):
    """A 0.1 m grid, 30 x 30 points, around easting 500,000 m and northing 5,000,000 m
    (where float32 steps 0.03 m and 0.5 m), with a height, and queries between the
    grid points: as float32 the grid keeps a handful of distinct points."""
    rng = np.random.default_rng(seed)
    east, north = np.meshgrid(500_012.3 + 0.1 * np.arange(30), 5_000_007.9 + 0.1 * np.arange(30))
    height = 231.25 + rng.normal(0, 0.01, east.shape)
    grid = np.stack([east.ravel(), north.ravel(), height.ravel()], axis=1)
    queries = grid[rng.choice(len(grid), 200, replace=False)] + rng.normal(0, 0.03, (200, 3))
    return grid, queries


def test_map_coordinates_answer_as_ckdtree_in_float64():
    grid, queries = utm_grid()
    tree = quorix.KdTree(grid)
    assert tree.origin is not None
    reference = cKDTree(grid)
    # The same neighbours, wherever the next one is not within float32 rounding of the
    # grid's own extent; distances to that rounding.
    distances, indices = tree.query(queries, k=9)
    expected_d, expected_i = reference.query(queries, k=10)
    np.testing.assert_allclose(distances, expected_d[:, :9], rtol=0, atol=1e-5)
    gaps = np.diff(expected_d, axis=1)
    clear = np.concatenate([gaps[:, :1] > 1e-5, (gaps[:, :-1] > 1e-5) & (gaps[:, 1:] > 1e-5)], axis=1)
    np.testing.assert_array_equal(indices[clear], expected_i[:, :9][clear])
    assert clear.mean() > 0.9
    found = tree.query_ball_point(queries, 0.25, return_sorted=True)
    expected = reference.query_ball_point(queries, 0.25, return_sorted=True)
    d = np.linalg.norm(grid[None, :, :] - queries[:, None, :], axis=2)
    for q in range(len(queries)):
        unsure = set(np.flatnonzero(np.abs(d[q] - 0.25) < 1e-5).tolist())
        assert set(found[q]) ^ set(expected[q]) <= unsure
    # Without the origin the grid collapses: what the origin is for.
    flat = quorix.KdTree(grid, origin=None)
    assert len(np.unique(flat.data[:, :2], axis=0)) < len(grid) / 4
    assert len(np.unique(tree.data[:, :2], axis=0)) == len(grid)


@pytest.mark.parametrize("name, make, expected", [
    ("near zero", lambda: np.random.default_rng(2).normal(size=(500, 3)), None),
    ("float32 far away", lambda: utm_grid()[0].astype(np.float32), None),
    ("straddling zero on a far axis", lambda: np.array([[-1e6, 0.0], [1e6, 1.0]]), None),
    # x gains; y is moved too; the last axis is near zero and keeps 0.
    ("one far axis", lambda: np.array([[1000.0, 4e6 + 1, 0.5], [1100.0, 4e6 + 3, -0.5]]), [1024.0, 4e6 + 2, 0.0]),
    ("one point", lambda: np.array([[123456.789, 0.0]]), [123456.789, 0.0]),
])
def test_auto_origin(name, make, expected):
    points = make()
    tree = quorix.KdTree(points)
    if expected is None:
        assert tree.origin is None
        plain = quorix.KdTree(points, origin=None)
        queries = points[:50] + 0.01
        for got, want in zip(tree.query(queries, k=4), plain.query(queries, k=4)):
            np.testing.assert_array_equal(got, want)
    else:
        np.testing.assert_array_equal(tree.origin, expected)
        # Exact in float64 and as the points are held: data gives the points back.
        np.testing.assert_array_equal(tree.data, points)


def test_an_origin_moves_points_and_queries_alike():
    """Any origin: the tree answers from float32(x - origin), computed in float64, for
    points and queries, whatever their dtype; data, pickles and every search agree."""
    rng = np.random.default_rng(3)
    origin = np.array([654321.5, -7654321.25, 100.0])
    local = rng.random((2000, 3)) * 20
    points = local + origin
    queries = rng.random((300, 3)) * 20 + origin
    tree = quorix.KdTree(points, origin=origin, leaf_size=8)
    np.testing.assert_array_equal(tree.origin, origin)
    held = (points - origin).astype(np.float32)
    expected_d2, expected_i = brute_knn(held, (queries - origin).astype(np.float32), 6)
    d2, indices = tree.query(queries, k=6, sqr_dists=True, tie_break="index")
    np.testing.assert_array_equal(indices, expected_i)
    np.testing.assert_array_equal(bits(d2), bits(expected_d2))
    # float32 queries are moved the same way (in float64).
    queries32 = queries.astype(np.float32)
    _, from32 = tree.query(queries32, k=6, tie_break="index")
    np.testing.assert_array_equal(from32, brute_knn(held, (queries32 - origin).astype(np.float32), 6)[1])
    assert tree.data.dtype == np.float64 and not tree.data.flags.writeable and tree.data is tree.data
    np.testing.assert_array_equal(tree.data, held.astype(np.float64) + origin)
    copy = pickle.loads(pickle.dumps(tree))
    np.testing.assert_array_equal(copy.origin, origin)
    for got, want in zip(copy.query(queries, k=6), tree.query(queries, k=6)):
        np.testing.assert_array_equal(got, want)
    ball = tree.query_ball_point_flat(queries, 1.5, return_sorted=True)
    for got, want in zip(copy.query_ball_point_flat(queries, 1.5, return_sorted=True), ball):
        np.testing.assert_array_equal(got, want)


def test_float32_clouds_are_unchanged():
    """No origin by default for float32 input: the rows of the brute force over the
    float32 points themselves, bit for bit."""
    points = (uniform_cloud(3000, 3, 4) + np.float32(1000)).astype(np.float32)
    tree = quorix.KdTree(points)
    assert tree.origin is None and tree.data.dtype == np.float32
    d2, indices = tree.query(points[:200] + np.float32(0.01), k=5, sqr_dists=True, tie_break="index")
    expected_d2, expected_i = brute_knn(points, points[:200] + np.float32(0.01), 5)
    np.testing.assert_array_equal(indices, expected_i)
    np.testing.assert_array_equal(bits(d2), bits(expected_d2))


@pytest.mark.parametrize("origin, message", [
    ([1.0, 2.0], r"origin must be None or 3 coordinates, got"),
    ([1.0, np.nan, 2.0], "origin coordinate 1 is nan: it must be finite"),
    ("centre", 'origin must be "auto", None or one coordinate per axis'),
])
def test_bad_origins(origin, message):
    with pytest.raises(ValueError, match=message):
        quorix.KdTree(uniform_cloud(10, 3, 5), origin=origin)


def test_points_beyond_float32_after_the_origin_are_named():
    points = np.array([[0.0, 0.0], [1e39, 1.0]])
    with pytest.raises(ValueError, match="points row 1 has coordinate 0 = 1e\\+39, beyond the float32 range"):
        quorix.KdTree(points, origin=[1.0, 1.0])
