"""The calls of scipy's cKDTree, each against cKDTree itself.

Two kinds of cloud: integer lattices with repeats (every squared distance exact in
float32 as in float64, many of them equal, many points exactly on a sphere), where the
answers must be cKDTree's exactly (distances compared as float32: the float32 root of
an exact square is the rounding of cKDTree's float64 root); and a scan-like surface and
uniform clouds, where they are equal up to float32 rounding: the same sets wherever no
point lies within rounding of the radius, distances to float32 precision."""
import numpy as np
import pytest
import scipy.sparse
from scipy.spatial import cKDTree

import quorix
from conftest import scan_surface, tie_heavy_cloud, uniform_cloud

# Integer radii put lattice points exactly on the spheres.
LATTICE_RADII = [0.0, 1.0, 1.5, 2.0]


@pytest.fixture(scope="module")
def lattice():
    points = tie_heavy_cloud(1500, 3, 50).astype(np.float64)
    queries = np.concatenate([points[:150], tie_heavy_cloud(150, 3, 51) + 0.5])
    return points, queries, quorix.KdTree(points, leaf_size=6), cKDTree(points)


@pytest.fixture(scope="module")
def scan():
    points = scan_surface(12000, 52).astype(np.float64)
    rng = np.random.default_rng(53)
    queries = points[rng.choice(len(points), 400, replace=False)] + rng.normal(0, 0.004, (400, 3))
    return points, queries, quorix.KdTree(points), cKDTree(points)


def near_sphere(points, queries, r, slack=1e-5):
    """Per query, the points within float32 rounding of distance r: they may fall either way."""
    d = np.linalg.norm(queries[:, None, :] - points[None, :, :], axis=2)
    return [set(np.flatnonzero(np.abs(row - r) < slack * max(r, 1)).tolist()) for row in d]


# ---------------------------------------------------------------------- query


@pytest.mark.parametrize("x_shape, k, distances_shape", [
    ((3,), 1, ()),               # one point, k = 1: numbers
    ((3,), 4, (4,)),
    ((3,), [1], (1,)),           # ranks keep their axis
    ((7, 3), 1, (7,)),           # integer k = 1 drops the neighbour axis
    ((7, 3), [2], (7, 1)),
    ((7, 3), [1, 3, 6], (7, 3)),
    ((2, 5, 3), 1, (2, 5)),      # queries of shape (..., m)
    ((2, 5, 3), 4, (2, 5, 4)),
    ((0, 3), 1, (0,)),
    ((0, 3), 3, (0, 3)),
])
def test_query_shapes_and_ranks(lattice, x_shape, k, distances_shape):
    points, _, tree, reference = lattice
    x = (np.random.default_rng(54).integers(0, 6, size=x_shape) + 0.5).astype(np.float64)
    distances, indices = tree.query(x, k=k, tie_break="index")
    expected_d, expected_i = reference.query(x, k=k)
    if distances_shape == ():
        assert type(distances) is float and type(indices) is int
    else:
        assert distances.shape == indices.shape == distances_shape
        assert distances.dtype == np.float32 and indices.dtype == np.intp
    assert np.shape(expected_d) == distances_shape
    np.testing.assert_array_equal(np.float32(distances), np.float32(expected_d))


def test_k_as_ranks_skips_the_point_itself(scan):
    """The k=[2] idiom: each point's nearest other point."""
    points, _, tree, reference = scan
    unique = np.unique(points, axis=0)
    tree, reference = quorix.KdTree(unique), cKDTree(unique)
    distances, indices = tree.query(unique, k=[2])
    expected_d, expected_i = reference.query(unique, k=[2, 3])
    np.testing.assert_allclose(distances[:, 0], expected_d[:, 0], rtol=1e-6)
    clear = expected_d[:, 1] - expected_d[:, 0] > 1e-5
    np.testing.assert_array_equal(indices[clear, 0], expected_i[clear, 0])


