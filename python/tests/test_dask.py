"""quorix.dask against one KdTree over the whole cloud: every row equal, ties included.

Most cases run in this process (no client), where the tiling, halos and later rounds are
the same code as on a cluster; a LocalCluster with two worker processes runs the inputs
only a cluster reads differently (Dask arrays, .npy files) and the lost-worker case.
"""
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
import dask.array as da  # noqa: E402

from quorix import KdTree  # noqa: E402
from quorix.dask import knn_all, radius_all  # noqa: E402


def lattice_with_duplicates(seed=5):
    """A 12^3 integer lattice (many equal distances), a third of it again (duplicates),
    plus random points, shuffled: with borders at integers, points lie on borders and
    ties straddle them."""
    rng = np.random.default_rng(seed)
    axis = np.arange(12, dtype=np.float32)
    lattice = np.stack(np.meshgrid(axis, axis, axis, indexing="ij"), axis=-1).reshape(-1, 3)
    cloud = np.concatenate([lattice, lattice[::3], rng.random((600, 3), dtype=np.float32) * 11])
    return cloud[rng.permutation(len(cloud))]


def clusters_far_apart(seed=6):
    """Two dense 2-D clusters and three lone points between them: most tiles of a fine
    grid are empty, and the lone points' tiles hold fewer points than k."""
    rng = np.random.default_rng(seed)
    return np.concatenate([rng.random((500, 2)), rng.random((3, 2)) * 3 + 50, rng.random((400, 2)) + [100, 0]]
                          ).astype(np.float32)


def uniform(count, dimension, seed=7):
    return np.random.default_rng(seed).random((count, dimension), dtype=np.float32)


LATTICE_BORDERS = [[3, 6, 9], [4, 8], [6]]
CLUSTER_BORDERS = [np.arange(2, 100, 7.0), np.arange(2, 60, 9.0)]

# (name, cloud, k, options): halo 0 sends every point near a border to later rounds; the
# clusters with halo 0 need rings of tiles for the points whose tile holds fewer than k.
KNN_CASES = [
    ("lattice, halo 0", lattice_with_duplicates, 8, dict(borders=LATTICE_BORDERS, halo=0.0, chunk_rows=700)),
    ("lattice, halo 0.5", lattice_with_duplicates, 27, dict(borders=LATTICE_BORDERS, halo=0.5, chunk_rows=700)),
    ("lattice, estimated halo", lattice_with_duplicates, 1, dict(borders=LATTICE_BORDERS)),
    ("clusters, halo 0", clusters_far_apart, 6, dict(borders=CLUSTER_BORDERS, halo=0.0, chunk_rows=128)),
    ("clusters, k > most tiles", clusters_far_apart, 450, dict(borders=CLUSTER_BORDERS, halo=0.0)),
    ("clusters, bounded", clusters_far_apart, 6, dict(borders=CLUSTER_BORDERS, halo=0.0, distance_upper_bound=0.1)),
    ("uniform 3-D, many tiles", lambda: uniform(20_000, 3), 8, dict(tile_points=400, chunk_rows=3000)),
    ("uniform 2-D, many tiles", lambda: uniform(20_000, 2), 16, dict(tile_points=300)),
    ("uniform 5-D", lambda: uniform(3_000, 5), 4, dict(tile_points=200)),
    ("one tile", lattice_with_duplicates, 8, dict(tile_points=10**9)),
    ("fewer points than k", lambda: uniform(5, 3), 9, dict(borders=[[0.5], [], []])),
]

# Cases meant to reach later rounds, with the rounds they must go beyond: rings of tiles
# take several.
NEEDS_LATER_ROUNDS = {"lattice, halo 0": 1, "clusters, halo 0": 2, "clusters, k > most tiles": 2}


def single_machine_knn(cloud, k, distance_upper_bound=np.inf):
    # Ranks 1..k: rows of k columns also for k = 1, as knn_all returns them.
    return KdTree(cloud).query(cloud, list(range(1, k + 1)), distance_upper_bound=distance_upper_bound,
                               sqr_dists=True, tie_break="index")


def assert_rows_equal(got, want):
    for g, w in zip(got, want):
        assert g.dtype == w.dtype and g.shape == w.shape
        np.testing.assert_array_equal(g, w)


