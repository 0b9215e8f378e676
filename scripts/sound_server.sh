#!/usr/bin/env bash
# A private PulseAudio server for the tests and the demo: its own runtime folder, a native
# socket that accepts anonymous clients, no idle exit, and a null source as the default source.
#   sound_server.sh start STATE_DIR   prints "PULSE_SERVER=unix:..." once the server answers
#   sound_server.sh stop STATE_DIR    stops the server that start started
# Runs as root too (CI does): --system=false keeps it a private per-user style instance.
set -euo pipefail

usage() { echo "usage: $0 start|stop STATE_DIR" >&2; exit 2; }
[ $# -eq 2 ] || usage
action=$1
state=$2
SOURCE_NAME=strimlet_null_source
. "$(dirname "$0")/lib.sh"
WAIT_FOR_WHO="sound server"
WAIT_FOR_HINT="see $state/pulseaudio.log"


server_running() { [ -f "$state/pulseaudio.pid" ] && kill -0 "$(cat "$state/pulseaudio.pid")" 2>/dev/null; }

case "$action" in
start)
    for tool in pulseaudio pactl; do
        command -v "$tool" >/dev/null || { echo "sound server: $tool is missing; run scripts/install_deps.sh (packages pulseaudio, pulseaudio-utils)" >&2; exit 1; }
    done
    if server_running; then
        echo "sound server: one is already running for $state; stop it first" >&2; exit 1
    fi
    state=$(mkdir -p "$state" && cd "$state" && pwd)
    mkdir -p "$state/runtime" "$state/home" "$state/socket"
    chmod 700 "$state/runtime"
    # The socket sits apart from the server's private runtime folder so that clients of any
    # user can reach it; anonymous access lets them in without the server's cookie.
    chmod 755 "$state" "$state/socket"
    socket="$state/socket/native"
    # No default script (-n): only what is listed here, so no hardware, no X11 and no
    # suspend-on-idle module that would hide a running source.
    cat >"$state/server.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$socket
load-module module-null-source source_name=$SOURCE_NAME
set-default-source $SOURCE_NAME
PA
    echo "==> Starting a private PulseAudio server in $state" >&2
    # A clean environment: without DISPLAY and a session bus the server neither reads X11
    # properties nor tries to launch a bus.
    (cd "$state" && exec env -i PATH="$PATH" HOME="$state/home" XDG_RUNTIME_DIR="$state/runtime" \
        pulseaudio --daemonize=no --system=false -n -F "$state/server.pa" --exit-idle-time=-1 \
        --disallow-exit --use-pid-file=no --log-target=stderr \
        </dev/null >"$state/pulseaudio.log" 2>&1) &
    echo $! >"$state/pulseaudio.pid"
    wait_for 20 "the server to answer on $socket" env PULSE_SERVER="unix:$socket" pactl info
    default=$(PULSE_SERVER="unix:$socket" pactl get-default-source)
    if [ "$default" != "$SOURCE_NAME" ]; then
        echo "sound server: the default source is '$default', not $SOURCE_NAME; see $state/pulseaudio.log" >&2
        exit 1
    fi
    echo "PULSE_SERVER=unix:$socket"
    ;;
stop)
    if server_running; then
        pid=$(cat "$state/pulseaudio.pid")
        kill "$pid" 2>/dev/null || true
        for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
        kill -9 "$pid" 2>/dev/null || true
    fi
    rm -f "$state/pulseaudio.pid" "$state/socket/native"
    ;;
*) usage ;;
esac
