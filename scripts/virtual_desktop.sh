#!/usr/bin/env bash
# A private virtual desktop: a virtual X server on a free display number and a window manager.
#   virtual_desktop.sh start STATE_DIR   prints "DISPLAY=:N" once the desktop is ready
#   virtual_desktop.sh stop STATE_DIR    stops everything that start started
# Used by the run command on machines without a display and by the end-to-end tests.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
WAIT_FOR_WHO="virtual desktop"

usage() { echo "usage: $0 start|stop STATE_DIR" >&2; exit 2; }
[ $# -eq 2 ] || usage
action=$1
state=$2


free_display() {
    local n
    for n in $(seq 90 400); do
        if [ ! -e "/tmp/.X${n}-lock" ] && [ ! -e "/tmp/.X11-unix/X${n}" ]; then
            echo "$n"; return 0
        fi
    done
    echo "virtual desktop: no free display number between :90 and :400" >&2
    return 1
}

case "$action" in
start)
    for tool in Xvfb openbox xdpyinfo xprop; do
        command -v "$tool" >/dev/null || { echo "virtual desktop: $tool is missing; run the README's test command to install it" >&2; exit 1; }
    done
    mkdir -p "$state"
    # Two starts can race for the same number; Xvfb refuses a taken one, so try a few.
    for attempt in 1 2 3 4 5; do
        n=$(free_display)
        Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp -noreset >"$state/xvfb.log" 2>&1 &
        echo $! >"$state/xvfb.pid"
        if wait_for 20 "the X server on :$n" xdpyinfo -display ":$n"; then break; fi
        kill "$(cat "$state/xvfb.pid")" 2>/dev/null || true
        [ "$attempt" -lt 5 ] || { echo "virtual desktop: the X server would not start; see $state/xvfb.log" >&2; exit 1; }
    done
    echo ":$n" >"$state/display"
    DISPLAY=":$n" openbox --sm-disable >"$state/openbox.log" 2>&1 &
    echo $! >"$state/openbox.pid"
    wait_for 20 "the window manager" sh -c "DISPLAY=:$n xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'"
    echo "DISPLAY=:$n"
    ;;
stop)
    for name in openbox xvfb; do
        if [ -f "$state/$name.pid" ]; then
            kill "$(cat "$state/$name.pid")" 2>/dev/null || true
            rm -f "$state/$name.pid"
        fi
    done
    ;;
*) usage ;;
esac
