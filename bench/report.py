#!/usr/bin/env python3
"""Turns the comparison run (build/bench/results.json: the peers_* programs,
scipy_bench.py and python_bench.py) into docs/benchmarks.md (tables) and
docs/benchmarks.png (ratios against the fastest peer); with --readme, also rewrites the
benchmark tables of README.md (between its two marker lines).

    python3 bench/report.py [results.json] [docs-dir] [--readme README.md]

With repetitions, the median of each benchmark is used; without, its single run.
Exact and sphere rows take each peer at its faster leaf size. Approximate rows take,
for each library, the fastest setting whose recall is at least RECALL (BATCH_RECALL
for the approximate batches).
"""
import datetime
import json
import os
import re
import subprocess
import sys
import textwrap

RECALL = 0.95
BATCH_RECALL = 0.99
# The least recall of an approximate row's setting, by work.
RECALLS = {"approx_k8": RECALL, "batch_approx_k8": BATCH_RECALL}
DATASETS = [("uniform_3d", "1M uniform 3-D"), ("clustered_3d", "1M clustered 3-D"),
            ("uniform_2d", "1M uniform 2-D"), ("uniform_16d", "200k uniform 16-D")]
WORKS = [("exact_k1", "exact k = 1"), ("exact_k8", "exact k = 8"), ("exact_k32", "exact k = 32"),
         ("sphere_16", "sphere, ~16 inside"), ("sphere_256", "sphere, ~256 inside"),
         ("sphere_4096", "sphere, ~4,096 inside"), ("approx_k8", "approx. k = 8, recall ≥ %.2f" % RECALL),
         ("build", "build")]
PEERS = [("nanoflann", "nanoflann"), ("flann", "FLANN")]


