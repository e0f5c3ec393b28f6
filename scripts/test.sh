#!/usr/bin/env bash
# Installs what is needed, then builds and runs the whole test suite in the release and the
# ASan+UBSan presets. Pass preset names to run only those. CMAKE_BUILD_PARALLEL_LEVEL and
# CTEST_PARALLEL_LEVEL, when set, are the numbers of parallel build jobs and tests (the machine may be
# shared); else one per processor.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(release asan)

status=0
for preset in "${presets[@]}"; do
  echo "=== ${preset} ==="
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
  ctest --preset "${preset}" -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}" || status=1
done
exit $status
