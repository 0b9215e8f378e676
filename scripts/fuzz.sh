#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UBSan) and runs each one.
#   scripts/fuzz.sh [SECONDS]   run each target for SECONDS (default 600), growing a private
#                               corpus under .fuzz/ that starts from the saved one in fuzz/corpus
#   scripts/fuzz.sh --replay    run each target briefly over its saved corpus (the test command)
set -euo pipefail
cd "$(dirname "$0")/.."
mode=run; seconds=600
case "${1:-}" in
    --replay) mode=replay; seconds=10 ;;
    "") ;;
    *) seconds=$1 ;;
esac

scripts/install_deps.sh
CC=clang CXX=clang++ scripts/build.sh build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTRIMLET_TESTS=OFF \
    -DSTRIMLET_FUZZ=ON -DSTRIMLET_SANITIZE=address,undefined

status=0
for target in build-fuzz/fuzz/*_fuzz; do
    name=$(basename "$target")
    saved=fuzz/corpus/$name
    work=.fuzz/$name
    mkdir -p "$saved" "$work"
    echo "==> Fuzzing $name for ${seconds}s ($mode)"
    # New inputs go to the private folder; the saved corpus is only read.
    if ! "$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix=".fuzz/$name-" \
            "$work" "$saved" >".fuzz/$name.log" 2>&1; then
        tail -n 40 ".fuzz/$name.log" >&2
        echo "error: $name found a failure; the input is saved as .fuzz/$name-*" >&2
        status=1
        continue
    fi
    grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' ".fuzz/$name.log" | tr '\n' ' '
    echo
done
exit $status
