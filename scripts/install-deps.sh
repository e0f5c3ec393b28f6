#!/usr/bin/env bash
# Installs from Debian 12's packages what is missing. "run": what building and running the stress tester,
# its SDK library and the test server needs (scripts/run.sh). "all" (the default): that and everything the
# tests, the sanitizer and clang builds and the benchmarks need (scripts/build.sh, scripts/test.sh, CI).
set -euo pipefail

run_packages=(
  build-essential g++ cmake ninja-build pkg-config
  libpng-dev libjpeg62-turbo-dev zlib1g-dev libsqlite3-dev libsodium-dev libiberty-dev
)
# Tests: GoogleTest, the clang preset and its sanitizer runtime, gdb and valgrind for the crash and heap
# tests, Locust for the clients bench. Benchmarks: Google Benchmark, the peers they are measured against, and
# time for the whole-process rows.
all_packages=(
  "${run_packages[@]}" git clang libclang-rt-14-dev
  libgtest-dev libgmock-dev gdb valgrind python3-locust
  libbenchmark-dev libfmt-dev libicu-dev libutfcpp-dev libinih-dev libmimalloc-dev libjemalloc-dev time
)

case "${1:-all}" in
  run) packages=("${run_packages[@]}") ;;
  all) packages=("${all_packages[@]}") ;;
  *) echo "usage: $0 [run|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps.sh: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
