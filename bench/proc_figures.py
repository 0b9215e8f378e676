"""Whole-process figures read from /proc, shared by the benchmark scripts."""
import glob


def on_cpu_ns(pid):
    """Nanoseconds the process's threads have spent on a CPU (schedstat, not the tick counters)."""
    total = 0
    for path in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # a thread that ended between the listing and the read
    return total


def status_kib(pid, field):
    """A KiB figure of /proc/PID/status, such as VmHWM or VmRSS."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} missing for {pid}")
