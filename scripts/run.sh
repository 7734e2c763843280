#!/usr/bin/env bash
# The main job: builds the library and runs the example over a generated cloud.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQUORIX_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j"$(nproc)"
./build/release/examples/quorix_nearest
