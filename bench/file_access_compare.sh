#!/usr/bin/env bash
# File access against inotifywait -m -r, in one run on the same trees: start-up on a tree of
# 10,001 directories, lines per second and write-to-line latency for known files, lines per
# second for new files in a Git working tree, and heap bytes per cached path.
# Extra arguments go to the benchmark program (for example --benchmark_filter=StartWatching).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh
scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DSTRIMLET_BENCH=ON -DSTRIMLET_TESTS=OFF
command -v inotifywait >/dev/null \
    || { echo "error: inotifywait is missing; install inotify-tools (scripts/install_deps.sh)" >&2; exit 1; }
if [ -z "${DISPLAY:-}" ]; then
    state=$(mktemp -d)
    trap 'scripts/virtual_desktop.sh stop "$state"; rm -rf "$state"' EXIT
    echo "==> No display: starting a private virtual desktop for the observer"
    export "$(scripts/virtual_desktop.sh start "$state")"
fi
echo "==> Load now: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores (figures move with it)"
echo "==> Making the trees, then comparing with inotifywait (a few minutes)"
STRIMLET_BIN="$PWD/build-bench/strimlet" build-bench/bench/file_access_bench \
    --benchmark_counters_tabular=true "$@"
