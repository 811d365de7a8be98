#!/usr/bin/env bash
# The README's second command: builds the agent and runs its main job locally against the local
# test backend (HTTPS and the Phoenix websocket on 127.0.0.1), in console mode, with a temporary
# data folder. The agent registers with a token, opens its signed websocket session and joins its
# channel; then a demo Command task is pushed over the socket, run through a PowerShell stand-in
# and its result delivered back. Ctrl-C stops the agent and the backend.
#
#   scripts/run-local.sh            # the demo task is pushed 5 s after the start
#   NO_DEMO_TASK=1 scripts/run-local.sh
#
# The backend's control API (printed below) can push more frames while the agent runs; see
# tests/tools/test_backend/test_backend.py.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
./scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target kiv-lumo-agent
AGENT=$ROOT/$BUILD_DIR/agent/kiv-lumo-agent

WORK=$(mktemp -d /tmp/kiv-local-XXXXXX)
export KIV_DATA_DIR=$WORK/data
BACKEND_PID=
cleanup() {
  [ -n "$BACKEND_PID" ] && kill "$BACKEND_PID" 2>/dev/null || true
  [ -n "${TAIL_PID:-}" ] && kill "$TAIL_PID" 2>/dev/null || true
  echo "run-local: stopped; data folder and logs kept in $WORK"
}
trap cleanup EXIT

# The backend prints one JSON line with its addresses and key when it is ready.
mkfifo "$WORK/backend.out"
/usr/bin/python3 tests/tools/test_backend/test_backend.py --serve --dir "$WORK/backend" \
  <&- >"$WORK/backend.out" 2>"$WORK/backend.log" &
BACKEND_PID=$!
exec 3<"$WORK/backend.out"
IFS= read -r INFO <&3 || { echo "run-local: the test backend did not start" >&2; cat "$WORK/backend.log" >&2; exit 1; }
# Keep draining the backend's standard output so it never blocks.
cat <&3 >/dev/null &
exec 3<&-
field() { /usr/bin/python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$INFO" "$1"; }
CONTROL=$(field control_url)
export SSL_CERT_FILE=$(field ca_file)

# The settings commands run no schema migration: a first start of the agent creates the store,
# the device id and the key pair; it is stopped as soon as they exist (before it could register
# anywhere: it has no token yet and still points at the built-in backend).
"$AGENT" >"$WORK/first-start.log" 2>&1 &
FIRST_PID=$!
for _ in $(seq 1 100); do
  "$AGENT" get-setting device_id >/dev/null 2>&1 && break
  sleep 0.1
done
kill "$FIRST_PID" 2>/dev/null || true
wait "$FIRST_PID" 2>/dev/null || true
DEVICE_ID=$("$AGENT" get-setting device_id)

"$AGENT" set-setting dorvale_url "$(field https_url)" >/dev/null
"$AGENT" set-setting sockets_url "$(field wss_url)" >/dev/null
"$AGENT" set-setting dorvale_public_key "$(field public_key)" >/dev/null
"$AGENT" set-setting dorvale_public_key_id "$(field key_id)" >/dev/null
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

echo "run-local: backend control API $CONTROL, data folder $KIV_DATA_DIR"
echo "run-local: agent log $KIV_DATA_DIR/KIVLumoAgent.log (followed below); Ctrl-C stops"
tail -n 0 -F "$KIV_DATA_DIR/KIVLumoAgent.log" 2>/dev/null &
TAIL_PID=$!

if [ -z "${NO_DEMO_TASK:-}" ]; then
  (
    sleep 5
    device=$DEVICE_ID
    task=$(printf '{"id":"demo-task-1","isAsync":false,"deviceId":"%s","taskType":"Command","execute":{"command":"Write-Output hello from the backend"}}' "$device")
    body=$(/usr/bin/python3 -c 'import json,sys; print(json.dumps({"event":"task","data":sys.argv[1]}))' "$task")
    curl -s -o /dev/null -X POST -H 'content-type: application/json' \
      --data "{\"task\": $task}" "${CONTROL}tasks" || true
    if curl -s -f -o /dev/null -X POST -H 'content-type: application/json' --data "$body" \
        "${CONTROL}ws/push"; then
      echo "run-local: pushed demo task demo-task-1 to device $device"
      sleep 5
      echo "run-local: results the backend received:"
      curl -s "${CONTROL}received" | /usr/bin/python3 -m json.tool | head -40 || true
    else
      echo "run-local: could not push the demo task" >&2
    fi
  ) &
fi

"$AGENT" || true
