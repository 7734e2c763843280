"""Trees saved to index files and pickled: opened again they answer every query as
before, bit for bit; damaged files are refused with a message; files written by the
library's own save_tree open too."""
import json
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

import quorix
from conftest import brute_ball, brute_knn, tie_heavy_cloud, uniform_cloud

POLICIES = ("balanced", "approximate_balanced", "highest_variance")
# (name, m, KdTree keyword arguments, cloud): float64 clouds far from zero get an
# origin, periodic ones a box; the tie-heavy clouds check that ties fall the same way.
FRAMES = {
    "plain": lambda m: ({}, tie_heavy_cloud(1500, m, m)),
    "origin": lambda m: ({"origin": "auto"}, uniform_cloud(1500, m, m).astype(np.float64) * 50 + 7.0e5),
    "box": lambda m: ({"boxsize": 6.0}, tie_heavy_cloud(1500, m, m + 10)),
    "box, open axes": lambda m: ({"boxsize": [6.0, np.inf] + [0.0] * (m - 2)}, tie_heavy_cloud(1500, m, m + 20)),
}


def answers(tree, queries):
    """Every kind of row a tree gives: exact k nearest in both tie orders, approximate,
    bounded, and the sphere search."""
    return [
        *tree.query(queries, k=7, sqr_dists=True),
        *tree.query(queries, k=7, tie_break="index"),
        *tree.query(queries, k=4, eps=0.5),
        *tree.query(queries, k=3, distance_upper_bound=1.5),
        *tree.query_ball_point_flat(queries, 1.2),
    ]


def assert_same_tree(copy, tree, queries):
    assert (copy.n, copy.m, copy.size, copy.leaf_size, copy.policy) == (tree.n, tree.m, tree.size, tree.leaf_size,
                                                                       tree.policy)
    for got, want in [(copy.origin, tree.origin), (copy.boxsize, tree.boxsize)]:
        assert (got is None) == (want is None)
        if want is not None:
            np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(copy.data, tree.data)
    assert copy.data.dtype == tree.data.dtype
    for got, want in zip(answers(copy, queries), answers(tree, queries)):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("frame", FRAMES)
@pytest.mark.parametrize("m", [2, 3, 5])
@pytest.mark.parametrize("policy", POLICIES)
def test_saved_tree_answers_as_before(tmp_path, policy, m, frame):
    keywords, points = FRAMES[frame](m)
    tree = quorix.KdTree(points, leaf_size=6, policy=policy, **keywords)
    queries = points[::7] + 0.25
    path = tmp_path / "cloud.qix"
    tree.save(path)
    for mmap, verify in [(True, True), (False, True), (True, False)]:
        assert_same_tree(quorix.KdTree.load(path, mmap=mmap, verify=verify), tree, queries)
    assert_same_tree(pickle.loads(pickle.dumps(tree)), tree, queries)


def test_load_takes_every_kind_of_path_and_outlives_the_file(tmp_path):
    points = uniform_cloud(500, 3, 1)
    tree = quorix.KdTree(points)
    named = tmp_path / "näme.qix"
    tree.save(str(named))
    for path in (named, str(named), os.fsencode(named)):
        assert quorix.KdTree.load(path).n == 500
    # Read into memory, a tree no longer needs its file; mapped, it keeps the pages it
    # mapped when the file is removed.
    read, mapped = quorix.KdTree.load(named, mmap=False), quorix.KdTree.load(named)
    os.remove(named)
    for loaded in (read, mapped):
        for got, want in zip(loaded.query(points, k=3), tree.query(points, k=3)):
            np.testing.assert_array_equal(got, want)


def test_saving_over_a_mapped_file_leaves_its_tree_intact(tmp_path):
    """save writes beside the target and renames: a tree mapped from the old file keeps
    answering from the old one."""
    points = uniform_cloud(800, 3, 2)
    path = tmp_path / "cloud.qix"
    old = quorix.KdTree(points)
    old.save(path)
    mapped = quorix.KdTree.load(path)
    quorix.KdTree(points[:100]).save(path)
    assert quorix.KdTree.load(path).n == 100
    np.testing.assert_array_equal(mapped.query(points, k=2)[1], old.query(points, k=2)[1])
    assert os.listdir(tmp_path) == ["cloud.qix"]


def test_empty_and_single_point_trees_round_trip(tmp_path):
    for points in (np.empty((0, 3), np.float32), np.ones((1, 4), np.float64)):
        tree = quorix.KdTree(points)
        tree.save(tmp_path / "t.qix")
        assert_same_tree(quorix.KdTree.load(tmp_path / "t.qix"), tree, np.zeros((3, points.shape[1])))
        assert_same_tree(pickle.loads(pickle.dumps(tree)), tree, np.zeros((3, points.shape[1])))


