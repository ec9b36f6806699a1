#!/usr/bin/env bash
# The readers' fuzzing run: a sanitizer build of readers_fuzz, then each
# target in a process of its own for a bounded time, so that a crash in one
# still lets the others run. Prints executions and findings per target;
# inputs that found something are kept in the output directory. Not part
# of CI.
#
# Usage: bench/fuzz.sh [seconds per target (default 120)] [seed (default 1)] [output dir (default <build>/findings)]
# FUZZ_BUILD names an existing sanitizer build to add the fuzzer to
# (default: a build of its own, build/fuzz).
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-120}
seed=${2:-1}
build=${FUZZ_BUILD:-build/fuzz}
out=${3:-$build/findings}
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi

if [ -z "${FUZZ_BUILD:-}" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRARADA_SANITIZE=ON -DRARADA_TESTS=OFF \
    -DRARADA_BENCH=ON "${launcher[@]}" >/dev/null || exit 1
else
  cmake -S . -B "$build" -DRARADA_BENCH=ON >/dev/null || exit 1
fi
cmake --build "$build" -j4 --target readers_fuzz >/dev/null || exit 1
mkdir -p "$out"
fuzz=$build/bench/readers_fuzz

status=0
targets=$("$fuzz" 2>&1 | sed -n 's/^targets: //p')
for target in $targets; do
  # halt_on_error: the first report ends the target, and the input is kept.
  ASAN_OPTIONS=detect_leaks=1:exitcode=86 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=86 \
    "$fuzz" "$target" "$seconds" "$seed" "$out" 2>"$out/$target.log"
  rc=$?
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 1 ]; then
    echo "$target: ended with status $rc (input: $out/$target-crash; report: $out/$target.log)"
    status=1
  elif [ "$rc" -eq 1 ]; then
    status=1
  fi
done
exit $status
