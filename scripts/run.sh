#!/usr/bin/env bash
# The main job: builds everything, starts the test server on loopback with a fresh database, writes a
# settings file beside the stress tester and runs it against the server, showing its log as it is
# written. Runs until Ctrl-C, or for --seconds S; --clients N simulated clients (default 10). Then stops
# the tester and the server.
set -euo pipefail
cd "$(dirname "$0")/.."

clients=10
seconds=0
port=50256
while [ $# -gt 0 ]; do
  case "$1" in
    --clients) clients="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --port) port="$2"; shift 2 ;;
    -h|--help) echo "usage: $0 [--clients N] [--seconds S] [--port P]"; exit 0 ;;
    *) echo "unknown option: $1 (see --help)" >&2; exit 2 ;;
  esac
done
case "$clients$seconds$port" in *[!0-9]*) echo "--clients, --seconds and --port take whole numbers" >&2; exit 2 ;; esac
[ "$clients" -ge 1 ] || { echo "--clients must be at least 1" >&2; exit 2; }

bash scripts/build.sh
bin=build/release/stress_tester
server=build/release/test_server/qvz_test_server

# One connection per client on each side: take the soft open-file limit up to the hard one.
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
settings_name=LocalRun
settings="$bin/$settings_name.cfg"
log_dir="$bin/Log/$settings_name"
server_pid=""
tester_pid=""
tail_pid=""

stop_all() {
  trap - INT TERM EXIT
  [ -n "$tester_pid" ] && kill -TERM "$tester_pid" 2>/dev/null && wait "$tester_pid" 2>/dev/null || true
  # The log writer flushes on its way out: show what came last.
  sleep 0.5
  [ -n "$tail_pid" ] && kill "$tail_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -f "$settings"
  rm -rf "$work"
  echo "Stopped the stress tester and the test server."
}
trap stop_all INT TERM EXIT

# A fresh database, and the user of the main session.
mkfifo "$work/console"
"$server" --data "$work/server.db" --port "$port" --database Load < "$work/console" > "$work/server.out" &
server_pid=$!
exec 3> "$work/console"
for _ in $(seq 100); do grep -q "^Listening on" "$work/server.out" 2>/dev/null && break; sleep 0.1; done
grep -q "^Listening on" "$work/server.out" || { cat "$work/server.out"; echo "the test server did not start" >&2; exit 1; }
admin_password=$(head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
echo "user add Load Admin $admin_password" >&3
echo "$(head -n 1 "$work/server.out")"

umask 077
cat > "$settings" <<CFG
Host 127.0.0.1
Port $port
Database Load
User Admin
Password $admin_password
TestSettings
{
	ClientsFrom 0
	ClientsTo $((clients - 1))
	Projects 1
	ClientsPerProject $clients
	TasksPerProject 5
	StatusInterval 5
}
CFG

rm -rf "$log_dir"
"$bin/QVZStressTester" -RunAsProgram "$settings_name" > "$work/tester.out" 2>&1 &
tester_pid=$!

# Shows the log as it is written, following it into each new file (files are named by their start time).
follow_log() {
  local current="" offset=0 newest size
  while :; do
    newest=$(ls -1 "$log_dir"/*.log 2>/dev/null | tail -n 1 || true)
    if [ -n "$newest" ] && [ "$newest" != "$current" ]; then
      [ -n "$current" ] && tail -c +$((offset + 1)) "$current" | tr -d '\r'
      current=$newest
      offset=0
    fi
    if [ -n "$current" ]; then
      size=$(stat -c %s "$current" 2>/dev/null || echo "$offset")
      if [ "$size" -gt "$offset" ]; then
        tail -c +$((offset + 1)) "$current" | head -c $((size - offset)) | tr -d '\r'
        offset=$size
      fi
    fi
    sleep 0.5
  done
}
follow_log &
tail_pid=$!

if [ "$seconds" -gt 0 ]; then
  sleep "$seconds" &
  wait $! || true
else
  wait "$tester_pid" || true
fi
