#!/usr/bin/env bash
# The headless runner with the demo payload: a SOCKS-only start, a page fetched with curl through
# the engine stand-in from a local HTTP server, the status, the stop, and no engine left behind.
# Argument: the folder of the programs (bin/).
set -euo pipefail
# Started by hand as well as by ctest: the runners resolve the service hosts to this machine either
# way, so no run asks the nameserver for the real service (cmake/test_environment.cmake).
export NIMBRA_TEST_SERVICE_HOSTS="${NIMBRA_TEST_SERVICE_HOSTS:-localhost}"
bin="$1"
work="$(mktemp -d)"
server_pid=""
runner_pid=""
cleanup() {
  [ -n "$runner_pid" ] && kill "$runner_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
socks_port="$(free_port)"
http_port="$(free_port)"

mkdir -p "$work/site"
echo "<html><body>page behind the tunnel 4711</body></html>" >"$work/site/index.html"
python3 -m http.server "$http_port" --bind 127.0.0.1 --directory "$work/site" >/dev/null 2>&1 &
server_pid=$!

# The runner's own folders go to the temporary folder; the payload is the demo one beside it.
export HOME="$work/home" XDG_STATE_HOME="$work/state" XDG_CONFIG_HOME="$work/config"
export XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
coproc RUNNER { "$bin/nimbra-invoke"; }
runner_pid=$RUNNER_PID
ask() {
  echo "$1" >&"${RUNNER[1]}"
  local line
  IFS= read -r -t 60 line <&"${RUNNER[0]}" || fail "no answer to: $1"
  echo "$line"
}

started="$(ask "start_stack {\"config\":{\"useWintunTunnel\":false,\"socksPort\":$socks_port}}")"
echo "start_stack: $started"
grep -q '"running":true' <<<"$started" || fail "start_stack did not start: $started"
grep -q '"tun2socksPid":null' <<<"$started" || fail "SOCKS-only start has tun2socks: $started"
engine_pid="$(echo "$started" | sed -n 's/.*"tavrelPid":\([0-9]*\).*/\1/p')"
[ -n "$engine_pid" ] || fail "no engine pid in: $started"

for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$http_port/" && break; sleep 0.1; done
page="$(curl -sS --max-time 20 --socks5-hostname "127.0.0.1:$socks_port" "http://127.0.0.1:$http_port/")"
grep -q "page behind the tunnel 4711" <<<"$page" || fail "page not fetched through the tunnel: $page"

status="$(ask stack_status)"
echo "stack_status: $status"
grep -q '"running":true' <<<"$status" || fail "stack_status: $status"
logs="$(ask stack_logs)"
grep -q 'CONNECT 127.0.0.1' <<<"$logs" || fail "the engine did not carry the request: $logs"

stopped="$(ask stop_stack)"
echo "stop_stack: $stopped"
grep -q '"running":false' <<<"$stopped" || fail "stop_stack: $stopped"
kill -0 "$engine_pid" 2>/dev/null && fail "engine $engine_pid still running after stop"

exec {RUNNER[1]}>&-
wait "$runner_pid" || fail "runner ended with an error"
runner_pid=""
echo "PASS"
