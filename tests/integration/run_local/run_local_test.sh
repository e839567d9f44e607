#!/usr/bin/env bash
# `make run` with every port moved: tools/run-local runs on its own root with each
# CTL_PORT_* on a free port, and the README's claims hold there: history rows of the room
# temperature (T001) within two minutes, a name of its own for each electricity-meter sensor,
# state "norm" for them and UPSLIMIT while the meters answer, a trap in traps.log, a walk of
# the SNMP service, the SA-94 meter's items from vistpoller, the files and answers the README
# names for the first minutes; no program of it listens on a port outside those variables,
# and its client sockets are bound to the loopback; every file of the root that a program of
# it keeps open is written through the bounded writer (or is a meter daemon's own log, which
# meterd -s bounds), and none is over the cap.
# Usage: run_local_test.sh <source dir> <build dir>. Exits 77 (skipped) when the build is not
# the source tree's build/ that tools/run-local runs from, or a tool it needs is missing.
set -euo pipefail
src="$1"
build="$2"
[ "$(cd "$build" && pwd -P)" = "$(cd "$src/build" 2>/dev/null && pwd -P)" ] || { echo "SKIP: build is not $src/build"; exit 77; }
for tool in jq sqlite3 snmpwalk /usr/sbin/snmpd /usr/sbin/snmptrapd ss curl setsid owserver socat; do
  command -v "$tool" >/dev/null || { echo "SKIP: no $tool"; exit 77; }
done

root="$(mktemp -d /tmp/run_local_test.XXXXXX)"
free_ports() {  # n free loopback ports, distinct
  python3 -c 'import socket,sys
socks=[]
for _ in range(int(sys.argv[1])):
    s=socket.socket(); s.bind(("127.0.0.1",0)); socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))' "$1"
}
read -r p_conf p_hub p_smtp p_snmpdev p_snmpd p_trapd p_central p_hmconfig p_ow <<<"$(free_ports 9)"
export CTL_ROOT="$root" CTL_PORT_CONFSTORE="$p_conf" CTL_PORT_SENSORHUB="$p_hub" \
  CTL_PORT_SMTP="$p_smtp" CTL_PORT_SNMPDEV="$p_snmpdev" CTL_PORT_SNMPD="$p_snmpd" \
  CTL_PORT_SNMPTRAPD="$p_trapd" CTL_PORT_CENTRAL="$p_central" CTL_PORT_HMCONFIG="$p_hmconfig" \
  CTL_PORT_OWSERVER="$p_ow"
allowed=" $p_conf $p_hub $p_smtp $p_snmpdev $p_snmpd $p_trapd $p_central $p_hmconfig $p_ow "
# A cap the run's chattiest files reach within the test's minutes.
cap=65536
export CTL_RUN_FILE_BYTES="$cap"

setsid "$src/tools/run-local" >"$root/run-local.out" 2>&1 </dev/null &
pid=$!
fail=0
finish() {
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$pid" 2>/dev/null || true
  if [ "$fail" -ne 0 ]; then tail -n 40 "$root/run-local.out"; fi
  rm -rf "$root"
}
trap finish EXIT
check() {  # description, then the command that must succeed
  local what="$1"
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fail=1; fi
}
wait_for() {  # seconds, command
  local limit=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -lt "$limit" ] || return 1
    sleep 1
  done
}

hub() { curl -s -m 5 -d "$1" "http://127.0.0.1:$p_hub/"; }
check "the monitor answers on CTL_PORT_SENSORHUB" \
  wait_for 60 bash -c "curl -s -m 2 -d '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"list_sensor_ids\"}' http://127.0.0.1:$p_hub/ | grep -q result"

t001_rows() {  # rows of one history type for the room temperature
  sqlite3 "$root/mnt/storage/history.db" \
    "select count(*) from history where name = 'Room temperature' and type = $1" 2>/dev/null || echo 0
}
# T001's value never changes after its first reading, so what shows its flags in force is the
# minute archive (138): rows within two minutes.
t001_archived() { [ "$(t001_rows 138)" -gt 0 ]; }
check "T001 has archive history rows within two minutes" wait_for 130 t001_archived