@pytest.mark.parametrize("name, make, k, options", KNN_CASES, ids=[c[0] for c in KNN_CASES])
def test_knn_rows_equal_single_machine(name, make, k, options):
    cloud = make()
    stats = {}
    got = knn_all(cloud, k, stats=stats, **options)
    want = single_machine_knn(cloud, k, options.get("distance_upper_bound", np.inf))
    assert_rows_equal(got, want)
    if name in NEEDS_LATER_ROUNDS:
        assert stats["rounds"] > NEEDS_LATER_ROUNDS[name]  # the case reaches the rounds it is meant for


RADIUS_CASES = [
    ("lattice, radius on the lattice step", lattice_with_duplicates, 1.0, dict(borders=LATTICE_BORDERS)),
    ("lattice, radius 2.5", lattice_with_duplicates, 2.5, dict(borders=LATTICE_BORDERS, chunk_rows=500)),
    ("clusters", clusters_far_apart, 0.2, dict(borders=CLUSTER_BORDERS)),
    ("uniform 3-D, many tiles", lambda: uniform(20_000, 3), 0.04, dict(tile_points=400)),
    ("one tile", lattice_with_duplicates, 1.5, dict(tile_points=10**9)),
]


def single_machine_radius(cloud, r):
    return KdTree(cloud).query_ball_point_flat(cloud, r, return_sorted=True)


@pytest.mark.parametrize("name, make, r, options", RADIUS_CASES, ids=[c[0] for c in RADIUS_CASES])
def test_radius_rows_equal_single_machine(name, make, r, options):
    cloud = make()
    assert_rows_equal(radius_all(cloud, r, **options), single_machine_radius(cloud, r))


def refusal(call):
    with pytest.raises(Exception) as caught:
        call()
    return type(caught.value), str(caught.value)


@pytest.mark.parametrize("make", [lambda c, tmp: c, lambda c, tmp: da.from_array(c, chunks=(700, 3)),
                                  lambda c, tmp: (np.save(tmp / "bad.npy", c), str(tmp / "bad.npy"))[1]],
                         ids=["numpy", "dask array", ".npy file"])
def test_bad_coordinates_are_refused_as_kdtree_refuses_them(make, tmp_path):
    """KdTree's error, naming the same row, before any tile is answered."""
    for value in (np.nan, np.inf):
        cloud = uniform(3000, 3).astype(np.float64)
        cloud[2222, 1] = value
        expected = refusal(lambda: KdTree(cloud))
        stats = {}
        assert refusal(lambda: knn_all(make(cloud, tmp_path), 4, tile_points=500, chunk_rows=700,
                                       stats=stats)) == expected
        assert refusal(lambda: radius_all(make(cloud, tmp_path), 0.1, tile_points=500, chunk_rows=700,
                                          stats=stats)) == expected
        assert not stats


@pytest.mark.parametrize("call, error, message", [
    (lambda c: knn_all(c, 0), ValueError, "k must be at least 1, got 0"),
    (lambda c: knn_all(c, 4.9), TypeError, ""),
    (lambda c: knn_all(c, "8"), TypeError, ""),
    (lambda c: knn_all(c, 4, halo=-1), ValueError, "halo must be a distance of at least 0"),
    (lambda c: knn_all(c, 4, halo=np.nan), ValueError, "halo must be a distance of at least 0"),
    (lambda c: knn_all(c, 4, distance_upper_bound=np.nan), ValueError, "distance_upper_bound must not be NaN"),
    (lambda c: knn_all(c, 4, tile_points=0), ValueError, "tile_points must be at least 1, got 0"),
    (lambda c: knn_all(c, 4, chunk_rows=0), ValueError, "chunk_rows must be at least 1, got 0"),
    (lambda c: knn_all(c, 4, workers=0), ValueError, "workers must be a positive count or -1"),
    (lambda c: knn_all(c, 4, origin=[1.0, 2.0]), ValueError, "origin must be None or 3 coordinates"),
    (lambda c: radius_all(c, np.nan), ValueError, "r is nan: radii must be at least 0"),
    (lambda c: radius_all(c, -1.0), ValueError, "r is -1: radii must be at least 0"),
    # The cloud's dtype and shape, with KdTree's messages.
    (lambda c: knn_all((c * 2**30).astype(np.int64), 4), ValueError,
     "points must hold float32 or float64 values, got dtype int64"),
    (lambda c: knn_all(c[:, :0], 4), ValueError, "points must have at least one column"),
    (lambda c: radius_all(c[:, 0], 0.1), ValueError, r"points must be a 2-D array of shape \(n, m\), got shape"),
])
def test_bad_arguments(call, error, message):
    with pytest.raises(error, match=message):
        call(uniform(500, 3))


