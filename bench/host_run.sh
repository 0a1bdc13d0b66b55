#!/usr/bin/env bash
# The example host end to end on generated planar points, each step's
# seconds from --times and the process's CPU seconds (GNU time when installed):
#   idw      inverse distance weighting (16 nearest) with leave-one-out and a
#            1000 x 1000 grid
#   kriging  ordinary kriging's leave-one-out (16 nearest) with a 100 x 100 grid
# Usage: bench/host_run.sh [idw|kriging] [N ...]  (default: idw 10000000)
# The host is build/release/examples/qeengine_host (QE_HOST overrides); the
# points go to QE_TMP (or /tmp) as host-points-N.csv and are kept for the
# next run.
set -euo pipefail
cd "$(dirname "$0")/.."
host="${QE_HOST:-build/release/examples/qeengine_host}"
folder="${QE_TMP:-/tmp}"
model="${1:-idw}"
shift || true
[ $# -gt 0 ] || set -- 10000000
for n in "$@"; do
  points="${folder}/host-points-${n}.csv"
  [ -s "${points}" ] || "${host}" --generate "${points}" "${n}" > /dev/null
  case "${model}" in
    idw) options=(--neighbours 16 --cells 1000) ;;
    kriging) options=(--model kriging --variogram gaussian:0.08:100:400 --neighbours 16 --cells 100) ;;
    *) echo "unknown model ${model}" >&2; exit 2 ;;
  esac
  echo "=== ${model}, ${n} points, load $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"
  run=("${host}" --quiet --times "${options[@]}" --output "${folder}/host-grid-${n}.csv" "${points}")
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -f "wall %e s, user %U s, system %S s, peak %M KiB" "${run[@]}" | grep -E "^Times|^  Count"
  else
    # Without GNU time (Debian package "time"): the shell's own, no peak memory.
    TIMEFORMAT="wall %R s, user %U s, system %S s"
    time "${run[@]}" | grep -E "^Times|^  Count"
  fi
done