def test_unpickling_opens_the_bytes_without_a_build(monkeypatch):
    points = tie_heavy_cloud(2000, 3, 5)
    tree = quorix.KdTree(points, leaf_size=9, policy="highest_variance")
    buffers = []
    data = pickle.dumps(tree, protocol=5, buffer_callback=buffers.append)
    assert len(buffers) == 1 and len(data) < 200  # the index bytes go out of band

    def no_build(*args):
        raise AssertionError("unpickling built a tree")

    monkeypatch.setattr(quorix.KdTree, "_build", no_build)
    copy = pickle.loads(data, buffers=buffers)
    assert_same_tree(copy, tree, points[::5] + 0.5)


def test_pickles_of_points_and_settings_still_load():
    """The pickles of quorix 0.1 (points, leaf_size, policy; later origin and boxsize)
    are built again."""
    points = uniform_cloud(700, 3, 6)
    tree = quorix.KdTree(points, leaf_size=5, policy="approximate_balanced")
    for state in ({"points": points, "leaf_size": 5, "policy": "approximate_balanced"},
                  {"points": points, "leaf_size": 5, "policy": "approximate_balanced", "origin": None,
                   "boxsize": None}):
        copy = quorix.KdTree.__new__(quorix.KdTree)
        copy.__setstate__(state)
        assert_same_tree(copy, tree, points[::3] + 0.01)


