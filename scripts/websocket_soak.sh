#!/usr/bin/env bash
# The websocket soak test: 1,000 connect/disconnect cycles of the keep-alive loop against the
# local test backend, showing open file descriptors and resident memory after a warm-up and at
# the end. Disabled in the default test run (it takes a minute or two).
#
#   scripts/websocket_soak.sh            (uses $BUILD_DIR, default build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake --build "$BUILD_DIR" --target integration_tests
exec "$BUILD_DIR/tests/integration_tests" --gtest_also_run_disabled_tests \
  --gtest_filter='WebsocketSoak.*'
