#!/usr/bin/env bash
# The README's second command: build the agent and run its main job locally, in console mode,
# with a temporary data folder.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target kiv-lumo-agent
DATA_DIR=$(mktemp -d /tmp/kiv-agent-XXXXXX)
echo "data folder: $DATA_DIR (Ctrl-C stops the agent)"
KIV_DATA_DIR="$DATA_DIR" exec "$BUILD_DIR/agent/kiv-lumo-agent"
