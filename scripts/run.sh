#!/usr/bin/env bash
# The main job: builds the library and the quorix tool, then runs its demo (exact,
# approximate and sphere searches over a generated cloud of a million 3-D points).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh main
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQUORIX_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j"$(nproc)" --target quorix_cli
./build/release/tools/quorix demo
