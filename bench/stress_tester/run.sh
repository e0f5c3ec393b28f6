#!/usr/bin/env bash
# Clients held and clients churning, the stress tester beside its peers, measured from outside: CPU from
# /proc/PID/stat over the same window once every client is in place, memory as VmRSS.
#
# Hold (default sizes 1000, 10000 and 18000; HOLD=0 skips it): per size
#   - the wake-up floor: as many plain threads with the clients' stack size, each blocked in a futex wait,
#     released by one timer thread every 0.1 s (bench_wake_floor, nothing of the library linked);
#   - the stress tester holding that many sessions against the test server (pings only, no session end);
#   - Locust with as many users speaking the SDK's wire protocol (locustfile_sdk.py), against the same
#     server, the same users, after the tester;
#   - Locust with as many users exchanging a byte every 0.1 s with an echo server (locustfile.py): a
#     different workload, kept as the earlier reference (ECHO=0 skips it).
#   Memory per client is marginal: (resident at N - resident with 1 client) / (N - 1), the 1-client figure
#   measured once per process kind.
# Churn (CHURN=clients, default 1000; empty skips it): sessions of 1-2 s, reconnect delay 0-1 s, the
#   tester and Locust one after the other against one server; CPU per login over the window, and per login
#   the context switches (summed over the process's threads from /proc) and the futex calls (perf stat on
#   the futex tracepoint over the same window; "-" without perf or its rights).
# Two instances (SPLIT=clients, default empty): 18000 as two testers with disjoint ranges on one server.
#
# Usage: bench/stress_tester/run.sh [SIZE...]   WINDOW=seconds (default 10); LOAD=n runs n CPU-bound
# threads beside every measured process (the floor and the peers too), from the start, or with
# LOAD_AT=window only over each measuring window (after 3 s to settle), so that a large set-up is not slowed,
# or LOAD_AT=both: the floor and the tester measured quiet and then over a window with the load (rows "+ load");
# FLOOR_LAST=1 measures the floor after the tester (beside the same load); LOCUST_ONLY=1 / TESTER_ONLY=1;
# BUILD=folder holding a copy of the release build's stress_tester/, test_server/ and bench/stress_tester/
# (default: this tree's build/release, built first).
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/stress_tester/tester_config.sh
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(1000 10000 18000)
[ "${HOLD:-1}" = 0 ] && sizes=()
window=${WINDOW:-10}
churn=${CHURN-1000}
hz=$(getconf CLK_TCK)

build=${BUILD:-build/release}
if [ -z "${BUILD:-}" ]; then
  cmake --preset release > /dev/null
  cmake --build --preset release -j4 --target QVZStressTester qvz_test_server bench_wake_floor bench_echo_server > /dev/null
fi
bin=$build/stress_tester
bench_work 'BenchHeld*.cfg'

