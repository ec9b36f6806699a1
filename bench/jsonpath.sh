#!/usr/bin/env bash
# The JSONPath figures: the benchmark on a release build, then the mutation
# fuzzer on a sanitizer build for a bounded time. Not part of CI.
#
# Usage: bench/jsonpath.sh [fuzz seconds (default 120)] [fuzz seed (default 1)]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-120}
seed=${2:-1}
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DRARADA_TESTS=OFF -DRARADA_BENCH=ON \
  "${launcher[@]}" >/dev/null
cmake --build build/bench -j4 --target jsonpath_bench >/dev/null
build/bench/bench/jsonpath_bench --benchmark_min_time=0.5

cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRARADA_SANITIZE=ON -DRARADA_TESTS=OFF \
  -DRARADA_BENCH=ON "${launcher[@]}" >/dev/null
cmake --build build/fuzz -j4 --target jsonpath_fuzz >/dev/null
build/fuzz/bench/jsonpath_fuzz "$seconds" "$seed"
