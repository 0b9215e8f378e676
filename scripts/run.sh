#!/usr/bin/env bash
# Builds strimlet and runs it with the given options on the current desktop. Without a
# display, it starts a private virtual desktop first and stops it on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ -z "${DISPLAY:-}" ]; then
    state=$(mktemp -d)
    trap 'scripts/virtual_desktop.sh stop "$state"; rm -rf "$state"' EXIT
    echo "==> No display: starting a private virtual desktop"
    export "$(scripts/virtual_desktop.sh start "$state")"
fi
echo "==> Running build/strimlet $* (Ctrl-C to stop)" >&2
build/strimlet "$@"