# The electricity meters' eight sensors each have a name of their own (history rows carry it).
emeter_names_distinct() {
  hub '{"jsonrpc":"2.0","id":1,"method":"get_all_sensors_views"}' |
    jq -e '[.result[] | select(.group == "Electricity") | .name] | length == 8 and (unique | length) == 8' >/dev/null
}
check "the eight electricity-meter sensors have eight names" wait_for 30 emeter_names_distinct

hub '{"jsonrpc":"2.0","id":1,"method":"create_action","params":["EventSendTrap",null,"127.0.0.1:'"$p_trapd"'","1.3.6.1.4.1.32473.0.1",[{"oid":"1.3.6.1.4.1.32473.3.1.3.2","type":"s","value":"Test notification"}],false]}' >/dev/null
check "a trap lands in traps.log" wait_for 30 grep -q "Test notification" "$root/traps.log"

walk() {  # (the output is taken whole: under pipefail a grep -q that ends early fails it)
  local out
  out="$(MIBS= SNMP_PERSISTENT_DIR="$root/snmp-client" snmpwalk -v2c -c tormel -On -t 2 -r 1 \
    "127.0.0.1:$p_snmpd" 1.3.6.1.4.1.32473 2>/dev/null)" || return 1
  grep -q '^\.1\.3\.6\.1\.4\.1\.32473\.' <<<"$out"
}
check "a walk of the SNMP service on CTL_PORT_SNMPD" wait_for 60 walk

# The second meter daemon's SA-94 meter: identified, then its current values with the meter clock.
sa1_clock() { [ -s "$root/tmp/sa1/1/tc_items/MDateTime" ]; }
check "vistpoller reads the SA-94 meter sa1" wait_for 90 grep -qs M461 "$root/tmp/sa1/1/tc_items/Firmware"
check "the SA-94 meter's current values and clock" wait_for 90 sa1_clock

# What the README names for the first minutes of a run, one row each: seconds to wait, the
# claim, the test.
hub_answers() {  # request, text the answer holds
  local out
  out="$(hub "$1")" || return 1
  [[ "$out" == *"$2"* ]]
}
holds() {  # file, its exact content
  [ "$(cat "$1" 2>/dev/null)" = "$2" ]
}
has_files() { [ -n "$(ls -A "$1" 2>/dev/null)" ]; }
snmp_by_name() {  # the README's walk by MIB name, on the run's root
  local out
  out="$(SNMP_PERSISTENT_DIR="$root/snmp-client" snmpwalk -v2c -c tormel -t 2 -r 1 -M "$root/usr/share/snmp/mibs" \
    -m TARNIX-QRV-MIB "127.0.0.1:$p_snmpd" qrvAllSensorTable 2>/dev/null)" || return 1
  grep -q '^TARNIX-QRV-MIB::qrvSensorAlias\.[0-9]* = STRING: CE303_UA$' <<<"$out"
}
opcli_groups() {
  local out
  out="$("$build/standins/opcli/opcli" groups 2>/dev/null)" || return 1
  grep -q "Demo" <<<"$out"
}
demo_rule_stored() {
  curl -s -m 5 -d '{"jsonrpc":"2.0","id":1,"method":"read_config","params":[["notifications","notifications","demo-warm"]]}' \
    "http://127.0.0.1:$p_conf/" | grep -q '"OW28.001"'
}
claim() {  # seconds, claim, command
  local seconds="$1" what="$2"
  shift 2
  check "$what" wait_for "$seconds" "$@"
}
claim 60 "the CE303's voltage by its alias" \
  hub_answers '{"jsonrpc":"2.0","id":1,"method":"get_sensor_value_by_alias","params":["CE303_UA"]}' '"result":"230.1"'
