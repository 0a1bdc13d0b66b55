#!/usr/bin/env bash
# Builds the library and the example host in release mode and runs the host.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release > /dev/null
cmake --build --preset release -j "$(nproc)" --target qeengine_host
./build/release/examples/qeengine_host "$@"
