#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; does nothing when
# they are all present.
set -euo pipefail

packages=(cmake ninja-build g++ clang ccache pkg-config
          libopenblas-pthread-dev liblapacke-dev libboost-math-dev zlib1g-dev
          libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev libnanoflann-dev libgdal-dev gdal-bin libpolyclipping-dev)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