def load(path):
    with open(path) as f:
        data = json.load(f)
    rows = {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            rows[clean(b.get("run_name", b["name"]))] = {"error": b.get("error_message", "error")}
            continue
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = clean(b.get("run_name", b["name"]))
        if b.get("run_type") == "aggregate" or name not in rows:
            rows[name] = b
    return data.get("context", {}), rows


def clean(name):
    name = re.sub(r"/(iterations|repeats|min_time):[^/]+", "", name)
    return re.sub(r"/(real_time|process_time)$", "", name)


def split(name):
    parts = name.split("/")
    return parts[0], parts[1], parts[2], "/".join(parts[3:])


def qps(b):
    return b.get("items_per_second") if b and "error" not in b else None


def fmt_rate(v):
    if v is None:
        return "—"
    if v >= 1e6:
        return "%.2fM" % (v / 1e6)
    if v >= 1e3:
        return "%.0fk" % (v / 1e3) if v >= 1e4 else "%.1fk" % (v / 1e3)
    return "%.0f" % v


def best_of(rows, work, dataset, prefix, exact=False, threads=None):
    """The fastest configuration of one library: (q/s, label) or (None, reason). The
    library is `prefix` itself with exact, otherwise also any `prefix_...` (leaf sizes).
    With `threads`, only the rows of that thread count (settings ending in /threadsT)."""
    best = (None, "")
    for name, b in rows.items():
        if name.count("/") < 2:
            continue
        w, d, lib, setting = split(name)
        if w != work or d != dataset or not (lib == prefix or (not exact and lib.startswith(prefix + "_"))):
            continue
        if threads is not None:
            parts = setting.split("/")
            if parts[-1] != "threads%d" % threads:
                continue
            setting = "/".join(parts[:-1])
        if "error" in b:
            return None, b["error"]
        if work in RECALLS and b.get("recall", 0.0) < RECALLS[work]:
            continue
        rate = qps(b)
        label = lib[len(prefix):].lstrip("_").replace("leaf", "leaf ")
        if work in RECALLS:
            label = "%s %s, recall %.3f" % (label, setting, b["recall"])
        if rate and (best[0] is None or rate > best[0]):
            best = (rate, label.strip())
    return best


def machine():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return os.cpu_count(), model


def main():
    arguments = sys.argv[1:]
    readme = None
    if "--readme" in arguments:
        at = arguments.index("--readme")
        readme = arguments[at + 1]
        del arguments[at:at + 2]
    results = arguments[0] if len(arguments) > 0 else "build/bench/results.json"
    docs = arguments[1] if len(arguments) > 1 else "docs"
    context, rows = load(results)
    os.makedirs(docs, exist_ok=True)

    table = []   # (work label, dataset label, quorix, peers..., ratio, notes)
    ratios = {}  # work -> dataset -> ratio
    for work, work_label in WORKS:
        for dataset, dataset_label in DATASETS:
            quorix_prefix = "quorix_upper" if work == "approx_k8" else "quorix"
            if work == "build":
                quorix_prefix = "quorix"
            q = best_of(rows, work, dataset, quorix_prefix, exact=True)
            leaf_order = best_of(rows, work, dataset, "quorix_leaf_order", exact=True)
            peers = [best_of(rows, work, dataset, p) for p, _ in PEERS]
            extra = []
            if work == "approx_k8":
                forest = best_of(rows, work, dataset, "flann_forest4")
                lower = best_of(rows, work, dataset, "quorix_lower")
                peers.append(forest)
                extra.append("lower-first trees: %s (%s)" % (fmt_rate(lower[0]), lower[1] or "no setting reaches the recall"))
            scan = best_of(rows, work, dataset, "scan", exact=True)
            if scan[0]:
                peers.append(scan)
                extra.append("brute-force scan %s q/s" % fmt_rate(scan[0]))
            if q[0] is None and all(p[0] is None for p in peers):
                continue
            rates = [p[0] for p in peers if p[0]]
            ratio = q[0] / max(rates) if q[0] and rates else None
            if ratio:
                ratios.setdefault(work, {})[dataset] = ratio
            leaf_ratio = leaf_order[0] / max(rates) if leaf_order[0] and rates else None
            table.append((work, work_label, dataset_label, q, peers, ratio, extra, leaf_order, leaf_ratio))

    headline = headline_rows(rows)
    lines = ["# Benchmarks: Quorix and its peers", ""]
    if headline:
        lines += ["## Headline", ""] + headline_table(headline) + [""]
        lines.append("## Single queries")
        lines.append("")
    lines.append("Single-threaded queries per second on the same points and the same queries for every "
                 "library (higher is better); the ratio is Quorix over the fastest peer, so above 1.0 "
                 "Quorix leads. Every row first checks on a sample of queries that the libraries agree "
                 "(same squared distances for k-nearest, same point sets for spheres).")
    lines.append("")
    lines.append("- Peers: nanoflann 1.4.3 and FLANN 1.9.2 (its single kd-tree; for approximate search also "
                 "its randomized 4-tree forest), each at leaf size 10 and 32, the faster one shown. Quorix "
                 "uses its default leaf size and the balanced split policy.")
    lines.append("- Approximate k = 8: for each library the fastest setting with recall ≥ %.2f (Quorix: leaf "
                 "budget or epsilon; nanoflann and FLANN's single tree: eps; FLANN's forest: checks). Quorix "
                 "runs on trees built with `ChildOrder::upper_first`, whose first descent reaches the query's "
                 "own side; the default lower-first figure is in the notes." % RECALL)
    lines.append("- 16-D: a plain brute-force scan (scalar, the same arithmetic, one pass over the points) "
                 "runs beside the trees and counts as a peer in the ratio.")
    lines.append("- Leaf-ordered: Quorix on the tree of the same points stored in the order of its leaves "
                 "(`build_leaf_ordered_tree`; the same nodes, each leaf's points side by side in memory), "
                 "every index found mapped back to the caller's through `source_index` inside the timing.")
    lines.append("")
    lines.append("| work | data | Quorix | Quorix, leaf-ordered | nanoflann | FLANN | Quorix / best peer "
                 "| leaf-ordered / best peer | notes |")
    lines.append("|---|---|---|---|---|---|---|---|---|")
    for work, work_label, dataset_label, q, peers, ratio, extra, leaf_order, leaf_ratio in table:
        if work == "build":
            continue
        cells = []
        for p in [q] + peers[:2]:
            cells.append("%s (%s)" % (fmt_rate(p[0]), p[1]) if p[0] and p[1] else fmt_rate(p[0]) if p[0]
                         else "— (%s)" % p[1] if p[1] else "—")
        notes = list(extra)
        if work == "approx_k8" and len(peers) > 2 and peers[2][0]:
            notes.insert(0, "FLANN forest: %s (%s)" % (fmt_rate(peers[2][0]), peers[2][1]))
        lines.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            work_label, dataset_label, cells[0], fmt_rate(leaf_order[0]) if leaf_order[0] else "—", cells[1],
            cells[2], "**%.2f**" % ratio if ratio else "—", "**%.2f**" % leaf_ratio if leaf_ratio else "—",
            "; ".join(notes)))

    if any(name.startswith("build/") for name in rows):
        lines += build_section(rows, ratios)
    lines += batch_section(rows)
    lines += sphere_approx_batch_section(rows)
    lines += python_section(rows)
    lines += large_k_section(rows)
    lines += nd_section(rows)
    lines += nd_batch_section(rows)

    cores, model = machine()
    # The source the benchmarks were built from: bench.sh records it before building.
    revision = os.environ.get("QUORIX_BENCH_REVISION")
    try:
        revision = revision or subprocess.run(["git", "describe", "--always", "--dirty"], capture_output=True, text=True,
                                  check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        revision = "unknown"
    when = context.get("date", datetime.datetime.now().isoformat())[:10]
    lines += ["", "Run on %s (source %s): %d cores, %s%s. Ratios are from one side-by-side run on a shared machine "
              "(absolute figures move by ~30 %% between runs; ratios within a run are what to compare). "
              "Reproduce with `bash scripts/bench.sh`." % (
                  when, revision, cores, model, ", load average %.1f at the start" % context["load_avg"][0]
                  if context.get("load_avg") else ""), ""]
    lines.append("![Quorix / best peer](benchmarks.png)")
    lines.append("")
    with open(os.path.join(docs, "benchmarks.md"), "w") as f:
        f.write("\n".join(lines))
    plot(ratios, headline, os.path.join(docs, "benchmarks.png"))
    print("wrote %s and %s" % (os.path.join(docs, "benchmarks.md"), os.path.join(docs, "benchmarks.png")))
    if readme:
        write_readme(readme, readme_block(table, headline))
        print("rewrote the benchmark tables of %s" % readme)

def build_section(rows, ratios):
    """Build time and bytes per point of each library."""
    lines = ["", "## Build time and memory", "",
              "Time to build the index from the points (CPU time of one build, median of the repetitions); bytes per "
              "point of the index alone and with the copy of the points each library keeps (nanoflann "
              "reads the caller's points and keeps none). Leaf size 10 for the peers.", "",
              "| data | Quorix | nanoflann | FLANN | Quorix speed / fastest peer | bytes per point: Quorix | nanoflann | FLANN |",
              "|---|---|---|---|---|---|---|---|"]
    for dataset, dataset_label in DATASETS:
        got = [rows.get("build/%s/%s" % (dataset, lib)) for lib in ("quorix", "nanoflann_leaf10", "flann_leaf10")]
        if not any(got):
            continue
        def seconds(b):
            return "%.2f s" % (b["cpu_time"] / 1e9 if b.get("time_unit") == "ns" else b["cpu_time"]) \
                if b and "error" not in b else "—"
        def mem(b):
            if not b or "error" in b:
                return "—"
            return "%.1f (%.1f)" % (b["index_bytes_per_point"], b["bytes_per_point_with_points"])
        ratio = ratios.get("build", {}).get(dataset)
        lines.append("| %s | %s | %s | %s | **%s** | %s | %s | %s |" % (
            dataset_label, seconds(got[0]), seconds(got[1]), seconds(got[2]),
            "%.2f" % ratio if ratio else "—", mem(got[0]), mem(got[1]), mem(got[2])))
    return lines


BATCH_DATASETS = [("dragon", "dragon scan, 437,645 vertices in scan order"),
                  ("uniform_3d", "1M uniform 3-D, random order")]
BATCH_KS = (1, 8)
# The peers of the batch rows: (name in the rows, column label, work prefix, whether
# the name has leaf-size suffixes). pykdtree's figures come from python_bench.py
# (python_kK/...), the others' from batch_kK/...
BATCH_PEERS = [("nanoflann", "nanoflann", "batch", True), ("flann", "FLANN", "batch", True),
               ("scipy", "scipy", "batch", False), ("pykdtree", "pykdtree", "python", False)]
# What the batch rows aim at: (dataset, k, threads, least ratio of Quorix over the fastest peer).
BATCH_GOALS = [("dragon", 8, 1, 1.5), ("uniform_3d", 8, 1, 2.0)]
THREAD_SCALING_GOAL = 1.8


def ratio_text(a, b):
    return "**%.2f**" % (a / b) if a and b else "—"


def cell(x):
    """A (rate, label) pair as a table cell; (None, reason) as a dash with the reason."""
    if x[0]:
        return "%s (%s)" % (fmt_rate(x[0]), x[1]) if x[1] else fmt_rate(x[0])
    return "— (%s)" % x[1] if x[1] else "—"


def best_setting(rows, work, dataset, lib, setting, exact=True):
    """The fastest row work/dataset/lib[_...]/setting: (q/s, leaf label) or (None, reason)."""
    best = (None, "")
    for name, b in rows.items():
        if name.count("/") < 3:
            continue
        w, d, l, s = split(name)
        if w != work or d != dataset or s != setting:
            continue
        if not (l == lib or (not exact and l.startswith(lib + "_"))):
            continue
        if "error" in b:
            return None, b["error"]
        rate = qps(b)
        if rate and (best[0] is None or rate > best[0]):
            best = (rate, l[len(lib):].lstrip("_").replace("leaf", "leaf "))
    return best


def batch_figures(rows, dataset, k, threads):
    """Quorix's and each peer's figures for one batch row, with the fastest peer."""
    setting = "threads%d" % threads
    work = "batch_k%d" % k
    got = {
        "quorix": best_setting(rows, work, dataset, "quorix", setting),
        "leaf_order": best_setting(rows, work, dataset, "quorix_leaf_order", setting),
        "sse2": best_setting(rows, work, dataset, "quorix_leaf_order_sse2", setting),
    }
    for peer, _, prefix, leaves in BATCH_PEERS:
        got[peer] = best_setting(rows, "%s_k%d" % (prefix, k), dataset, peer, setting, exact=not leaves)
    peers = [(got[p][0], label) for p, label, _, _ in BATCH_PEERS if got[p][0]]
    got["best_peer"] = max(peers) if peers else (None, "")
    b = rows.get("%s/%s/quorix_leaf_order/%s" % (work, dataset, setting))
    got["avx2"] = b.get("avx2_lanes") if b and "error" not in b else None
    return got


def batch_section(rows):
    """Batch self-queries (k = 1 and 8) on 1 and 2 threads: Quorix, nanoflann, FLANN, scipy, pykdtree."""
    if not any(re.match(r"batch_k\d+/", name) for name in rows):
        return []
    lines = ["", "## Batches: self-queries, k = 1 and k = 8, 1 and 2 threads", "",
             "Every point of the cloud is a query (the dragon's vertices in scan order; the 1M uniform points "
             "in the order they were drawn, so at random in space); queries per second of wall time. Quorix: "
             "`batch_nclosest::search_exact`, which answers the queries in the tree's leaf order and returns "
             "the rows in the caller's, on the default tree and on the leaf-ordered one (indices mapped back), "
             "the batch object (and the compact tree it walks) made beforehand; the leaf-ordered tree again "
             "with its lanes forced to SSE2 (`set_vector_lanes`), against the automatic choice (AVX2 where the "
             "processor has it). nanoflann: `knnSearch` in a loop, the queries split into one contiguous share "
             "per thread, each with its own result set. FLANN: the single tree's matrix `knnSearch` with "
             "`SearchParams::cores` (OpenMP). scipy: `cKDTree.query(x, k, workers=threads)` on a tree built "
             "beforehand from float64 points (build + query in the notes). pykdtree: `KDTree.query(x, k)` "
             "from Python on the float32 cloud with OMP_NUM_THREADS=threads (bench/python_bench.py; build + "
             "query in the notes). Every row first checks its squared distances (C++ rows against Quorix's, "
             "the Python rows against a brute-force scan) on a sample of queries. The ratios are over the "
             "fastest peer of the row."]
    rates = {}
    for k in BATCH_KS:
        table = []
        for dataset, label in BATCH_DATASETS:
            for threads in (1, 2):
                got = batch_figures(rows, dataset, k, threads)
                if not any(got[x][0] or got[x][1] for x in ["quorix", "leaf_order", "sse2"] +
                           [p for p, _, _, _ in BATCH_PEERS]):
                    continue
                rates[(dataset, k, threads)] = (got["quorix"][0], got["leaf_order"][0])
                best = got["best_peer"][0]
                notes = []
                if got["leaf_order"][0] and got["sse2"][0]:
                    if got["avx2"] == 1:
                        notes.append("AVX2 lanes %.2fx SSE2" % (got["leaf_order"][0] / got["sse2"][0]))
                    elif got["avx2"] == 0:
                        notes.append("no AVX2 here: both run SSE2")
                for peer, name in (("scipy", "scipy"), ("pykdtree", "pykdtree")):
                    prefix = "batch" if peer == "scipy" else "python"
                    both = qps(rows.get("%s_k%d/%s/%s/threads%d_build" % (prefix, k, dataset, peer, threads)))
                    if both:
                        notes.append("%s build + query %s" % (name, fmt_rate(both)))
                if got["best_peer"][0]:
                    notes.append("fastest peer: %s" % got["best_peer"][1])
                cells = [label, str(threads), cell(got["quorix"]), cell(got["leaf_order"]), cell(got["sse2"])]
                cells += [cell(got[p]) for p, _, _, _ in BATCH_PEERS]
                cells += [ratio_text(got["quorix"][0], best), ratio_text(got["leaf_order"][0], best),
                          ratio_text(got["sse2"][0], best), "; ".join(notes)]
                table.append("| %s |" % " | ".join(cells))
        if table:
            lines += ["", "### k = %d" % k, "",
                      "| data | threads | Quorix | Quorix, leaf-ordered | leaf-ordered, SSE2 lanes | nanoflann "
                      "| FLANN | scipy | pykdtree | Quorix / fastest peer | leaf-ordered / fastest peer "
                      "| SSE2 lanes / fastest peer | notes |",
                      "|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
            lines += table
    # The goals, each met by the better of the two Quorix trees.
    goals = []
    for dataset, k, threads, goal in BATCH_GOALS:
        best_peer = batch_figures(rows, dataset, k, threads)["best_peer"][0]
        ours = max([r for r in rates.get((dataset, k, threads), (None, None)) if r] or [0]) or None
        if ours and best_peer:
            r = ours / best_peer
            goals.append("%s, k = %d, %d thread: %.2fx the fastest peer (goal %.1fx: %s)" % (
                dict(BATCH_DATASETS)[dataset].split(",")[0], k, threads, r, goal, "met" if r >= goal else "not met"))
    for dataset, label in BATCH_DATASETS:
        for k in BATCH_KS:
            one, two = rates.get((dataset, k, 1)), rates.get((dataset, k, 2))
            if not (one and two):
                continue
            for i, tree in enumerate(("default tree", "leaf-ordered tree")):
                if one[i] and two[i]:
                    r = two[i] / one[i]
                    goals.append("%s, k = %d, %s: 2 threads %.2fx 1 thread (goal %.1fx: %s)" % (
                        label.split(",")[0], k, tree, r, THREAD_SCALING_GOAL,
                        "met" if r >= THREAD_SCALING_GOAL else "not met"))
    if goals:
        lines += ["", "Goals (the better Quorix tree counts; the fastest peer of nanoflann, FLANN, scipy and "
                  "pykdtree):", ""] + ["- " + g for g in goals]
    return lines


# The sphere batches: (work, label, least ratio of Quorix over nanoflann's loop).
SPHERE_BATCHES = [("batch_sphere_16", "~16 inside", 1.5), ("batch_sphere_256", "~256 inside", 1.5)]


def sphere_batch_figures(rows, work, threads):
    """Quorix's and nanoflann's (faster leaf size) figures for one sphere batch row."""
    setting = "threads%d" % threads
    got = {"quorix": best_setting(rows, work, "dragon", "quorix", setting),
           "nanoflann": best_setting(rows, work, "dragon", "nanoflann", setting, exact=False)}
    b = rows.get("%s/dragon/quorix/%s" % (work, setting))
    got["found"] = b.get("found_per_query") if b and "error" not in b else None
    return got


def approx_batch_figures(rows, threads):
    """The approximate batches (k = 8, dragon) at `threads`: each library's fastest setting
    reaching BATCH_RECALL, Quorix's exact batch, and the fastest peer, approximate or exact
    (the exact batch_k8 rows: recall 1)."""
    work = "batch_approx_k8"
    got = {"quorix": best_of(rows, work, "dragon", "quorix", exact=True, threads=threads),
           "nanoflann": best_of(rows, work, "dragon", "nanoflann", threads=threads),
           "flann": best_of(rows, work, "dragon", "flann", threads=threads)}
    exact = batch_figures(rows, "dragon", 8, threads)
    got["quorix_exact"] = exact["quorix"]
    # (q/s, library, setting) of each peer's fastest row
    peers = [(got[p][0], label, got[p][1]) for p, label in (("nanoflann", "nanoflann"), ("flann", "FLANN"))
             if got[p][0]]
    if exact["best_peer"][0]:
        peers.append((exact["best_peer"][0], exact["best_peer"][1], "exact"))
    best = max(peers) if peers else (None, "", "")
    got["best_peer"] = (best[0], "%s: %s" % (best[1], best[2]) if best[0] else "")
    got["best_peer_name"] = best[1]
    return got


def sphere_approx_batch_section(rows):
    """Sphere and approximate batches on the dragon, 1 and 2 threads."""
    spheres = any(name.startswith("batch_sphere_") for name in rows)
    approx = any(name.startswith("batch_approx_k8/") for name in rows)
    if not (spheres or approx):
        return []
    lines = ["", "## Batches: spheres and approximate k = 8 on the dragon, 1 and 2 threads", "",
             "The dragon's vertices in scan order, each a query; queries per second of wall time."]
    goals = []
    if spheres:
        lines += ["", "Spheres: one radius for all, at which the spheres around every 8th vertex hold about 16 "
                  "(256) points on average, the centre included. Quorix: `batch_inside_volume::search` on the "
                  "default tree, the batch object made beforehand. nanoflann: `radiusSearch` (unsorted) in a "
                  "loop, the spheres split into one contiguous share per thread, each share keeping the "
                  "indices it finds and each sphere's count (Quorix's batch returns them all); its radius is "
                  "the next float above the squared radius, since it keeps only the points strictly inside "
                  "and Quorix's sphere also those on it. Every row first checks on the spheres around every "
                  "8th vertex that it finds the same point set for each sphere as Quorix's batch on one "
                  "thread. The ratio is over nanoflann at its faster leaf size.", "",
                  "| sphere | threads | points found per sphere | Quorix | nanoflann | Quorix / nanoflann |",
                  "|---|---|---|---|---|---|"]
        for work, label, goal in SPHERE_BATCHES:
            for threads in (1, 2):
                got = sphere_batch_figures(rows, work, threads)
                if not (got["quorix"][0] or got["quorix"][1] or got["nanoflann"][0] or got["nanoflann"][1]):
                    continue
                lines.append("| %s | %d | %s | %s | %s | %s |" % (
                    label, threads, "%.1f" % got["found"] if got["found"] else "—", cell(got["quorix"]),
                    cell(got["nanoflann"]), ratio_text(got["quorix"][0], got["nanoflann"][0])))
                if got["quorix"][0] and got["nanoflann"][0]:
                    r = got["quorix"][0] / got["nanoflann"][0]
                    goals.append("spheres %s, %d thread%s: %.2fx nanoflann's loop (goal %.1fx: %s)" % (
                        label, threads, "s" if threads > 1 else "", r, goal, "met" if r >= goal else "not met"))
    if approx:
        lines += ["", "Approximate k = 8: for each library the fastest setting whose recall (against the exact "
                  "8 nearest, over every query) is at least %.2f. Quorix: `batch_nclosest::search_approx` "
                  "on the default tree (a leaf budget or epsilon); nanoflann: `findNeighbors` with eps in a "
                  "loop, split as above; FLANN: the single tree's matrix `knnSearch` with eps and "
                  "`SearchParams::cores`. The fastest peer is taken from these and from the exact batches "
                  "of the k = 8 table (recall 1); Quorix's own exact batch is shown beside. FLANN's "
                  "randomized forest has no row here: on the dragon it is more than ten times slower than "
                  "the single trees at this recall." % BATCH_RECALL, "",
                  "| threads | Quorix, approximate | Quorix, exact | nanoflann | FLANN | fastest peer "
                  "| Quorix approximate / fastest peer | Quorix exact / fastest peer |",
                  "|---|---|---|---|---|---|---|---|"]
        for threads in (1, 2):
            got = approx_batch_figures(rows, threads)
            best = got["best_peer"]
            if not any(got[x][0] or got[x][1] for x in ("quorix", "nanoflann", "flann")):
                continue
            lines.append("| %d | %s | %s | %s | %s | %s | %s | %s |" % (
                threads, cell(got["quorix"]), cell(got["quorix_exact"]), cell(got["nanoflann"]),
                cell(got["flann"]), cell(best), ratio_text(got["quorix"][0], best[0]),
                ratio_text(got["quorix_exact"][0], best[0])))
            if got["quorix"][0] and best[0]:
                r = got["quorix"][0] / best[0]
                goals.append("approximate k = 8, %d thread%s: Quorix's approximate batch %.2fx the fastest peer "
                             "at recall ≥ %.2f" % (threads, "s" if threads > 1 else "", r, BATCH_RECALL))
    if goals:
        lines += ["", "Goals:", ""] + ["- " + g for g in goals]
    return lines


# ---------------------------------------------------------------- the Python package
PYTHON_DATASETS = [("dragon", "dragon scan, 437,645 vertices"),
                   ("uniform_3d", "1M uniform 3-D (the C++ rows' points)"),
                   ("uniform_random", "1M uniform 3-D")]
PYTHON_LIBRARIES = [("quorix", "Quorix"), ("ckdtree", "cKDTree"), ("pykdtree", "pykdtree"),
                    ("open3d", "Open3D KDTreeFlann")]
PYTHON_PEERS = [("pykdtree", "pykdtree"), ("ckdtree", "cKDTree")]


def python_figures(rows, dataset, library, threads):
    """One library's Python figures: build seconds, kept and peak bytes a point, and for
    each k the query rate and the build + query rate (None where missing)."""
    base = "%s/%s/threads%d" % (dataset, library, threads)
    build = rows.get("python_build/" + base)
    if not build:
        return None
    got = {"error": build.get("error")}
    if "error" not in build:
        got["build_s"] = build["real_time"] / 1e3
        got["kept"] = build.get("kept_bytes_per_point")
        got["peak"] = build.get("peak_bytes_per_point")
    for k in BATCH_KS:
        query = rows.get("python_k%d/%s" % (k, base))
        got["k%d" % k] = qps(query)
        got["k%d_error" % k] = query.get("error") if query else None
        got["k%d_build" % k] = qps(rows.get("python_k%d/%s_build" % (k, base)))
    return got


def python_ratios(rows, dataset, peer, threads):
    """Quorix over `peer` at `threads` workers: {build, k1, k8, k1_build, k8_build, memory}."""
    ours, theirs = python_figures(rows, dataset, "quorix", threads), python_figures(rows, dataset, peer, threads)
    if not ours or not theirs or ours.get("error") or theirs.get("error"):
        return {}
    ratios = {"build": theirs["build_s"] / ours["build_s"]}
    if ours.get("kept") and theirs.get("kept"):
        ratios["memory"] = theirs["kept"] / ours["kept"]
    for k in BATCH_KS:
        for key in ("k%d" % k, "k%d_build" % k):
            if ours.get(key) and theirs.get(key):
                ratios[key] = ours[key] / theirs[key]
    return ratios


def python_section(rows):
    """The Python package against cKDTree, pykdtree and Open3D: build, queries, memory."""
    if not any(name.startswith("python_") for name in rows):
        return []
    lines = ["", "## The Python package", "",
             "bench/python_bench.py: `quorix.KdTree(points, workers=T)` and its `query(points, k, workers=T)` "
             "against scipy's `cKDTree` (`workers=T`), pykdtree's `KDTree` (OMP_NUM_THREADS=T, set per "
             "process) and Open3D's `KDTreeFlann` (one query per Python call, timed on a sample of 20,000), each "
             "library in a process of its own, a float32 cloud passed as it is (cKDTree converts it to float64 "
             "inside its timing). Quorix builds on T threads, the peers on one. Self-queries of the whole "
             "cloud, k = 1 and k = 8; medians of the repetitions. Bytes a point: the growth of the resident "
             "size over a build once the allocator has handed back what the build freed (the tree as it is "
             "kept, the caller's array not counted), and in brackets the peak growth during the build. Each "
             "query is checked first on 100 queries against a brute-force scan."]
    for dataset, label in PYTHON_DATASETS:
        present = [(lib, name, t) for lib, name in PYTHON_LIBRARIES for t in (1, 2)
                   if python_figures(rows, dataset, lib, t)]
        if not present:
            continue
        lines += ["", "### %s" % label, "",
                  "| library | threads | build | k = 1, q/s | k = 8, q/s | build + k = 1 query, q/s "
                  "| build + k = 8 query, q/s | bytes a point kept (peak) |",
                  "|---|---|---|---|---|---|---|---|"]
        for lib, name, threads in present:
            f = python_figures(rows, dataset, lib, threads)
            if f.get("error"):
                lines.append("| %s | %d | — (%s) | | | | | |" % (name, threads, f["error"]))
                continue
            def rate(key):
                if f.get(key):
                    return fmt_rate(f[key])
                error = f.get(key + "_error")
                return "— (%s)" % error if error else "—"
            memory = "%.1f" % f["kept"] if f.get("kept") is not None else "—"
            if f.get("peak") is not None:
                memory += " (%.1f)" % f["peak"]
            lines.append("| %s | %d | %.3f s | %s | %s | %s | %s | %s |" % (
                name, threads, f["build_s"], rate("k1"), rate("k8"), rate("k1_build"), rate("k8_build"), memory))
        table = []
        for peer, peer_name in PYTHON_PEERS:
            for threads in (1, 2):
                r = python_ratios(rows, dataset, peer, threads)
                if not r:
                    continue
                def text(key):
                    return "**%.2f**" % r[key] if key in r else "—"
                table.append("| %s | %d | %s | %s | %s | %s | %s | %s |" % (
                    peer_name, threads, text("build"), text("k1"), text("k8"), text("k1_build"), text("k8_build"),
                    text("memory")))
        if table:
            lines += ["", "Quorix over each peer at the same threads (above 1: Quorix faster, or keeping fewer "
                      "bytes):", "",
                      "| peer | threads | build | k = 1 query | k = 8 query | build + k = 1 query "
                      "| build + k = 8 query | bytes kept |",
                      "|---|---|---|---|---|---|---|---|"] + table
    return lines


def large_k_section(rows):
    """One query asking for every point of the dragon, against scipy."""
    def seconds(name):
        b = rows.get(name)
        if not b or "error" in b:
            return None
        unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
        return b["real_time"] * unit
    ours = seconds("large_k/dragon/quorix/query")
    query, both = seconds("large_k/dragon/scipy/query"), seconds("large_k/dragon/scipy/build_query")
    if not (ours or query):
        return []
    def s(x):
        return "%.3f s" % x if x else "—"
    line = ("k = n on the dragon (one query, the first vertex, asking for all 437,645 points, exact search, "
            "one run): Quorix %s on a built tree; scipy's `cKDTree.query` %s, build + query %s" % (
                s(ours), s(query), s(both)))
    if ours and query:
        line += "; Quorix speed / scipy's query %.2f, / scipy's build + query %s" % (
            query / ours, "%.2f" % (both / ours) if both else "—")
    return ["", "## Large k", "", line + "."]


ND_DATASETS = [("uniform_8d", "200k uniform 8-D"), ("uniform_16d", "200k uniform 16-D")]


def nd_section(rows):
    """Exact k = 8 in 8 and 16 dimensions: both split policies, both point orders, FLANN, scans."""
    if not any(name.startswith("nd_k8/") for name in rows):
        return []
    lines = ["", "## N-D: exact k = 8, split policies and point order", "",
             "Quorix with the balanced and the highest-variance split policy, each on the tree in the "
             "caller's point order and on the leaf-ordered tree (whose points are also allocated in leaf "
             "order); FLANN's single tree at its faster leaf size; two brute-force scans with the same "
             "arithmetic, one point at a time and four points per SSE2 step (each lane sums its own "
             "point's coordinates in order, so the distances are bit-identical). The ratio is the fastest "
             "Quorix tree over the fastest of FLANN and the two scans.", "",
             "| data | balanced | balanced, leaf-ordered | highest variance | highest variance, leaf-ordered "
             "| FLANN | scan | SSE2 scan | best Quorix / best peer |",
             "|---|---|---|---|---|---|---|---|---|"]
    for dataset, label in ND_DATASETS:
        libs = ["quorix_balanced", "quorix_balanced_leaf_order", "quorix_variance", "quorix_variance_leaf_order"]
        ours = [best_of(rows, "nd_k8", dataset, lib, exact=True) for lib in libs]
        peers = [best_of(rows, "nd_k8", dataset, "flann"), best_of(rows, "nd_k8", dataset, "scan", exact=True),
                 best_of(rows, "nd_k8", dataset, "scan_sse2", exact=True)]
        if not any(x[0] for x in ours + peers):
            continue
        def cell(x):
            if x[0]:
                return "%s (%s)" % (fmt_rate(x[0]), x[1]) if x[1] else fmt_rate(x[0])
            return "— (%s)" % x[1] if x[1] else "—"
        best_ours = max([x[0] for x in ours if x[0]] or [0]) or None
        best_peer = max([x[0] for x in peers if x[0]] or [0]) or None
        lines.append("| %s | %s | %s |" % (label, " | ".join(cell(x) for x in ours + peers),
                                               ratio_text(best_ours, best_peer)))
    return lines


ND_BATCH_PEERS = [("flann", "FLANN", True), ("scan_sse2", "SSE2 scan", False), ("scan_avx2", "AVX2 scan", False)]
# Quorix's 16-D batch rows: the tree at the default leaf size (first), and at 256 points a leaf.
ND_BATCH_TREES = [("quorix_leaf_order", "leaf 32"), ("quorix_leaf_order_leaf256", "leaf 256")]


def best_nd_tree(rows, setting, suffix=""):
    """The faster of Quorix's 16-D batch trees: (q/s, leaf label) or (None, reason)."""
    best = (None, "")
    for lib, label in ND_BATCH_TREES:
        rate, why = best_setting(rows, "nd_batch_k8", "uniform_16d", lib + suffix, setting)
        if rate and (best[0] is None or rate > best[0]):
            best = (rate, label)
        elif rate is None and best[0] is None and why:
            best = (None, why)
    return best


def nd_batch_figures(rows, threads):
    """Quorix's and each peer's 16-D batch figures at `threads`, with the fastest peer."""
    setting = "threads%d" % threads
    got = {"quorix": best_nd_tree(rows, setting),
           "default_leaf": best_setting(rows, "nd_batch_k8", "uniform_16d", ND_BATCH_TREES[0][0], setting),
           "sse2": best_nd_tree(rows, setting, "_sse2")}
    for peer, _, leaves in ND_BATCH_PEERS:
        got[peer] = best_setting(rows, "nd_batch_k8", "uniform_16d", peer, setting, exact=not leaves)
    peers = [(got[p][0], label) for p, label, _ in ND_BATCH_PEERS if got[p][0]]
    got["best_peer"] = max(peers) if peers else (None, "")
    b = rows.get("nd_batch_k8/uniform_16d/quorix_leaf_order/%s" % setting)
    got["avx2"] = b.get("avx2_lanes") if b and "error" not in b else None
    return got


def nd_batch_section(rows):
    """16-D batches, k = 8: Quorix's batch against FLANN's matrix search and the scans."""
    if not any(name.startswith("nd_batch_k8/") for name in rows):
        return []
    lines = ["", "## 16-D batches: exact k = 8, 1 and 2 threads", "",
             "200k uniform 16-D points, 2,000 queries drawn from the same distribution; queries per second of "
             "wall time. Quorix: `batch_nclosest::search_exact` on the balanced leaf-ordered tree (the batch "
             "object made beforehand), with the automatic lanes and forced to SSE2, at the faster of two leaf "
             "sizes, the default 32 and 256 (the notes give the default's figure). FLANN: the single tree's "
             "matrix `knnSearch` with `SearchParams::cores` (OpenMP), at its faster leaf size. Scans: brute "
             "force measuring four points per SSE2 step and eight per AVX2 step (each lane sums its own point's "
             "coordinates in order, no fused multiply-adds: the same distances bit for bit), the queries split "
             "into one share per thread. Every row first checks 100 rows against a scalar brute-force scan.", "",
             "| threads | Quorix | Quorix, SSE2 lanes | FLANN | SSE2 scan | AVX2 scan | Quorix / fastest peer "
             "| Quorix / SSE2 scan | Quorix / FLANN | notes |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for threads in (1, 2):
        got = nd_batch_figures(rows, threads)
        if not any(got[x][0] or got[x][1] for x in ["quorix", "sse2"] + [p for p, _, _ in ND_BATCH_PEERS]):
            continue
        ours = got["quorix"][0]
        notes = []
        if ours and got["sse2"][0]:
            if got["avx2"] == 1:
                notes.append("AVX2 lanes %.2fx SSE2" % (ours / got["sse2"][0]))
            elif got["avx2"] == 0:
                notes.append("no AVX2 here: both run SSE2")
        if got["best_peer"][0]:
            notes.append("fastest peer: %s" % got["best_peer"][1])
        default_leaf = got["default_leaf"][0]
        if default_leaf and default_leaf != ours:
            note = "%s: %s" % (ND_BATCH_TREES[0][1], fmt_rate(default_leaf))
            if got["scan_sse2"][0]:
                note += ", %.2fx the SSE2 scan" % (default_leaf / got["scan_sse2"][0])
            notes.append(note)
        cells = [str(threads), cell(got["quorix"]), cell(got["sse2"])] + [cell(got[p]) for p, _, _ in ND_BATCH_PEERS]
        cells += [ratio_text(ours, got["best_peer"][0]), ratio_text(ours, got["scan_sse2"][0]),
                  ratio_text(ours, got["flann"][0]), "; ".join(notes)]
        lines.append("| %s |" % " | ".join(cells))
    return lines


# ---------------------------------------------------------------- headline
def headline_rows(rows):
    """The rows the work is judged by: [(label, [cell at 1 thread, cell at 2 threads])],
    a cell being (ratio, ratio in brackets or None, the peer it is over) or None."""
    out = []
    for k in BATCH_KS:
        for dataset, label in BATCH_DATASETS:
            cells = []
            for threads in (1, 2):
                got = batch_figures(rows, dataset, k, threads)
                best = got["best_peer"]
                if best[0] and (got["leaf_order"][0] or got["quorix"][0]):
                    main = got["leaf_order"][0] / best[0] if got["leaf_order"][0] else None
                    bracket = got["quorix"][0] / best[0] if got["quorix"][0] else None
                    cells.append((main, bracket, best[1]))
                else:
                    cells.append(None)
            if any(cells):
                out.append(("batch, %s, k = %d" % (label.split(",")[0], k), cells))
    for work, label, _ in SPHERE_BATCHES:
        cells = []
        for threads in (1, 2):
            got = sphere_batch_figures(rows, work, threads)
            ours, theirs = got["quorix"][0], got["nanoflann"][0]
            cells.append((ours / theirs, None, "nanoflann") if ours and theirs else None)
        if any(cells):
            out.append(("batch, dragon scan, sphere %s" % label, cells))
    cells = []
    for threads in (1, 2):
        got = approx_batch_figures(rows, threads)
        ours, theirs = got["quorix"][0], got["best_peer"][0]
        cells.append((ours / theirs, None, got["best_peer_name"]) if ours and theirs else None)
    if any(cells):
        out.append(("batch, dragon scan, approximate k = 8, recall ≥ %.2f" % BATCH_RECALL, cells))
    python = [("k1", "query, k = 1"), ("k8", "query, k = 8"), ("build", "build"),
              ("k1_build", "build + query, k = 1"), ("k8_build", "build + query, k = 8")]
    for key, what in python:
        cells = []
        for threads in (1, 2):
            r = python_ratios(rows, "dragon", "pykdtree", threads).get(key)
            cells.append((r, None, "pykdtree") if r else None)
        if any(cells):
            out.append(("Python package, dragon scan, %s" % what, cells))
    for peer, label in (("best_peer", None), ("scan_sse2", "SSE2 scan"), ("flann", "FLANN")):
        cells = []
        for threads in (1, 2):
            got = nd_batch_figures(rows, threads)
            theirs = got[peer][0]
            name = got["best_peer"][1] if peer == "best_peer" else label
            default_leaf = got["default_leaf"][0]
            cells.append((got["quorix"][0] / theirs, default_leaf / theirs if default_leaf else None, name)
                         if got["quorix"][0] and theirs else None)
        if any(cells):
            out.append(("batch, 200k uniform 16-D, k = 8 (%s)" % (label or "fastest peer"), cells))
    return out


def headline_table(headline):
    lines = ["Quorix speed over the fastest peer (above 1.0: Quorix faster), from one side-by-side run on a shared "
             "machine. Batches (every point of the cloud a query): Quorix's `batch_nclosest` on the "
             "leaf-ordered tree, in brackets on the tree in the caller's point order, over the fastest of "
             "nanoflann's client loop, FLANN's matrix search, scipy's cKDTree and pykdtree. Python package: "
             "`quorix.KdTree` over pykdtree at the same thread count (Quorix builds on that many threads, pykdtree "
             "on one). "
             "Spheres and approximate k = 8 on the dragon: Quorix's batch on the tree in the caller's point "
             "order over nanoflann's client loop (spheres), over the fastest peer at recall ≥ %.2f, "
             "approximate or exact (approximate). "
             "16-D: Quorix's batch on the leaf-ordered tree at the faster of two leaf sizes, 32 (the default) and "
             "256, in brackets at the default, over the fastest peer (of FLANN's matrix search and "
             "brute-force scans with SSE2 and AVX2 steps), the SSE2 scan and FLANN." % BATCH_RECALL, "",
             "| work | 1 thread | 2 threads | over |", "|---|---|---|---|"]
    for label, cells in headline:
        texts, peers = [], []
        for c in cells:
            if not c:
                texts.append("—")
                continue
            main, bracket, peer = c
            text = "%.2f" % main if main else "—"
            if bracket:
                text += " (%.2f)" % bracket
            texts.append(text)
            if peer not in peers:
                peers.append(peer)
        lines.append("| %s | %s | %s | %s |" % (label, texts[0], texts[1], " / ".join(peers)))
    return lines


# ---------------------------------------------------------------- README.md
README_BEGIN = "<!-- benchmark tables: bench/report.py writes them from a whole run of scripts/bench.sh -->"
README_END = "<!-- end of the benchmark tables -->"


def wrapped(lines, width=100):
    """Paragraphs (lines not starting with "|") folded to the README's line width."""
    out = []
    for line in lines:
        if line and not line.startswith("|"):
            out += textwrap.wrap(line, width, break_long_words=False, break_on_hyphens=False)
        else:
            out.append(line)
    return out


def readme_block(table, headline):
    """The README's benchmark tables: the headline rows, then the single-query ratios."""
    lines = headline_table(headline) + [""] if headline else []
    works = [(w, label) for w, label in WORKS if w != "build"]
    datasets = [(d, label) for d, label in DATASETS if any(t[2] == label for t in table)]
    if datasets:
        lines += ["Single queries: Quorix speed over the fastest of nanoflann and FLANN (and at 16-D a scalar "
                  "brute-force scan) on a leaf-ordered tree (`build_leaf_ordered_tree`), and in brackets on a "
                  "tree that keeps the caller's point order, single thread:", "",
                  "| work | %s |" % " | ".join(label for _, label in datasets),
                  "|---|" + "---|" * len(datasets)]
        for work, work_label in works:
            cells = []
            for _, dataset_label in datasets:
                found = [t for t in table if t[0] == work and t[2] == dataset_label]
                if not found:
                    cells.append("—")
                    continue
                ratio, leaf_ratio = found[0][5], found[0][8]
                if leaf_ratio and ratio:
                    cells.append("%.2f (%.2f)" % (leaf_ratio, ratio))
                else:
                    cells.append("%.2f" % ratio if ratio else "—")
            if any(c != "—" for c in cells):
                label = work_label.replace("approx.", "approximate")
                if work == "approx_k8":
                    label += " (upper-first trees)"
                lines.append("| %s | %s |" % (label, " | ".join(cells)))
    return wrapped(lines)


def write_readme(path, block):
    """Puts `block` between the README's marker lines; leaves the file as it is without them."""
    with open(path) as f:
        text = f.read().split("\n")
    if README_BEGIN not in text or README_END not in text:
        print("%s has no benchmark markers: left as it is" % path)
        return
    begin, end = text.index(README_BEGIN), text.index(README_END)
    text[begin + 1:end] = [""] + block + [""]
    with open(path + ".tmp", "w") as f:
        f.write("\n".join(text))
    os.replace(path + ".tmp", path)


def plot(ratios, headline, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    panels = (1 if ratios else 0) + (1 if headline else 0)
    if panels == 0:
        fig, ax = plt.subplots(figsize=(6, 2), dpi=110)
        ax.axis("off")
        ax.text(0.5, 0.5, "no comparison rows in this run", ha="center", va="center")
        fig.savefig(path)
        return
    heights = ([4.8] if ratios else []) + ([0.3 * 2 * len(headline) + 1.2] if headline else [])
    fig, axes = plt.subplots(panels, 1, figsize=(11, sum(heights)), dpi=110,
                             gridspec_kw={"height_ratios": heights}, squeeze=False)
    axes = [a[0] for a in axes]
    if ratios:
        single_query_plot(axes[0], ratios)
    if headline:
        headline_plot(axes[-1], headline)
    fig.tight_layout()
    fig.savefig(path)


def headline_plot(ax, headline):
    """Horizontal bars: each headline row at 1 and 2 threads (the leaf-ordered figure)."""
    import matplotlib
    labels, values, colours = [], [], []
    for label, cells in headline:
        for threads, c in zip((1, 2), cells):
            if c and c[0]:
                short = label.replace("Python package, dragon scan", "Python, dragon").replace("batch, ", "")
                labels.append("%s, %d thread%s" % (short, threads, "s" if threads > 1 else ""))
                values.append(c[0])
                colours.append("#3b6fb6" if threads == 1 else "#e07b39")
    ys = list(range(len(values)))[::-1]
    ax.barh(ys, values, 0.8, color=colours)
    for y, v in zip(ys, values):
        ax.text(v * 1.02, y, "%.2f" % v, va="center", fontsize=7)
    ax.axvline(1.0, color="black", linewidth=1.0, linestyle="--")
    ax.set_xscale("log")
    low, high = min(values + [1.0]), max(values + [1.0])
    ax.set_xlim(min(0.5, low / 1.3), max(2.0, high * 1.4))
    ax.set_xticks([t for t in (0.1, 0.2, 0.3, 0.5, 0.7, 1.0, 1.5, 2, 3, 5, 10) if low / 1.3 <= t <= high * 1.4]
                  + [1.0])
    ax.get_xaxis().set_major_formatter(matplotlib.ticker.FormatStrFormatter("%g"))
    ax.get_xaxis().set_minor_formatter(matplotlib.ticker.NullFormatter())
    ax.set_yticks(ys)
    ax.set_yticklabels(labels, fontsize=7)
    ax.set_xlabel("Quorix / fastest peer (speed, log scale)")
    ax.set_title("Batches, the Python package against pykdtree, 16-D batches (above 1.0: Quorix faster)")


def single_query_plot(ax, ratios):
    import matplotlib

    works = [(w, label) for w, label in WORKS if w in ratios]
    width = 0.8 / len(DATASETS)
    colours = ["#3b6fb6", "#e07b39", "#4c9a5a", "#9a5ab0"]
    for i, (dataset, dataset_label) in enumerate(DATASETS):
        xs, ys = [], []
        for j, (w, _) in enumerate(works):
            r = ratios[w].get(dataset)
            if r:
                xs.append(j - 0.4 + width * (i + 0.5))
                ys.append(r)
        if not xs:
            continue
        ax.bar(xs, ys, width * 0.92, label=dataset_label, color=colours[i])
        for x, y in zip(xs, ys):
            ax.text(x, y * 1.03, "%.2f" % y, ha="center", va="bottom", fontsize=7, rotation=90, zorder=3,
                    bbox=dict(facecolor="white", edgecolor="none", pad=0.5, alpha=0.85))
    ax.axhline(1.0, color="black", linewidth=1.0, linestyle="--", zorder=2)
    ax.set_yscale("log")
    top = max(max(v.values()) for v in ratios.values())
    bottom = min(min(v.values()) for v in ratios.values())
    ax.set_ylim(min(0.5, bottom / 1.3), max(2.0, top * 1.6))
    ax.set_yticks([t for t in (0.1, 0.2, 0.3, 0.5, 0.7, 1.0, 1.5, 2, 3, 5, 10) if bottom / 1.3 <= t <= top * 1.6]
                  + [1.0])
    ax.get_yaxis().set_major_formatter(matplotlib.ticker.FormatStrFormatter("%g"))
    ax.get_yaxis().set_minor_formatter(matplotlib.ticker.NullFormatter())
    ax.set_xticks(range(len(works)))
    ax.set_xticklabels([label.replace(", recall", "\nrecall").replace(", ~", "\n~") for _, label in works],
                       fontsize=8)
    ax.set_ylabel("Quorix / fastest peer (speed, log scale)")
    ax.set_title("Quorix against nanoflann and FLANN, single thread (above 1.0: Quorix faster)")
    ax.legend(fontsize=8, ncol=4, loc="upper left")


if __name__ == "__main__":
    main()
