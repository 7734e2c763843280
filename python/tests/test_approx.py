"""KdTree.query_approx: exact with no slack, within its factor with epsilon, and
bounded by its leaf budget."""
import numpy as np
import pytest

import quorix
from conftest import CLOUDS, bits, brute_knn, squared_distances, uniform_cloud


@pytest.mark.parametrize("cloud", sorted(CLOUDS))
@pytest.mark.parametrize("d", [2, 3, 8])
def test_no_slack_gives_the_exact_distances(cloud, d):
    points = CLOUDS[cloud](d)
    queries = np.concatenate([points[:100], uniform_cloud(100, d, 15) * 5])
    tree = quorix.KdTree(points, leaf_size=10)
    expected_d2, _ = brute_knn(points, queries, 9)
    distances, indices = tree.query_approx(queries, k=9, sqr_dists=True)
    np.testing.assert_array_equal(bits(distances), bits(expected_d2))
    d2 = squared_distances(points, queries)
    np.testing.assert_array_equal(bits(np.take_along_axis(d2, indices, axis=1)), bits(distances))


@pytest.mark.parametrize("eps,max_leaves", [(0.5, None), (2.0, None), (0.0, 1), (1.0, 3)])
def test_slack_and_budget(eps, max_leaves):
    points = uniform_cloud(5000, 3, 16)
    queries = uniform_cloud(400, 3, 17)
    tree = quorix.KdTree(points)
    exact_d2, _ = brute_knn(points, queries, 8)
    d2, indices = tree.query_approx(queries, k=8, eps=eps, max_leaves=max_leaves, sqr_dists=True)
    plain, same = tree.query_approx(queries, 8, eps=eps, max_leaves=max_leaves)
    np.testing.assert_array_equal(same, indices)
    np.testing.assert_array_equal(bits(plain), bits(np.sqrt(d2)))
    # Real neighbours at their own distances, ascending, never nearer than the truth.
    np.testing.assert_array_equal(bits(np.take_along_axis(squared_distances(points, queries), indices, axis=1)),
                                  bits(d2))
    assert (np.diff(d2, axis=1) >= 0).all() and (d2 >= exact_d2).all()
    if max_leaves is None:
        assert (d2[:, -1] <= (1 + eps) * exact_d2[:, -1] * (1 + 1e-6)).all()
    elif max_leaves == 1:
        assert (d2 > exact_d2).any()


def test_k_beyond_n_bound_and_single_point():
    points = uniform_cloud(6, 3, 18)
    tree = quorix.KdTree(points)
    distances, indices = tree.query_approx(points[0], k=10, eps=0.5)
    assert distances.shape == (10,) and (indices[6:] == 6).all() and np.isinf(distances[6:]).all()
    _, bounded = tree.query_approx(points, k=3, distance_upper_bound=0.0)
    assert (bounded == 6).all()
