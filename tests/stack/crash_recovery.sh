#!/usr/bin/env bash
# What survives a crash of the headless runner on the simulated Windows network:
# 1. kill -9 of the runner while a Wintun stack runs: both children end within a few seconds;
#    the route record stays on disk;
# 2. the next runner gives the bypass routes back before its first command: the route table
#    equals the one before the first start, and one journal line says so;
# 3. a corrupt record: the runner starts all the same, keeps it aside and says so;
# 4. a record whose child IDs now belong to other programs: those are left alone, while a
#    leftover that still runs this program's own runtime copy is ended; a program the record
#    merely names is not;
# 5. a record planted in the old per-user data folder is never read;
# 6. a runner without elevation keeps the record for an elevated start;
# 7. a record whose adapter index now names another adapter: that adapter is left as it is;
# 8. a record whose writer still runs: a second runner, started, refused and ended beside it,
#    gives none of its routes back and ends none of its children.
# Argument: the folder of the programs (bin/).
set -euo pipefail
# Started by hand as well as by ctest: the runners resolve the service hosts to this machine either
# way, so no run asks the nameserver for the real service (cmake/test_environment.cmake).
export NIMBRA_TEST_SERVICE_HOSTS="${NIMBRA_TEST_SERVICE_HOSTS:-localhost}"
bin="$(cd "$1" && pwd)"
work="$(mktemp -d)"
runner_pid=""
strays=()
cleanup() {
  [ -n "$runner_pid" ] && kill -9 "$runner_pid" 2>/dev/null || true
  for p in "${strays[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Alive and not a zombie (an orphan may wait a while for someone to reap it).
alive() { [ -e "/proc/$1" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }
# Waits for the process's end as the kernel reports it (its pidfd turns readable when it exits,
# zombie or not), never a guess of how long a loaded machine takes; 60 s only guards a hang.
wait_gone() {
  python3 -c 'import os, select, sys
try:
    fd = os.pidfd_open(int(sys.argv[1]))
except ProcessLookupError:
    sys.exit(0)
sys.exit(0 if select.select([fd], [], [], 60)[0] else 1)' "$1" || true
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

export HOME="$work/home" XDG_STATE_HOME="$work/state" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
export XDG_CACHE_HOME="$work/cache"
export NIMBRA_SIMNET="$work/simnet.json"
export PATH="$bin/fakes:$PATH"
# The engine stand-in keeps two connections to outside peers: each gets a bypass route.
export NIMBRA_FAKE_ENGINE_PEERS="203.0.113.7:443,198.51.100.20:3478"
"$bin/fakes/simnet-init" "$NIMBRA_SIMNET"
cp "$NIMBRA_SIMNET" "$work/before.json"
data="$XDG_STATE_HOME/com.orvane.tavrelclient/runtime/$(id -u)"
record="$data/wintun-routes.json"
runtime_engine="$data/payload/tavrel/tavrel.exe"

start_runner() {
  coproc RUNNER { exec "$bin/nimbra-invoke"; }
  runner_pid=$RUNNER_PID
}
ask() {
  echo "$1" >&"${RUNNER[1]}"
  local line
  IFS= read -r -t 60 line <&"${RUNNER[0]}" || fail "no answer to: $1"
  echo "$line"
}
end_runner() {
  exec {RUNNER[1]}>&-
  wait "$runner_pid" || true
  runner_pid=""
}

# The routes as the system holds them: an adapter whose process has ended is gone with its routes.
same_routes_as() {
  python3 - "$1" "$NIMBRA_SIMNET" <<'PY'
import json, os, sys
def routes(path):
    s = json.load(open(path))
    dead = {a["if_index"] for a in s["adapters"] if a.get("owner_pid", 0) and not os.path.exists(f"/proc/{a['owner_pid']}")}
    return sorted((r["prefix"], r["next_hop"], r["if_index"], r.get("metric", 0), r.get("store", "")) for r in s["routes"] if r["if_index"] not in dead)
before, now = routes(sys.argv[1]), routes(sys.argv[2])
for r in sorted(set(before) - set(now)): print("-", r)
for r in sorted(set(now) - set(before)): print("+", r)
sys.exit(0 if before == now else 1)
PY
}
same_routes_as_before() { same_routes_as "$work/before.json"; }

# --- 1. kill -9 during a Wintun stack ---
start_runner
port="$(free_port)"
started="$(ask "start_stack {\"config\":{\"useWintunTunnel\":true,\"socksPort\":$port}}")"
echo "start_stack: $started"
grep -q '"running":true' <<<"$started" || fail "Wintun start did not start: $started"
engine="$(echo "$started" | sed -n 's/.*"tavrelPid":\([0-9]*\).*/\1/p')"
tun="$(echo "$started" | sed -n 's/.*"tun2socksPid":\([0-9]*\).*/\1/p')"
[ -n "$engine" ] && [ -n "$tun" ] || fail "no child pids in: $started"
[ -f "$record" ] || fail "no route record on disk while routes are configured"
same_routes_as_before >/dev/null && fail "the start changed no route"

kill -9 "$runner_pid"
wait "$runner_pid" 2>/dev/null || true
runner_pid=""
wait_gone "$engine"
wait_gone "$tun"
alive "$engine" && fail "engine $engine outlived the killed runner"
alive "$tun" && fail "tun2socks $tun outlived the killed runner"
[ -f "$record" ] || fail "the route record did not survive the kill"
same_routes_as_before >/dev/null && fail "the bypass routes should still be in the table after the kill"

# --- 2. the next start gives the routes back ---
start_runner
logs="$(ask stack_logs)"
echo "stack_logs: $logs"
grep -q 'Restored system routes (adapter=tavrel)' <<<"$logs" || fail "no restoration at start-up: $logs"
grep -q 'Gave back what an earlier run left behind: routes of adapter tavrel' <<<"$logs" || fail "no line about the give-back: $logs"
same_routes_as_before || fail "the route table differs from the one before the first start"
[ -f "$record" ] && fail "the route record is still there after the restoration"
end_runner

# --- 3. a corrupt record ---
printf '{"adapter_name": "tavrel", "adapter_if' >"$record"
start_runner
status="$(ask stack_status)"
grep -q '"running":false' <<<"$status" || fail "runner did not answer after a corrupt record: $status"
logs="$(ask stack_logs)"
echo "stack_logs: $logs"
grep -q 'Route record left by an earlier run is unreadable (not JSON' <<<"$logs" || fail "no line about the corrupt record: $logs"
grep -q 'kept as .*wintun-routes.unreadable.json' <<<"$logs" || fail "the line does not say where it was kept: $logs"
[ -f "$data/wintun-routes.unreadable.json" ] || fail "the corrupt record was not kept aside"
[ -f "$record" ] && fail "the corrupt record is still in place"
end_runner

# --- 4. recorded IDs that now belong to others ---
unset NIMBRA_FAKE_ENGINE_PEERS
sleep 300 &
stranger=$!
strays+=("$stranger")
# Starts an engine stand-in into the variable named first and returns once it has exec'd its
# program (readlink then names it). It runs in this shell, never in a $(...) subshell, so the pid
# reaches the strays that the clean-up ends.
launch_engine() {
  local -n launched="$1"
  "$2" --id r -mode cnc --key k --socks-host 127.0.0.1 --socks-port "$(free_port)" --debug >/dev/null 2>&1 &
  launched=$!
  strays+=("$launched")
  for _ in $(seq 100); do [ "$(readlink "/proc/$launched/exe" 2>/dev/null)" = "$(readlink -f "$2")" ] && break; sleep 0.05; done
}
[ -f "$runtime_engine" ] || fail "no runtime copy of the engine at $runtime_engine"
launch_engine leftover "$runtime_engine"
# A program the record names, yet not this program's runtime copy: the record cannot pick what ends.
launch_engine named "$bin/payload/tavrel/tavrel.exe"
cat >"$record" <<JSON
{"adapter_name": "tavrel", "adapter_if_index": 77, "gateway": "192.168.1.1", "gateway_if_index": 12,
 "bypass_ips": [], "owner": {"label": "owner", "pid": $stranger, "image": "/nowhere/nimbra-invoke"},
 "children": [{"label": "tun2socks", "pid": $stranger, "image": "$data/payload/tun2socks/tun2socks.exe"},
              {"label": "tavrel", "pid": $stranger, "image": "$(readlink /proc/$stranger/exe)"},
              {"label": "tavrel", "pid": $named, "image": "$(readlink -f "$bin/payload/tavrel/tavrel.exe")"},
              {"label": "tavrel", "pid": $leftover, "image": "/anything/the/record/says"}]}
JSON
start_runner
logs="$(ask stack_logs)"
echo "stack_logs: $logs"
alive "$stranger" || fail "a process that merely took over a recorded ID was ended"
wait_gone "$leftover"
alive "$leftover" && fail "the leftover engine that still runs the runtime copy was not ended"
alive "$named" || fail "a program named only by the record was ended"
grep -q "ended tavrel (pid=$leftover)" <<<"$logs" || fail "the line does not name the ended leftover: $logs"
grep -q "pid=$stranger)" <<<"$logs" && fail "the line names the stranger: $logs"
end_runner

# --- 5. a record in the old per-user folder is not read ---
cp "$work/before.json" "$NIMBRA_SIMNET"
old="$XDG_DATA_HOME/com.orvane.tavrelclient"
mkdir -p "$old"
cat >"$old/wintun-routes.json" <<JSON
{"adapter_name": "Ethernet", "adapter_if_index": 12, "gateway": "192.168.1.1", "gateway_if_index": 12,
 "bypass_ips": [], "owner": {"label": "owner", "pid": 0, "image": ""}, "children": []}
JSON
start_runner
logs="$(ask stack_logs)"
grep -q 'Restored system routes' <<<"$logs" && fail "a record in the user's own folder was acted on: $logs"
same_routes_as_before || fail "a planted record in the user's folder changed the routes"
[ -f "$old/wintun-routes.json" ] || fail "the planted file was touched"
end_runner

# --- 6. an unelevated runner keeps the record ---
cat >"$record" <<JSON
{"adapter_name": "tavrel", "adapter_if_index": 77, "gateway": "192.168.1.1", "gateway_if_index": 12,
 "bypass_ips": ["203.0.113.7"], "owner": {"label": "owner", "pid": 0, "image": ""}, "children": []}
JSON
python3 -c 'import json,sys; p=sys.argv[1]; s=json.load(open(p)); s["elevated"]=False; json.dump(s,open(p,"w"))' "$NIMBRA_SIMNET"
start_runner
logs="$(ask stack_logs)"
echo "stack_logs: $logs"
grep -q 'not elevated, so it cannot give them back' <<<"$logs" || fail "no line about the kept record: $logs"
grep -q 'Restored system routes' <<<"$logs" && fail "an unelevated runner gave routes back: $logs"
[ -f "$record" ] || fail "an unelevated runner removed the record"
end_runner

# --- 7. the recorded index now names another adapter (the home network's Ethernet, index 12) ---
cp "$work/before.json" "$NIMBRA_SIMNET"
cat >"$record" <<JSON
{"adapter_name": "tavrel", "adapter_if_index": 12, "gateway": "192.168.1.1", "gateway_if_index": 12,
 "bypass_ips": [], "owner": {"label": "owner", "pid": 0, "image": ""}, "children": []}
JSON
start_runner
logs="$(ask stack_logs)"
echo "stack_logs: $logs"
grep -q 'Adapter index 12 no longer names tavrel (it names Ethernet); its clean-up is skipped' <<<"$logs" ||
  fail "no line about the skipped clean-up: $logs"
same_routes_as_before || fail "the other adapter's routes were touched"
python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); a=[a for a in s["adapters"] if a["if_index"]==12][0]; sys.exit(0 if a["ipv4"] and a["dns_servers"] else 1)' "$NIMBRA_SIMNET" ||
  fail "the other adapter lost its address or DNS"
[ -f "$record" ] && fail "the record was kept although every script ran"
end_runner

# --- 8. a record whose writer still runs ---
cp "$work/before.json" "$NIMBRA_SIMNET"
export NIMBRA_FAKE_ENGINE_PEERS="203.0.113.7:443,198.51.100.20:3478"
start_runner
first="$runner_pid"
port="$(free_port)"
started="$(ask "start_stack {\"config\":{\"useWintunTunnel\":true,\"socksPort\":$port}}")"
grep -q '"running":true' <<<"$started" || fail "the first runner's Wintun start did not start: $started"
engine="$(echo "$started" | sed -n 's/.*"tavrelPid":\([0-9]*\).*/\1/p')"
tun="$(echo "$started" | sed -n 's/.*"tun2socksPid":\([0-9]*\).*/\1/p')"
[ -f "$record" ] || fail "no route record while the first runner's routes are configured"
grep -q "\"pid\": *$first\b" "$record" || fail "the record does not name the first runner ($first) as its owner"
cp "$record" "$work/record-of-first.json"
cp "$NIMBRA_SIMNET" "$work/while-first-runs.json"
# The second runner starts beside the first, tries a start and a stop of its own, then ends
# (end of input), which runs its exit hook as closing the window would.
second="$(printf '%s\n' stack_logs \
  "start_stack {\"config\":{\"useWintunTunnel\":true,\"socksPort\":$(free_port)}}" stop_stack stack_logs |
  timeout 60 "$bin/nimbra-invoke")" || fail "the second runner failed: $second"
echo "second runner: $second"
head -n 1 <<<"$second" | grep -q "Route record belongs to a run that is still going (pid=$first); left alone" ||
  fail "the second runner did not leave the first runner's record alone: $second"
grep -q 'Another Nimbra VPN program is running the tunnel. Stop it there first.' <<<"$second" ||
  fail "the second runner's start was not refused for the first runner's tunnel: $second"
grep -q 'Restored system routes\|Gave back what an earlier run left behind' <<<"$second" &&
  fail "the second runner gave routes back: $second"
alive "$engine" || fail "the second runner ended the first runner's engine $engine"
alive "$tun" || fail "the second runner ended the first runner's tun2socks $tun"
same_routes_as "$work/while-first-runs.json" || fail "the second runner changed the first runner's routes"
cmp -s "$record" "$work/record-of-first.json" || fail "the second runner changed or removed the first runner's record"
status="$(ask stack_status)"
grep -q '"running":true' <<<"$status" || fail "the first runner no longer runs its stack: $status"
stopped="$(ask stop_stack)"
grep -q '"running":false' <<<"$stopped" || fail "the first runner's stop failed: $stopped"
same_routes_as_before || fail "the first runner's stop did not give its routes back"
[ -f "$record" ] && fail "the first runner's record is still there after its stop"
end_runner
echo "PASS"
