#!/usr/bin/env bash
# What following the front window costs on a wlroots compositor, on a private headless sway
# (run as an unprivileged user, as the Wayland tests do) with two foot terminals:
#   1. single ticks of the Wayland source with nothing changed (bench/wayland_tick_bench.cpp):
#      median and p99 in microseconds;
#   2. the whole observer at the default poll period over SECONDS, with a focus switch every
#      10 s: CPU time from /proc/PID/task/*/schedstat, peak resident memory (VmHWM), and for each
#      switch the time from swaymsg's focus command returning to the closing line being read.
# Compare with bench/window_focus_cost.sh, the same figures for the X11 source.
# Usage: bench/wayland_focus_cost.sh [SECONDS]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
seconds=${1:-60}

scripts/install_deps.sh
say "Building the benchmarks in build-bench (Release)"
scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DSTRIMLET_BENCH=ON -DSTRIMLET_TESTS=OFF

say "Starting a private headless sway with two foot terminals, then measuring for ${seconds} s"
/usr/bin/python3 - "$seconds" <<'PY'
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, "bench")
sys.path.insert(0, "tests/e2e")
sys.path.insert(0, "tests/e2e/wayland")
from proc_figures import on_cpu_ns, status_kib  # noqa: E402
from sway import Sway  # noqa: E402

seconds = float(sys.argv[1])
sway = Sway()
try:
    sway.start()
    apps = [sway.start_foot("org.example.Bench1", "one"), sway.start_foot("org.example.Bench2", "two")]
    apps[0].focus()
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("TAVIK_", "STRIMLET_", "WAYLAND_", "DISPLAY", "SWAYSOCK"))}
    env.update({k: v for k, v in sway.observer_env().items() if v is not None})

    print("==> Timing single ticks against the live compositor, nothing changed", flush=True)
    subprocess.run(["build-bench/bench/wayland_tick_bench"], env=env, check=True)

    home = tempfile.mkdtemp(prefix="strimlet-bench-home-")
    env["HOME"] = home

    def start_observer():
        proc = subprocess.Popen(["build-bench/strimlet"], env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(2)  # connected, past its first ticks
        if proc.poll() is not None:
            sys.exit("error: strimlet ended at start: " + proc.stderr.read().decode())
        return proc

    first_run = start_observer()
    first_run_rss = status_kib(first_run.pid, "VmHWM")
    first_run.kill()
    first_run.wait()

    observer = start_observer()
    arrivals = []

    def read_lines():
        for _ in iter(observer.stdout.readline, b""):
            arrivals.append(time.monotonic())

    threading.Thread(target=read_lines, daemon=True).start()
    cpu0 = on_cpu_ns(observer.pid)
    start = time.monotonic()
    latencies, switches = [], 0
    while time.monotonic() - start < seconds:
        time.sleep(min(10.0, max(0.0, seconds - (time.monotonic() - start))))
        if time.monotonic() - start >= seconds:
            break
        switches += 1
        seen = len(arrivals)
        sway.msg(f"{apps[switches % 2].criteria} focus")
        sent = time.monotonic()
        deadline = sent + 10
        while len(arrivals) < seen + 2 and time.monotonic() < deadline:
            time.sleep(0.001)
        if len(arrivals) >= seen + 2:
            latencies.append(arrivals[seen] - sent)
    cpu1 = on_cpu_ns(observer.pid)
    wall = time.monotonic() - start
    hwm = status_kib(observer.pid, "VmHWM")
    observer.kill()
    observer.wait()

    cpu = (cpu1 - cpu0) / 1e9
    print(f"{'':26} {'CPU s':>8} {'% of one core':>14} {'CPU per tick':>13} {'peak RSS':>10}")
    print(f"{'strimlet, whole process':26} {cpu:8.4f} {100 * cpu / wall:13.4f}% "
          f"{1e6 * cpu / (wall * 4):10.1f} us {hwm / 1024:7.2f} MiB")
    print(f"over {wall:.0f} s with {switches} focus switches; first run (creating its identity) "
          f"peaked at {first_run_rss / 1024:.2f} MiB")
    if latencies:
        print(f"switch to line: median {1000 * statistics.median(latencies):.0f} ms, "
              f"max {1000 * max(latencies):.0f} ms over {len(latencies)} switches (poll period 250 ms)")
    if len(latencies) < switches:
        print(f"{switches - len(latencies)} switches gave no line within 10 s")
finally:
    sway.stop()
    sway.remove()
PY
