#!/usr/bin/env bash
# Builds the library with warnings as errors and runs every test suite in a
# release build, under AddressSanitizer with UndefinedBehaviorSanitizer, and
# the concurrent suites under ThreadSanitizer; then runs each fuzz target for a
# bounded time. Fails on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
for preset in release asan tsan; do
  echo "=== ${preset}"
  cmake --preset "${preset}" > /dev/null
  cmake --build --preset "${preset}" -j "${jobs}"
  ctest --preset "${preset}"
done

echo "=== fuzz"
QE_FUZZ_JOBS="${jobs}" bash scripts/fuzz.sh "${QE_FUZZ_SECONDS:-20}"
