#!/usr/bin/env bash
# Configures and builds one build folder: build.sh DIR [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
echo "==> Building $dir"
cmake -S . -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log" >&2; echo "error: configuring $dir failed (log above)" >&2; exit 1; }
rm -f "$dir.configure.log"
# The progress lines go; with pipefail, the pipeline fails exactly when the build does.
if ! cmake --build "$dir" -- -j"$(nproc)" | { grep -v '^\[' || true; }; then
    echo "error: building $dir failed (compiler output above)" >&2
    exit 1
fi
