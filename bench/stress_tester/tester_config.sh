# Sourced by run.sh and soak.sh: the settings file of a tester instance against the loopback test server.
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