def test_query_matches_ckdtree(lattice, scan):
    points, queries, tree, reference = lattice
    for k in (1, 5, 30):
        distances, _ = tree.query(queries, k=k)
        expected, _ = reference.query(queries, k=k)
        np.testing.assert_array_equal(np.float32(distances), np.float32(expected))
    # cKDTree's eps and distance_upper_bound keep their meaning.
    bounded, found = tree.query(queries, k=8, distance_upper_bound=1.5)
    expected_d, expected_i = reference.query(queries, k=8, distance_upper_bound=1.5)
    np.testing.assert_array_equal(np.float32(bounded), np.float32(expected_d))
    np.testing.assert_array_equal(found == len(points), expected_i == len(points))
    points, queries, tree, reference = scan
    approximate, _ = tree.query(queries, k=8, eps=0.5)
    exact, _ = reference.query(queries, k=8)
    assert (approximate[:, -1] <= 1.5 * exact[:, -1] * (1 + 1e-6)).all()
    distances, indices = tree.query(queries, k=8)
    np.testing.assert_allclose(distances, exact, rtol=1e-5, atol=1e-7)


def test_attributes(scan):
    points, _, _, reference = scan
    tree = quorix.KdTree(points, leafsize=16)
    assert tree.leaf_size == tree.leafsize == 16
    np.testing.assert_array_equal(tree.mins, reference.mins)
    np.testing.assert_array_equal(tree.maxes, reference.maxes)
    assert tree.mins.dtype == np.float64
    # size: the nodes, leaves included (2 leaves - 1 inner nodes for a binary tree).
    assert tree.size % 2 == 1 and tree.size >= 2 * len(points) // 16 - 1
    assert quorix.KdTree(points[:10]).size == 1
    with pytest.raises(TypeError, match="give one of them"):
        quorix.KdTree(points, 8, leafsize=16)


# ---------------------------------------------------------------------- sphere searches


def test_query_ball_point_matches_ckdtree(lattice):
    points, queries, tree, reference = lattice
    radii = np.array(LATTICE_RADII)[np.arange(len(queries)) % len(LATTICE_RADII)]
    for r in (1.0, radii):
        found = tree.query_ball_point(queries, r, return_sorted=True)
        assert list(found) == list(reference.query_ball_point(queries, r, return_sorted=True))
        lengths = tree.query_ball_point(queries, r, return_length=True)
        np.testing.assert_array_equal(lengths, reference.query_ball_point(queries, r, return_length=True))
        assert lengths.dtype == np.intp
    # Shapes: (..., m) queries and radii broadcast over them; one point gives a list.
    grid = queries[:12].reshape(3, 4, 3)
    by_row = np.array([1.0, 2.0, 1.5])[:, None]
    found = tree.query_ball_point(grid, by_row, return_sorted=None)
    assert found.shape == (3, 4)
    assert found.tolist() == reference.query_ball_point(grid, by_row).tolist()
    np.testing.assert_array_equal(tree.query_ball_point(grid, by_row, return_length=True),
                                  reference.query_ball_point(grid, by_row, return_length=True))
    assert sorted(tree.query_ball_point(queries[0], 2.0)) == sorted(reference.query_ball_point(queries[0], 2.0))
    assert tree.query_ball_point(queries[0], 2.0, return_length=True) == \
        reference.query_ball_point(queries[0], 2.0, return_length=True)


def test_query_pairs(lattice, scan):
    points, _, tree, reference = lattice
    for r in LATTICE_RADII:
        pairs = tree.query_pairs(r)
        assert isinstance(pairs, set) and pairs == reference.query_pairs(r)
        array = tree.query_pairs(r, output_type="ndarray")
        assert array.dtype == np.intp and array.shape == (len(pairs), 2)
        assert (array[:, 0] < array[:, 1]).all() and set(map(tuple, array.tolist())) == pairs
    points, _, tree, reference = scan
    got, want = tree.query_pairs(0.01), reference.query_pairs(0.01)
    unsure = {(i, j) for i, j in got ^ want if abs(np.linalg.norm(points[i] - points[j]) - 0.01) < 1e-6}
    assert got ^ want == unsure