# CPU-bound threads beside the measured processes, bounded in time like everything here.
load_pids=()
start_load() {
  for ((i = 0; i < ${LOAD:-0}; ++i)); do
    timeout 7200 bash -c 'while :; do :; done' > /dev/null 2>&1 &
    load_pids+=($!); pids+=($!)
  done
}
stop_load() {
  for pid in "${load_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  load_pids=()
}
[ -n "${LOAD_AT:-}" ] || start_load
# The load settings of a case's measuring windows, in order.
windows() { [ "${LOAD_AT:-}" = both ] && echo "quiet window" || echo "${LOAD_AT:-start}"; }
label() { [ "${LOAD_AT:-}" = both ] && [ "$1" = window ] && echo " + load" || true; }

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
# Cores used and KiB resident of the processes over the window, summed.
measure() {
  local before=0 after=0 kib=0 pid
  [ "${LOAD_AT:-}" = window ] && { start_load; sleep 3; }
  for pid in "$@"; do before=$((before + $(ticks "$pid"))); done
  sleep "$window"
  for pid in "$@"; do after=$((after + $(ticks "$pid"))); kib=$((kib + $(rss "$pid"))); done
  [ "${LOAD_AT:-}" = window ] && stop_load
  awk -v t=$((after - before)) -v hz="$hz" -v w="$window" -v k="$kib" 'BEGIN { printf "%.3f %d", t / hz / w, k }'
}
# Context switches of every thread of the process, voluntary and not.
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^(non)?voluntary_ctxt_switches/ { n += $2 } END { print n + 0 }'; }
# As measure, for one process, followed by its context switches and futex calls over the window.
measure_counted() { # pid
  local s0 s1 m futex=-
  s0=$(switches "$1")
  perf stat -x, -e syscalls:sys_enter_futex -o "$work/futex.$1" -p "$1" -- sleep "$window" > /dev/null 2>&1 &
  local perf_pid=$!
  m=$(measure "$1")
  s1=$(switches "$1")
  wait $perf_pid 2>/dev/null || true
  [ -s "$work/futex.$1" ] && futex=$(awk -F, '/sys_enter_futex/ && $1 ~ /^[0-9]+$/ { print $1 }' "$work/futex.$1")
  echo "$m $((s1 - s0)) ${futex:--}"
}
# The churn row: case clients "cores kib switches futex" logins.
churn_report() {
  set -- "$1" "$2" $3 "$4"
  awk -v c="$1" -v n="$2" -v cores="$3" -v cs="$5" -v fx="$6" -v l="$7" -v w="$window" 'BEGIN {
    printf "%-24s %8d %10.3f %10.1f logins/s %8.3f ms CPU per login", c, n, cores, l / w, l ? cores * w * 1000 / l : 0
    printf " %6.2f switches %6s futex calls per login\n", l ? cs / l : 0, (fx != "-" && l) ? sprintf("%.2f", fx / l) : "-" }'
}
wait_for() { # file pattern seconds
  local deadline=$((SECONDS + $3))
  until grep -q "$2" "$1" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || { echo "timed out waiting for '$2' in $1" >&2; return 1; }
    sleep 1
  done
}
stop() { for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done; }

server_pid=
start_server() { # users
  mkfifo "$work/console.$1"
  $build/test_server/qvz_test_server --memory --port 0 --database Bench < "$work/console.$1" > "$work/server.$1" &
  pids+=($!); server_pid=$!
  exec 3> "$work/console.$1"
  wait_for "$work/server.$1" "^Listening on" 20
  port=$(sed -n 's/^Listening on .*:\([0-9]*\)$/\1/p' "$work/server.$1")
  echo "user add Bench Admin bench-admin" >&3
}
stop_server() { stop $server_pid; exec 3>&-; }

