#!/usr/bin/env bash
# Installs what is needed, runs the fuzz targets briefly (scripts/fuzz.sh), then builds and runs the whole
# test suite in the release, the ASan+UBSan and the TSan presets. Pass preset names to run only those (no
# fuzzing).
# CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL, when set, are the numbers of parallel build jobs and
# tests (the machine may be shared); else one per processor.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

presets=("$@")
fuzz=0
[ ${#presets[@]} -eq 0 ] && presets=(release asan tsan) && fuzz=1

status=0
# The fuzz targets for a short while first, so that the test runner's summary stays the last word.
if [ $fuzz -eq 1 ]; then
  echo "=== fuzz ==="
  bash scripts/fuzz.sh "${FUZZ_SECONDS:-30}" || status=1
fi
for preset in "${presets[@]}"; do
  echo "=== ${preset} ==="
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
  ctest --preset "${preset}" -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}" || status=1
done
exit $status
