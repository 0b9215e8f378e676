#!/usr/bin/env bash
# What following the front window costs under GNOME Shell, on a private headless GNOME Shell
# (as the desktop tests run it) with the project's extension enabled and two GTK programs: the
# whole observer at the default poll period, idle over SECONDS (CPU time from
# /proc/PID/task/*/schedstat), then its peak resident memory (VmHWM) after five focus switches.
# Usage: bench/gnome_focus_cost.sh [SECONDS]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
seconds=${1:-60}

scripts/install_deps.sh
say "Building build-bench (Release)"
scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DSTRIMLET_BENCH=ON -DSTRIMLET_TESTS=OFF

say "Starting a private headless GNOME Shell with mousepad and zenity, then measuring for ${seconds} s"
/usr/bin/python3 - "$seconds" <<'PY'
import os
import subprocess
import sys
import tempfile
import threading
import time

# The rig installs the extension with this build's install rule.
os.environ["STRIMLET_BIN"] = "build-bench/strimlet"
sys.path.insert(0, "bench")
sys.path.insert(0, "tests/e2e")
sys.path.insert(0, "tests/e2e/desktops")
from gnome_shell import GnomeShell  # noqa: E402
from proc_figures import on_cpu_ns, status_kib  # noqa: E402

seconds = float(sys.argv[1])
shell = GnomeShell()
try:
    shell.start()
    apps = [shell.start_client(["mousepad"], "org.xfce.mousepad"),
            shell.start_client(["zenity", "--entry"], "zenity")]
    apps[0].focus()
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("TAVIK_", "STRIMLET_", "WAYLAND_", "DISPLAY", "DBUS_"))}
    env.update({k: v for k, v in shell.observer_env().items() if v is not None})
    env["HOME"] = tempfile.mkdtemp(prefix="strimlet-bench-home-")
    observer = subprocess.Popen(["build-bench/strimlet"], env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    lines = []
    threading.Thread(target=lambda: lines.extend(iter(observer.stdout.readline, b"")),
                     daemon=True).start()
    time.sleep(2)  # connected, past its first ticks
    if observer.poll() is not None:
        sys.exit("error: strimlet ended at start: " + observer.stderr.read().decode())
    # Idle: nothing changes for SECONDS, so the figure is the poll loop's own cost.
    cpu0 = on_cpu_ns(observer.pid)
    start = time.monotonic()
    time.sleep(seconds)
    cpu1 = on_cpu_ns(observer.pid)
    wall = time.monotonic() - start
    # Then five switches, so the peak includes following the focus.
    for switch in range(1, 6):
        apps[switch % 2].focus()
        time.sleep(1)
    hwm = status_kib(observer.pid, "VmHWM")
    observer.kill()
    observer.wait()
    cpu = (cpu1 - cpu0) / 1e9
    print(f"{'':26} {'CPU s':>8} {'% of one core':>14} {'CPU per tick':>13} {'peak RSS':>10}")
    print(f"{'strimlet, whole process':26} {cpu:8.4f} {100 * cpu / wall:13.4f}% "
          f"{1e6 * cpu / (wall * 4):10.1f} us {hwm / 1024:7.2f} MiB")
    print(f"CPU over {wall:.0f} s with nothing changing; peak RSS after 5 focus switches "
          f"({len(lines)} lines written)")
finally:
    shell.stop()
    shell.remove()
PY
