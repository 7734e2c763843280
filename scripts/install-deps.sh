#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and benchmarks with, skipping
# those already present.
set -euo pipefail

packages=(cmake make g++ clang lld pkg-config python3 libboost-dev libgtest-dev libgmock-dev libbenchmark-dev
          libnanoflann-dev libflann-dev libclang-rt-14-dev llvm valgrind)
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