def test_map_coordinates_keep_their_geometry():
    """A 0.1 m grid around northing 5,000,000 m in float64: the tiles hold it in the frame
    of KdTree's origin, and the rows are the single tree's (which keeps the grid's
    geometry); without the origin it collapses as it would on one tree."""
    rng = np.random.default_rng(12)
    east, north = np.meshgrid(500_000.05 + 0.1 * np.arange(60), 5_000_000.05 + 0.1 * np.arange(60))
    cloud = np.stack([east.ravel(), north.ravel(), rng.normal(120.0, 0.02, east.size)], axis=1)
    cloud = cloud[rng.permutation(len(cloud))]
    tree = KdTree(cloud)
    assert tree.origin is not None
    want = tree.query(cloud, list(range(1, 9)), sqr_dists=True, tie_break="index")
    assert_rows_equal(knn_all(cloud, 8, tile_points=400, chunk_rows=1000), want)
    assert (want[0][:, 1] > 0.009).all()  # the grid's step, kept
    assert_rows_equal(radius_all(cloud, 0.15, tile_points=400),
                      tree.query_ball_point_flat(cloud, 0.15, return_sorted=True))
    flat = KdTree(cloud, origin=None).query(cloud, list(range(1, 9)), sqr_dists=True, tie_break="index")
    assert_rows_equal(knn_all(cloud, 8, tile_points=400, origin=None), flat)


def test_radius_rows_that_cannot_fit_are_refused_before_the_tiles(tmp_path):
    """Every point within reach of every other: 4 * 10^8 indices. Under an address-space
    limit the call fails at once, from the sample's estimate, not after the tiles."""
    script = tmp_path / "limited.py"
    script.write_text(textwrap.dedent("""
        import resource, numpy as np
        from quorix.dask import radius_all
        cloud = np.random.default_rng(1).random((20_000, 3), dtype=np.float32)
        with open("/proc/self/statm") as statm:
            size = int(statm.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (size + 2**30, resource.RLIM_INFINITY))
        stats = {}
        try:
            radius_all(cloud, 10.0, tile_points=5_000, stats=stats)
        except MemoryError as error:
            print("refused", not stats, error)
    """))
    child = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=300)
    assert child.stdout.startswith("refused True"), child.stdout + child.stderr
    assert "neighbours a point" in child.stdout


def read_output(kind, got):
    """The NumPy arrays of a knn_all or radius_all result in any output form."""
    if kind == "dask":
        return tuple(np.asarray(part.compute()) for part in got)
    if kind == "zarr":
        return tuple(np.asarray(part[:]) for part in got)
    if kind == "npy":
        return tuple(np.concatenate([np.load(path) for path in paths]) for paths in got)
    return got


def output_argument(kind, folder):
    return {"numpy": "numpy", "dask": "dask", "zarr": f"zarr://{folder}/rows.zarr", "npy": f"npy://{folder}/rows"}[kind]


@pytest.mark.parametrize("kind", ["dask", "zarr", "npy"])
def test_rows_left_on_the_cluster_are_the_same_rows(kind, tmp_path):
    """Every output form holds the single machine's rows (in this process: the same
    assembly a cluster runs), also after later rounds and across several chunks of rows."""
    cloud = lattice_with_duplicates()
    got = knn_all(cloud, 8, borders=LATTICE_BORDERS, halo=0.0, chunk_rows=700,
                  output=output_argument(kind, tmp_path / "knn"))
    distances, indices = read_output(kind, got)
    assert_rows_equal((distances, indices), single_machine_knn(cloud, 8))
    got = radius_all(cloud, 1.5, borders=LATTICE_BORDERS, chunk_rows=700, output=output_argument(kind, tmp_path))
    offsets, found = read_output(kind, got)
    if kind == "npy":  # each chunk's file holds its rows' ends
        offsets = np.concatenate([[0], offsets])
    assert_rows_equal((offsets, found), single_machine_radius(cloud, 1.5))


