#!/usr/bin/env bash
# Installs what is needed and builds everything in the release preset. CMAKE_BUILD_PARALLEL_LEVEL, when
# set, is the number of parallel jobs (the machine may be shared); else one per processor.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