# One tester instance for the client numbers [$2, $3] with extra test settings $4; its pid in tester_pid.
start_tester() {
  local name="BenchHeld$1"
  write_tester_config "$bin/$name.cfg" "$port" "$2" "$3" "${4:-}"
  rm -rf "$bin/Log/$name"
  "$bin/QVZStressTester" -RunAsProgram "$name" > "$work/$name.out" 2>&1 &
  pids+=($!); tester_pid=$!
}
# grep on the files themselves: a pipe into grep -q fails under pipefail once grep stops reading.
in_log() { local name=$1; shift; grep -h "$@" "$bin/Log/BenchHeld$name"/*.log 2>/dev/null; }
# The log's lines as text: its files end lines with CR LF.
log_lines() { in_log "$1" "" | tr -d '\r'; }
wait_held() { # name count
  local deadline=$((SECONDS + $2 / 15 + 300))
  until in_log "$1" -q "Status: $2 out of $2 clients connected"; do
    [ $SECONDS -lt $deadline ] || { echo "tester $1 did not hold $2 clients" >&2; return 1; }
    sleep 2
  done
}

# Locust with the SDK users; $1 users, the rest of the arguments are environment settings.
start_locust_sdk() {
  local n=$1; shift
  env SDK_PORT="$port" LOGIN_COUNT_FILE="$work/logins" "$@" /usr/bin/locust -f bench/stress_tester/locustfile_sdk.py \
    --headless -u "$n" -r 500 --run-time $((n / 500 + 3 * window + 120))s --only-summary --loglevel INFO \
    > "$work/locust_sdk.$n" 2>&1 &
  locust_pid=$!; pids+=($locust_pid)
  wait_for "$work/locust_sdk.$n" "All users spawned" $((n / 100 + 120))
}

printf "%-24s %8s %10s %14s %12s %12s\n" "case" "clients" "cores" "mcore/client" "KiB/client" "marginal KiB"
declare -A one_client_kib
report() { # case clients "cores kib"
  set -- "$1" "$2" $3
  local one=${one_client_kib[$1]:-}
  awk -v c="$1" -v n="$2" -v cores="$3" -v kib="$4" -v one="$one" 'BEGIN {
    m = (one != "" && n > 1) ? sprintf("%12.1f", (kib - one) / (n - 1)) : sprintf("%12s", "-")
    printf "%-24s %8d %10.3f %14.4f %12.1f %s\n", c, n, cores, cores * 1000 / n, kib / n, m }'
}
# Resident KiB with one client, for the marginal column.
baseline() { # case "cores kib"
  set -- "$1" $2
  one_client_kib[$1]=$3
}

floor_case() { # n; prints the row unless $2 is "baseline"
  $build/bench/stress_tester/bench_wake_floor "$1" > "$work/floor.$1" &
  floor_pid=$!; pids+=($floor_pid)
  wait_for "$work/floor.$1" "^ready" 120
  sleep 2
  local m at
  if [ "${2:-}" = baseline ]; then
    baseline "wake-up floor" "$(LOAD_AT=quiet measure $floor_pid)"
  else
    for at in $(windows); do report "wake-up floor$(label $at)" "$1" "$(LOAD_AT=$at measure $floor_pid)"; done
  fi
  stop $floor_pid
}

tester_hold_case() { # n [baseline]
  start_tester "H$1" 0 $(($1 - 1))
  wait_held "H$1" "$1"
  sleep 2
  local at
  if [ "${2:-}" = baseline ]; then
    baseline "stress tester" "$(LOAD_AT=quiet measure $tester_pid)"
  else
    for at in $(windows); do
      report "stress tester$(label $at)" "$1" "$(LOAD_AT=$at measure $tester_pid)"
      report "  with the server" "$1" "$(LOAD_AT=$at measure $tester_pid $server_pid)"
    done
  fi
  # The names its clients logged in with, for Locust's users.
  log_lines "H$1" | sed -n 's/^[0-9:.]*: Client \(.*\) connected$/\1/p' | sort -u > "$work/names.$1"
  stop $tester_pid
}

locust_hold_case() { # n [baseline]
  start_locust_sdk "$1" SDK_USER_NAMES="$work/names.$1"
  # Measured once every user holds its session: logins still under way would count as holding cost.
  local deadline=$((SECONDS + $1 / 20 + 300))
  until [ "$(cat "$work/logins" 2>/dev/null || echo 0)" -ge "$1" ]; do
    [ $SECONDS -lt $deadline ] || { echo "locust: $(cat "$work/logins" 2>/dev/null || echo 0) of $1 users logged in" >&2; break; }
    sleep 1
  done
  sleep 5
  local before m after
  before=$(cat "$work/logins")
  m=$(measure $locust_pid)
  after=$(cat "$work/logins")
  stop $locust_pid
  rm -f "$work/logins"
  if [ "${2:-}" = baseline ]; then baseline "locust, SDK protocol" "$m"; else report "locust, SDK protocol" "$1" "$m"; fi
  # Logins in the window: none when every session was held throughout.
  [ "$after" -eq "$before" ] || echo "  locust logins in the window: $((after - before))"
}

echo_case() { # n
  $build/bench/stress_tester/bench_echo_server > "$work/echo.$1" &
  echo_pid=$!; pids+=($echo_pid)
  wait_for "$work/echo.$1" "^listening" 20
  ECHO_PORT=$(sed -n 's/^listening //p' "$work/echo.$1") /usr/bin/locust -f bench/stress_tester/locustfile.py --headless -u "$1" -r 500 \
    --run-time $(($1 / 500 + window + 30))s --only-summary --loglevel INFO > "$work/locust.$1" 2>&1 &
  local locust_pid=$!; pids+=($locust_pid)
  wait_for "$work/locust.$1" "All users spawned" $(($1 / 100 + 120))
  sleep 2
  report "locust, echo (other)" "$1" "$(measure $locust_pid)"
  stop $locust_pid $echo_pid
  # Whether its users kept their pace: the exchanges per second it reached, of n x 10 asked for.
  awk -v n="$1" '/Aggregated/ { printf "%-24s %8d %10s exchanges/s %s of %d\n", "  echo pace", n, "", $(NF - 1), n * 10; exit }' "$work/locust.$1"
}

if [ ${#sizes[@]} -gt 0 ]; then
  largest=0
  for n in "${sizes[@]}"; do [ "$n" -gt "$largest" ] && largest=$n; done
  # One server for every hold case, its users made once by the tester's first set-up.
  start_server hold
  [ -z "${LOCUST_ONLY:-}" ] && floor_case 1 baseline
  tester_hold_case 1 baseline
  [ -z "${TESTER_ONLY:-}" ] && locust_hold_case 1 baseline
  for n in "${sizes[@]}"; do
    [ -z "${LOCUST_ONLY:-}" ] && [ -z "${FLOOR_LAST:-}" ] && floor_case "$n"
    [ -z "${LOCUST_ONLY:-}" ] && tester_hold_case "$n"
    [ -z "${LOCUST_ONLY:-}" ] && [ -n "${FLOOR_LAST:-}" ] && floor_case "$n"
    if [ -z "${TESTER_ONLY:-}" ]; then
      # Its users exist once the tester has held as many clients.
      if [ -n "${LOCUST_ONLY:-}" ]; then
        start_tester "H$n" 0 $((n - 1)); wait_held "H$n" "$n"; stop $tester_pid
        log_lines "H$n" | sed -n 's/^[0-9:.]*: Client \(.*\) connected$/\1/p' | sort -u > "$work/names.$n"
      fi
      locust_hold_case "$n"
      [ "${ECHO:-1}" != 0 ] && echo_case "$n"
    fi
  done
  stop_server
fi

# Churn: logins counted over the window, the tester's from its log lines' stamps, Locust's from its count.
if [ -n "$churn" ]; then
  start_server churn
  churn_settings=$'\tMinSessionTime 1\n\tMaxSessionTime 2\n\tMinReconnectDelay 0\n\tMaxReconnectDelay 1'
  if [ -z "${LOCUST_ONLY:-}" ] || [ -z "${TESTER_ONLY:-}" ]; then
    # The users, made by a tester that holds them once.
    start_tester "C$churn" 0 $((churn - 1)) "$churn_settings"
    # Measured once every client has started (a status line with no start still to come), as Locust once all its
    # users are spawned: thread starts in the window would count as logins' cost, and fewer clients churn.
    deadline=$((SECONDS + churn / 15 + 300))
    until in_log "C$churn" -qE "Status: [0-9]+ out of $churn clients connected"$'\r?$'; do
      [ $SECONDS -lt $deadline ] || { echo "churn tester did not start" >&2; exit 1; }
      sleep 2
    done
    sleep 5
    from=$(date +%T.%3N)
    m=$(measure_counted $tester_pid)
    to=$(date +%T.%3N)
    stop $tester_pid
    logins=$(log_lines "C$churn" | awk -v a="$from" -v b="$to" '/^[0-9:.]*: Client .* connected$/ { t = substr($0, 1, 12); if (t >= a && t < b) ++n } END { print n + 0 }')
    churn_report "stress tester, churn" "$churn" "$m" "$logins"
  fi
  if [ -z "${TESTER_ONLY:-}" ]; then
    start_locust_sdk "$churn" MIN_SESSION=1 MAX_SESSION=2 MIN_DELAY=0 MAX_DELAY=1
    sleep 5
    before=$(cat "$work/logins")
    m=$(measure_counted $locust_pid)
    after=$(cat "$work/logins")
    stop $locust_pid
    churn_report "locust, SDK churn" "$churn" "$m" $((after - before))
  fi
  stop_server
fi

# The scale-out: two instances with disjoint client ranges against one server.
if [ -n "${SPLIT:-}" ]; then
  n=$SPLIT
  start_server split
  start_tester A 0 $((n / 2 - 1)); a_pid=$tester_pid
  # The second instance starts once the first has made the shared project, so that only one is made.
  until in_log A -q "users, "; do sleep 1; done
  start_tester B $((n / 2)) $((n - 1)); b_pid=$tester_pid
  wait_held A $((n / 2))
  wait_held B $((n - n / 2))
  report "two testers" "$n" "$(measure $a_pid $b_pid)"
  stop $a_pid $b_pid
  stop_server
fi
