#!/usr/bin/env bash
# Churn soak: the stress tester's resident memory over a long churn against the test server on loopback,
# sampled every INTERVAL seconds once every client has started, beside the login attempts made so far.
# Flat means no growth per login: the growth per attempt from the second sample (the first is taken while the
# clients settle) to the last is printed at the end.
#
# Usage: bench/stress_tester/soak.sh   CLIENTS=300 DURATION=600 INTERVAL=30 (seconds);
#   FAIL=1 takes the database offline once the clients run, so every step of every client is a failing login;
#   BIN=folder of another build's QVZStressTester and QVZSdk.x64.so (default this tree's release build).
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/stress_tester/tester_config.sh
clients=${CLIENTS:-300}
duration=${DURATION:-600}
interval=${INTERVAL:-30}

cmake --preset release > /dev/null
cmake --build --preset release -j4 --target QVZStressTester qvz_test_server > /dev/null
bin=${BIN:-build/release/stress_tester}
bench_work 'BenchSoak.cfg'

mkfifo "$work/console"
timeout $((duration + 1800)) build/release/test_server/qvz_test_server --memory --port 0 --database Bench < "$work/console" > "$work/server" &
pids+=($!)
exec 3> "$work/console"
until grep -q "^Listening on" "$work/server"; do sleep 1; done
port=$(sed -n 's/^Listening on .*:\([0-9]*\)$/\1/p' "$work/server")
echo "user add Bench Admin bench-admin" >&3

write_tester_config "$bin/BenchSoak.cfg" "$port" 0 $((clients - 1)) \
  $'\tMinSessionTime 1\n\tMaxSessionTime 2\n\tMinReconnectDelay 0\n\tMaxReconnectDelay 1'
rm -rf "$bin/Log/BenchSoak"
timeout $((duration + 1800)) "$bin/QVZStressTester" -RunAsProgram BenchSoak > "$work/tester.out" 2>&1 &
pids+=($!)
sleep 1
tester=$(pgrep -P $! || echo $!)
# grep on the files themselves: a pipe into grep -q fails under pipefail once grep stops reading.
in_log() { grep -h "$@" "$bin/Log/BenchSoak"/*.log 2>/dev/null; }
deadline=$((SECONDS + clients / 15 + 300))
until in_log -q "Status: [0-9]* out of $clients clients connected"; do
  [ $SECONDS -lt $deadline ] || { echo "the tester did not start its clients" >&2; exit 1; }
  sleep 2
done
[ "${FAIL:-0}" = 1 ] && echo "database offline Bench" >&3

attempts() { in_log -E "^[0-9:.]*: (Client .* connected|Failed to open main session)" | wc -l; }
printf "%8s %12s %12s\n" "seconds" "VmRSS KiB" "attempts"
start=$SECONDS
first_kib=; first_attempts=; samples=0
while [ $((SECONDS - start)) -le "$duration" ]; do
  kib=$(awk '/^VmRSS/ {print $2}' "/proc/$tester/status")
  n=$(attempts)
  printf "%8d %12d %12d\n" $((SECONDS - start)) "$kib" "$n"
  samples=$((samples + 1))
  [ $samples = 2 ] && { first_kib=$kib; first_attempts=$n; }
  sleep "$interval"
done
awk -v k0="$first_kib" -v k1="$kib" -v n0="$first_attempts" -v n1="$n" \
  'BEGIN { printf "growth: %d KiB over %d attempts, %.1f bytes per attempt\n", k1 - k0, n1 - n0, (n1 > n0 ? (k1 - k0) * 1024 / (n1 - n0) : 0) }'