def test_tile_trees_kept_in_a_cache_serve_later_runs(tmp_path, monkeypatch):
    """The first run builds and saves every tile's tree; the next opens them all and
    builds none, with the same rows; a damaged file is built and saved again."""
    import quorix.dask.tasks as tasks

    cloud = clusters_far_apart()
    cache = tmp_path / "trees"
    knn = dict(borders=CLUSTER_BORDERS, halo=0.0, tile_cache=cache)
    want_knn, want_radius = single_machine_knn(cloud, 6), single_machine_radius(cloud, 0.2)
    assert_rows_equal(knn_all(cloud, 6, **knn), want_knn)
    assert_rows_equal(radius_all(cloud, 0.2, borders=CLUSTER_BORDERS, tile_cache=str(cache)), want_radius)
    files = sorted(cache.iterdir())
    assert len(files) >= 3 and all(f.suffix == ".qix" for f in files)  # each tile its own points: no other set

    class NoBuild(KdTree):
        def __init__(self, *args, **kwargs):
            raise AssertionError("a tile's tree was built again")

    with monkeypatch.context() as patch:
        patch.setattr(tasks, "KdTree", NoBuild)
        assert_rows_equal(knn_all(cloud, 6, **knn), want_knn)
        assert_rows_equal(radius_all(cloud, 0.2, borders=CLUSTER_BORDERS, tile_cache=cache), want_radius)
    files[0].write_bytes(files[0].read_bytes()[:-1])
    assert_rows_equal(knn_all(cloud, 6, **knn), want_knn)
    assert_rows_equal(radius_all(cloud, 0.2, borders=CLUSTER_BORDERS, tile_cache=cache), want_radius)
    assert sorted(cache.iterdir()) == files and KdTree.load(files[0]).n > 0


def test_bad_output():
    with pytest.raises(ValueError, match='output must be "numpy", "dask", "zarr://PATH" or "npy://FOLDER"'):
        knn_all(uniform(100, 3), 4, output="hdf5://rows")


def dragon_path():
    here = os.path.dirname(os.path.abspath(__file__))
    for folder in (os.environ.get("QUORIX_BENCH_DATA", ""), os.path.join(here, "..", "..", "build", "bench", "data")):
        path = os.path.join(folder, "dragon.f32")
        if folder and os.path.isfile(path):
            return path
    return None


@pytest.mark.skipif(dragon_path() is None, reason="the dragon scan is fetched by scripts/bench.sh")
def test_dragon_scan():
    cloud = np.fromfile(dragon_path(), dtype="<f4").reshape(-1, 3)
    assert_rows_equal(knn_all(cloud, 8, tile_points=40_000), single_machine_knn(cloud, 8))


# --------------------------------------------------------------------------------------
# On a LocalCluster of two worker processes


@pytest.fixture(scope="module")
def client():
    # Scheduler-side queueing off: with distributed 2022.12 (Debian 12), queued tasks
    # can wait forever after a worker is lost; docs/dask.md says the same to users.
    no_queueing = {"distributed.scheduler.worker-saturation": float("inf")}
    with dask.config.set(no_queueing), distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                                                dashboard_address=None, silence_logs=50) as cluster:
        with distributed.Client(cluster) as c:
            yield c


def test_cluster_inputs(client, tmp_path):
    """A NumPy array, a Dask array and a .npy file give the single-machine rows."""
    cloud = lattice_with_duplicates()
    path = tmp_path / "cloud.npy"
    np.save(path, cloud)
    want = single_machine_knn(cloud, 8)
    for points in (cloud, da.from_array(cloud, chunks=(900, 3)), str(path)):
        assert_rows_equal(knn_all(points, 8, client, borders=LATTICE_BORDERS, halo=0.5, chunk_rows=1000), want)
    assert_rows_equal(radius_all(str(path), 1.5, client, borders=LATTICE_BORDERS, chunk_rows=1000),
                      single_machine_radius(cloud, 1.5))


