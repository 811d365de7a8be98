#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/<name>_fuzz.cpp) with clang and runs each for a given time.
#
#   scripts/fuzz.sh [seconds per target, default 600] [target names...]
#
# Each target starts from its seed corpus fuzz/corpus/<name>/ (and the dictionary fuzz/<name>.dict
# when there is one); new inputs go to $BUILD_DIR/corpus/<name>/ so the seeds in the tree stay
# small (merge good finds by hand with -merge=1). A crash stops the script with the target's exit
# code and leaves the reproducer (crash-*, timeout-*, oom-*) in $BUILD_DIR/artifacts/<name>/.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET=${1:-600}
shift || true
BUILD_DIR=${BUILD_DIR:-build-fuzz}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzz.cpp; do
    n=$(basename "$f" .cpp)
    targets+=("${n%_fuzz}")
  done
fi

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DQUARN_FUZZ=ON -DQUARN_TESTS=OFF \
  -DQUARN_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
build_targets=()
for t in "${targets[@]}"; do build_targets+=("${t}_fuzz"); done
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}" --target "${build_targets[@]}"

for t in "${targets[@]}"; do
  work="$BUILD_DIR/corpus/$t"
  artifacts="$BUILD_DIR/artifacts/$t"
  mkdir -p "$work" "$artifacts"
  args=(-max_total_time="$SECONDS_PER_TARGET" -max_len=65536 -timeout=10 -rss_limit_mb=4096
        -print_final_stats=1 -artifact_prefix="$artifacts/")
  [ -f "fuzz/$t.dict" ] && args+=(-dict="fuzz/$t.dict")
  seeds=()
  [ -d "fuzz/corpus/$t" ] && seeds+=("fuzz/corpus/$t")
  echo "== fuzzing $t for ${SECONDS_PER_TARGET}s"
  "$BUILD_DIR/fuzz/${t}_fuzz" "${args[@]}" "$work" "${seeds[@]}"
done
