#!/bin/sh
# Start-to-join of an agent already registered, beside the floor measured in the same run (curl
# of the manifest and one openssl s_client handshake against the same local backend), then the
# resident memory and CPU time after a minute joined and idle, beside the reference program
# (bench/idle_reference.cpp: the same libraries, trust store, WAL database and thread count) idling
# through the same minute. Prints the "[ figures ] " lines.
#   bench/join_and_idle.sh [BUILD_DIR]   (default: build)
set -eu
build="${1:-build}"
QUARN_IDLE_REFERENCE="$build/bench/idle_reference"
if [ ! -x "$QUARN_IDLE_REFERENCE" ]; then
  echo "$QUARN_IDLE_REFERENCE is missing: ninja -C $build idle_reference" >&2
  exit 2
fi
export QUARN_IDLE_REFERENCE
exec "$build/tests/integration_tests" --gtest_also_run_disabled_tests \
  --gtest_filter='*IdleFootprintAfterJoining*'
