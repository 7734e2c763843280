"""Clouds, queries and a brute-force oracle shared by the tests.

The oracle measures squared distances the way the library does: in float32, the
squared coordinate differences added one at a time in coordinate order, so its
distances must match the tree's bit for bit.
"""
import numpy as np
import pytest

import quorix


def squared_distances(points, queries):
    """(q, n) float32 squared distances, summed in coordinate order."""
    points = np.asarray(points, dtype=np.float32)
    queries = np.asarray(queries, dtype=np.float32)
    total = np.zeros((len(queries), len(points)), dtype=np.float32)
    for c in range(points.shape[1]):
        difference = queries[:, c, None] - points[None, :, c]
        total += difference * difference
    return total


def brute_knn(points, queries, k, bound=np.inf):
    """The k nearest by (squared distance, index), strictly within `bound` (taken in
    float32): (squared distances, indices), inf and n where fewer qualify."""
    n = len(points)
    d2 = squared_distances(points, queries)
    with np.errstate(over="ignore"):
        limit = np.float32(bound) * np.float32(bound)
    d2 = np.where(d2 < limit, d2, np.float32(np.inf))
    order = np.lexsort((np.broadcast_to(np.arange(n), d2.shape), d2), axis=1)[:, :k]
    found_d2 = np.take_along_axis(d2, order, axis=1)
    found = np.where(np.isfinite(found_d2), order, n)
    width = min(k, n)
    out_d2 = np.full((len(queries), k), np.inf, dtype=np.float32)
    out_i = np.full((len(queries), k), n, dtype=np.int64)
    out_d2[:, :width] = found_d2[:, :width]
    out_i[:, :width] = found[:, :width]
    return out_d2, out_i


def brute_ball(points, queries, radii):
    """Sorted indices with squared distance at most r * r (in float32), per query."""
    d2 = squared_distances(points, queries)
    r = np.asarray(radii, dtype=np.float32).reshape(-1, 1)
    return [np.flatnonzero(row).tolist() for row in d2 <= r * r]


def bits(array):
    """An array's float32 values as their bit patterns, for bit-exact comparisons."""
    return np.ascontiguousarray(array, dtype=np.float32).view(np.uint32)


def uniform_cloud(n, d, seed):
    return np.random.default_rng(seed).random((n, d), dtype=np.float32)


def tie_heavy_cloud(n, d, seed):
    """Small integer coordinates with repeated points: most distances tie."""
    rng = np.random.default_rng(seed)
    return rng.integers(0, 6, size=(n, d)).astype(np.float32)


def scan_surface(n, seed):
    """A scan-like 3-D surface: a wavy height field over a jittered grid, on one side of
    a sphere, quantized to a scanner's millimetre steps (so some distances tie)."""
    rng = np.random.default_rng(seed)
    side = int(np.sqrt(n / 2))
    u, v = np.meshgrid(np.linspace(0, 1, side), np.linspace(0, 1, side))
    u = (u + rng.normal(0, 0.002, u.shape)).ravel()
    v = (v + rng.normal(0, 0.002, v.shape)).ravel()
    field = np.stack([u, v, 0.1 * np.sin(6 * u) * np.cos(4 * v)], axis=1)
    theta = rng.uniform(0, np.pi / 2, n - len(field))
    phi = rng.uniform(0, 2 * np.pi, n - len(field))
    shell = 0.5 + 0.3 * np.stack([np.sin(theta) * np.cos(phi), np.sin(theta) * np.sin(phi), np.cos(theta)], axis=1)
    return (np.round(np.concatenate([field, shell]) * 1000) / 1000).astype(np.float32)


CLOUDS = {
    "uniform": lambda d: uniform_cloud(3000, d, 1),
    "ties": lambda d: tie_heavy_cloud(2000, d, 2),
}


@pytest.fixture(scope="session")
def surface():
    """The scan-like surface, its tree and queries near it (the points themselves, moved a little)."""
    points = scan_surface(20000, 3)
    rng = np.random.default_rng(4)
    queries = points[rng.choice(len(points), 1500, replace=False)] + rng.normal(0, 0.003, (1500, 3)).astype(np.float32)
    return points, quorix.KdTree(points), queries


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: a test of a minute or more (deselect with -m 'not slow')")
