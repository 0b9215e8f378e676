#!/usr/bin/env bash
# What meeting presence costs, against a private PulseAudio server with a null default source:
#   1. one audio probe over the process's connection (bench/audio_probe_bench.cpp), with the
#      source idle and with parecord recording from it; also a probe with no server and the
#      longest probe against a socket that never answers;
#   2. the whole observer at the default poll period (250 ms) with a meeting window in front,
#      with --enable-meeting-presence beside one without it, in the same run, plus what the
#      sound server spends beyond its idle pace (measured first, with no client) over that
#      time: nothing else talks to it, so that is what answering the probes costs it.
#      CPU comes from /proc/PID/task/*/schedstat (nanoseconds).
# Usage: bench/meeting_presence_cost.sh [SECONDS]   (default 60)
# BUILD_DIR=dir uses an existing build there instead of building build-bench.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
seconds=${1:-60}

scripts/install_deps.sh
if [ -z "${BUILD_DIR:-}" ]; then
    say "Building the benchmarks in build-bench (Release)"
    scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DSTRIMLET_BENCH=ON -DSTRIMLET_TESTS=OFF
    BUILD_DIR=build-bench
fi
[ -x "$BUILD_DIR/strimlet" ] && [ -x "$BUILD_DIR/bench/audio_probe_bench" ] \
    || { echo "error: $BUILD_DIR lacks strimlet or bench/audio_probe_bench; build with -DSTRIMLET_BENCH=ON" >&2; exit 1; }

state=$(mktemp -d "${TMPDIR:-/tmp}/strimlet-bench.XXXXXX")
clean_up_on_exit
at_exit 'rm -rf "$state"'
at_exit 'scripts/virtual_desktop.sh stop "$state/desktop"'
at_exit 'scripts/sound_server.sh stop "$state/sound"'

say "Starting a private sound server"
sound=$(scripts/sound_server.sh start "$state/sound")
export "$sound"

say "Timing single probes with the default source idle"
"$BUILD_DIR/bench/audio_probe_bench"

say "Timing single probes while parecord records from the default source"
parecord --raw /dev/null &
recorder=$!
track $recorder
deadline=$((SECONDS + 20))
until pactl list short sources | grep -q RUNNING; do
    [ $SECONDS -lt $deadline ] || { echo "error: the default source did not start running under parecord" >&2; exit 1; }
    sleep 0.05
done
"$BUILD_DIR/bench/audio_probe_bench" --benchmark_filter=Live
kill "$recorder"; wait "$recorder" 2>/dev/null || true

say "Starting a private virtual desktop with a meeting window in front"
desktop=$(scripts/virtual_desktop.sh start "$state/desktop")
export "$desktop"
xterm -name bench-meeting -class us.zoom.xos -title "Zoom Meeting" -e sleep 3600 >/dev/null 2>&1 &
track $!
deadline=$((SECONDS + 20))
until window=$(xdotool search --onlyvisible --classname '^bench-meeting$' 2>/dev/null | head -n 1) && [ -n "$window" ]; do
    [ $SECONDS -lt $deadline ] || { echo "error: the meeting window did not appear" >&2; exit 1; }
    sleep 0.05
done
xdotool windowactivate --sync "$window"

say "Whole process for ${seconds} s at the default period (250 ms), with and without meeting presence"
mkdir -p "$state/home-on" "$state/home-off"
/usr/bin/python3 - "$seconds" "$state" "$BUILD_DIR/strimlet" "$(cat "$state/sound/pulseaudio.pid")" <<'PY'
import os
import subprocess
import sys
import time

sys.path.insert(0, "bench")
from proc_figures import on_cpu_ns, status_kib  # noqa: E402

seconds, state, program, server_pid = float(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])




def start(home, args):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TAVIK_", "STRIMLET_"))}
    env["HOME"] = home
    return subprocess.Popen([program, *args], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


# The server's own pace with no client (its null source ticks even when nobody records).
idle_before = on_cpu_ns(server_pid)
idle_begin = time.monotonic()
time.sleep(seconds / 3)
server_idle_rate = (on_cpu_ns(server_pid) - idle_before) / 1e9 / (time.monotonic() - idle_begin)

runs = {"with meeting presence": start(f"{state}/home-on", ["--enable-meeting-presence"]),
        "without": start(f"{state}/home-off", [])}
time.sleep(2)  # connected, past their first ticks
for name, proc in runs.items():
    if proc.poll() is not None:
        sys.exit(f"error: strimlet ({name}) ended at start: " + proc.stderr.read().decode())

before = {name: on_cpu_ns(proc.pid) for name, proc in runs.items()}
server_before = on_cpu_ns(server_pid)
begin = time.monotonic()
time.sleep(seconds)
after = {name: on_cpu_ns(proc.pid) for name, proc in runs.items()}
server_after = on_cpu_ns(server_pid)
wall = time.monotonic() - begin
hwm = {name: status_kib(proc.pid, "VmHWM") for name, proc in runs.items()}
for proc in runs.values():
    proc.kill()
    proc.wait()

ticks = wall * 1000 / 250
print(f"{'':34} {'CPU s':>8} {'% of a core':>12} {'CPU per tick':>14} {'peak RSS':>10}")
for name in runs:
    cpu = (after[name] - before[name]) / 1e9
    print(f"{'strimlet ' + name:34} {cpu:8.4f} {100 * cpu / wall:11.4f}% {1e6 * cpu / ticks:11.1f} us "
          f"{hwm[name] / 1024:7.2f} MiB")
server = (server_after - server_before) / 1e9 - server_idle_rate * wall
print(f"{'sound server, beyond its idle pace':34} {server:8.4f} {100 * server / wall:11.4f}% "
      f"{1e6 * server / ticks:11.1f} us")
print(f"over {wall:.1f} s, about {ticks:.0f} ticks")
PY
