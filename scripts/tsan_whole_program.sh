#!/usr/bin/env bash
# The whole program under ThreadSanitizer: builds build-tsan/strimlet, then runs it through the
# soak run (scripts/soak.sh: all four observations on a private virtual desktop with a sound
# server, under focus switches, typing, clicks, file changes in a Git repository and
# recordings) and fails when ThreadSanitizer reported anything.
#   tsan_whole_program.sh [SECONDS]    default 60
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

seconds=${1:-60}
[[ "$seconds" =~ ^[0-9]+$ ]] && [ "$seconds" -ge 10 ] || { echo "usage: $0 [SECONDS >= 10]" >&2; exit 2; }

reports=$(mktemp -d "${TMPDIR:-/tmp}/strimlet-tsan.XXXXXX")
clean_up_on_exit
at_exit 'rm -rf "$reports"'

say "Configuring build-tsan (ThreadSanitizer, Debug)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSTRIMLET_SANITIZE=thread >"$reports/configure.log" 2>&1 \
    || { cat "$reports/configure.log" >&2; echo "error: configuring build-tsan failed (log above)" >&2; exit 1; }
say "Building build-tsan/strimlet"
cmake --build build-tsan --target strimlet -- -j"$(nproc)" >"$reports/build.log" 2>&1 \
    || { cat "$reports/build.log" >&2; echo "error: building build-tsan/strimlet failed (log above)" >&2; exit 1; }

# Reports go to files of their own, since the soak run keeps the program's standard error to
# itself; a report does not stop the run, so every race of the run is listed.
say "Running the soak run for ${seconds}s with build-tsan/strimlet"
STRIMLET_BIN=build-tsan/strimlet \
TSAN_OPTIONS="log_path=$reports/tsan halt_on_error=0 history_size=4" \
    scripts/soak.sh "$seconds"

shopt -s nullglob
found=("$reports"/tsan.*)
if [ ${#found[@]} -gt 0 ]; then
    cat "${found[@]}" >&2
    echo "error: ThreadSanitizer reported $(cat "${found[@]}" | grep -c '^WARNING: ThreadSanitizer') problem(s) (above)" >&2
    exit 1
fi
say "ThreadSanitizer reported nothing"
