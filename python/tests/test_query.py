"""KdTree.query: exact k-nearest rows against a brute-force oracle and against scipy."""
import pickle

import numpy as np
import pytest
from scipy.spatial import cKDTree

import quorix
from conftest import CLOUDS, bits, brute_knn, squared_distances, tie_heavy_cloud, uniform_cloud

POLICIES = ["balanced", "approximate_balanced", "highest_variance"]


def check_tree_order(points, queries, k, distances, indices, bound=np.inf):
    """Rows in the search's tie order: the oracle's squared distances bit for bit, and
    each index at the distance reported for it, no index twice."""
    expected_d2, _ = brute_knn(points, queries, k, bound)
    np.testing.assert_array_equal(bits(distances), bits(expected_d2))
    n = len(points)
    found = indices < n
    np.testing.assert_array_equal(found, np.isfinite(expected_d2))
    d2 = squared_distances(points, queries)
    rows, cols = np.nonzero(found)
    np.testing.assert_array_equal(bits(d2[rows, indices[rows, cols]]), bits(distances[rows, cols]))
    for row in indices:
        kept = row[row < n]
        assert len(np.unique(kept)) == len(kept)


@pytest.mark.parametrize("cloud", sorted(CLOUDS))
@pytest.mark.parametrize("d", [1, 2, 3, 5])
@pytest.mark.parametrize("policy", POLICIES)
def test_exact_rows_match_the_oracle(cloud, d, policy):
    points = CLOUDS[cloud](d)
    queries = np.concatenate([points[:200], uniform_cloud(300, d, 7) * 5])
    tree = quorix.KdTree(points, leaf_size=8, policy=policy)
    for k in (1, 8, 40):
        distances, indices = tree.query(queries, k=[1] if k == 1 else k, sqr_dists=True)
        assert distances.shape == indices.shape == (len(queries), k)
        assert distances.dtype == np.float32 and indices.dtype == np.int64
        check_tree_order(points, queries, k, distances, indices)
        # Ties settled by index: exactly the oracle's rows, which points are kept included.
        expected_d2, expected_i = brute_knn(points, queries, k)
        by_index_d2, by_index = tree.query(queries, k=k, sqr_dists=True, tie_break="index")
        by_index_d2, by_index = by_index_d2.reshape(len(queries), k), by_index.reshape(len(queries), k)
        np.testing.assert_array_equal(by_index, expected_i)
        np.testing.assert_array_equal(bits(by_index_d2), bits(expected_d2))


def test_index_ties_do_not_depend_on_the_tree():
    """Equally distant points straddling the k-th place: every tree keeps the same ones."""
    points = tie_heavy_cloud(3000, 3, 11)
    queries = np.array([[2.5, 2.5, 2.5], [0, 0, 0], [3, 3, 3], [9, 9, 9]], dtype=np.float32)
    rows = [quorix.KdTree(points, leaf_size=leaf, policy=policy).query(queries, k=k, tie_break="index")
            for leaf in (1, 5, 64) for policy in POLICIES for k in (7,)]
    for distances, indices in rows[1:]:
        np.testing.assert_array_equal(indices, rows[0][1])
        np.testing.assert_array_equal(bits(distances), bits(rows[0][0]))
    np.testing.assert_array_equal(rows[0][1], brute_knn(points, queries, 7)[1])


@pytest.mark.parametrize("bound", [0.0, -1.0, 0.05, 0.2, 1e30, np.inf])
def test_distance_upper_bound_is_strict(bound):
    points = tie_heavy_cloud(500, 2, 3) / 10
    queries = points[:50] + np.float32(0.05)
    tree = quorix.KdTree(points)
    distances, indices = tree.query(queries, k=12, distance_upper_bound=bound, sqr_dists=True)
    check_tree_order(points, queries, 12, distances, indices, bound=max(bound, 0.0))
    by_index = tree.query(queries, k=12, distance_upper_bound=bound, tie_break="index")[1]
    np.testing.assert_array_equal(by_index, brute_knn(points, queries, 12, max(bound, 0.0))[1])


def test_plain_distances_are_the_float32_roots():
    points = uniform_cloud(1000, 3, 5)
    tree = quorix.KdTree(points)
    squared, indices = tree.query(points[:100], k=6, sqr_dists=True)
    plain, same = tree.query(points[:100], k=6)
    np.testing.assert_array_equal(same, indices)
    np.testing.assert_array_equal(bits(plain), bits(np.sqrt(squared)))


