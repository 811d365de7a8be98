#!/usr/bin/env bash
# The README's first command: install what is needed, build, run the whole test suite; then the
# same suite built with AddressSanitizer and UndefinedBehaviorSanitizer (scripts/sanitize.sh) and
# a short run of every fuzz target on its corpus (scripts/fuzz.sh).
#
# SANITIZE=0 skips the sanitizer build, FUZZ_SECONDS=0 the fuzzing (default 25 s per target).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-Release} "${launcher[@]}"
cmake --build "$BUILD_DIR" -j "$JOBS"
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$JOBS" ${CTEST_ARGS:-})

if [ "${SANITIZE:-1}" != 0 ]; then
  JOBS=$JOBS ./scripts/sanitize.sh
fi
if [ "${FUZZ_SECONDS:-25}" != 0 ]; then
  JOBS=$JOBS ./scripts/fuzz.sh "${FUZZ_SECONDS:-25}"
fi
