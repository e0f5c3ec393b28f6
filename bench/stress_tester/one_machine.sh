#!/usr/bin/env bash
# As many clients as one machine holds, across instances: INSTANCES testers of CLIENTS clients each, all
# started at once against one test server listening on 0.0.0.0, instance i connecting to 127.0.0.i, so that
# each instance's connections have local ports of their own (28,232 per server address by default).
# Sessions are held without an end. Per instance: seconds from its start to its last client connected (from
# the log's own times), then over one WINDOW-second window once every instance holds all of its clients: cores
# (/proc/PID/stat), resident KiB (VmRSS) per client, the process's threads and mappings; the server's cores and
# resident memory; and the machine's limits as the run found them.
#
# Usage: bench/stress_tester/one_machine.sh   INSTANCES=3 CLIENTS=6000 WINDOW=10 (seconds);
#   BIN=folder of another build's QVZStressTester and QVZSdk.x64.so (default this tree's release build).
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/stress_tester/tester_config.sh
instances=${INSTANCES:-3}
clients=${CLIENTS:-6000}
window=${WINDOW:-10}
hz=$(getconf CLK_TCK)

cmake --preset release > /dev/null
cmake --build --preset release -j4 --target QVZStressTester qvz_test_server > /dev/null
bin=${BIN:-build/release/stress_tester}
bench_work 'BenchMachine*.cfg'

echo "limits: open files $(ulimit -n), user tasks $(ulimit -u), kernel.threads-max $(cat /proc/sys/kernel/threads-max)," \
  "kernel.pid_max $(cat /proc/sys/kernel/pid_max), vm.max_map_count $(cat /proc/sys/vm/max_map_count)," \
  "ip_local_port_range $(tr '\t' ' ' < /proc/sys/net/ipv4/ip_local_port_range), tasks now $(cut -d' ' -f4 /proc/loadavg | cut -d/ -f2)," \
  "load $(cut -d' ' -f1-3 /proc/loadavg)"

mkfifo "$work/console"
# Bounded like everything here: a run that hangs ends within the hour.
timeout 3600 build/release/test_server/qvz_test_server --memory --address 0.0.0.0 --port 0 --database Bench < "$work/console" > "$work/server" &
pids+=($!)
exec 3> "$work/console"
until grep -q "^Listening on" "$work/server"; do sleep 1; done
server=$(pgrep -P "${pids[0]}" || echo "${pids[0]}")
port=$(sed -n 's/^Listening on .*:\([0-9]*\)$/\1/p' "$work/server")
echo "user add Bench Admin bench-admin" >&3

testers=()
for ((i = 1; i <= instances; ++i)); do
  name=BenchMachine$i
  write_tester_config "$bin/$name.cfg" "$port" $(((i - 1) * clients)) $((i * clients - 1))
  sed -i "s/^Host .*/Host 127.0.0.$i/" "$bin/$name.cfg"
  rm -rf "$bin/Log/$name"
  timeout 3600 "$bin/QVZStressTester" -RunAsProgram "$name" > "$work/$name.out" 2>&1 &
  pids+=($!)
  testers+=($!)
done
sleep 1
for ((i = 0; i < instances; ++i)); do testers[i]=$(pgrep -P "${testers[i]}" || echo "${testers[i]}"); done

in_log() { local name=$1; shift; grep -h "$@" "$bin/Log/$name"/*.log 2>/dev/null; }
deadline=$((SECONDS + clients / 10 + 900))
for ((i = 1; i <= instances; ++i)); do
  until in_log BenchMachine$i -q "Status: $clients out of $clients clients connected"; do
    [ $SECONDS -lt $deadline ] || { echo "instance $i: $(in_log BenchMachine$i "Status:" | tail -1 | tr -d '\r')" >&2; exit 1; }
    sleep 2
  done
done
sleep 2

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
before=()
for pid in "${testers[@]}" "$server"; do before+=($(ticks "$pid")); done
sleep "$window"
printf "%-10s %8s %14s %8s %10s %12s %10s %10s\n" "instance" "clients" "all connected" "cores" "KiB/client" "KiB resident" "threads" "mappings"
total_kib=0
for ((i = 0; i < instances; ++i)); do
  pid=${testers[i]}
  name=BenchMachine$((i + 1))
  # Seconds from the start line to the last client's login: the log's times of day, in milliseconds.
  seconds=$(in_log "$name" -E "^[0-9-]* ?[0-9:.]*: (Starting Stress Tester Client|Client .* connected)" | tr -d '\r' |
    awk '{ t = ($1 ~ /-/) ? $2 : $1; sub(/:$/, "", t); split(t, p, ":"); ms = ((p[1] * 60 + p[2]) * 60 + p[3]) * 1000
           if (first == "") first = ms; last = ms } END { d = last - first; if (d < 0) d += 86400000; printf "%.1f", d / 1000 }')
  k=$(kib "$pid")
  total_kib=$((total_kib + k))
  awk -v n="$name" -v c="$clients" -v s="$seconds" -v t=$(($(ticks "$pid") - before[i])) -v hz="$hz" -v w="$window" -v k="$k" \
    -v th="$(ls /proc/"$pid"/task | wc -l)" -v m="$(wc -l < /proc/"$pid"/maps)" \
    'BEGIN { printf "%-10s %8d %12s s %8.3f %10.1f %12d %10d %10d\n", n, c, s, t / hz / w, k / c, k, th, m }'
done
awk -v c=$((clients * instances)) -v k="$total_kib" 'BEGIN { printf "%-10s %8d %14s %8s %10.1f %12d\n", "testers", c, "", "", k / c, k }'
awk -v t=$(($(ticks "$server") - before[instances])) -v hz="$hz" -v w="$window" -v k="$(kib "$server")" -v c=$((clients * instances)) \
  -v f="$(ls /proc/"$server"/fd | wc -l)" \
  'BEGIN { printf "%-10s %8d %14s %8.3f %10.1f %12d %10s %10s descriptors %d\n", "server", c, "", t / hz / w, k / c, k, "", "", f }'
echo "load $(cut -d' ' -f1-3 /proc/loadavg), tasks $(cut -d' ' -f4 /proc/loadavg | cut -d/ -f2)"