def test_k_beyond_n_and_empty_inputs():
    points = uniform_cloud(5, 3, 6)
    tree = quorix.KdTree(points)
    for tie_break in ("tree", "index"):
        distances, indices = tree.query(points, k=9, tie_break=tie_break)
        assert (indices[:, 5:] == 5).all() and np.isinf(distances[:, 5:]).all()
        assert sorted(indices[0, :5]) == list(range(5))
        d, i = tree.query(np.empty((0, 3)), k=4, tie_break=tie_break)
        assert d.shape == i.shape == (0, 4)
    empty = quorix.KdTree(np.empty((0, 3), dtype=np.float32))
    assert empty.n == 0 and empty.m == 3 and empty.data.shape == (0, 3)
    distances, indices = empty.query(points, k=2, tie_break="index")
    assert (indices == 0).all() and np.isinf(distances).all()


def test_float32_and_float64_input_agree():
    """float64 points and queries are rounded to float32 once: the same rows as float32 input."""
    points64 = np.random.default_rng(8).normal(size=(2000, 3))
    queries64 = np.random.default_rng(9).normal(size=(300, 3))
    rows64 = quorix.KdTree(points64).query(queries64, k=5)
    rows32 = quorix.KdTree(points64.astype(np.float32)).query(queries64.astype(np.float32), k=5)
    np.testing.assert_array_equal(rows64[1], rows32[1])
    np.testing.assert_array_equal(bits(rows64[0]), bits(rows32[0]))
    # Any layout: a strided, Fortran-ordered or big-endian array reads the same values.
    fortran = np.asfortranarray(points64)
    strided = np.repeat(points64, 2, axis=0)[::2]
    swapped = points64.astype(">f8")
    for variant in (fortran, strided, swapped):
        np.testing.assert_array_equal(quorix.KdTree(variant).query(queries64, k=5)[1], rows64[1])


def test_single_point_and_data():
    points = uniform_cloud(300, 4, 10)
    tree = quorix.KdTree(points, leaf_size=3)
    distances, indices = tree.query(points[7], k=3)
    assert distances.shape == indices.shape == (3,)
    assert indices[0] == 7 and distances[0] == 0
    assert tree.n == 300 and tree.m == 4 and tree.leaf_size == 3 and tree.policy == "balanced"
    np.testing.assert_array_equal(tree.data, points)
    assert tree.data.dtype == np.float32
    assert "n=300" in repr(tree)


@pytest.mark.parametrize("method", ["query", "query_index", "query_approx", "query_ball_point_flat"])
def test_any_workers_value_gives_identical_results(method, surface):
    points, tree, queries = surface
    call = {
        "query": lambda w: tree.query(queries, k=16, workers=w),
        "query_index": lambda w: tree.query(queries, k=16, workers=w, tie_break="index"),
        "query_approx": lambda w: tree.query_approx(queries, k=16, eps=0.5, max_leaves=4, workers=w),
        "query_ball_point_flat": lambda w: tree.query_ball_point_flat(queries, 0.02, workers=w),
    }[method]
    reference = call(1)
    for workers in (2, 3, 8, -1):
        for got, want in zip(call(workers), reference):
            assert got.dtype == want.dtype
            np.testing.assert_array_equal(got.view(np.uint8), want.view(np.uint8))


def test_agrees_with_ckdtree(surface):
    """On real-looking data the rows are scipy's, up to float32 rounding: the distances
    agree to float32 precision and the indices wherever no two neighbours are closer
    together than that rounding."""
    points, tree, queries = surface
    for workers in (1, 2):
        distances, indices = tree.query(queries, k=8, workers=workers)
        # One neighbour more shows the gap behind the 8th.
        reference_d, reference_i = cKDTree(points.astype(np.float64)).query(queries.astype(np.float64), k=9,
                                                                           workers=workers)
        np.testing.assert_allclose(distances, reference_d[:, :8], rtol=1e-5, atol=1e-6)
        gaps = np.diff(reference_d, axis=1, prepend=-1)
        clear = (gaps[:, :-1] > 1e-5) & (gaps[:, 1:] > 1e-5)
        reference_i = reference_i[:, :8]
        np.testing.assert_array_equal(indices[clear], reference_i[clear])
        assert clear.mean() > 0.5


def test_pickled_tree_answers_as_before():
    """Ties in the search's order too: the tree built again on unpickling is the same tree."""
    points = tie_heavy_cloud(2000, 3, 43)
    tree = quorix.KdTree(points.astype(np.float64), leaf_size=7, policy="approximate_balanced")
    copy = pickle.loads(pickle.dumps(tree))
    assert (copy.n, copy.m, copy.leaf_size, copy.policy) == (2000, 3, 7, "approximate_balanced")
    queries = points[:300] + np.float32(0.5)
    for got, want in zip(copy.query(queries, k=9), tree.query(queries, k=9)):
        np.testing.assert_array_equal(got, want)
    for got, want in zip(copy.query_ball_point_flat(queries, 1.0), tree.query_ball_point_flat(queries, 1.0)):
        np.testing.assert_array_equal(got, want)
