#!/usr/bin/env bash
# Resident memory of the observer while names are made and removed at once in a watched folder
# (lock files, swap files, .part downloads), read from /proc/PID/status every 50,000 names.
# Targets: at most 2 MiB of growth after 150,000 names, and VmHWM within 12 MiB after 100,000.
#   bench/file_access_churn.sh [--names N] [--step N] [--tree]
# STRIMLET_BIN=path measures another build of the observer instead of build-bench's.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
if [ -z "${STRIMLET_BIN:-}" ]; then
    say "Building build-bench (Release)"
    scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DSTRIMLET_BENCH=ON -DSTRIMLET_TESTS=OFF
    STRIMLET_BIN="$PWD/build-bench/strimlet"
fi
[ -x "$STRIMLET_BIN" ] || { echo "error: no observer at $STRIMLET_BIN; build it or set STRIMLET_BIN" >&2; exit 1; }
say "Load now: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
say "Measuring $STRIMLET_BIN (a few minutes)"
/usr/bin/python3 bench/file_access_churn.py --bin "$STRIMLET_BIN" "$@"
