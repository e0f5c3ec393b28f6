#!/usr/bin/env bash
# Runs the heap workloads once against each allocator - the default heap (bench_heap), glibc malloc fresh
# and after one large free (which moves its thresholds), mimalloc and jemalloc (in bench_heap_system, the
# peers preloaded) - and prints the table of ratios in Markdown. Every process is pinned to cores 4-7 (CORES=
# to change). The workloads that report their peak resident size run one per fresh process, so the peak is
# theirs. The rows whose cost is the system's (AllSizesChecked, AllSizesCalloc) run last, in fresh processes,
# the default heap and glibc in turn (PAIRS= pairs, default 3), and the medians of the whole processes' wall,
# user and system times are printed. Usage: bench/heap/run.sh [build dir, default build/release] [seconds per case]
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
min_time=${2:-0.3}
cores=${CORES:-4-7}
pairs=${PAIRS:-3}
peak_rows=('BM_PeakReplaceRandom/.*threads:1$' 'BM_PeakReplaceRandom/.*threads:8$' 'BM_HandOff/1024/' 'BM_HandOff/512/' 'BM_LargeBlocks/' 'BM_LargeBlocksLastByte/' 'BM_LargeBlocksProcessPeak/' 'BM_MixedSizes/')
system_rows=('BM_AllSizesChecked/.*threads:1$' 'BM_AllSizesChecked/.*threads:8$' 'BM_AllSizesCalloc/.*threads:1$' 'BM_AllSizesCalloc/.*threads:8$')
bench=$build/bench/heap
libdir=/usr/lib/x86_64-linux-gnu
for file in "$bench/bench_heap" "$bench/bench_heap_system" "$libdir/libmimalloc.so.2" "$libdir/libjemalloc.so.2" /usr/bin/time; do
  [ -e "$file" ] || { echo "missing $file (build the release preset; scripts/install-deps.sh installs the peers)" >&2; exit 1; }
done

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# The resident-size case runs first in a fresh process of its own, so earlier cases leave nothing behind.
run() {
  local name=$1 exe=$2 preload=$3 large_free=${4:-}
  echo "running $name" >&2
  local pin=(taskset -c "$cores")
  env ${preload:+LD_PRELOAD=$preload} ${large_free:+VYR_BENCH_LARGE_FREE=1} "${pin[@]}" "$exe" --benchmark_filter='BM_ResidentSize' \
    --benchmark_format=json --benchmark_out="$out/$name.rss.json" >/dev/null
  env ${preload:+LD_PRELOAD=$preload} ${large_free:+VYR_BENCH_LARGE_FREE=1} "${pin[@]}" "$exe" \
    --benchmark_filter='-BM_ResidentSize|BM_PeakReplaceRandom|BM_HandOff|BM_LargeBlocks|BM_MixedSizes|BM_AllSizesChecked|BM_AllSizesCalloc' \
    --benchmark_min_time="$min_time" --benchmark_format=json --benchmark_out="$out/$name.json" >/dev/null
  [ -n "$large_free" ] && return
  local i=0
  for row in "${peak_rows[@]}"; do
    env ${preload:+LD_PRELOAD=$preload} "${pin[@]}" "$exe" --benchmark_filter="$row" \
      --benchmark_format=json --benchmark_out="$out/$name.peak$i.json" >/dev/null
    i=$((i + 1))
  done
}
run default "$bench/bench_heap" ""
run glibc "$bench/bench_heap_system" ""
run glibc-large-free "$bench/bench_heap_system" "" 1
run mimalloc "$bench/bench_heap_system" "$libdir/libmimalloc.so.2"
run jemalloc "$bench/bench_heap_system" "$libdir/libjemalloc.so.2"

# Whole processes, the default heap and glibc in turn: wall, user and system seconds and peak KiB, one line a run.
i=0
for row in "${system_rows[@]}"; do
  for pair in $(seq "$pairs"); do
    for name in default glibc; do
      exe=$bench/bench_heap_system
      [ "$name" = default ] && exe=$bench/bench_heap
      echo "running $row ($name, pair $pair)" >&2
      /usr/bin/time -f "$i $name %e %U %S %M" -a -o "$out/system.txt" taskset -c "$cores" "$exe" --benchmark_filter="$row" >/dev/null
    done
  done
  i=$((i + 1))
done

