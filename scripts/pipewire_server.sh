#!/usr/bin/env bash
# A private PipeWire sound server for the tests, as most Linux desktops run it: pipewire,
# wireplumber as its session manager and pipewire-pulse for PulseAudio clients, all in their
# own runtime folder, with two null capture sources of which the first is the default, and one
# null sink (whose monitor is a source too).
#   pipewire_server.sh start STATE_DIR   prints "PULSE_SERVER=unix:..." once the server answers
#   pipewire_server.sh stop STATE_DIR    stops what start started
set -euo pipefail

usage() { echo "usage: $0 start|stop STATE_DIR" >&2; exit 2; }
[ $# -eq 2 ] || usage
action=$1
state=$2
. "$(dirname "$0")/lib.sh"
WAIT_FOR_WHO="pipewire server"
WAIT_FOR_HINT="see the logs in $state"
SOURCES=(strimlet_source_default strimlet_source_headset)

case "$action" in
start)
    for tool in pipewire wireplumber pipewire-pulse pactl; do
        command -v "$tool" >/dev/null || { echo "pipewire server: $tool is missing; run scripts/install_deps.sh (packages pipewire, wireplumber, pipewire-pulse, pulseaudio-utils)" >&2; exit 1; }
    done
    state=$(mkdir -p "$state" && cd "$state" && pwd)
    mkdir -p "$state/runtime" "$state/home" "$state/config/pipewire/pipewire.conf.d"
    chmod 700 "$state/runtime"
    # The two sources are null nodes that present themselves as capture devices.
    {
        echo "context.objects = ["
        for name in "${SOURCES[@]}"; do
            cat <<CONF
    { factory = adapter
      args = { factory.name = support.null-audio-sink node.name = "$name"
               node.description = "$name" media.class = "Audio/Source/Virtual"
               audio.position = [ FL FR ] } }
CONF
        done
        cat <<CONF
    { factory = adapter
      args = { factory.name = support.null-audio-sink node.name = "strimlet_sink"
               node.description = "strimlet_sink" media.class = "Audio/Sink"
               audio.position = [ FL FR ] } }
CONF
        echo "]"
    } >"$state/config/pipewire/pipewire.conf.d/strimlet-sources.conf"
    # A clean environment: no display, its own runtime, configuration and session bus (the
    # session manager wants one, and must not find the machine's).
    bus="$state/runtime/bus"
    run_env=(env -i PATH="$PATH" HOME="$state/home" XDG_RUNTIME_DIR="$state/runtime"
             XDG_CONFIG_HOME="$state/config" PIPEWIRE_RUNTIME_DIR="$state/runtime"
             DBUS_SESSION_BUS_ADDRESS="unix:path=$bus")
    say "Starting a private PipeWire server with wireplumber and pipewire-pulse in $state"
    (cd "$state" && exec "${run_env[@]}" dbus-daemon --session --nofork --nopidfile \
        --address="unix:path=$bus" </dev/null >"$state/dbus-daemon.log" 2>&1) &
    echo $! >"$state/dbus-daemon.pid"
    wait_for 20 "the private session bus" test -S "$bus"
    for daemon in pipewire wireplumber pipewire-pulse; do
        (cd "$state" && exec "${run_env[@]}" "$daemon" </dev/null >"$state/$daemon.log" 2>&1) &
        echo $! >"$state/$daemon.pid"
        if [ "$daemon" = pipewire ]; then
            wait_for 20 "the pipewire socket" test -S "$state/runtime/pipewire-0"
        fi
    done
    socket="$state/runtime/pulse/native"
    wait_for 20 "pipewire-pulse to answer on $socket" env PULSE_SERVER="unix:$socket" pactl info
    for name in "${SOURCES[@]}"; do
        wait_for 20 "the source $name" sh -c "PULSE_SERVER=unix:$socket pactl list short sources | grep -q '$name'"
    done
    PULSE_SERVER="unix:$socket" pactl set-default-source "${SOURCES[0]}"
    wait_for 20 "${SOURCES[0]} to become the default source" \
        sh -c "[ \"\$(PULSE_SERVER=unix:$socket pactl get-default-source)\" = ${SOURCES[0]} ]"
    echo "PULSE_SERVER=unix:$socket"
    ;;
stop)
    for daemon in pipewire-pulse wireplumber pipewire dbus-daemon; do
        [ -f "$state/$daemon.pid" ] || continue
        pid=$(cat "$state/$daemon.pid")
        kill "$pid" 2>/dev/null || true
        for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
        kill -9 "$pid" 2>/dev/null || true
        rm -f "$state/$daemon.pid"
    done
    ;;
*) usage ;;
esac
