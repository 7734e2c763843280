"""Ctrl-C stops a search: SIGINT during a long batch raises KeyboardInterrupt soon after,
the search's threads are gone, and the tree answers as before.

Each case runs in a child process, which sends itself SIGINT from a timer thread while
its main thread searches a tree of a single leaf (every query scans every point, so a
batch takes long if it is not stopped, yet returns little)."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent("""
    import json, os, signal, sys, threading, time
    import numpy as np
    import quorix

    call, workers = sys.argv[1], int(sys.argv[2])
    points = np.random.default_rng(1).random((100_000, 3), dtype=np.float32)
    tree = quorix.KdTree(points, leaf_size=len(points))
    queries = np.repeat(points[:2000], 100, axis=0)
    probe = points[:5]
    before = tree.query(probe, k=4)

    def threads():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))

    searches = {
        "query": lambda: tree.query(queries, k=4, workers=workers),
        "query_index": lambda: tree.query(queries, k=4, workers=workers, tie_break="index"),
        "query_approx": lambda: tree.query_approx(queries, k=4, workers=workers),
        "ball": lambda: tree.query_ball_point_flat(queries, 0.01, workers=workers, return_sorted=True),
        "ball_length": lambda: tree.query_ball_point(queries, 0.01, workers=workers, return_length=True),
    }
    threads_before = threads()
    sent = []
    timer = threading.Timer(0.5, lambda: (sent.append(time.monotonic()), os.kill(os.getpid(), signal.SIGINT)))
    timer.start()
    started = time.monotonic()
    try:
        searches[call]()
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "interrupted"
    stopped = time.monotonic()
    timer.join()
    after = tree.query(probe, k=4)
    print(json.dumps({
        "outcome": outcome,
        "latency": stopped - sent[0] if sent else None,
        "ran": stopped - started,
        "threads": [threads_before, threads()],
        "same": all(np.array_equal(a, b) for a, b in zip(before, after)),
    }))
""")


@pytest.mark.parametrize("call", ["query", "query_index", "query_approx", "ball", "ball_length"])
@pytest.mark.parametrize("workers", [1, 2])
def test_ctrl_c_stops_the_search(call, workers):
    environment = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    child = subprocess.run([sys.executable, "-c", CHILD, call, str(workers)], capture_output=True, text=True,
                           timeout=600, env=environment)
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout.strip().splitlines()[-1])
    assert report["outcome"] == "interrupted", report
    # A generous bound: the search stops at its next chunk (tens of milliseconds here),
    # where the whole batch takes far longer.
    assert report["latency"] < 10, report
    assert report["threads"][1] == report["threads"][0], report
    assert report["same"], report
