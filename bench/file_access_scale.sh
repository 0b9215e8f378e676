#!/usr/bin/env bash
# File access at scale against inotifywait -m -r, in one run on the same trees: a tar -x burst of
# 10,000 files in 100 folders inside a Git working tree and outside any (with an append to an
# already-resolved file 0.5 s into the burst), a git clone of a local 5,000-file repository, and
# the peak RSS after 100,000 new files in 1,000 folders (GNU time). Git runs are counted with a
# wrapper git on the observer's PATH.
#   bench/file_access_scale.sh [--runs N] [--cases tree,plain,clone,memory] [--files N]
# STRIMLET_BIN=path measures another build of the observer instead of build-bench's.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
clean_up_on_exit
for tool in inotifywait tar /usr/bin/time git; do
    command -v "$tool" >/dev/null \
        || { echo "error: $tool is missing; install the benchmark packages (scripts/install_deps.sh)" >&2; exit 1; }
done
if [ -z "${STRIMLET_BIN:-}" ]; then
    say "Building build-bench (Release)"
    scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DSTRIMLET_BENCH=ON -DSTRIMLET_TESTS=OFF
    STRIMLET_BIN="$PWD/build-bench/strimlet"
fi
[ -x "$STRIMLET_BIN" ] || { echo "error: no observer at $STRIMLET_BIN; build it or set STRIMLET_BIN" >&2; exit 1; }
if [ -z "${DISPLAY:-}" ]; then
    state=$(mktemp -d)
    at_exit "scripts/virtual_desktop.sh stop '$state'; rm -rf '$state'"
    say "No display: starting a private virtual desktop for the observer"
    export "$(scripts/virtual_desktop.sh start "$state")"
fi
say "Load now: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores (figures move with it)"
say "Measuring $STRIMLET_BIN against inotifywait (several minutes)"
/usr/bin/python3 bench/file_access_scale.py --bin "$STRIMLET_BIN" "$@"
