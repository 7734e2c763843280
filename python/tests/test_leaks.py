"""Many calls leave no memory and no references behind: the result arrays own their
buffers and free them with the last reference, failed calls included."""
import gc
import os
import pickle
import sys

import numpy as np
import pytest

import quorix
from conftest import uniform_cloud

pytestmark = pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="reads the resident size from /proc")


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_repeated_calls_keep_memory_and_references_flat(tmp_path):
    points = uniform_cloud(50_000, 3, 30)
    queries = uniform_cloud(20_000, 3, 31)
    bad = queries.copy()
    bad[5, 0] = np.nan
    saved = tmp_path / "cloud.qix"
    quorix.KdTree(points).save(saved)

    def round_of_calls():
        tree = quorix.KdTree(points)  # about 2 MB of tree, freed every round
        tree.query(queries, k=8)  # about 1 MB of rows per call
        tree.query(queries, k=8, tie_break="index", workers=2)
        tree.query_approx(queries, k=8, eps=0.5)
        tree.query_ball_point_flat(queries, 0.02, return_sorted=True)
        tree.query_ball_point(queries[:2000], 0.02)
        tree.data
        # Mapped and read whole (its checksum reads every page), and pickled: about 2 MB each.
        for loaded in (quorix.KdTree.load(saved), pickle.loads(pickle.dumps(tree))):
            loaded.query(queries[:1000], k=2)
        for failing in (lambda: tree.query(bad, k=8), lambda: quorix.KdTree(bad),
                        lambda: tree.query(queries[:1], k=2**44),
                        lambda: quorix.KdTree.__new__(quorix.KdTree).__setstate__(np.zeros(4096, np.uint8))):
            with pytest.raises((ValueError, MemoryError)):
                failing()

    for _ in range(3):
        round_of_calls()
    gc.collect()
    references = (sys.getrefcount(points), sys.getrefcount(queries), sys.getrefcount(bad))
    objects = len(gc.get_objects())
    before = resident_bytes()
    for _ in range(60):
        round_of_calls()
    gc.collect()
    # A leak of any result would hold over 60 MB by now, of any tree (built, mapped or
    # unpickled) over 120 MB.
    assert resident_bytes() - before < 30 * 2**20
    assert (sys.getrefcount(points), sys.getrefcount(queries), sys.getrefcount(bad)) == references
    assert len(gc.get_objects()) - objects < 100


def test_results_outlive_the_tree():
    tree = quorix.KdTree(uniform_cloud(1000, 3, 32))
    distances, indices = tree.query(uniform_cloud(10, 3, 33), k=4)
    offsets, found = tree.query_ball_point_flat(uniform_cloud(10, 3, 33), 0.3)
    expected = (distances.copy(), indices.copy(), offsets.copy(), found.copy())
    del tree
    gc.collect()
    for got, want in zip((distances, indices, offsets, found), expected):
        np.testing.assert_array_equal(got, want)
    indices[0, 0] = -1  # writable, and not shared with anything else
