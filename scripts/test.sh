#!/usr/bin/env bash
# Builds the library with warnings as errors and runs every test suite in a
# release build, under AddressSanitizer with UndefinedBehaviorSanitizer, and
# the concurrent suites under ThreadSanitizer; then runs each fuzz target for a
# bounded time. After the release tests the release build is installed into
# a temporary prefix and a host project of its own (tests/consumer) is built
# against it, through the CMake package and through pkg-config, and every
# installed header is compiled on its own. Fails on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# The installed library as a host project sees it (work files under
# build/release/installed, laid anew each run).
check_installed() {
  local work=build/release/installed
  local prefix="${work}/prefix"
  rm -rf "${work}"
  mkdir -p "${work}"
  cmake --install build/release --prefix "${prefix}" > /dev/null
  local pcfile library
  pcfile="$(find "${prefix}" -name qeengine.pc)"
  library="$(dirname "${pcfile}")/../libqeengine.so"
  readelf -d "${library}" | grep -q 'Library soname: \[libqeengine\.so\.[0-9]*\]' ||
    { echo "${library} has no versioned SONAME"; return 1; }

  echo "--- consumer through find_package(qeengine)"
  cmake -S tests/consumer -B "${work}/consumer" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$(realpath "${prefix}")" > /dev/null
  cmake --build "${work}/consumer" > /dev/null
  "${work}/consumer/qeengine_consumer"

  echo "--- consumer through pkg-config"
  local flags libdir
  export PKG_CONFIG_PATH
  PKG_CONFIG_PATH="$(dirname "${pcfile}")"
  flags="$(pkg-config --cflags --libs qeengine)"
  libdir="$(pkg-config --variable=libdir qeengine)"
  # shellcheck disable=SC2086
  g++ -std=c++20 -Wall -Wextra -Werror -fvisibility=hidden -o "${work}/consumer-pc" tests/consumer/main.cpp ${flags}
  LD_LIBRARY_PATH="${libdir}" "${work}/consumer-pc"

  echo "--- each installed header on its own"
  local header count=0
  for header in "${prefix}"/include/qeengine/*.h; do
    printf '#include <qeengine/%s>\n' "$(basename "${header}")" |
      g++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only -x c++ -I"${prefix}/include" - ||
      { echo "qeengine/$(basename "${header}") does not compile on its own"; return 1; }
    count=$((count + 1))
  done
  echo "${count} installed headers compile on their own"
}

jobs=$(nproc)
for preset in release asan tsan; do
  echo "=== ${preset}"
  cmake --preset "${preset}" > /dev/null
  cmake --build --preset "${preset}" -j "${jobs}"
  ctest --preset "${preset}"
  if [ "${preset}" = release ]; then
    echo "=== installed library"
    check_installed
  fi
done

echo "=== fuzz"
QE_FUZZ_JOBS="${jobs}" bash scripts/fuzz.sh "${QE_FUZZ_SECONDS:-20}"
