# Sourced by run.sh, soak.sh and one_machine.sh: the settings file of a tester instance against the loopback
# test server, and the work folder and clean-up they share.
# write_tester_config FILE PORT FIRST LAST [EXTRA]: client numbers FIRST..LAST, EXTRA lines inside TestSettings.
write_tester_config() {
  cat > "$1" <<CFG
Host 127.0.0.1
Port $2
Database Bench
User Admin
Password bench-admin
TestSettings
{
	ClientsFrom $3
	ClientsTo $4
	StatusInterval 5
${5:-}
}
CFG
}

# bench_work GLOB: the open-file limit raised to the hard one, a work folder in $work, and at exit the
# processes in $pids stopped, the folder and the settings files $bin/GLOB beside the tester removed.
bench_work() {
  cfg_glob=$1
  ulimit -n "$(ulimit -Hn)"
  work=$(mktemp -d)
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -f "$bin"/$cfg_glob
  rm -rf "$work"
}
