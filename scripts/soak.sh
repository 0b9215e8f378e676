#!/usr/bin/env bash
# A soak run: the observer with all four observations on a private virtual desktop and sound
# server, under steady scripted activity (focus switches, typing, clicks, file changes in a Git
# repository, recordings while a meeting window is in front), for SECONDS (default 600).
#   soak.sh [SECONDS]
# It ends with figures, one "name: value" per line on standard output: lines written and lines
# valid against the published schema, resident memory, open descriptors and threads at start
# and end, and Git child processes left behind. Expects build/strimlet to be built.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
[[ "$seconds" =~ ^[0-9]+$ ]] && [ "$seconds" -ge 10 ] || { echo "usage: $0 [SECONDS >= 10]" >&2; exit 2; }
BIN=${STRIMLET_BIN:-build/strimlet}
[ -x "$BIN" ] || { echo "error: $BIN is missing; build first with scripts/build.sh build" >&2; exit 1; }
for tool in xterm xdotool parecord /usr/bin/python3; do
    command -v "$tool" >/dev/null || { echo "error: $tool is missing; run scripts/install_deps.sh" >&2; exit 1; }
done

. scripts/lib.sh
WAIT_FOR_WHO=soak.sh

state=$(mktemp -d "${TMPDIR:-/tmp}/strimlet-soak.XXXXXX")
chmod 755 "$state"
observer=
clean_up_on_exit
at_exit 'rm -rf "$state"'
at_exit 'scripts/sound_server.sh stop "$state/sound" >/dev/null 2>&1'
at_exit 'scripts/virtual_desktop.sh stop "$state/desktop" >/dev/null 2>&1'
at_exit '[ -z "$observer" ] || kill "$observer" 2>/dev/null'

say "Starting a private virtual desktop and sound server"
desktop=$(scripts/virtual_desktop.sh start "$state/desktop")
export "$desktop"
sound=$(scripts/sound_server.sh start "$state/sound")
export "$sound"

window_of() { xdotool search --onlyvisible --classname "^$1\$" 2>/dev/null | head -n 1; }
open_xterm() {  # open_xterm INSTANCE CLASS TITLE
    xterm -name "$1" -class "$2" -title "$3" -e sleep 100000 >/dev/null 2>&1 &
    track $!
    wait_for 30 "the $3 window" sh -c "xdotool search --onlyvisible --classname '^$1\$' | grep -q ."
}
front() { xdotool windowactivate --sync "$(window_of "$1")" >/dev/null 2>&1 || true; }

say "Opening a terminal, a browser and a meeting window"
open_xterm soak-terminal com.apple.Terminal "Terminal"
open_xterm soak-browser com.google.Chrome "Browser"
open_xterm soak-meeting us.zoom.xos "Zoom Meeting"

home="$state/home"
repo="$home/Documents/project"
mkdir -p "$home/Documents/plain"
git init -q "$repo"
lines="$state/lines.jsonl"

front soak-terminal
say "Starting $BIN with every observation for ${seconds}s"
HOME="$home" "$BIN" --enable-file-access --watch-paths "$home/Documents" --enable-input-cadence \
    --cadence-window-secs 5 --enable-meeting-presence >"$lines" 2>"$state/stderr.log" </dev/null &
observer=$!

# The figures of the running process.
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$observer/status"; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$observer/status"; }
fds() { ls "/proc/$observer/fd" | wc -l; }
children() { cat /proc/"$observer"/task/*/children | wc -w; }
# A probe or a Git run may hold a descriptor or a thread for a moment: the least of a few
# readings is the steady figure.
steady() {  # steady FUNCTION
    local least= value
    for _ in 1 2 3 4 5; do
        value=$("$1")
        if [ -z "$least" ] || [ "$value" -lt "$least" ]; then least=$value; fi
        sleep 0.2
    done
    echo "$least"
}
alive() { kill -0 "$observer" 2>/dev/null || { echo "error: strimlet ended early:" >&2; cat "$state/stderr.log" >&2; exit 1; }; }

# One round of activity, about two seconds: every observation has something to report.
round() {  # round NUMBER
    local n=$1
    case $((n % 3)) in
        0) front soak-terminal ;;
        1) front soak-browser ;;
        2) front soak-meeting
           timeout 1 parecord --raw /dev/null >/dev/null 2>&1 || true ;;
    esac
    xdotool type --delay 20 "soak $n" >/dev/null 2>&1 || true
    xdotool mousemove_relative 15 10 click 1 >/dev/null 2>&1 || true
    # A fixed set of files changed again and again, and one new name per round that is
    # removed later: the only thing that may grow is the resolution cache.
    printf 'round %s\n' "$n" >>"$repo/notes-$((n % 10)).md"
    printf 'round %s\n' "$n" >"$home/Documents/plain/new-$n.txt"
    rm -f "$home/Documents/plain/new-$((n - 5)).txt"
    sleep 1
}

say "Warming up"
for n in 1 2 3; do round "$n"; alive; done
sleep 2
rss_start=$(steady rss_kib); fds_start=$(steady fds); threads_start=$(steady threads)

say "Soaking"
end=$((SECONDS + seconds))
n=3
while [ $SECONDS -lt $end ]; do
    n=$((n + 1))
    round "$n"
    alive
done
say "Letting the last events settle"
sleep 7  # past one more cadence window
alive
rss_end=$(steady rss_kib); fds_end=$(steady fds); threads_end=$(steady threads)
children_left=$(children)
kill "$observer"; wait "$observer" 2>/dev/null || true; observer=

say "Checking every line against schema/strimlet-line.schema.json"
/usr/bin/python3 - "$lines" <<'PY'
import collections, json, sys
import jsonschema
schema = json.load(open("schema/strimlet-line.schema.json"))
validator = jsonschema.Draft202012Validator(schema)
total = valid = 0
kinds = collections.Counter()
for raw in open(sys.argv[1], "rb"):
    total += 1
    try:
        line = raw.decode("utf-8")
        envelope = json.loads(line)
        ok = line.endswith("\n") and line.count("\n") == 1 and validator.is_valid(envelope)
    except ValueError:
        ok = False
    if ok:
        valid += 1
        kinds[envelope["payload"]["kind"]] += 1
print(f"lines_written: {total}")
print(f"lines_valid: {valid}")
for kind in ("window.focus", "file.access", "input.cadence", "meeting.presence"):
    print(f"lines_{kind.replace('.', '_')}: {kinds[kind]}")
PY
echo "rounds: $n"
echo "rss_kib_start: $rss_start"
echo "rss_kib_end: $rss_end"
echo "fds_start: $fds_start"
echo "fds_end: $fds_end"
echo "threads_start: $threads_start"
echo "threads_end: $threads_end"
echo "git_children_left: $children_left"
echo "stderr_lines: $(wc -l <"$state/stderr.log")"
