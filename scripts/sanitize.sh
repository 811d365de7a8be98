#!/usr/bin/env bash
# Builds the tree with AddressSanitizer and UndefinedBehaviorSanitizer in its own build folder
# (modest optimisation, so it builds and runs in reasonable time) and runs the whole test suite
# there. Any sanitizer finding fails the run; the deliberate leaks are listed, with their reasons,
# in scripts/lsan.supp.
#
#   scripts/sanitize.sh        (SAN_BUILD_DIR, JOBS and CTEST_ARGS adjust it)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${SAN_BUILD_DIR:-build-asan}
JOBS=${JOBS:-$(nproc)}
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DQUARN_SANITIZE=ON -DQUARN_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" "${launcher[@]}"
cmake --build "$BUILD_DIR" -j "$JOBS"

# The agent processes the integration tests start inherit these too.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=0:strict_string_checks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$BUILD_DIR"
# The package tests build and take apart the .deb (strip, dpkg-shlibdeps, dpkg): with the
# sanitizers' binary that takes a minute each, and runs none of the agent's code that the release
# suite's run of them does not. CTEST_ARGS may narrow the run further (-R, -E).
ctest --output-on-failure -j "$JOBS" -E '^DebianPackageTest\.' ${CTEST_ARGS:-}
