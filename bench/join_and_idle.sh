#!/bin/sh
# Start-to-join of an agent already registered, beside the floor measured in the same run (curl
# of the manifest and one openssl s_client handshake against the same local backend), then the
# resident memory and CPU time after a minute joined and idle. Prints the "[ figures ]" lines.
#   bench/join_and_idle.sh [BUILD_DIR]   (default: build)
set -eu
build="${1:-build}"
exec "$build/tests/integration_tests" --gtest_also_run_disabled_tests \
  --gtest_filter='*IdleFootprintAfterJoining*'