python3 - "$out" "${#peak_rows[@]}" "${system_rows[@]}" <<'PY'
import json, re, statistics, sys
out = sys.argv[1]
n_peak = int(sys.argv[2])
system_rows = sys.argv[3:]
names = ["default", "glibc", "glibc-large-free", "mimalloc", "jemalloc"]

def load(path):
    with open(path) as f:
        return {b["name"]: b for b in json.load(f)["benchmarks"] if b.get("run_type", "iteration") == "iteration"}

times = {n: load(f"{out}/{n}.json") for n in names}
rss = {n: load(f"{out}/{n}.rss.json") for n in names}

def fmt_time(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"

print("Time per round (real time; a round is one benchmark iteration). Peer columns: the peer's time divided")
print("by the default heap's (below 1: the peer is faster).\n")
print("| workload | default heap | glibc | glibc after a large free | mimalloc | jemalloc |")
print("|---|---:|---:|---:|---:|---:|")
for name, base in times["default"].items():
    t0 = base["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[base["time_unit"]]
    cells = [fmt_time(t0)]
    for n in names[1:]:
        b = times[n].get(name)
        if not b:
            cells.append("-")
            continue
        t = b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
        cells.append(f"{t / t0:.2f}")
    print(f"| {name.replace('/real_time', '')} | " + " | ".join(cells) + " |")

print("\nResident size above the start, in MiB, for 256 MiB of mixed blocks (all written):\n")
print("| allocator | peak | half freed | all freed |")
print("|---|---:|---:|---:|")
for n in names:
    b = next(iter(rss[n].values()))
    print(f"| {n if n != 'default' else 'default heap'} | {b['peak_MiB']:.1f} | {b['half_freed_MiB']:.1f} | {b['all_freed_MiB']:.1f} |")

peers = ["default", "glibc", "mimalloc", "jemalloc"]
peak = {n: {} for n in peers}
for n in peers:
    for i in range(n_peak):
        peak[n].update(load(f"{out}/{n}.peak{i}.json"))

print("\nWorkloads one per fresh process: time per operation and the peak resident size above the start of the workload.")
print("Peer columns: ns per operation / peak KiB, then the default heap's time and peak over the peer's.\n")
print("| workload | default heap | glibc | mimalloc | jemalloc |")
print("|---|---:|---:|---:|---:|")
for name, base in peak["default"].items():
    t0 = 1e9 / base["items_per_second"]
    p0 = base["peak_KiB"]
    cells = [f"{t0:.0f} ns / {p0:,.0f} KiB"]
    for n in peers[1:]:
        b = peak[n].get(name)
        if not b:
            cells.append("-")
            continue
        t = 1e9 / b["items_per_second"]
        p = b["peak_KiB"]
        cells.append(f"{t:.0f} / {p:,.0f} ({t0 / t:.2f} x, {p0 / p:.2f} x)")
    if "process_peak_KiB" in base:
        cells = [c.replace(" KiB", f" KiB ({base['process_peak_KiB']:,.0f} whole)") if i == 0 else c for i, c in enumerate(cells)]
    print(f"| {re.sub(r'/iterations:[0-9]+|/real_time', '', name)} | " + " | ".join(cells) + " |")

runs = {}
with open(f"{out}/system.txt") as f:
    for line in f:
        row, name, wall, user, sys_s, peak = line.split()
        runs.setdefault((int(row), name), []).append((float(wall), float(user), float(sys_s), float(peak)))
print("\nWhole processes, the default heap and glibc in turn: medians of wall, user and system seconds and peak KiB;")
print("the ratio columns are the medians of the pairs' ratios (default heap over glibc).\n")
print("| workload | default heap | glibc | wall | system |")
print("|---|---:|---:|---:|---:|")
for i, row in enumerate(system_rows):
    a, b = runs.get((i, "default"), []), runs.get((i, "glibc"), [])
    if not a or not b:
        continue
    med = lambda rs, k: statistics.median(r[k] for r in rs)
    cell = lambda rs: f"{med(rs, 0):.2f} / {med(rs, 1):.2f} / {med(rs, 2):.2f} s, {med(rs, 3):,.0f} KiB"
    ratio = lambda k: statistics.median(x[k] / y[k] for x, y in zip(a, b) if y[k] > 0)
    print(f"| {row.replace('.*', '').rstrip('$')} | {cell(a)} | {cell(b)} | {ratio(0):.2f} | {ratio(2):.2f} |")
PY