def damaged(data):
    """(name, bytes) of damaged copies of an index file: every kind of damage the
    opener must refuse before a query reads anything."""
    header = 512
    cases = {
        "empty": b"",
        "not an index": b"x" * len(data),
        "header only": data[:header],
        "cut in the header": data[:100],
        "cut before the end": data[:-1],
        "cut in half": data[:len(data) // 2],
    }
    for name, at in [("magic", 0), ("version", 8), ("byte order", 12), ("point count", 40), ("policy", 80),
                     ("sections", 130), ("first section", header + 3), ("middle", len(data) // 2),
                     ("last byte", len(data) - 1)]:
        flipped = bytearray(data)
        flipped[at] ^= 0x40
        cases[f"flipped {name}"] = bytes(flipped)
    return cases


def test_damaged_files_are_refused_with_a_message(tmp_path):
    tree = quorix.KdTree(uniform_cloud(3000, 3, 7), leaf_size=8)
    good = tmp_path / "good.qix"
    tree.save(good)
    data = good.read_bytes()
    for name, bad in damaged(data).items():
        path = tmp_path / "bad.qix"
        path.write_bytes(bad)
        for mmap in (True, False):
            with pytest.raises(ValueError, match="bad.qix") as error:
                quorix.KdTree.load(path, mmap=mmap)
            assert len(str(error.value)) > len(str(path)) + 10, name
        # The same bytes unpickled.
        with pytest.raises(ValueError, match="index bytes"):
            quorix.KdTree.__new__(quorix.KdTree).__setstate__(np.frombuffer(bad, np.uint8))


def test_damaged_settings_are_refused(tmp_path):
    """The package's own settings beside the tree (a JSON object in the metadata
    section) are checked against the tree."""
    tree = quorix.KdTree(uniform_cloud(300, 3, 8))
    for metadata, message in [
        ('{"saved_by":"quorix.KdTree","version":99}', "version 99"),
        ('{"saved_by":"quorix.KdTree","version":1,"n":300,"m":3,"leaf_size":0,"policy":"balanced"}', "leaf_size"),
        ('{"saved_by":"quorix.KdTree","version":1,"n":301,"m":3,"leaf_size":8,"policy":"balanced"}', "n = 301"),
        ('{"saved_by":"quorix.KdTree","version":1,"n":300,"m":4,"leaf_size":8,"policy":"balanced"}', "4 coordinates"),
        ('{"saved_by":"quorix.KdTree","version":1,"n":300,"m":3,"leaf_size":8,"policy":"balanced","origin":[1]}',
         "origin"),
    ]:
        tree._core.save(os.fsencode(tmp_path / "t.qix"), metadata)
        with pytest.raises(ValueError, match=message):
            quorix.KdTree.load(tmp_path / "t.qix")


@pytest.mark.parametrize("m, policy", [(3, "balanced"), (2, "highest_variance")])
def test_a_file_of_the_program_opens_with_its_settings(tmp_path, m, policy):
    """`quorix index` writes the package's settings object under its own name: the file
    opens with the program's origin, leaf size and dimension, and answers as the tree
    saved."""
    cloud = uniform_cloud(500, m, 12).astype(np.float64) + [650000.0, 5200000.0, 30.0][:m]
    tree = quorix.KdTree(cloud, leaf_size=7, policy=policy)
    assert tree.origin is not None
    metadata = json.dumps({"saved_by": "quorix index", "version": 1, "n": 500, "m": m, "leaf_size": 7,
                           "policy": policy, "origin": tree.origin.tolist(), "boxsize": None})
    tree._core.save(os.fsencode(tmp_path / "program.qix"), metadata)
    opened = quorix.KdTree.load(tmp_path / "program.qix")
    assert (opened.m, opened.leaf_size, opened.policy) == (m, 7, policy)
    np.testing.assert_array_equal(opened.origin, tree.origin)
    queries = cloud[::7] + 0.25
    for a, b in zip(opened.query(queries, k=4), tree.query(queries, k=4)):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("path, error", [("missing.qix", FileNotFoundError), (".", IsADirectoryError),
                                         ("no/such/dir/t.qix", FileNotFoundError)])
def test_files_that_cannot_be_read_raise_os_errors(tmp_path, path, error):
    for mmap in (True, False):
        with pytest.raises(error):
            quorix.KdTree.load(tmp_path / path, mmap=mmap)


def test_saving_where_it_cannot_raises_os_error(tmp_path):
    tree = quorix.KdTree(uniform_cloud(10, 3, 9))
    for path in (tmp_path / "no" / "t.qix", tmp_path):
        with pytest.raises(OSError):
            tree.save(path)


def test_a_file_of_the_library_opens(tmp_path):
    """A tree the library built and saved (no settings of the package's beside it)
    answers as the brute force does."""
    fixture = os.environ.get("QUORIX_SAVE_TREE_FIXTURE")
    if fixture is None:
        pytest.skip("QUORIX_SAVE_TREE_FIXTURE (the CMake test sets it) names the program that writes the file")
    subprocess.run([fixture, str(tmp_path)], check=True)
    points = np.fromfile(tmp_path / "library_points.f32", np.float32).reshape(-1, 3)
    queries = points[::11] + np.float32(0.5)
    for mmap in (True, False):
        tree = quorix.KdTree.load(tmp_path / "library.qix", mmap=mmap)
        assert (tree.n, tree.m, tree.policy, tree.origin, tree.boxsize) == (2000, 3, "balanced", None, None)
        assert tree.leaf_size <= 5
        np.testing.assert_array_equal(tree.data, points)
        d2, indices = tree.query(queries, k=9, sqr_dists=True, tie_break="index")
        want_d2, want_i = brute_knn(points, queries, 9)
        np.testing.assert_array_equal(indices, want_i)
        np.testing.assert_array_equal(d2, want_d2)
        offsets, found = tree.query_ball_point_flat(queries, 1.5, return_sorted=True)
        assert [found[a:b].tolist() for a, b in zip(offsets[:-1], offsets[1:])] == brute_ball(points, queries, 1.5)
        # Saved again by the package, it keeps what it read.
        tree.save(tmp_path / "again.qix")
        assert_same_tree(quorix.KdTree.load(tmp_path / "again.qix"), tree, queries)


MEMORY_OF_A_LOAD = r"""
import sys

import quorix


def memory():
    # (resident, private) bytes of this process: a file's pages that another process
    # maps too count as resident but shared.
    fields = {}
    with open("/proc/self/smaps_rollup") as status:
        for line in status:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                fields[parts[0].rstrip(":")] = int(parts[1]) * 1024
    return fields["Rss"], fields["Private_Clean"] + fields["Private_Dirty"]


path, mmap, verify = sys.argv[1], sys.argv[2] == "1", sys.argv[3] == "1"
before = memory()
tree = quorix.KdTree.load(path, mmap=mmap, verify=verify)
after = memory()
print(after[0] - before[0], after[1] - before[1])
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/smaps_rollup"), reason="reads Linux's /proc/self/smaps_rollup")
def test_processes_that_map_one_file_share_its_pages(tmp_path):
    """A second process mapping a file this one maps adds almost nothing to its memory:
    opening reads the nodes (and, checked, every byte) but leaves none of the file's
    pages mapped until queries touch them; read into memory (mmap=False), the file is
    its own copy."""
    path = tmp_path / "cloud.qix"
    quorix.KdTree(uniform_cloud(400_000, 3, 10)).save(path)
    size = path.stat().st_size
    first = quorix.KdTree.load(path, verify=True)  # every page read and mapped here

    def load_in_another_process(mmap, verify):
        run = subprocess.run([sys.executable, "-c", MEMORY_OF_A_LOAD, str(path), str(int(mmap)), str(int(verify))],
                             capture_output=True, text=True, check=True)
        resident, private = map(int, run.stdout.split())
        return resident / size, private / size

    for verify in (False, True):
        # About 5 % measured, most of it the interpreter's own allocations, not the file.
        resident, private = load_in_another_process(mmap=True, verify=verify)
        assert private < 0.1 and resident < 0.2, (verify, resident, private)
    # The file stays usable where its pages were let go.
    assert first.query(uniform_cloud(10, 3, 11), k=3)[1].shape == (10, 3)
    resident, private = load_in_another_process(mmap=False, verify=False)
    assert private > 0.9
    assert first.n == 400_000
