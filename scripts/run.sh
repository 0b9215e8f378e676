#!/usr/bin/env bash
# Builds strimlet and runs it with the given options on the current desktop. Without a
# display, it plays a short scripted session on a private virtual desktop instead, with every
# observation enabled, so the lines can be seen (scripts/demo_session.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ -z "${DISPLAY:-}" ]; then
    echo "==> No display: playing a short demo session on a private virtual desktop" >&2
    exec scripts/demo_session.sh "$@"
fi
echo "==> Running build/strimlet $* on display $DISPLAY (Ctrl-C to stop)" >&2
exec build/strimlet "$@"
