#!/usr/bin/env bash
# A short scripted session on a private virtual desktop, so that a newcomer without a display
# sees every kind of line strimlet writes, in well under a minute:
#   demo_session.sh [extra strimlet options...]
# It starts a virtual X server with a window manager and client windows, a private sound
# server when PulseAudio is installed, and the observer with every observation enabled in a
# throw-away HOME; then it switches focus, types and clicks, saves a file in a Git repository
# and records from the microphone while a meeting window is in front. Lines are shown as they
# come; everything started is stopped at the end, and the lines are turned into a report page
# (build/demo-report.html, beside the capture build/demo-capture.jsonl) whose path it prints.
# Expects build/strimlet to be built.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

BIN=build/strimlet
[ -x "$BIN" ] || { echo "error: $BIN is missing; build first with scripts/run.sh or scripts/build.sh build" >&2; exit 1; }
for tool in xterm xdotool; do
    command -v "$tool" >/dev/null || { echo "error: $tool is missing; run scripts/install_deps.sh --run" >&2; exit 1; }
done

state=$(mktemp -d "${TMPDIR:-/tmp}/strimlet-demo.XXXXXX")
clean_up_on_exit
at_exit 'rm -rf "$state"'
at_exit 'scripts/virtual_desktop.sh stop "$state/desktop"'

say "Starting a private virtual desktop (X server and window manager)"
desktop=$(scripts/virtual_desktop.sh start "$state/desktop")
export "$desktop"

window_of() {  # window_of INSTANCE_NAME: the id of the visible window with that WM_CLASS instance
    xdotool search --onlyvisible --classname "^$1\$" 2>/dev/null | head -n 1
}
open_xterm() {  # open_xterm INSTANCE CLASS TITLE
    xterm -name "$1" -class "$2" -title "$3" -e sleep 600 >/dev/null 2>&1 &
    track $!
    wait_for 20 "the $3 window" sh -c "xdotool search --onlyvisible --classname '^$1\$' | grep -q ."
}
front() {  # front INSTANCE: bring that window to the front and give it the focus
    xdotool windowactivate --sync "$(window_of "$1")" >/dev/null 2>&1
}

say "Opening client windows: a terminal, a browser and a meeting"
open_xterm demo-terminal com.apple.Terminal "Terminal"
open_xterm demo-browser com.google.Chrome "Browser"
open_xterm demo-meeting us.zoom.xos "Zoom Meeting"

home="$state/home"
mkdir -p "$home/Documents"
repo="$home/Documents/notes"
git init -q "$repo"

# The microphone: a private PulseAudio server whose default source is a silent null source.
if command -v pulseaudio >/dev/null && command -v parecord >/dev/null; then
    say "Starting a private sound server with a silent microphone"
    at_exit 'scripts/sound_server.sh stop "$state/sound"'
    export "$(scripts/sound_server.sh start "$state/sound")"
    have_sound=1
else
    say "PulseAudio is not installed: the recording step is skipped"
    have_sound=0
fi

front demo-terminal
lines="$state/lines.jsonl"
: >"$lines"
options=(--enable-file-access --watch-paths "$home/Documents" --enable-input-cadence
         --cadence-window-secs 5 --enable-meeting-presence "$@")
say "Starting $BIN ${options[*]} (HOME=$home)"
HOME="$home" "$BIN" "${options[@]}" >"$lines" &
observer=$!
track $observer
tail -n +1 -f "$lines" &
track $!
sleep 1  # the first poll period passes before the first window is seen

say "Switching focus: browser, terminal, browser"
for target in demo-browser demo-terminal demo-browser; do
    front "$target"
    sleep 1
done

say "Typing and clicking in the terminal"
front demo-terminal
xdotool type --delay 60 "hello strimlet"
xdotool click 1
sleep 1

say "Saving a file in the Git repository $repo"
printf '# Notes\n\nWritten by the demo session.\n' >"$repo/notes.md"
sleep 1
printf 'One more line.\n' >>"$repo/notes.md"
sleep 1

if [ "$have_sound" -eq 1 ]; then
    say "Recording from the microphone while the meeting window is in front"
    front demo-meeting
    parecord --raw /dev/null &
    recorder=$!
    track $recorder
    sleep 3
    # The meeting ends while the microphone is still in use, so its line says so.
    front demo-terminal
    sleep 1
    kill "$recorder" 2>/dev/null || true
fi

say "Waiting for the last input cadence window to close"
sleep 6
kill -0 "$observer" 2>/dev/null || { echo "error: strimlet ended early (its message is above)" >&2; exit 1; }
say "Stopping the observer: it writes the closing lines of what is still open"
kill -TERM "$observer" 2>/dev/null || true
wait "$observer" 2>/dev/null || true

echo >&2
say "Lines by kind:"
for kind in window.focus file.access input.cadence meeting.presence; do
    count=$(grep -c "\"kind\":\"$kind\"" "$lines" || true)
    printf '    %-17s %s\n' "$kind" "$count" >&2
done

cp "$lines" build/demo-capture.jsonl
say "Writing the report page of this session"
page=$(/usr/bin/python3 scripts/report.py build/demo-capture.jsonl -o build/demo-report.html) \
    || { echo "error: the report page could not be made (the reason is above)" >&2; exit 1; }
say "The report page: $page (open it in a browser; scripts/report.py turns any capture into one)"
