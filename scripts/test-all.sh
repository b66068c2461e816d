#!/usr/bin/env bash
# Builds every configuration and runs every test: Linux (warnings as errors), AddressSanitizer with
# UndefinedBehaviorSanitizer, ThreadSanitizer on the threaded suites, the fuzz targets for a bounded
# time, the benchmarks once, and the 32-bit Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
ONLY=${ONLY:-linux asan tsan fuzz bench wine}
export KESTRO_DRIVE_C=${KESTRO_DRIVE_C:-$(mktemp -d /tmp/kestro-c.XXXXXX)}

want() { [[ " $ONLY " == *" $1 "* ]]; }
banner() { echo; echo "=== $* ==="; }

configure_build() { # dir, cmake args...
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

if want linux; then
  banner "Linux x86_64, warnings as errors"
  configure_build build/linux -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_WERROR=ON -DKESTRO_BENCH=ON
  ctest --test-dir build/linux -j "$JOBS" --output-on-failure
  banner "Linux, the V4L2 camera option (compile)"
  configure_build build/v4l2 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_WERROR=ON -DKESTRO_V4L2=ON -DKESTRO_TESTS=OFF
fi

if want asan; then
  banner "Linux, AddressSanitizer + UndefinedBehaviorSanitizer"
  configure_build build/asan -DCMAKE_BUILD_TYPE=Debug -DKESTRO_WERROR=ON "-DKESTRO_SANITIZE=address,undefined"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/asan -j "$JOBS" --output-on-failure
fi

if want tsan; then
  banner "Linux, ThreadSanitizer (threaded suites)"
  configure_build build/tsan -DCMAKE_BUILD_TYPE=Debug -DKESTRO_WERROR=ON -DKESTRO_SANITIZE=thread
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build/tsan -j "$JOBS" -L threads --output-on-failure
fi

if want fuzz; then
  banner "Fuzz targets, ${FUZZ_SECONDS}s each, in parallel"
  configure_build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DKESTRO_FUZZ=ON -DKESTRO_TESTS=OFF "-DKESTRO_SANITIZE=address,undefined"
  shopt -s nullglob
  fuzzwork=$(mktemp -d)
  pids=()
  names=()
  for f in build/fuzz/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    corpus="fuzz/corpus/${name#fuzz_}"
    mkdir -p "$fuzzwork/$name"
    [ -d "$corpus" ] && cp -r "$corpus"/. "$fuzzwork/$name"/
    "$f" -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 -artifact_prefix="$fuzzwork/$name-" \
      "$fuzzwork/$name" >"$fuzzwork/$name.log" 2>&1 &
    pids+=($!)
    names+=("$name")
  done
  failed=0
  for i in "${!pids[@]}"; do
    name=${names[$i]}
    if wait "${pids[$i]}"; then
      echo "-- $name: $(grep -E '^stat::number_of_executed_units' "$fuzzwork/$name.log" | awk '{print $2}') runs, no finding"
    else
      tail -n 60 "$fuzzwork/$name.log"; echo "fuzz: $name found a failure"; failed=1
    fi
  done
  rm -rf "$fuzzwork"
  [ "$failed" -eq 0 ] || exit 1
fi

if want bench; then
  banner "Benchmarks (one short run each)"
  shopt -s nullglob
  for b in build/linux/bench/bench_*; do
    [ -x "$b" ] || continue
    # A short pass that proves each benchmark runs; the figures come from full runs by hand.
    KESTRO_BENCH_CONNECTION_MIB=4 KESTRO_BENCH_ENDPOINT_MIB=8 KESTRO_BENCH_FILE_MIB=8 KESTRO_BENCH_PIPELINE_SECONDS=2 \
      KESTRO_BENCH_SESSION_ROUNDS=3 KESTRO_BENCH_SESSION_MIB=4 KESTRO_BENCH_RELAY_SECONDS=0.2 KESTRO_BENCH_RELAY_PAIRS=5000 \
      KESTRO_BENCH_PEERS_MIB=8 KESTRO_BENCH_LATENCY_COUNT=50 KESTRO_BENCH_VIDEO_SECONDS=3 KESTRO_BENCH_AUDIO_SECONDS=4 \
      "$b" --benchmark_min_time=0.05 2>&1 | tail -n 20
  done
  # The transports over an emulated 50-ms path (root and vde2 only; says so and passes otherwise).
  bash bench/wan-path.sh build/linux 2 2>&1 | grep -E "^(BM_|==|wan-path)"
fi

if want wine; then
  banner "Windows i686 (mingw-w64) under Wine"
  configure_build build/win32 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw-i686.cmake"
  "$ROOT/scripts/with-wine.sh" ctest --test-dir build/win32 -j "$JOBS" --output-on-failure
fi

echo
echo "test-all: every configuration passed"