claim 30 "the electricity meters' simulator logs their requests" test -s "$root/emeter-requests.log"
# While the meters answer, their sensors and UPSLIMIT are in state "norm": the run's range
# tables fit their numbers (the analog default made a voltage of 230 V "offline"), and the
# texts (clock, identity) are "norm" when they came.
meter_pairs() {
  hub '{"jsonrpc":"2.0","id":1,"method":"get_value_pairs","params":[["em303-ua","em303-e","em303-clock",
    "em303-id","em304-ua","em304-e","em304-clock","em304-id","snmp-ups-limit"]]}'
}
meters_norm() {
  meter_pairs | jq -e '.result | length == 9 and
    all(.[]; .[0] != null and .[0] != "n/a" and .[0] != "" and .[1] == "norm")' >/dev/null
}
claim 90 "the electricity-meter sensors and UPSLIMIT are \"norm\" while their meters answer" meters_norm
meters_norm || echo "  their pairs: $(meter_pairs)"
claim 60 "the SNMP service's table walked by its MIB name" snmp_by_name
claim 30 "opcli lists the demo contact group" opcli_groups
claim 30 "the central-server stand-in logs the controller's frames" grep -q '"HELLO"' "$root/central.log"
claim 90 "the demo value rule is written once OW28.001 exists" demo_rule_stored
claim 90 "the MTR-06 meter's current values" holds "$root/tmp/mtr06/1/tc_items/Connected" 1
claim 90 "the VKT-9 driver's dump file" test -s "$root/mnt/storage/VKT9log.log"
claim 120 "VKT-7 archive lines from the first cycle" has_files "$root/mnt/storage/vkt7/1/tc_archives"
claim 120 "the VKT-7 monthly record in tc_tmp_archives" has_files "$root/mnt/storage/vkt7/1/tc_tmp_archives"
claim 90 "the VIST meter's items" test -s "$root/tmp/vist1/1/tc_items/_Formula"
claim 120 "a VIST-Modbus pass ends with _DriverStatus 6" holds "$root/tmp/vm1/1/tc_items/_DriverStatus" 6
claim 60 "the KM-5 bus wrapper's step file" test -s "$root/tmp/driver.km1.state"
claim 120 "the single-bus KM5-6i's second heat system" test -s "$root/tmp/kb1/2/tc_items/Connected"
# A rule is built only when its sensor exists: the demo's value rule is written once the bus
# monitor has created OW28.001, so a fresh start logs no failed build.
check "no notification rule failed to build" bash -c "! grep -q 'build notification exception' '$root/run-local.out'"

# Every listening socket of the processes of this run is on one of its ports (UDP sockets
# on ephemeral ports are client sockets: the monitor's SNMP device session to ups1, bound to
# the loopback as its agent is there).
pids=" $(ps -o pid= -s "$(ps -o sid= -p "$pid" | tr -d ' ')" | tr '\n' ' ') "
read -r eph_lo _ </proc/sys/net/ipv4/ip_local_port_range
stray=""
while read -r proto local owner; do
  port="${local##*:}"
  owner_pid="$(sed -n 's/.*pid=\([0-9]*\).*/\1/p' <<<"$owner")"
  [ -n "$owner_pid" ] && [[ "$pids" == *" $owner_pid "* ]] || continue
  [[ "$allowed" == *" $port "* ]] && continue
  [ "$proto" = udp ] && [ "$port" -ge "$eph_lo" ] && [[ "$local" == 127.0.0.1:* ]] && continue
  stray="$stray $proto:$local($owner)"
done < <(ss -H -lntup | awk '{print $1, $5, $7}')
check "no listener outside the CTL_PORT_* ports${stray:+:$stray}" test -z "$stray"

# The files at the top of the root and in snmpd/ that a program of the run keeps open: each is
# held by the bounded writer, or is a meter daemon's own log.
unbounded=""
for p in $pids; do
  comm="$(cat "/proc/$p/comm" 2>/dev/null)" || continue
  for fd in /proc/"$p"/fd/*; do
    target="$(readlink "$fd" 2>/dev/null)" || continue
    case "$target" in "$root"/*) ;; *) continue ;; esac
    [ -f "$target" ] || continue
    rel="${target#"$root"/}"
    case "${rel#snmpd/}" in */*) continue ;; esac
    [ "$rel" = run-local.out ] && continue  # this test's own
    [ "$comm" = capped_log ] && continue
    [ "$comm" = meterd ] && [[ "$rel" == meterd-*.log ]] && continue
    unbounded="$unbounded $comm:$rel"
  done
done
check "every file the run writes goes through the bounded writer${unbounded:+:$unbounded}" test -z "$unbounded"
# (A meter daemon empties its log once it has passed the cap: it may be a line over.)
oversize="$(find "$root" "$root/snmpd" -maxdepth 1 -type f ! -name run-local.out ! -name 'meterd-*.log' \
  -size +"$cap"c -printf ' %P' 2>/dev/null)"
check "no file of the run is over the cap${oversize:+:$oversize}" test -z "$oversize"

[ "$fail" -eq 0 ] && echo "run-local with moved ports: all claims hold"
exit "$fail"
