"""Input cadence in a Wayland session, on a real headless sway: the observer takes idle time from
the compositor's idle notices, reports every count as zero, and says once at start which figures
Wayland does not give. Activity is typed with wtype through the compositor's virtual keyboard,
as any input reaches the compositor.
"""
import datetime
import re
import subprocess
import time

import pytest

from harness import DEADLINE
from sway import _as_user

WINDOW_SECS = 8
CADENCE = ["--enable-input-cadence", "--cadence-window-secs", str(WINDOW_SECS)]
# 20 keys 120 ms apart: about 2.4 seconds of typing with no pause in it.
TYPED = "abcdefghijklmnopqrst"
KEY_DELAY_MS = 120
IDLE_NOTICE_SECS = 2
NOTICE = "[strimlet] input.cadence: this is a Wayland session"


def seconds(timestamp):
    return datetime.datetime.strptime(timestamp, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def data_of(event):
    return event["payload"]["data"]


def window_length(data):
    return seconds(data["window_end"]) - seconds(data["window_start"])


def check_no_counts(data):
    assert (data["keystrokes_per_window"], data["mouse_clicks_per_window"],
            data["mouse_distance_px"], data["active_typing_seconds"]) == (0, 0, 0, 0.0), data


def next_window(obs):
    return data_of(obs.next_event("input.cadence", timeout=DEADLINE + WINDOW_SECS))


def type_keys(sway):
    subprocess.run([*_as_user(), "wtype", "-d", str(KEY_DELAY_MS), TYPED], env=sway.client_env(),
                   check=True, timeout=DEADLINE, capture_output=True)


def test_idle_time_follows_the_compositor(sway, home, observer_factory):
    # A terminal in front takes the typed keys, as a user's would.
    sway.start_foot("idle-target", "idle target")
    obs = observer_factory(CADENCE, env=sway.observer_env(), home=home)
    notice = obs.wait_stderr(re.escape(NOTICE))
    assert "org_kde_kwin_idle" in notice or "ext_idle_notifier_v1" in notice, notice
    assert "keystrokes, mouse clicks, mouse distance and active typing time" in notice, notice

    # The first window began before the compositor's watch did; the second is quiet throughout.
    first = next_window(obs)
    check_no_counts(first)
    quiet = next_window(obs)
    check_no_counts(quiet)
    # Idle time is monotonic time, the window's length wall time with milliseconds cut off.
    assert quiet["idle_seconds"] == pytest.approx(window_length(quiet), abs=0.05), quiet

    # Typing right after a window's line leaves the window for it and for the compositor's
    # notice that it stopped (IDLE_NOTICE_SECS after the last key); on a machine so busy that
    # both do not fit, the next window is tried.
    for _ in range(3):
        started = time.time()
        type_keys(sway)
        typed = time.time() - started
        active = next_window(obs)
        check_no_counts(active)
        if (seconds(active["window_start"]) <= started
                and seconds(active["window_end"]) > started + typed + IDLE_NOTICE_SECS + 0.5):
            break
    else:
        pytest.fail("the typing never fit in one window")
    length = window_length(active)
    # The typing, from its first key to its last, is active; the rest of the window is idle.
    assert active["idle_seconds"] <= length - 1.5, active
    assert active["idle_seconds"] >= length - typed - 0.5, (active, typed)

    # Quiet again: the next window is idle throughout once the compositor said so.
    after = next_window(obs)
    check_no_counts(after)
    assert after["idle_seconds"] == pytest.approx(window_length(after), abs=0.05), after

    # A wlroots session never loads the D-Bus library.
    with open(f"/proc/{obs.proc.pid}/maps") as maps:
        assert "libsystemd" not in maps.read()

    # The notice was said once, and nothing else about input cadence.
    said = [line for line in obs.stderr_lines if "input.cadence" in line]
    assert said == [notice], said
