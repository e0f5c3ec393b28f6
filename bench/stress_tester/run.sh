#!/usr/bin/env bash
# Clients held: the stress tester's CPU and resident memory per client at each size (default 1000, 10000
# and 18000 clients, and 18000 as two instances with disjoint client ranges against one server), beside
# the wake-up floor (the same number of threads on their own wake events, signalled by the timer thread
# every 0.1 s) and beside Locust with as many users, each holding one TCP connection to a loopback echo
# server and exchanging one byte every 0.1 s. Every process is measured from outside over the same window
# once all its clients are in place: CPU from /proc/PID/stat, memory as VmRSS.
# Usage: bench/stress_tester/run.sh [SIZE...]   (WINDOW=seconds, default 10; SPLIT=clients of the two-instance
# case, default 18000, empty to skip it; LOCUST_ONLY=1 or TESTER_ONLY=1 measures only that one)
set -euo pipefail
cd "$(dirname "$0")/../.."
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(1000 10000 18000)
window=${WINDOW:-10}
hz=$(getconf CLK_TCK)

cmake --preset release > /dev/null
cmake --build --preset release -j4 --target QVZStressTester qvz_test_server bench_wake_floor bench_echo_server > /dev/null
ulimit -n "$(ulimit -Hn)"
bin=build/release/stress_tester
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -f "$bin"/BenchHeld*.cfg
  rm -rf "$work"
}
trap cleanup EXIT

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
# Cores used and KiB resident of the processes over the window, summed.
measure() {
  local before=0 after=0 kib=0 pid
  for pid in "$@"; do before=$((before + $(ticks "$pid"))); done
  sleep "$window"
  for pid in "$@"; do after=$((after + $(ticks "$pid"))); kib=$((kib + $(rss "$pid"))); done
  awk -v t=$((after - before)) -v hz="$hz" -v w="$window" -v k="$kib" 'BEGIN { printf "%.3f %d", t / hz / w, k }'
}
wait_for() { # file pattern seconds
  local deadline=$((SECONDS + $3))
  until grep -q "$2" "$1" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || { echo "timed out waiting for '$2' in $1" >&2; return 1; }
    sleep 1
  done
}

start_server() {
  mkfifo "$work/console.$1"
  build/release/test_server/qvz_test_server --memory --port 0 --database Bench < "$work/console.$1" > "$work/server.$1" &
  pids+=($!); server_pid=$!
  exec 3> "$work/console.$1"
  wait_for "$work/server.$1" "^Listening on" 20
  port=$(sed -n 's/^Listening on .*:\([0-9]*\)$/\1/p' "$work/server.$1")
  echo "user add Bench Admin bench-admin" >&3
}

# One tester instance for the client numbers [$2, $3]; its pid in tester_pid.
start_tester() {
  local name="BenchHeld$1"
  cat > "$bin/$name.cfg" <<CFG
Host 127.0.0.1
Port $port
Database Bench
User Admin
Password bench-admin
TestSettings
{
	ClientsFrom $2
	ClientsTo $3
	StatusInterval 5
}
CFG
  rm -rf "$bin/Log/$name"
  "$bin/QVZStressTester" -RunAsProgram "$name" > "$work/$name.out" 2>&1 &
  pids+=($!); tester_pid=$!
}

log_of() { cat "$bin/Log/BenchHeld$1"/*.log 2>/dev/null; }
wait_held() { # name count
  local deadline=$((SECONDS + $2 / 15 + 300))
  until log_of "$1" | grep -q "Status: $2 out of $2 clients connected"; do
    [ $SECONDS -lt $deadline ] || { echo "tester $1 did not hold $2 clients" >&2; return 1; }
    sleep 2
  done
}

stop() { for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done; }

printf "%-22s %8s %12s %14s %12s\n" "case" "clients" "cores" "mcore/client" "KiB/client"
report() { # case clients "cores kib"
  set -- "$1" "$2" $3
  awk -v c="$1" -v n="$2" -v cores="$3" -v kib="$4" 'BEGIN { printf "%-22s %8d %12.3f %14.4f %12.1f\n", c, n, cores, cores * 1000 / n, kib / n }'
}

run_locust() {
  local n=$1
  build/release/bench/stress_tester/bench_echo_server > "$work/echo.$n" &
  echo_pid=$!; pids+=($echo_pid)
  wait_for "$work/echo.$n" "^listening" 20
  echo_port=$(sed -n 's/^listening //p' "$work/echo.$n")
  ECHO_PORT=$echo_port /usr/bin/locust -f bench/stress_tester/locustfile.py --headless -u "$n" -r 500 \
    --run-time $((n / 500 + window + 30))s --only-summary --loglevel INFO > "$work/locust.$n" 2>&1 &
  locust_pid=$!; pids+=($locust_pid)
  wait_for "$work/locust.$n" "All users spawned" $((n / 100 + 120))
  sleep 2
  report "locust" "$n" "$(measure $locust_pid)"
  stop $locust_pid $echo_pid
  # Whether its users kept their pace: the exchanges per second it reached, of n x 10 asked for.
  awk -v n="$n" '/Aggregated/ { printf "%-22s %8d %12s exchanges/s %s of %d\n", "  locust pace", n, "", $(NF - 1), n * 10; exit }' "$work/locust.$n"
}

for n in "${sizes[@]}"; do
  [ -n "${LOCUST_ONLY:-}" ] && { run_locust "$n"; continue; }
  if [ -z "${TESTER_ONLY:-}" ]; then
  # The floor.
  build/release/bench/stress_tester/bench_wake_floor "$n" > "$work/floor.$n" &
  floor_pid=$!; pids+=($floor_pid)
  wait_for "$work/floor.$n" "^ready" 120
  sleep 2
  report "wake-up floor" "$n" "$(measure $floor_pid)"
  stop $floor_pid
  fi

  # The stress tester, one instance.
  start_server "$n"
  start_tester "$n" 0 $((n - 1))
  wait_held "$n" "$n"
  report "stress tester" "$n" "$(measure $tester_pid)"
  report "  with the server" "$n" "$(measure $tester_pid $server_pid)"
  stop $tester_pid $server_pid
  exec 3>&-

  [ -z "${TESTER_ONLY:-}" ] && run_locust "$n"
done

# The scale-out: two instances with disjoint client ranges against one server.
if [ -n "${SPLIT-18000}" ]; then
  n=${SPLIT-18000}
  start_server split
  start_tester A 0 $((n / 2 - 1)); a_pid=$tester_pid
  # The second instance starts once the first has made the shared project, so that only one is made.
  until log_of A | grep -q "users, "; do sleep 1; done
  start_tester B $((n / 2)) $((n - 1)); b_pid=$tester_pid
  wait_held A $((n / 2))
  wait_held B $((n - n / 2))
  report "two testers" "$n" "$(measure $a_pid $b_pid)"
  stop $a_pid $b_pid $server_pid
fi
