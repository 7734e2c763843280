"""Searches release the GIL: other Python threads run while one searches, and several
threads may search one tree at once with the results of a single thread."""
import sys
import threading
import time

import numpy as np

import quorix
from conftest import uniform_cloud


def test_other_threads_run_while_a_search_runs():
    """The main thread watches a searching thread: it finds it inside the compiled call
    again and again, which it could not if the call held the GIL (then the main thread
    would not run at all until the call returned)."""
    points = uniform_cloud(200_000, 3, 40)
    tree = quorix.KdTree(points)
    done = threading.Event()

    def search():
        for _ in range(5):
            tree.query(points, k=16)
        done.set()

    module_file = sys.modules[quorix.KdTree.__module__].__file__
    searcher = threading.Thread(target=search)
    searcher.start()
    seen_inside = 0
    while not done.is_set():
        frame = sys._current_frames().get(searcher.ident)
        if frame is not None and frame.f_code.co_name == "query" and frame.f_code.co_filename == module_file:
            seen_inside += 1
        time.sleep(0.0005)
    searcher.join()
    assert seen_inside >= 20


def test_threads_share_a_tree():
    points = uniform_cloud(20_000, 3, 41)
    queries = uniform_cloud(5_000, 3, 42)
    tree = quorix.KdTree(points)
    expected = tree.query(queries, k=8)
    expected_ball = tree.query_ball_point_flat(queries, 0.03)
    failures = []

    def check():
        for _ in range(5):
            got = tree.query(queries, k=8, workers=2)
            ball = tree.query_ball_point_flat(queries, 0.03)
            tree.query_approx(queries, k=8, eps=0.5)
            if not (np.array_equal(got[1], expected[1]) and np.array_equal(ball[1], expected_ball[1])):
                failures.append(1)

    threads = [threading.Thread(target=check) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures
