#!/usr/bin/env bash
# Runs the local test backend by hand: HTTP, HTTPS, the websocket and the control API on
# 127.0.0.1. Prints the URLs and the agent settings to use, then serves until Ctrl-C.
# Any option of test_backend.py may follow (--http-port, --https-port, --control-port,
# --key-seed, --dir).
set -euo pipefail
exec /usr/bin/python3 "$(dirname "$0")/test_backend.py" --serve "$@"
