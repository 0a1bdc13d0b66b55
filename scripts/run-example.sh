#!/usr/bin/env bash
# Builds the library and the example host in release mode, generates a small
# reproducible data set in the build folder and runs the host on it, first
# with inverse distance weighting, then with ordinary kriging: the
# cross-validation summaries go to the terminal, the predicted grids to
# build/release/example/grid.csv and grid-kriging.csv (with standard errors).
# Extra arguments go to both runs (for example --neighbours 8 --cells 100).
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
echo
"$host" "$folder/points.csv" --cells 60 --output "$folder/grid-kriging.csv" --model kriging \
  --variogram gaussian:0.08:100:400 "$@"
