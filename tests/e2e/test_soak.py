"""A short soak run: every observation at once under steady scripted activity (scripts/soak.sh).
Every line matches the published schema, and nothing the process holds grows: descriptors,
threads and child processes are the same at the end as after the warm-up."""
import os
import subprocess

from harness import BIN, ROOT


def test_a_minute_of_activity_leaves_nothing_behind():
    run = subprocess.run([os.path.join(ROOT, "scripts", "soak.sh"), "60"], capture_output=True,
                         text=True, timeout=600, env={**os.environ, "STRIMLET_BIN": BIN})
    assert run.returncode == 0, run.stderr
    figures = dict(line.split(": ", 1) for line in run.stdout.splitlines() if ": " in line)
    figures = {name: int(value) for name, value in figures.items()}
    assert figures["lines_written"] > 0
    assert figures["lines_valid"] == figures["lines_written"], figures
    for kind in ("window_focus", "file_access", "input_cadence", "meeting_presence"):
        assert figures[f"lines_{kind}"] > 0, (kind, figures)
    assert figures["fds_end"] <= figures["fds_start"], figures
    assert figures["threads_end"] <= figures["threads_start"], figures
    assert figures["git_children_left"] == 0, figures
    assert figures["stderr_lines"] == 0, run.stderr
