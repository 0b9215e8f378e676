#!/usr/bin/env bash
# Wake-ups and change-to-line latency of the whole observer, beside the desktop's own change
# listeners, in one run on each of two desktops:
#   X11:  a private Xvfb with openbox, beside `xprop -spy -root _NET_ACTIVE_WINDOW`;
#   sway: a private headless sway, beside `swaymsg -t subscribe -m '["window"]'`.
# The observer runs with all four observations (window focus, --enable-file-access on a private
# folder, --enable-input-cadence, --enable-meeting-presence against a private PulseAudio). On
# each desktop the script measures, for the observer and for the peer:
#   1. wake-ups a second over a quiet minute: the voluntary and involuntary context switches of
#      every thread (/proc/PID/task/*/status) before and after, per thread by name too;
#   2. over 50 focus switches (xdotool windowactivate / swaymsg focus), the time from the
#      switch command to the observer's closing line and to the peer's line: median and p95;
#   3. each closed session's `duration_ms` against the time between the peer's two lines that
#      bracket it: median, p95 and largest difference.
# Targets: at most 0.5 wake-ups a second idle, p95 within 50 ms, durations within 50 ms.
# Usage: bench/wakeups_and_latency.sh [QUIET_SECONDS] [SWITCHES]   (defaults 60 and 50)
# STRIMLET_BIN=path measures that program instead of building build-bench (Release).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
quiet=${1:-60}
switches=${2:-50}

for tool in Xvfb openbox xterm xdotool xprop sway swaymsg foot pulseaudio; do
    command -v "$tool" >/dev/null \
        || { echo "error: $tool is missing; run scripts/install_deps.sh" >&2; exit 1; }
done
if [ -z "${STRIMLET_BIN:-}" ]; then
    say "Building the observer in build-bench (Release)"
    scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DSTRIMLET_BENCH=ON -DSTRIMLET_TESTS=OFF
    STRIMLET_BIN=build-bench/strimlet
fi
[ -x "$STRIMLET_BIN" ] || { echo "error: no program at $STRIMLET_BIN" >&2; exit 1; }

state=$(mktemp -d "${TMPDIR:-/tmp}/strimlet-wakeups.XXXXXX")
chmod 755 "$state"
clean_up_on_exit
at_exit 'rm -rf "$state"'
at_exit 'scripts/virtual_desktop.sh stop "$state/desktop" >/dev/null 2>&1'
at_exit 'scripts/sound_server.sh stop "$state/sound" >/dev/null 2>&1'

say "Starting a private PulseAudio server for meeting presence"
pulse=$(scripts/sound_server.sh start "$state/sound")
say "Starting a private virtual X desktop (Xvfb, openbox)"
display=$(scripts/virtual_desktop.sh start "$state/desktop")

/usr/bin/python3 bench/wakeups_and_latency.py "$STRIMLET_BIN" "$state" "${display#DISPLAY=}" \
    "${pulse#PULSE_SERVER=}" "$quiet" "$switches"
