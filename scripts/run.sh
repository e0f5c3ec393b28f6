#!/usr/bin/env bash
# The main job: builds the stress tester, its SDK library and the test server (nothing else), starts the
# server on loopback with a fresh database, writes a settings file beside the tester and runs it against
# the server, showing its log as it is written. Runs until Ctrl-C, or for --seconds S; --clients N
# simulated clients (default 10). Then stops the tester, shows its last lines, and stops the server.
# Each run's log stays in a folder of its own, named by the run's start; its path is printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

usage="usage: $0 [--clients N] [--seconds S] [--port P]"
fail() { echo "run.sh: $*" >&2; exit 2; }
step() { echo "run.sh: $*"; }

clients=10
seconds=0
port=""
while [ $# -gt 0 ]; do
  case "$1" in
    --clients|--seconds|--port)
      [ $# -ge 2 ] || fail "$1 lacks its value ($usage)"
      case "$2" in ''|*[!0-9]*) fail "$1 $2: not a whole number" ;; esac
      case "$1" in
        --clients) clients=$((10#$2)) ;;
        --seconds) seconds=$((10#$2)) ;;
        --port) port=$((10#$2)) ;;
      esac
      shift 2 ;;
    -h|--help) echo "$usage"; exit 0 ;;
    *) fail "unknown option $1 ($usage)" ;;
  esac
done
[ "$clients" -ge 1 ] || fail "--clients $clients: at least 1 client"
if [ -n "$port" ]; then
  [ "$port" -ge 1 ] && [ "$port" -le 65535 ] || fail "--port $port: out of range, 1 to 65535"
fi

step "checking the packages the run needs"
bash scripts/install-deps.sh run
step "configuring the build (build/run)"
configure_out=$(cmake --preset run 2>&1) || { echo "$configure_out" >&2; fail "configuring failed"; }
step "building the stress tester, its SDK library and the test server (the first time takes minutes)"
cmake --build --preset run --target QVZStressTester QVZSdk qvz_test_server -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
bin=build/run/stress_tester
server=build/run/test_server/qvz_test_server

# One connection per client on each side: take the soft open-file limit up to the hard one.
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
stamp=$(date -u +%Y-%m-%d_%H-%M-%S)
settings_name="LocalRun_$stamp"
settings="$bin/$settings_name.cfg"
log_dir="$bin/Log/$settings_name"
server_pid=""
tester_pid=""
tail_pid=""
sleeper=""

# Ends a child: SIGTERM, up to $2 seconds for it to go, then SIGKILL. It polls in place of `wait`: a child
# that a signal ended while a trap ran may already be reaped, and bash's `wait` for it then blocks until some
# other child ends (the server, which is stopped after it).
end_child() {
  local pid=$1 seconds=$2 name=$3
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq $((seconds * 10))); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null && step "the $name did not stop within $seconds s; killed it"
  return 0
}

# Stops what was started, the tester first, so that its last lines are about itself and not a lost
# server; the database and the settings (they hold a password) go, the log folder stays. The same for
# Ctrl-C, a closed terminal, SIGTERM, the script's own failure and its end: it runs once, to the end, and
# output that cannot be written any more (the terminal is gone) stops nothing.
stop_all() {
  local status=$1
  trap - INT TERM HUP EXIT
  trap '' INT TERM HUP PIPE
  set +e
  # The wait for --seconds: a signal does not reach it (Ctrl-C is ignored by background jobs), and it would
  # outlive the script.
  [ -n "$sleeper" ] && kill "$sleeper" 2>/dev/null
  if [ -n "$tester_pid" ]; then
    step "stopping the stress tester"
    end_child "$tester_pid" 30 "stress tester"
    # The log writer flushed on its way out: the follower shows the rest, then ends.
    [ -n "$tail_pid" ] && end_child "$tail_pid" 5 "log follower"
    if [ -s "$work/tester.out" ]; then
      step "the stress tester's own output:"
      cat "$work/tester.out"
    fi
    step "stopped the stress tester"
  fi
  if [ -n "$server_pid" ]; then
    step "stopping the test server"
    end_child "$server_pid" 30 "test server"
    exec 3>&-
    step "stopped the test server"
  fi
  rm -f "$settings"
  if [ -d "$log_dir" ]; then
    cp "$work/server.out" "$log_dir/test_server.txt" 2>/dev/null
    step "the run's log: $log_dir"
  fi
  rm -rf "$work"
  exit "$status"
}
trap 'stop_all 130' INT
trap 'stop_all 143' TERM
# A closed terminal: the server and the tester have sessions of their own and would run on unseen.
trap 'stop_all 129' HUP
trap 'stop_all $?' EXIT

# The server in a session of its own, so that Ctrl-C on the terminal reaches this script only.
mkfifo "$work/console"
start_server() {
  : > "$work/server.out"
  setsid "$server" --data "$work/server.db" --port "$1" --database Load < "$work/console" > "$work/server.out" 2> "$work/server.err" &
  server_pid=$!
  exec 3> "$work/console"
  for _ in $(seq 300); do
    grep -q "^Listening on" "$work/server.out" 2>/dev/null && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "^Listening on" "$work/server.out" && return 0
  kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  exec 3>&-
  return 1
}
step "starting the test server"
if ! start_server "${port:-50256}"; then
  if [ -z "$port" ] && grep -q "Address already in use" "$work/server.err"; then
    step "port 50256 is in use; taking a free port"
    start_server 0 || { cat "$work/server.err" >&2; rm -rf "$work"; fail "the test server did not start"; }
  else
    cat "$work/server.err" >&2
    rm -rf "$work"
    fail "the test server did not start${port:+ on port $port}"
  fi
fi
listening=$(head -n 1 "$work/server.out")
step "test server: $listening"
[ -z "$port" ] && [ "${listening##*:}" != 50256 ] && step "using port ${listening##*:} in place of 50256"
port=${listening##*:}
admin_password=$(head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
echo "user add Load Admin $admin_password" >&3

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
umask 022

step "starting the stress tester with $clients clients; its log follows (Ctrl-C stops)"
setsid "$bin/QVZStressTester" -RunAsProgram "$settings_name" > "$work/tester.out" 2>&1 &
tester_pid=$!

# Shows the log as it is written, following it into each new file (files are named by their start time);
# on SIGTERM shows what is left and ends.
follow_log() {
  local current="" offset=0 newest size stop=0 last=0
  # head ends the read of a file that grew meanwhile, and tail then dies of SIGPIPE: not a reason to stop.
  set +e +o pipefail
  # Ctrl-C and a closed terminal are the script's to handle (a subshell gets back the default for what its
  # parent traps): it ends this with SIGTERM once the tester has stopped.
  trap '' INT HUP
  trap 'stop=1' TERM
  while :; do
    # A pass that begins after the signal reads everything the tester wrote.
    [ "$stop" = 1 ] && last=1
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
    [ "$last" = 1 ] && exit 0
    sleep 0.2
  done
}
follow_log &
tail_pid=$!

# Until the time is up, Ctrl-C, or the tester's own end.
if [ "$seconds" -gt 0 ]; then
  sleep "$seconds" &
  sleeper=$!
fi
wait -n $sleeper "$tester_pid" || true
if ! kill -0 "$tester_pid" 2>/dev/null; then
  step "the stress tester ended by itself"
fi
stop_all 0
