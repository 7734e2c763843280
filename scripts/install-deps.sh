#!/usr/bin/env bash
# Installs the Debian packages a job needs, skipping those already present; runs
# apt-get (as root, or through sudo) only when something is missing.
#
#     bash scripts/install-deps.sh             # main: build the library and the quorix tool
#     bash scripts/install-deps.sh test        # main + what scripts/test.sh needs
#     bash scripts/install-deps.sh bench       # main + what scripts/bench.sh needs
#     bash scripts/install-deps.sh test bench  # several sets at once
set -euo pipefail

# Build the library, the tool and the examples.
main=(cmake make g++ libboost-dev libxxhash-dev zlib1g-dev libminizip-dev libfmt-dev)
# Unit and interface tests, the clang, sanitizer, fuzz and valgrind stages, the format check;
# the Python package and its tests (which compare with scipy's cKDTree).
test=(libgtest-dev libgmock-dev clang lld llvm libclang-rt-14-dev valgrind clang-format-14 python3 pkg-config
      binutils python3-dev pybind11-dev python3-numpy python3-pytest python3-scipy)
# The tests of quorix.dask: Dask and its distributed scheduler (a LocalCluster), and zarr
# for the rows written from the workers.
test+=(python3-dask python3-distributed python3-zarr)
# The install test: pip install . and python3 -m build --wheel in a venv, offline, with
# the system's setuptools and wheel.
test+=(python3-pip python3-setuptools python3-wheel python3-venv python3-build)
# The comparison with the peers and its report: scipy's cKDTree is a peer of the batch
# rows, and npm fetches the dragon scan (its `npm` package only where no npm is on the
# PATH: Node.js distributions that bundle npm conflict with Debian's); the Python
# package's benchmark (bench/python_bench.py) also runs pykdtree and Open3D.
bench=(libbenchmark-dev libnanoflann-dev libflann-dev liblz4-dev python3 python3-matplotlib python3-numpy
       python3-scipy python3-dev pybind11-dev python3-pykdtree python3-open3d)

[ $# -gt 0 ] || set -- main
packages=("${main[@]}")
for set_name in "$@"; do
  case "$set_name" in
    main) ;;
    test) packages+=("${test[@]}") ;;
    bench) packages+=("${bench[@]}"); command -v npm >/dev/null || packages+=(npm) ;;
    *) echo "usage: scripts/install-deps.sh [main|test|bench]..." >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
echo "installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
