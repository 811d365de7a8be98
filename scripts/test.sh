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
C++ files are formatted with .clang-format (scripts/check-format.sh), builds the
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

BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
LAUNCHER=()
if command -v ccache >/dev/null 2>&1; then
  LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" "${LAUNCHER[@]}"
cmake --build "$BUILD_DIR" -j "$JOBS"

# Everything the tests start carries this run's mark in its environment, and their temporary
# folders live in one folder of this run: both are cleared however the run ends.
export QUARN_TEST_RUN="test-run-$$-$RANDOM"
TEST_TMP=$(mktemp -d /tmp/quarn-tests.XXXXXX)
export TMPDIR=$TEST_TMP
stop_leftovers() {
  local environ pid
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    [ "$pid" = "$$" ] && continue
    if tr '\0' '\n' 2>/dev/null <"$environ" | grep -qx "QUARN_TEST_RUN=$QUARN_TEST_RUN"; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$TEST_TMP"
}
trap stop_leftovers EXIT
trap 'exit 130' INT TERM

(cd "$BUILD_DIR" && ctest --output-on-failure -j "$JOBS" ${CTEST_ARGS:-})

if [ "${SANITIZE:-0}" != 0 ]; then
  JOBS=$JOBS ./scripts/sanitize.sh
fi
if [ "${FUZZ_SECONDS:-0}" != 0 ]; then
  JOBS=$JOBS ./scripts/fuzz.sh "$FUZZ_SECONDS"
fi