def test_query_ball_tree_and_sparse_distance_matrix(lattice):
    points, queries, tree, reference = lattice
    other_points = np.concatenate([queries[150:], points[:20]])
    other, other_reference = quorix.KdTree(other_points), cKDTree(other_points)
    assert other.query_ball_tree(tree, 1.5) == [sorted(found) for found in
                                               other_reference.query_ball_tree(reference, 1.5)]
    expected = other_reference.sparse_distance_matrix(reference, 2.0, output_type="dict")
    got = other.sparse_distance_matrix(tree, 2.0, output_type="dict")
    assert got.keys() == expected.keys()
    assert all(np.float32(got[key]) == np.float32(value) for key, value in expected.items())
    dok = other.sparse_distance_matrix(tree, 2.0)
    coo = other.sparse_distance_matrix(tree, 2.0, output_type="coo_matrix")
    assert isinstance(dok, scipy.sparse.dok_matrix) and isinstance(coo, scipy.sparse.coo_matrix)
    assert dok.shape == coo.shape == (len(other_points), len(points))
    assert dict(dok.items()) == got  # zero distances (repeated points) are kept as entries
    assert dok.nnz == coo.nnz == len(expected) and any(value == 0 for value in expected.values())
    records = other.sparse_distance_matrix(tree, 2.0, output_type="ndarray")
    assert records.dtype.names == ("i", "j", "v") and len(records) == len(expected)
    assert {(int(i), int(j)): float(v) for i, j, v in records} == got


def test_count_neighbors(lattice):
    points, queries, tree, reference = lattice
    other_points = queries[150:]
    other, other_reference = quorix.KdTree(other_points), cKDTree(other_points)
    radii = np.array([0.0, 1.0, 1.5, 2.0, 3.0])
    assert tree.count_neighbors(other, 1.5) == reference.count_neighbors(other_reference, 1.5)
    assert type(tree.count_neighbors(other, 1.5)) is int
    for cumulative in (True, False):
        np.testing.assert_array_equal(tree.count_neighbors(other, radii, cumulative=cumulative),
                                      reference.count_neighbors(other_reference, radii, cumulative=cumulative))
    np.testing.assert_array_equal(tree.count_neighbors(tree, radii[::-1]),
                                  reference.count_neighbors(reference, radii[::-1]))
    rng = np.random.default_rng(55)
    own, theirs = rng.random(len(points)), rng.random(len(other_points))
    np.testing.assert_allclose(tree.count_neighbors(other, radii, weights=(own, theirs)),
                               reference.count_neighbors(other_reference, radii, weights=(own, theirs)), rtol=1e-12)
    np.testing.assert_allclose(tree.count_neighbors(tree, 1.0, weights=own),
                               reference.count_neighbors(reference, 1.0, weights=own), rtol=1e-12)
    with pytest.raises(ValueError, match="non-decreasing"):
        tree.count_neighbors(other, radii[::-1], cumulative=False)


# ---------------------------------------------------------------------- periodic boxes


@pytest.fixture(scope="module")
def box():
    """Integer positions in a box of 6 x 6 x 5 (z: 0 means not periodic), many on the
    faces' neighbours, and queries anywhere, also outside the box."""
    rng = np.random.default_rng(56)
    points = rng.integers(0, 6, size=(800, 3)).astype(np.float64)
    points[:, 2] = rng.integers(0, 5, 800)
    queries = rng.integers(-8, 14, size=(200, 3)) + np.where(np.arange(200)[:, None] % 2, 0.5, 0.0)
    sizes = [6.0, 6.0, 0.0]
    return points, queries, quorix.KdTree(points, boxsize=sizes, leaf_size=5), cKDTree(points, boxsize=sizes)


