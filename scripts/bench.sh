#!/usr/bin/env bash
# Builds the benchmarks (Release) in build/bench and runs them all, single-threaded,
# writing Google Benchmark's JSON to build/bench/results.json. Extra arguments go to
# every benchmark executable (e.g. --benchmark_filter=knn).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQUORIX_BUILD_BENCHMARKS=ON \
  -DQUORIX_BUILD_TESTS=OFF -DQUORIX_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build/bench -j"$jobs"

# One JSON file per executable, then merged into one list of benchmarks.
results=()
for exe in build/bench/bench/*_bench; do
  [ -x "$exe" ] || continue
  out="build/bench/$(basename "$exe").json"
  "$exe" --benchmark_out="$out" --benchmark_out_format=json "$@"
  results+=("$out")
done

python3 - "build/bench/results.json" "${results[@]}" <<'PY'
import json, sys
merged = None
for path in sys.argv[2:]:
    with open(path) as f:
        data = json.load(f)
    if merged is None:
        merged = data
    else:
        merged["benchmarks"].extend(data["benchmarks"])
with open(sys.argv[1], "w") as f:
    json.dump(merged or {"benchmarks": []}, f, indent=2)
PY
echo "results: build/bench/results.json"
