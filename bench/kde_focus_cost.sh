#!/usr/bin/env bash
# What following the front window costs on KDE Plasma, on a private headless KWin (with its own
# session bus) holding a GTK editor on Wayland: the whole observer at the default poll period
# over SECONDS with nothing changing, once through KWin's window list (the desktop entry grants
# it) and once through the KWin script over the session bus (no entry): CPU time from
# /proc/PID/task/*/schedstat and peak resident memory (VmHWM).
# Usage: bench/kde_focus_cost.sh [SECONDS]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
seconds=${1:-60}

scripts/install_deps.sh
say "Building the observer in build-bench (Release)"
scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DSTRIMLET_BENCH=ON -DSTRIMLET_TESTS=OFF

say "Measuring the idle observer under a headless KWin, ${seconds} s per route"
STRIMLET_BIN=build-bench/strimlet /usr/bin/python3 - "$seconds" <<'PY'
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, "bench")
sys.path.insert(0, "tests/e2e")
sys.path.insert(0, "tests/e2e/desktops")
from harness import wait_until  # noqa: E402
from kwin_rig import KWin  # noqa: E402
from proc_figures import on_cpu_ns, status_kib  # noqa: E402

seconds = float(sys.argv[1])
rows = []
for route, grant in (("KWin window list", True), ("KWin script (D-Bus)", False)):
    print(f"==> {route}: starting KWin and a mousepad window", flush=True)
    kwin = KWin(grant_window_list=grant)
    try:
        kwin.start()
        kwin.focus(kwin.start_mousepad())
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("TAVIK_", "STRIMLET_", "WAYLAND_", "DISPLAY", "SWAYSOCK"))}
        env.update({k: v for k, v in kwin.observer_env().items() if v is not None})
        env["HOME"] = tempfile.mkdtemp(prefix="strimlet-bench-home-")
        observer = subprocess.Popen(["build-bench/strimlet"], env=env, stdin=subprocess.PIPE,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # Past its start-up: connected, and (script route) the script's first report taken.
        time.sleep(5)
        if observer.poll() is not None:
            sys.exit("error: strimlet ended at start: " + observer.stderr.read().decode())
        cpu0, start = on_cpu_ns(observer.pid), time.monotonic()
        time.sleep(seconds)
        cpu1, wall = on_cpu_ns(observer.pid), time.monotonic() - start
        hwm = status_kib(observer.pid, "VmHWM")
        observer.kill()
        observer.wait()
        cpu = (cpu1 - cpu0) / 1e9
        rows.append((route, cpu, 100 * cpu / wall, 1e6 * cpu / (wall * 4), hwm / 1024))
    finally:
        kwin.stop()
        kwin.remove()

print(f"{'idle, ' + str(int(seconds)) + ' s at 250 ms':28} {'CPU s':>8} {'% of one core':>14} "
      f"{'per tick':>10} {'peak RSS':>10}")
for route, cpu, share, per_tick, rss in rows:
    print(f"{route:28} {cpu:8.4f} {share:13.4f}% {per_tick:7.1f} us {rss:7.2f} MiB")
PY
