#!/usr/bin/env bash
# What following the front window costs, on a private virtual desktop with a terminal in front:
#   1. single ticks of the X11 source (bench/x11_tick_bench.cpp), with nothing changed and
#      just after a change (the desktop database lookup included): median and p99 in
#      microseconds; then this machine's desktop database: load time, heap held, lookups;
#   2. the whole observer at the default poll period over 60 s, with a focus switch every 10 s:
#      CPU time from /proc/PID/task/*/schedstat (nanoseconds, not the coarse tick counters) and
#      peak resident memory (VmHWM); then, in the same run, a shell loop that asks
#      `xdotool getactivewindow getwindowpid` at the same period for as long (its CPU from
#      wait4 on the loop, which covers every xdotool and sleep it started).
# Usage: bench/window_focus_cost.sh [SECONDS]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
seconds=${1:-60}

scripts/install_deps.sh
say "Building the benchmarks in build-bench (Release)"
scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DSTRIMLET_BENCH=ON -DSTRIMLET_TESTS=OFF

state=$(mktemp -d "${TMPDIR:-/tmp}/strimlet-bench.XXXXXX")
clean_up_on_exit
at_exit 'rm -rf "$state"'
at_exit 'scripts/virtual_desktop.sh stop "$state/desktop"'

say "Starting a private virtual desktop with two terminals, one in front"
desktop=$(scripts/virtual_desktop.sh start "$state/desktop")
export "$desktop"
open_terminal() {  # open_terminal INSTANCE CLASS: prints the window id
    xterm -name "$1" -class "$2" -e sleep 3600 >/dev/null 2>&1 &
    track $!
    local deadline=$((SECONDS + 20)) window=""
    until window=$(xdotool search --onlyvisible --classname "^$1\$" 2>/dev/null | head -n 1) && [ -n "$window" ]; do
        [ $SECONDS -lt $deadline ] || { echo "error: the $2 window did not appear" >&2; exit 1; }
        sleep 0.05
    done
    echo "$window"
}
first=$(open_terminal bench-terminal com.apple.Terminal)
second=$(open_terminal bench-browser com.google.Chrome)
xdotool windowactivate --sync "$first"

say "Timing single ticks against the live display, unchanged and after a change"
build-bench/bench/x11_tick_bench

say "Reading this machine's desktop database, and looking windows up in it"
build-bench/bench/desktop_database_bench

say "Whole process for ${seconds} s at the default period (250 ms), then an xdotool shell loop as long"
mkdir -p "$state/home"
/usr/bin/python3 - "$seconds" "$state/home" "$first" "$second" <<'PY'
import os
import subprocess
import sys
import time

sys.path.insert(0, "bench")
from proc_figures import on_cpu_ns, status_kib  # noqa: E402

seconds, home, windows = float(sys.argv[1]), sys.argv[2], sys.argv[3:5]
env = {k: v for k, v in os.environ.items() if not k.startswith(("TAVIK_", "STRIMLET_", "WAYLAND_"))}
env["HOME"] = home




def start_observer():
    proc = subprocess.Popen(["build-bench/strimlet"], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    time.sleep(2)  # connected, past its first ticks
    if proc.poll() is not None:
        sys.exit("error: strimlet ended at start: " + proc.stderr.read().decode())
    return proc


def user_session(seconds):
    """A user who switches application every ten seconds: each switch makes strimlet write two
    lines and hash two names, so its peak memory includes that path. Returns the switches."""
    start, switches = time.monotonic(), 0
    while True:
        left = seconds - (time.monotonic() - start)
        if left <= 0:
            return switches
        time.sleep(min(10.0, left))
        if time.monotonic() - start < seconds:
            switches += 1
            subprocess.run(["xdotool", "windowactivate", "--sync", windows[switches % 2]], check=True)


# The first run creates the identity; the measured run is like every later one.
first_run = start_observer()
first_run_rss = status_kib(first_run.pid, "VmHWM")
first_run.kill()
first_run.wait()

# One after the other, so neither slows the other down.
observer = start_observer()
cpu0 = on_cpu_ns(observer.pid)
start = time.monotonic()
switches = user_session(seconds)
cpu1 = on_cpu_ns(observer.pid)
obs_wall = time.monotonic() - start
hwm = status_kib(observer.pid, "VmHWM")
observer.kill()
observer.wait()

loop = subprocess.Popen(["bash", "-c", "while :; do xdotool getactivewindow getwindowpid >/dev/null; sleep 0.25; done"])
start = time.monotonic()
user_session(seconds)
loop_wall = time.monotonic() - start
loop.terminate()
_, _, loop_usage = os.wait4(loop.pid, 0)
loop.returncode = 0

obs_cpu = (cpu1 - cpu0) / 1e9
loop_cpu = loop_usage.ru_utime + loop_usage.ru_stime
print(f"{'':26} {'CPU s':>8} {'% of one core':>14} {'CPU per tick':>13} {'peak RSS':>10}")
print(f"{'strimlet, whole process':26} {obs_cpu:8.4f} {100 * obs_cpu / obs_wall:13.4f}% "
      f"{1e6 * obs_cpu / (obs_wall * 4):10.1f} us {hwm / 1024:7.2f} MiB")
print(f"{'xdotool shell loop':26} {loop_cpu:8.4f} {100 * loop_cpu / loop_wall:13.4f}% "
      f"{1e6 * loop_cpu / (loop_wall * 4):10.1f} us {loop_usage.ru_maxrss / 1024:7.2f} MiB (its largest process)")
print(f"each over {seconds:.0f} s with {switches} focus switches; strimlet's first run "
      f"(creating its identity) peaked at {first_run_rss / 1024:.2f} MiB")
if obs_cpu > 0:
    print(f"the loop costs {loop_cpu / obs_cpu:.0f} times the CPU of strimlet")
PY
