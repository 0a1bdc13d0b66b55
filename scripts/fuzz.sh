#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz", clang with AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs each for a bounded time, 30 seconds
# unless given as the first argument. Fails on the first crash or sanitizer
# report. The corpus grows under build/fuzz/corpus/<target>. QE_FUZZ_WORKERS
# (1 when unset) runs that many fuzzing processes per target at once, which
# finds deep faults sooner on a long run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"

cmake --preset fuzz > /dev/null
cmake --build --preset fuzz -j "${QE_FUZZ_JOBS:-4}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
for target in build/fuzz/fuzz/*_fuzz; do
  name="$(basename "${target}" _fuzz)"
  corpus="build/fuzz/corpus/${name}"
  mkdir -p "${corpus}"
  echo "=== ${name} (${seconds} s)"
  workers="${QE_FUZZ_WORKERS:-1}"
  fork=()
  [ "${workers}" -gt 1 ] && fork=(-fork="${workers}")
  "${target}" "${fork[@]}" -max_total_time="${seconds}" -rss_limit_mb=2048 -print_final_stats=1 "${corpus}"
done
