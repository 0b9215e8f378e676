#!/usr/bin/env bash
# Builds strimlet and runs it with the given options on the current desktop. Without a
# display, it plays a short scripted session on a private virtual desktop instead, with every
# observation enabled, so the lines can be seen (scripts/demo_session.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh --build
# The program alone: the unit tests are the test command's (scripts/test.sh builds them). On a
# fresh machine compiling takes about as long as installing the demo's packages, so the two run
# side by side; the compiler's output waits in a log until both are done.
mkdir -p build
log=build/compile.log
echo "==> Building in the background while the demo's packages install (output: $log)" >&2
# A group of its own, so a failed install stops the compiler too, not only the script.
setsid scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTRIMLET_TESTS=OFF >"$log" 2>&1 &
build_pid=$!
if ! scripts/install_deps.sh --run; then
    kill -- "-$build_pid" 2>/dev/null || kill "$build_pid" 2>/dev/null || true
    wait "$build_pid" 2>/dev/null || true
    exit 1
fi
if ! wait "$build_pid"; then
    cat "$log" >&2
    echo "error: building failed (its output above, also in $log)" >&2
    exit 1
fi
cat "$log" >&2
if [ -z "${DISPLAY:-}" ]; then
    echo "==> No display: playing a short demo session on a private virtual desktop" >&2
    exec scripts/demo_session.sh "$@"
fi
echo "==> Running build/strimlet $* on display $DISPLAY (Ctrl-C to stop)" >&2
exec build/strimlet "$@"
