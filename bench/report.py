#!/usr/bin/env python3
"""Turns the comparison run (build/bench/results.json, from peers_bench) into
docs/benchmarks.md (tables) and docs/benchmarks.png (ratios against the best peer).

    python3 bench/report.py [results.json] [docs-dir]

With repetitions, the median of each benchmark is used; without, its single run.
Exact and sphere rows take each peer at its faster leaf size. Approximate rows take,
for each library, the fastest setting whose recall is at least RECALL.
"""
import datetime
import json
import os
import re
import subprocess
import sys

RECALL = 0.95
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


def best_of(rows, work, dataset, prefix, exact=False):
    """The fastest configuration of one library: (q/s, label) or (None, reason). The
    library is `prefix` itself with exact, otherwise also any `prefix_...` (leaf sizes)."""
    best = (None, "")
    for name, b in rows.items():
        if name.count("/") < 2:
            continue
        w, d, lib, setting = split(name)
        if w != work or d != dataset or not (lib == prefix or (not exact and lib.startswith(prefix + "_"))):
            continue
        if "error" in b:
            return None, b["error"]
        if work == "approx_k8" and b.get("recall", 0.0) < RECALL:
            continue
        rate = qps(b)
        label = lib[len(prefix):].lstrip("_").replace("leaf", "leaf ")
        if work == "approx_k8":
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
    results = sys.argv[1] if len(sys.argv) > 1 else "build/bench/results.json"
    docs = sys.argv[2] if len(sys.argv) > 2 else "docs"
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

    lines = ["# Benchmarks: Quorix and its peers", ""]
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
    lines += large_k_section(rows)
    lines += nd_section(rows)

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
    plot(ratios, os.path.join(docs, "benchmarks.png"))
    print("wrote %s and %s" % (os.path.join(docs, "benchmarks.md"), os.path.join(docs, "benchmarks.png")))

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
# What the batch rows aim at: (dataset, threads, least ratio of Quorix over the fastest peer).
BATCH_GOALS = [("dragon", 1, 1.5), ("uniform_3d", 1, 2.0)]
THREAD_SCALING_GOAL = 1.8


def ratio_text(a, b):
    return "**%.2f**" % (a / b) if a and b else "—"


