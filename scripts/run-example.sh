#!/usr/bin/env bash
# Builds the library and the example host in release mode, generates a small
# reproducible data set in the build folder and runs the host on it: the
# cross-validation summary goes to the terminal, the predicted grid to
# build/release/example/grid.csv. Extra arguments go to the host (for
# example --power 3 --neighbours 8).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release > /dev/null
cmake --build --preset release -j "$(nproc)" --target qeengine_host
host=./build/release/examples/qeengine_host
folder=./build/release/example
mkdir -p "$folder"
"$host" --generate "$folder/points.csv" 2000
"$host" "$folder/points.csv" --cells 60 --output "$folder/grid.csv" "$@"
