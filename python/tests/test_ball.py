"""KdTree.query_ball_point and its flat form against a brute-force oracle and scipy."""
import pickle

import numpy as np
import pytest
from scipy.spatial import cKDTree

import quorix
from conftest import CLOUDS, bits, brute_ball, brute_knn, tie_heavy_cloud, uniform_cloud


@pytest.mark.parametrize("cloud", sorted(CLOUDS))
@pytest.mark.parametrize("d", [1, 2, 3, 6])
@pytest.mark.parametrize("policy", ["balanced", "approximate_balanced", "highest_variance"])
def test_flat_runs_match_the_oracle(cloud, d, policy):
    points = CLOUDS[cloud](d)
    queries = np.concatenate([points[:100], uniform_cloud(100, d, 12) * 5])
    tree = quorix.KdTree(points, leaf_size=6, policy=policy)
    # Integer radii on integer clouds put many points exactly on the sphere: they count.
    radii = np.where(np.arange(len(queries)) % 3 == 0, 0.0, np.where(np.arange(len(queries)) % 3 == 1, 1.0, 0.35))
    offsets, indices = tree.query_ball_point_flat(queries, radii)
    assert offsets.dtype == indices.dtype == np.int64 and offsets.shape == (len(queries) + 1,)
    assert offsets[0] == 0 and offsets[-1] == len(indices)
    expected = brute_ball(points, queries, radii)
    runs = [indices[offsets[q]:offsets[q + 1]] for q in range(len(queries))]
    assert [sorted(run.tolist()) for run in runs] == expected
    # Sorted runs and the list form hold the same indices.
    sorted_offsets, sorted_indices = tree.query_ball_point_flat(queries, radii, return_sorted=True)
    np.testing.assert_array_equal(sorted_offsets, offsets)
    assert [sorted_indices[offsets[q]:offsets[q + 1]].tolist() for q in range(len(queries))] == expected
    lists = tree.query_ball_point(queries, radii)
    assert lists.dtype == object and lists.shape == (len(queries),)
    assert [run.tolist() for run in runs] == list(lists)
    assert list(tree.query_ball_point(queries, radii, return_sorted=True)) == expected


def test_single_point_scalar_radius_and_empty_inputs():
    points = uniform_cloud(400, 3, 13)
    tree = quorix.KdTree(points)
    found = tree.query_ball_point(points[3], 0.2, return_sorted=True)
    assert isinstance(found, list) and found == brute_ball(points, points[3:4], [0.2])[0]
    offsets, indices = tree.query_ball_point_flat(points[3], 0.2)
    assert offsets.tolist() == [0, len(found)]
    offsets, indices = tree.query_ball_point_flat(np.empty((0, 3)), 0.5)
    assert offsets.tolist() == [0] and indices.size == 0
    assert tree.query_ball_point(np.empty((0, 3)), 0.5).shape == (0,)
    empty = quorix.KdTree(np.empty((0, 3)))
    assert list(empty.query_ball_point(points[:2], 1.0)) == [[], []]
    everything = tree.query_ball_point(points[0], np.inf)
    assert sorted(everything) == list(range(400))


def test_agrees_with_ckdtree(surface):
    points, tree, queries = surface
    reference = cKDTree(points.astype(np.float64)).query_ball_point(queries.astype(np.float64), 0.01,
                                                                      return_sorted=True)
    found = tree.query_ball_point(queries, 0.01, return_sorted=True, workers=2)
    # Points within float32 rounding of the sphere may fall either way.
    d = np.linalg.norm(points.astype(np.float64)[None, :, :] - queries[:200, None, :].astype(np.float64), axis=2)
    for q in range(200):
        unsure = set(np.flatnonzero(np.abs(d[q] - 0.01) < 1e-6).tolist())
        assert set(found[q]) ^ set(reference[q]) <= unsure
    agreeing = sum(found[q] == reference[q] for q in range(len(queries)))
    assert agreeing >= 0.99 * len(queries)


def test_2d_highest_variance_trees_hide_their_3d_points():
    """The library has no 2-D sphere search under highest_variance, so such a tree holds
    3-D points with z = 0: every answer must be the 2-D one, and nothing may show a third
    coordinate."""
    points = tie_heavy_cloud(600, 2, 14)
    queries = np.concatenate([points[:40], points[:40] + 0.5])
    tree = quorix.KdTree(points, leaf_size=4, policy="highest_variance")
    assert tree.m == 2 and tree.data.shape == (600, 2)
    np.testing.assert_array_equal(tree.data, points)
    radii = np.where(np.arange(len(queries)) % 2 == 0, 1.0, 1.5)
    assert list(tree.query_ball_point(queries, radii, return_sorted=True)) == brute_ball(points, queries, radii)
    assert tree.query_ball_point(points[7], 0.0, return_sorted=True) == brute_ball(points, points[7:8], [0.0])[0]
    distances, indices = tree.query(queries, k=7, sqr_dists=True, tie_break="index")
    expected_distances, expected_indices = brute_knn(points, queries, 7)
    np.testing.assert_array_equal(bits(distances), bits(expected_distances))
    np.testing.assert_array_equal(indices, expected_indices)
    with pytest.raises(ValueError, match=r"x must have shape \(2,\) or \(\.\.\., 2\), got shape \(1, 3\)"):
        tree.query_ball_point(np.zeros((1, 3)), 1.0)
    again = pickle.loads(pickle.dumps(tree))
    assert again.m == 2 and again.query_ball_point_flat(queries, radii)[1].tolist() == \
        tree.query_ball_point_flat(queries, radii)[1].tolist()
