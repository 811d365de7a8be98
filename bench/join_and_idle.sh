#!/bin/sh
# Start-to-join of an agent already registered beside the floor measured in the same iterations
# (curl of the manifest and one openssl s_client handshake against the same local backend), then
# the resident memory and CPU time after a minute joined and idle beside bench/idle_reference
# idling through the same minute: bench_join_and_idle (bench/join_and_idle_bench.cpp). Prints
# the benchmark table and the "[ figures ] " lines. Takes about a minute and a half.
#   bench/join_and_idle.sh [BUILD_DIR] [BENCHMARK ARGUMENTS...]   (default: build)
set -eu
build="${1:-build}"
[ $# -gt 0 ] && shift
bench="$build/bench/bench_join_and_idle"
if [ ! -x "$bench" ]; then
  echo "$bench is missing: cmake --build $build --target bench_join_and_idle" >&2
  exit 2
fi
exec "$bench" "$@"
