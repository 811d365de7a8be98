#!/usr/bin/env bash
# The README's first command: install what is needed, build, run the whole test suite; with
# SANITIZE=1 (as CI runs it) also the same suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer (scripts/sanitize.sh), and with FUZZ_SECONDS a short run of every fuzz
# target on its corpus (scripts/fuzz.sh).
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: scripts/test.sh [--help]

Installs the Debian packages the project needs (scripts/install-deps.sh; as root), checks that the
C++ files are formatted with .clang-format (scripts/check-format.sh) and that every namespace
names its layer and role folder (scripts/check-namespaces.sh), builds the
project and runs every test suite with ctest. As CI runs it (SANITIZE=1 FUZZ_SECONDS=25), it then
builds the tree with AddressSanitizer and UndefinedBehaviorSanitizer in build-asan and runs every
suite there (scripts/sanitize.sh), and runs every fuzz target briefly on its corpus
(scripts/fuzz.sh).

Environment:
  BUILD_DIR   build folder (default: build)
  BUILD_TYPE  CMake build type (default: Release)
  JOBS        parallel build and test jobs (default: the number of processors)
  CTEST_ARGS  more ctest arguments, for example "-R Store" to run only matching tests
  SANITIZE    1: also build with the sanitizers and run the suite there (default 0; CI sets 1)
  FUZZ_SECONDS  seconds per fuzz target, 0 for none (default 0; CI sets 25)

Stopped half-way (Ctrl-C), it ends every process the tests started and removes their
temporary folders.
EOF
}
case "${1:-}" in
  -h | --help) usage; exit 0 ;;
  "") ;;
  *) usage >&2; exit 2 ;;
esac

cd "$(dirname "$0")/.."

./scripts/install-deps.sh
./scripts/check-format.sh
./scripts/check-namespaces.sh

BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
LAUNCHER=()
if command -v ccache >/dev/null 2>&1; then
  LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" "${LAUNCHER[@]}"
cmake --build "$BUILD_DIR" -j "$JOBS"

# Everything the tests start carries this run's mark in its environment and runs in the run's own
# process group, and their temporary folders live in one folder of this run: all are cleared
# however the run ends.
export QUARN_TEST_RUN="test-run-$$-$RANDOM"
TEST_TMP=$(mktemp -d /tmp/quarn-tests.XXXXXX)
# Every account may pass through (not list) the run's folder, as through the machine's folders
# above a data folder: a step run as the console user must reach its folder in a test's own. Each
# test's folder in it is private (mkdtemp).
chmod 0711 "$TEST_TMP"
export TMPDIR=$TEST_TMP
RUN_GROUP=""
interrupted=0
# The processes that carry the mark: one grep over every environment (a process per file took
# half a minute on a busy machine). The mark is kept out of grep's own environment, and this shell
# and its subshells show the environment the shell started with, which does not hold it.
marked_processes() {
  local file pid
  for file in $(env -u QUARN_TEST_RUN grep -lzx -- "QUARN_TEST_RUN=$QUARN_TEST_RUN" \
    /proc/[0-9]*/environ 2>/dev/null); do
    pid=${file#/proc/}
    echo "${pid%/environ}"
  done
}
stop_leftovers() {
  trap '' INT TERM
  if [ "$interrupted" = 1 ]; then
    echo "test.sh: stopped; ending the processes the tests started and removing $TEST_TMP" >&2
  fi
  # The run's group first: ctest, the test programs and every child that stayed with them.
  if [ -n "$RUN_GROUP" ]; then kill -KILL -- "-$RUN_GROUP" 2>/dev/null || true; fi
  # Then what left the group (a session or a group of its own) but still carries the mark. A
  # process may fork while the previous one is being killed, hence a few rounds.
  local round pids ended=0
  for round in 1 2 3 4 5; do
    pids=$(marked_processes)
    [ -z "$pids" ] && break
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || true
    ended=$((ended + $(wc -w <<<"$pids")))
  done
  if [ "$ended" -gt 0 ]; then
    echo "test.sh: ended $ended left-over test processes outside the run's group" >&2
  fi
  if [ -n "$(marked_processes)" ]; then
    echo "test.sh: test processes still running:" $(marked_processes) >&2
  fi
  rm -rf "$TEST_TMP"
}
trap stop_leftovers EXIT
trap 'interrupted=1; exit 130' INT TERM

# Runs a command in a new session, so in a process group of its own that `stop_leftovers` can end
# at once. The terminal's Ctrl-C then reaches only this script, whose trap ends the group; waiting
# in the background is what lets the trap run while the command still runs.
in_run_group() {
  setsid "$@" &
  RUN_GROUP=$!
  local status=0
  wait "$RUN_GROUP" || status=$?
  RUN_GROUP=""
  return "$status"
}

in_run_group bash -c 'cd "$1" && shift && exec ctest --output-on-failure -j "$@"' ctest \
  "$BUILD_DIR" "$JOBS" ${CTEST_ARGS:-}

if [ "${SANITIZE:-0}" != 0 ]; then
  JOBS=$JOBS in_run_group ./scripts/sanitize.sh
fi
if [ "${FUZZ_SECONDS:-0}" != 0 ]; then
  JOBS=$JOBS in_run_group ./scripts/fuzz.sh "$FUZZ_SECONDS"
fi
