#!/usr/bin/env bash
# Builds strimlet and runs it with the given options on the current desktop. Without a
# display, it plays a short scripted session on a private virtual desktop instead, with every
# observation enabled, so the lines can be seen (scripts/demo_session.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh --run
# The program alone: the unit tests are the test command's (scripts/test.sh builds them).
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTRIMLET_TESTS=OFF
if [ -z "${DISPLAY:-}" ]; then
    echo "==> No display: playing a short demo session on a private virtual desktop" >&2
    exec scripts/demo_session.sh "$@"
fi
echo "==> Running build/strimlet $* on display $DISPLAY (Ctrl-C to stop)" >&2
exec build/strimlet "$@"
