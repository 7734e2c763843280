#!/usr/bin/env bash
# The quorix program end to end on the dragon scan (437,645 points), all figures from
# one run so that their ratios hold on a shared machine:
#   - self-query k = 8 written to a CSV file, 2 threads against 1;
#   - the program (read, build, answer, write CSV or .npz) against scipy's cKDTree
#     building and querying the same points in Python (the time of np.load, the build
#     and the query, measured inside the interpreter, so Python's start-up and imports
#     are not counted against scipy);
#   - peak memory at 64 threads against 1, for k = 8 and for a sphere search.
# Wall times are the best of REPEATS runs (default 3).
#
#     bash bench/cli_bench.sh [path/to/quorix] [path/to/dragon.f32]
#
# Needs /usr/bin/time, /usr/bin/python3 with numpy and scipy (scripts/install-deps.sh
# bench) and the flat float32 file of the scan that scripts/bench.sh fetches. Not run
# by CI: it measures, it checks nothing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
quorix=${1:-$root/build/test/tools/quorix}
dragon=${2:-$root/build/bench/data/dragon.f32}
repeats=${REPEATS:-3}
radius=${RADIUS:-0.002}
python=/usr/bin/python3

[ -x "$quorix" ] || { echo "no quorix program at $quorix (build it first)" >&2; exit 2; }
[ -f "$dragon" ] || { echo "no dragon scan at $dragon (scripts/bench.sh fetches it)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$python" -c 'import sys, numpy as np; np.save(sys.argv[2], np.fromfile(sys.argv[1], dtype="<f4").reshape(-1, 3))' \
  "$dragon" "$work/dragon.npy"

# Best wall time (s) and the largest peak RSS (kB) of `repeats` runs of a command.
measure() {
  local best="" peak=0 t m
  for _ in $(seq "$repeats"); do
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null
    read -r t m <"$work/time"
    if [ -z "$best" ] || awk "BEGIN { exit !($t < $best) }"; then best=$t; fi
    [ "$m" -gt "$peak" ] && peak=$m
  done
  echo "$best $peak"
}

ratio() { awk "BEGIN { printf \"%.2f\", $1 / $2 }"; }

scipy_seconds() {  # $1: workers
  "$python" - "$work/dragon.npy" "$1" "$repeats" <<'EOF'
import sys, time
import numpy as np
from scipy.spatial import cKDTree
path, workers, repeats = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
best = None
for _ in range(repeats):
    start = time.perf_counter()
    points = np.load(path)
    tree = cKDTree(points)
    distances, indices = tree.query(points, k=8, workers=workers)
    elapsed = time.perf_counter() - start
    best = elapsed if best is None else min(best, elapsed)
print("%.3f" % best)
EOF
}

echo "quorix end to end on the dragon ($(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)), best of $repeats"
read -r j1 m1 < <(measure "$quorix" knn -k 8 -j 1 -o "$work/out.csv" "$work/dragon.npy")
read -r j2 _ < <(measure "$quorix" knn -k 8 -j 2 -o "$work/out.csv" "$work/dragon.npy")
read -r z1 _ < <(measure "$quorix" knn -k 8 -j 1 -o "$work/out.npz" "$work/dragon.npy")
read -r z2 _ < <(measure "$quorix" knn -k 8 -j 2 -o "$work/out.npz" "$work/dragon.npy")
read -r _ m64 < <(measure "$quorix" knn -k 8 -j 64 -o "$work/out.csv" "$work/dragon.npy")
read -r r1 rm1 < <(measure "$quorix" radius --radius "$radius" -j 1 -o "$work/out.csv" "$work/dragon.npy")
read -r _ rm64 < <(measure "$quorix" radius --radius "$radius" -j 64 -o "$work/out.csv" "$work/dragon.npy")
s1=$(scipy_seconds 1)
s2=$(scipy_seconds 2)

printf "%-46s %8s %8s\n" "" "-j 1" "-j 2"
printf "%-46s %7ss %7ss   2 threads: %sx\n" "knn -k 8, CSV file" "$j1" "$j2" "$(ratio "$j1" "$j2")"
printf "%-46s %7ss %7ss   2 threads: %sx\n" "knn -k 8, .npz file" "$z1" "$z2" "$(ratio "$z1" "$z2")"
printf "%-46s %7ss %7ss   (workers 1 and 2)\n" "scipy cKDTree load + build + query k = 8" "$s1" "$s2"
printf "%-46s %8sx %7sx\n" "CSV end to end against scipy (goal 1.5x)" "$(ratio "$s1" "$j1")" "$(ratio "$s2" "$j2")"
printf "%-46s %8sx %7sx\n" ".npz end to end against scipy (goal 2x)" "$(ratio "$s1" "$z1")" "$(ratio "$s2" "$z2")"
printf "%-46s %s kB at -j 1, %s kB at -j 64: %sx\n" "peak RSS, knn -k 8" "$m1" "$m64" "$(ratio "$m64" "$m1")"
printf "%-46s %s kB at -j 1, %s kB at -j 64: %sx (%ss at -j 1, %s rows)\n" "peak RSS, radius $radius" "$rm1" "$rm64" \
  "$(ratio "$rm64" "$rm1")" "$r1" "$(($(wc -l <"$work/out.csv") - 1))"