def test_periodic_searches_match_ckdtree(box):
    points, queries, tree, reference = box
    assert tree.origin is None
    np.testing.assert_array_equal(tree.boxsize, [6.0, 6.0, 0.0])
    for k in (1, 4, 25):
        distances, _ = tree.query(queries, k=k)
        expected, _ = reference.query(queries, k=k)
        np.testing.assert_array_equal(np.float32(distances), np.float32(expected))
    distances, _ = tree.query(queries, k=6, distance_upper_bound=2.0)
    np.testing.assert_array_equal(np.float32(distances), np.float32(reference.query(queries, k=6,
                                                                                    distance_upper_bound=2.0)[0]))
    for r in (1.0, 2.5, 4.0):  # 4: further than half the box, where images meet
        assert list(tree.query_ball_point(queries, r, return_sorted=True)) == \
            list(reference.query_ball_point(queries, r, return_sorted=True))
        assert tree.query_pairs(r) == reference.query_pairs(r)
        assert tree.count_neighbors(tree, r) == reference.count_neighbors(reference, r)
    got = tree.sparse_distance_matrix(tree, 1.5, output_type="dict")
    expected = reference.sparse_distance_matrix(reference, 1.5, output_type="dict")
    assert got.keys() == expected.keys()
    assert all(np.float32(got[key]) == np.float32(value) for key, value in expected.items())


def test_periodic_uniform_cloud_matches_ckdtree():
    rng = np.random.default_rng(57)
    points = rng.random((3000, 3)) * [1.0, 2.0, 0.5]
    queries = rng.random((500, 3)) * 4 - 1
    tree, reference = quorix.KdTree(points, boxsize=[1.0, 2.0, 0.5]), cKDTree(points, boxsize=[1.0, 2.0, 0.5])
    distances, indices = tree.query(queries, k=6)
    expected_d, expected_i = reference.query(queries, k=7)
    np.testing.assert_allclose(distances, expected_d[:, :6], rtol=1e-5, atol=1e-6)
    gaps = np.diff(expected_d, axis=1)
    clear = np.concatenate([gaps[:, :1] > 1e-5, (gaps[:, :-1] > 1e-5) & (gaps[:, 1:] > 1e-5)], axis=1)
    np.testing.assert_array_equal(indices[clear], expected_i[:, :6][clear])


@pytest.mark.parametrize("points, boxsize, message", [
    ([[0.5, 1.0]], 1.0, "Some input data are greater than the size of the periodic box."),
    ([[0.5, -0.1]], 1.0, "Negative input data are outside of the periodic box."),
    ([[0.5, 0.5]], [1.0, 1.0, 1.0], "boxsize must be one size or 2"),
    ([[0.5, 0.5]], np.nan, "boxsize must not be NaN"),
])
def test_periodic_refusals(points, boxsize, message):
    with pytest.raises(ValueError, match=message):
        quorix.KdTree(np.array(points), boxsize=boxsize)


def test_positions_that_round_up_to_the_box_are_wrapped():
    """Just below L in float64, L itself in float32: the tree holds 0, as the box's
    topology says, and finds the point from both sides."""
    points = np.array([[np.nextafter(1.0, 0.0), 0.5], [0.5, 0.5]])
    tree = quorix.KdTree(points, boxsize=1.0)
    assert tree.data[0, 0] == 0.0
    assert tree.query([0.0, 0.5])[1] == 0 and tree.query([0.999, 0.5])[1] == 0
    with pytest.raises(ValueError, match="cannot be combined"):
        quorix.KdTree(points, boxsize=1.0, origin=[0.5, 0.5])
    # Queries are refused as on any tree, not wrapped first.
    with pytest.raises(ValueError, match="dtype int64"):
        tree.query(np.array([[1, 1]]))
    with pytest.raises(ValueError, match="got shape"):
        tree.query_ball_point(np.zeros((2, 3)), 0.5)