def batch_section(rows):
    """Batch self-queries (k = 8) on 1 and 2 threads: Quorix, nanoflann, FLANN, scipy."""
    if not any(name.startswith("batch_k8/") for name in rows):
        return []
    lines = ["", "## Batches: self-query, k = 8, 1 and 2 threads", "",
             "Every point of the cloud is a query (the dragon's vertices in scan order; the 1M uniform points "
             "in the order they were drawn, so at random in space); queries per second of wall time. Quorix: "
             "`batch_nclosest::search_exact`, which answers the queries in the tree's leaf order and returns "
             "the rows in the caller's, on the default tree and on the leaf-ordered one (indices mapped back). "
             "nanoflann: `knnSearch` in a loop, the queries split into one contiguous share per thread, each "
             "with its own result set. FLANN: the single tree's matrix `knnSearch` with `SearchParams::cores` "
             "(OpenMP). scipy: `cKDTree.query(x, k=8, workers=threads)` on a tree built beforehand (build + "
             "query in the notes); it computes in double precision. Every row first checks its squared "
             "distances against Quorix's on a sample of queries.", "",
             "| data | threads | Quorix | Quorix, leaf-ordered | nanoflann | FLANN | scipy | Quorix / best peer "
             "| leaf-ordered / best peer | notes |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    rates = {}
    for dataset, label in BATCH_DATASETS:
        for threads in (1, 2):
            setting = "threads%d" % threads
            def get(lib, exact=True):
                best = (None, "")
                for name, b in rows.items():
                    if name.count("/") < 3:
                        continue
                    w, d, l, s = split(name)
                    if w != "batch_k8" or d != dataset or s != setting:
                        continue
                    if not (l == lib or (not exact and l.startswith(lib + "_"))):
                        continue
                    if "error" in b:
                        return None, b["error"]
                    rate = qps(b)
                    if rate and (best[0] is None or rate > best[0]):
                        best = (rate, l[len(lib):].lstrip("_").replace("leaf", "leaf "))
                return best
            q, lo = get("quorix"), get("quorix_leaf_order")
            nano, fl, sp = get("nanoflann", False), get("flann", False), get("scipy")
            both = qps(rows.get("batch_k8/%s/scipy/%s_build" % (dataset, setting)))
            if not any(x[0] or x[1] for x in (q, lo, nano, fl, sp)):
                continue
            rates[(dataset, threads)] = (q[0], lo[0])
            best_peer = max([x[0] for x in (nano, fl, sp) if x[0]] or [0]) or None
            def cell(x):
                if x[0]:
                    return "%s (%s)" % (fmt_rate(x[0]), x[1]) if x[1] else fmt_rate(x[0])
                return "— (%s)" % x[1] if x[1] else "—"
            notes = []
            if both:
                notes.append("scipy build + query %s" % fmt_rate(both))
            lines.append("| %s | %d | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                label, threads, cell(q), cell(lo), cell(nano), cell(fl), cell(sp), ratio_text(q[0], best_peer),
                ratio_text(lo[0], best_peer), "; ".join(notes)))
    # The goals, each met by the better of the two Quorix trees.
    goals = []
    for dataset, threads, goal in BATCH_GOALS:
        best_peer = None
        for name, b in rows.items():
            if name.count("/") < 3:
                continue
            w, d, l, s = split(name)
            if w == "batch_k8" and d == dataset and s == "threads%d" % threads and not l.startswith("quorix"):
                if qps(b) and (best_peer is None or qps(b) > best_peer):
                    best_peer = qps(b)
        ours = max([r for r in rates.get((dataset, threads), (None, None)) if r] or [0]) or None
        if ours and best_peer:
            r = ours / best_peer
            goals.append("%s, %d thread: %.2fx the fastest peer (goal %.1fx: %s)" % (
                dict(BATCH_DATASETS)[dataset].split(",")[0], threads, r, goal, "met" if r >= goal else "not met"))
    for dataset, label in BATCH_DATASETS:
        one, two = rates.get((dataset, 1)), rates.get((dataset, 2))
        if one and two:
            for i, tree in enumerate(("default tree", "leaf-ordered tree")):
                if one[i] and two[i]:
                    r = two[i] / one[i]
                    goals.append("%s, %s: 2 threads %.2fx 1 thread (goal %.1fx: %s)" % (
                        label.split(",")[0], tree, r, THREAD_SCALING_GOAL, "met" if r >= THREAD_SCALING_GOAL
                        else "not met"))
    if goals:
        lines += ["", "Goals (the better Quorix tree counts):", ""] + ["- " + g for g in goals]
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


def plot(ratios, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    works = [(w, label) for w, label in WORKS if w in ratios]
    fig, ax = plt.subplots(figsize=(11, 4.8), dpi=110)
    width = 0.8 / len(DATASETS)
    colours = ["#3b6fb6", "#e07b39", "#4c9a5a", "#9a5ab0"]
    for i, (dataset, dataset_label) in enumerate(DATASETS):
        xs, ys = [], []
        for j, (w, _) in enumerate(works):
            r = ratios[w].get(dataset)
            if r:
                xs.append(j - 0.4 + width * (i + 0.5))
                ys.append(r)
        bars = ax.bar(xs, ys, width * 0.92, label=dataset_label, color=colours[i])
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
    ax.set_xticks(range(len(works)))
    ax.set_xticklabels([label.replace(", recall", "\nrecall").replace(", ~", "\n~") for _, label in works],
                       fontsize=8)
    ax.set_ylabel("Quorix / fastest peer (speed, log scale)")
    ax.set_title("Quorix against nanoflann and FLANN, single thread (above 1.0: Quorix faster)")
    ax.legend(fontsize=8, ncol=4, loc="upper left")
    fig.tight_layout()
    fig.savefig(path)


if __name__ == "__main__":
    main()
