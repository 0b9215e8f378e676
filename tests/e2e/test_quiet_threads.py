"""An idle observer's helper threads sleep until something happens.

A laptop's power accounting charges a process for every wake-up, so a thread that comes back
every second to find nothing to do costs the user battery for nothing. On an idle virtual
desktop, with input cadence on, the threads beside the main loop (the control input, the signal
thread, the input tap, the cadence flush, the desktop database reload) are counted over a quiet
stretch: each may wake at most twice, which leaves room for a late start-up step on a busy
machine but not for a periodic wake-up. (File access is left off: its watcher also watches the
folders above the home for a Git repository appearing, and the home of a test lives in /tmp,
which other programs keep changing.)
"""
import os
import time

from harness import DEADLINE, wait_until

QUIET_SECS = 6
ALLOWED_WAKE_UPS = 2


def thread_switches(pid):
    """Context switches (voluntary and not) of each thread of `pid`, by thread id."""
    counts = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                fields = dict(line.split(":\t", 1) for line in f.read().splitlines() if ":\t" in line)
        except OSError:
            continue  # the thread ended between the listing and the read
        counts[int(tid)] = (int(fields["voluntary_ctxt_switches"])
                            + int(fields["nonvoluntary_ctxt_switches"]))
    return counts


def test_helper_threads_sleep_while_nothing_happens(desktop, home, observer_factory):
    obs = observer_factory(["--enable-input-cadence", "--cadence-window-secs", "3600"],
                           home=home, env={"DISPLAY": desktop})
    pid = obs.proc.pid
    # Started: the same threads twice a second apart, after the observer answered a ping.
    obs.send(b"ping\n")
    obs.next_pong()
    seen = []

    def threads_settled():
        seen.append((time.monotonic(), set(thread_switches(pid))))
        earlier = [ids for at, ids in seen if at <= seen[-1][0] - 1]
        return bool(earlier) and earlier[-1] == seen[-1][1] and len(seen[-1][1]) > 1

    wait_until(threads_settled, timeout=DEADLINE, what="the observer's threads to start")

    before = thread_switches(pid)
    time.sleep(QUIET_SECS)  # the quiet stretch that is measured, not a wait for a condition
    after = thread_switches(pid)
    assert obs.proc.poll() is None, obs.stderr_lines
    woke = {tid: after[tid] - before[tid] for tid in after if tid in before and tid != pid}
    assert woke, "no helper thread was found"
    busy = {tid: n for tid, n in woke.items() if n > ALLOWED_WAKE_UPS}
    assert not busy, (f"helper threads woke during {QUIET_SECS} quiet seconds: {busy} "
                      f"(every helper: {woke})")
