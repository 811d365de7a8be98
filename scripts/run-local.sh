#!/usr/bin/env bash
# The README's second command: builds the agent and runs its main job locally against the local
# test backend, in console mode, with a temporary data folder.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: scripts/run-local.sh [--help]

Builds kiv-lumo-agent and runs it in console mode against the local test backend (HTTPS and the
Phoenix websocket on 127.0.0.1, tests/tools/test_backend/), in a temporary data folder, logging
to this terminal at debug level. Along the way the script says what happened at each step:

  1. registration: the agent registers the device with its one-time token;
  2. websocket: it fetches a bearer token (auth challenge, then auth-token) and joins its
     channel "device:<id>";
  3. demo task: a signed Command task is pushed over the socket, run through a PowerShell
     stand-in, and the results the backend received are printed.

Ctrl-C (or any exit) stops the agent, the backend and everything else the script started; the
data folder and the logs are kept and their place is printed.

Environment:
  BUILD_DIR     build folder (default: build)
  NO_DEMO_TASK  set to 1 to leave the agent idle (the backend's control API, printed at start,
                can push any other frame; see tests/tools/test_backend/test_backend.py)
EOF
}
case "${1:-}" in
  -h | --help) usage; exit 0 ;;
  "") ;;
  *) usage >&2; exit 2 ;;
esac

cd "$(dirname "$0")/.."
ROOT=$(pwd)
./scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target kiv-lumo-agent
AGENT=$ROOT/$BUILD_DIR/agent/kiv-lumo-agent

WORK=$(mktemp -d /tmp/kiv-local-XXXXXX)
export KIV_DATA_DIR=$WORK/data
if [ -t 1 ]; then
  say() { printf '\033[1mrun-local:\033[0m %s\n' "$*"; }
else
  say() { printf 'run-local: %s\n' "$*"; }
fi

# Background commands of a script ignore Ctrl-C, so everything started here is ended here, child
# processes included.
STARTED=()
kill_tree() {
  local child
  for child in $(pgrep -P "$1" 2>/dev/null); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
cleanup() {
  trap - EXIT INT TERM
  local pid
  for pid in "${STARTED[@]}"; do kill_tree "$pid"; done
  for pid in "${STARTED[@]}"; do wait "$pid" 2>/dev/null || true; done
  say "stopped; data folder and logs kept in $WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The backend prints one JSON line with its addresses and key when it is ready.
mkfifo "$WORK/backend.out"
/usr/bin/python3 tests/tools/test_backend/test_backend.py --serve --dir "$WORK/backend" \
  <&- >"$WORK/backend.out" 2>"$WORK/backend.log" &
STARTED+=($!)
exec 3<"$WORK/backend.out"
IFS= read -r INFO <&3 || { say "the test backend did not start:" >&2; cat "$WORK/backend.log" >&2; exit 1; }
# Keep draining the backend's standard output so it never blocks.
cat <&3 >/dev/null &
STARTED+=($!)
exec 3<&-
field() { /usr/bin/python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$INFO" "$1"; }
CONTROL=$(field control_url)
export SSL_CERT_FILE=$(field ca_file)
# Waits (at most $2 seconds) until the backend has recorded something matching: prints its items.
backend_wait() {
  curl -s -f -X POST -H 'content-type: application/json' \
    --data "{\"what\": \"$1\", \"filter\": $2, \"count\": 1, \"timeout_ms\": $(($3 * 1000))}" \
    "${CONTROL}wait" | /usr/bin/python3 -c 'import json,sys; d=json.load(sys.stdin); sys.exit(0 if d.get("ok") else 1)'
}

# The settings commands need the store that a first start creates: that start ends by itself
# at the registration, since there is no token file yet.
say "first start: creates the store, the device id and its key pair"
"$AGENT" >"$WORK/first-start.log" 2>&1 || true
DEVICE_ID=$("$AGENT" get-setting device_id)

"$AGENT" set-setting dorvale_url "$(field https_url)" >/dev/null
"$AGENT" set-setting sockets_url "$(field wss_url)" >/dev/null
"$AGENT" set-setting dorvale_public_key "$(field public_key)" >/dev/null
"$AGENT" set-setting dorvale_public_key_id "$(field key_id)" >/dev/null
"$AGENT" set-setting log_provider Terminal >/dev/null
"$AGENT" set-setting log_level DEBUG >/dev/null
echo "local-demo-token" >"$KIV_DATA_DIR/token"

# A PowerShell stand-in for the demo: the agent's own machine queries get no answer (every fact
# is then "Unknown"); any other script is echoed back with the date, as a command's output.
mkdir -p "$WORK/bin"
cat >"$WORK/bin/powershell.exe" <<'EOF'
#!/bin/sh
script=$(cat)
case $script in
  *Get-CimInstance*|*Get-Process*|*Win32_*) exit 0 ;;
esac
printf 'PowerShell stand-in ran: %s\r\n' "$script"
date
EOF
chmod +x "$WORK/bin/powershell.exe"
export PATH=$WORK/bin:$PATH

say "device $DEVICE_ID, data folder $KIV_DATA_DIR"
say "backend control API $CONTROL; the agent's log follows (debug level); Ctrl-C stops"

# The milestones, as the backend saw them.
(
  if backend_wait requests '{"endpoint": "register"}' 60; then
    say "1/3 registered: the backend received the registration with the token"
  else
    say "1/3 no registration within 60 s: look for 'Device registration failed' above" >&2
    exit 0
  fi
  if backend_wait connections '{"joined": true}' 60; then
    say "2/3 websocket open: bearer token issued, channel device:$DEVICE_ID joined"
  else
    say "2/3 no joined websocket within 60 s: look for the socket errors above" >&2
    exit 0
  fi
  [ -n "${NO_DEMO_TASK:-}" ] && exit 0
  task=$(printf '{"id":"demo-task-1","isAsync":false,"deviceId":"%s","taskType":"Command","execute":{"command":"Write-Output hello from the backend"}}' "$DEVICE_ID")
  body=$(/usr/bin/python3 -c 'import json,sys; print(json.dumps({"event":"task","data":sys.argv[1]}))' "$task")
  curl -s -o /dev/null -X POST -H 'content-type: application/json' \
    --data "{\"task\": $task}" "${CONTROL}tasks" || true
  if ! curl -s -f -o /dev/null -X POST -H 'content-type: application/json' --data "$body" \
      "${CONTROL}ws/push"; then
    say "3/3 could not push the demo task" >&2
    exit 0
  fi
  say "3/3 pushed the signed demo task demo-task-1; waiting for its results"
  if backend_wait requests '{"endpoint": "receiver"}' 30; then
    sleep 1
    say "results the backend received (signed, verified):"
    curl -s "${CONTROL}received" | /usr/bin/python3 -c '
import json, sys
for r in json.load(sys.stdin)["results"]:
    print("   ", json.dumps(r)[:300])'
    say "done: the agent keeps running idle; Ctrl-C stops it"
  else
    say "3/3 no results within 30 s: look for the task runner lines above" >&2
  fi
) &
STARTED+=($!)

"$AGENT" &
AGENT_PID=$!
STARTED+=($AGENT_PID)
wait "$AGENT_PID" || true