@pytest.mark.parametrize("kind", ["dask", "zarr"])
def test_cluster_outputs(client, kind, tmp_path):
    cloud = lattice_with_duplicates()
    got = knn_all(cloud, 8, client, borders=LATTICE_BORDERS, halo=0.0, chunk_rows=1000,
                  output=output_argument(kind, tmp_path))
    if kind == "dask":  # the chunks are computed on the workers
        assert {type(chunk) for chunk in got[1].to_delayed().ravel()}
    assert_rows_equal(read_output(kind, got), single_machine_knn(cloud, 8))
    got = radius_all(cloud, 1.5, client, borders=LATTICE_BORDERS, chunk_rows=1000,
                     output=output_argument(kind, tmp_path / "radius"))
    assert_rows_equal(read_output(kind, got), single_machine_radius(cloud, 1.5))


LARGER_THAN_THE_CLIENT = textwrap.dedent("""
    import resource, sys
    import numpy as np
    import dask, distributed
    from quorix.dask import knn_all

    store, limit = sys.argv[1], int(sys.argv[2])
    cloud = np.random.default_rng(3).random((400_000, 3), dtype=np.float32)
    with dask.config.set({"distributed.scheduler.worker-saturation": float("inf")}):
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None,
                                           silence_logs=50)
    client = distributed.Client(cluster)
    # The workers are started: from here on this process may hold `limit` bytes more.
    with open("/proc/self/statm") as statm:
        size = int(statm.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (size + limit, resource.RLIM_INFINITY))
    try:
        np.empty(400_000 * 64 * 12, np.uint8).fill(1)  # the rows themselves: more than allowed
        print("the limit does not hold")
    except MemoryError:
        pass
    distances, indices = knn_all(cloud, 64, client, tile_points=50_000, chunk_rows=50_000, output="zarr://" + store)
    print("finished", distances.shape, indices.shape)
    client.close()
    cluster.close()
""")


@pytest.mark.slow
def test_rows_larger_than_the_client_may_hold(tmp_path):
    """k = 64 for 400,000 points: 307 MB of rows, with the client held to 150 MB more
    than it had once its workers were up. The workers write the rows; the client never
    holds them, and the run finishes with the single machine's rows."""
    store = str(tmp_path / "rows.zarr")
    child = subprocess.run([sys.executable, "-c", LARGER_THAN_THE_CLIENT, store, str(150 * 2**20)],
                           capture_output=True, text=True, timeout=900)
    assert "finished (400000, 64) (400000, 64)" in child.stdout, child.stdout + child.stderr[-3000:]
    assert "the limit does not hold" not in child.stdout
    import zarr

    group = zarr.open_group(store, mode="r")
    cloud = np.random.default_rng(3).random((400_000, 3), dtype=np.float32)
    sample = np.random.default_rng(4).choice(len(cloud), 2000, replace=False)
    want_d, want_i = KdTree(cloud).query(cloud[sample], list(range(1, 65)), sqr_dists=True, tie_break="index")
    np.testing.assert_array_equal(group["indices"].get_orthogonal_selection((np.sort(sample), slice(None))),
                                  want_i[np.argsort(sample)])
    np.testing.assert_array_equal(group["distances"].get_orthogonal_selection((np.sort(sample), slice(None))),
                                  want_d[np.argsort(sample)])


def test_worker_lost_mid_run(client):
    """A worker killed while the tiles are answered: the scheduler runs its tasks again
    elsewhere (the chunks travel inside their tasks, so nothing is lost for good)."""
    cloud = uniform(150_000, 3, seed=11)
    pids = client.run(os.getpid)
    killed = threading.Event()
    finished = threading.Event()

    def pieces_in_memory(dask_scheduler):
        return sum(1 for key, task in dask_scheduler.tasks.items()
                   if str(key).startswith("quorix-piece") and task.state == "memory")

    def kill_when_cut():
        while not finished.is_set():
            if client.run_on_scheduler(pieces_in_memory) > 0:
                os.kill(next(iter(pids.values())), signal.SIGKILL)
                killed.set()
                return
            time.sleep(0.01)

    killer = threading.Thread(target=kill_when_cut)
    killer.start()
    try:
        got = knn_all(cloud, 8, client, tile_points=5_000, chunk_rows=20_000, halo=0.005)
    finally:
        finished.set()
        killer.join()
    assert killed.is_set()
    assert_rows_equal(got, single_machine_knn(cloud, 8))
    client.wait_for_workers(2, timeout=60)
