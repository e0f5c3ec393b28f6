#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, the fuzz preset) and runs them all at once for a short while
# (seconds, default 30), each from its corpus folder fuzz/corpus/<name> when there is one. New inputs go to
# a scratch folder, so the kept corpus does not change. A crash, leak, timeout or hang fails the run; the
# scratch folder is then kept, with the input that failed (libFuzzer's artifact) and the log, and named.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-30}"
names=()
for source in fuzz/*.cpp; do
  names+=("$(basename "$source" .cpp)")
done
targets=("${names[@]/#/fuzz_}")

# The fuzz build has no tests: with the benchmarks on, it also checks that a benchmark built on the tests'
# helpers builds without them.
cmake --preset fuzz -DVYR_BUILD_BENCH=ON >/dev/null
cmake --build --preset fuzz -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target "${targets[@]}" bench_sdk_sessions

scratch="$(mktemp -d "${TMPDIR:-/tmp}/vyr-fuzz.XXXXXX")"
keep=0
trap '[ $keep -eq 1 ] || rm -rf "$scratch"' EXIT
pids=()
for name in "${names[@]}"; do
  corpus=()
  [ -d "fuzz/corpus/$name" ] && corpus=("fuzz/corpus/$name")
  mkdir -p "$scratch/$name" "$scratch/artifacts"
  # Artifacts (crash-, leak-, timeout-, oom-...) go beside the new inputs, never into the checkout.
  "build/fuzz/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$scratch/artifacts/$name-" "$scratch/$name" "${corpus[@]}" >"$scratch/$name.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!names[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${names[$i]}: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$scratch/${names[$i]}.log" | grep -o '[0-9]*$') runs, no fault"
  else
    echo "fuzz ${names[$i]}: FAILED"
    tail -n 60 "$scratch/${names[$i]}.log"
    keep=1
    for artifact in "$scratch/artifacts/${names[$i]}-"*; do
      [ -e "$artifact" ] && echo "fuzz ${names[$i]}: the input that failed is $artifact"
    done
    echo "fuzz ${names[$i]}: the log is $scratch/${names[$i]}.log"
    status=1
  fi
done
exit $status
