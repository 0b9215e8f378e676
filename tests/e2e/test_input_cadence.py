"""Input cadence end to end: the built observer counts real input on a virtual desktop.

xdotool drives input through XTEST; the observer sees it through RECORD, as it would see a
user's keyboard and mouse. Each window's line is checked for its exact counts.
"""
import datetime
import math
import os
import signal
import subprocess
import time

import pytest

from harness import DEADLINE, wait_until

WINDOW_SECS = 3
CADENCE = ["--enable-input-cadence", "--cadence-window-secs", str(WINDOW_SECS)]
TYPED = "abcdefghijklmnopqrstuvwxyz0123456789abcd"  # 40 keys, none needing Shift
# The pointer's path after the clicks. The move onto its first point is the window's first
# movement and adds nothing; the legs after it are 500, 300 and 500 pixels long.
PATH = [(200, 200), (500, 600), (500, 300), (800, 700)]
PATH_LENGTH = sum(math.dist(a, b) for a, b in zip(PATH, PATH[1:]))


def seconds(timestamp):
    return datetime.datetime.strptime(timestamp, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def xdo(display, *args):
    subprocess.run(["xdotool", *args], env={**os.environ, "DISPLAY": display}, check=True,
                   timeout=60, capture_output=True)


def cadence(event):
    return event["payload"]["data"]


def check_window_chain(events):
    """Each window starts at, or a few milliseconds after, the previous one's end."""
    for previous, current in zip(events, events[1:]):
        gap = seconds(cadence(current)["window_start"]) - seconds(cadence(previous)["window_end"])
        assert 0 <= gap < 0.1, (previous, current)


def check_sampling(event):
    assert event["payload"]["kind"] == "input.cadence"
    assert event["payload"]["sampling"] == {"interval_ms": WINDOW_SECS * 1000,
                                            "policy": "cadence_window"}


def window_length(event):
    return seconds(cadence(event)["window_end"]) - seconds(cadence(event)["window_start"])


def check_quiet_window(event):
    data = cadence(event)
    assert (data["keystrokes_per_window"], data["mouse_clicks_per_window"],
            data["mouse_distance_px"], data["active_typing_seconds"]) == (0, 0, 0, 0.0), data
    # Idle time is monotonic time, the window's length wall time with milliseconds cut off.
    assert data["idle_seconds"] == pytest.approx(window_length(event), abs=0.05), data


@pytest.fixture
def client(desktop):
    """An xterm running cat, so typed keys and pasted clicks do nothing; yields its centre."""
    title = f"cadence-client-{os.getpid()}"
    proc = subprocess.Popen(["xterm", "-T", title, "-e", "cat"],
                            env={**os.environ, "DISPLAY": desktop},
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        out = subprocess.run(["xdotool", "search", "--sync", "--name", title],
                             env={**os.environ, "DISPLAY": desktop}, check=True, timeout=60,
                             capture_output=True, text=True).stdout
        window = out.split()[0]
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window],
                                  env={**os.environ, "DISPLAY": desktop}, check=True,
                                  timeout=60, capture_output=True, text=True).stdout
        g = dict(line.split("=", 1) for line in geometry.split())
        yield int(g["X"]) + int(g["WIDTH"]) // 2, int(g["Y"]) + int(g["HEIGHT"]) // 2
    finally:
        proc.terminate()
        proc.wait(timeout=DEADLINE)


def act(display):
    """Types, presses Shift alone, clicks and scrolls where the pointer is, then moves the
    pointer along PATH in one call."""
    xdo(display, "type", "--delay", "5", TYPED)
    xdo(display, "key", "shift")
    xdo(display, "click", "1", "click", "2", "click", "3", "click", "4", "click", "5")
    moves = []
    for x, y in PATH:
        moves += ["mousemove", str(x), str(y)]
    xdo(display, *moves)


def test_window_counts_keys_clicks_and_travel(desktop, client, home, observer_factory):
    assert PATH[0] != client, "the first move must be a real movement"
    obs = observer_factory(CADENCE, env={"DISPLAY": desktop, "WAYLAND_DISPLAY": None}, home=home)
    seen = [obs.next_event("input.cadence", timeout=DEADLINE + WINDOW_SECS)]
    # Acting right after a window's line leaves the whole window for the input; on a machine
    # so busy that the input outlasts the window, the next window is used instead. The pointer
    # goes over the client in the window before (even a move onto the same spot is a motion).
    for _ in range(3):
        xdo(desktop, "mousemove", *map(str, client))
        seen.append(obs.next_event("input.cadence", timeout=DEADLINE + WINDOW_SECS))
        act(desktop)
        acted_until = time.time()
        seen.append(obs.next_event("input.cadence", timeout=DEADLINE + WINDOW_SECS))
        if seconds(cadence(seen[-1])["window_end"]) > acted_until + 0.3:
            break
    else:
        pytest.fail("input never fit in one window")

    data = cadence(seen[-1])
    assert data["keystrokes_per_window"] == len(TYPED), data
    assert data["mouse_clicks_per_window"] == 3, data
    assert abs(data["mouse_distance_px"] - PATH_LENGTH) <= 1, data
    assert 0 < data["active_typing_seconds"] < WINDOW_SECS, data
    assert 0 <= data["idle_seconds"] < window_length(seen[-1]), data
    for event in seen:
        check_sampling(event)
    check_window_chain(seen)


def test_window_without_input_is_idle_throughout(desktop, home, observer_factory):
    obs = observer_factory(CADENCE, env={"DISPLAY": desktop, "WAYLAND_DISPLAY": None}, home=home)
    seen = [obs.next_event("input.cadence", timeout=DEADLINE + WINDOW_SECS) for _ in range(3)]
    for event in seen:
        check_sampling(event)
        check_quiet_window(event)
        assert window_length(event) == pytest.approx(WINDOW_SECS, abs=0.5)
    check_window_chain(seen)
    assert not [l for l in obs.stderr_lines if "input.cadence" in l], obs.stderr_lines


def test_modifier_remapped_while_running_stops_counting(desktop, home, observer_factory):
    """A key added to a modifier while the observer runs is a modifier from then on."""
    obs = observer_factory(CADENCE, env={"DISPLAY": desktop, "WAYLAND_DISPLAY": None}, home=home)
    obs.next_event("input.cadence", timeout=DEADLINE + WINDOW_SECS)
    env = {**os.environ, "DISPLAY": desktop}
    subprocess.run(["xmodmap", "-e", "add mod3 = z"], env=env, check=True, timeout=60)
    try:
        for _ in range(3):
            obs.next_event("input.cadence", timeout=DEADLINE + WINDOW_SECS)
            xdo(desktop, "key", "z", "z", "z", "y")
            acted_until = time.time()
            event = obs.next_event("input.cadence", timeout=DEADLINE + WINDOW_SECS)
            if seconds(cadence(event)["window_end"]) > acted_until + 0.3:
                break
        assert cadence(event)["keystrokes_per_window"] == 1, cadence(event)
    finally:
        subprocess.run(["xmodmap", "-e", "clear mod3"], env=env, check=True, timeout=60)


@pytest.mark.parametrize("display", [None, ":399"], ids=["unset", "no-server"])
def test_no_display_reports_once_and_windows_keep_coming(display, home, observer_factory):
    if display and os.path.exists("/tmp/.X11-unix/X399"):
        pytest.skip("something serves display :399 on this machine")
    obs = observer_factory(["--enable-input-cadence", "--cadence-window-secs", "1"],
                           env={"DISPLAY": display, "WAYLAND_DISPLAY": None}, home=home)
    line = obs.wait_stderr(r"^\[strimlet\] input\.cadence: creating the event tap failed \(.*\?\)$")
    # Four one-second windows outlast the tap's first retry on a display that does not answer.
    seen = [obs.next_event("input.cadence") for _ in range(4)]
    for event in seen:
        check_quiet_window(event)
    assert [l for l in obs.stderr_lines if "input.cadence" in l] == [line], obs.stderr_lines
    assert obs.proc.poll() is None


def free_display():
    for n in range(401, 600):
        if not os.path.exists(f"/tmp/.X{n}-lock") and not os.path.exists(f"/tmp/.X11-unix/X{n}"):
            return f":{n}"
    pytest.skip("no free display number")


def start_xvfb(display, *options):
    proc = subprocess.Popen(["Xvfb", display, "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                             *options],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(lambda: subprocess.run(["xdpyinfo", "-display", display], capture_output=True,
                                      timeout=60).returncode == 0, what=f"X server on {display}")
    return proc


def keystrokes_until(obs, total, timeout=DEADLINE):
    """Windows are read until their keystrokes add up to `total`; returns them."""
    seen, count = [], 0
    deadline = time.monotonic() + timeout
    while count < total:
        seen.append(obs.next_event("input.cadence", timeout=max(0.1, deadline - time.monotonic())))
        count += cadence(seen[-1])["keystrokes_per_window"]
    assert count == total, seen
    return seen


def test_display_that_goes_away_is_reported_once_and_reconnected(home, observer_factory):
    display = free_display()
    server = start_xvfb(display)
    try:
        obs = observer_factory(["--enable-input-cadence", "--cadence-window-secs", "1"],
                               env={"DISPLAY": display, "WAYLAND_DISPLAY": None}, home=home)
        obs.next_event("input.cadence")
        xdo(display, "key", "a", "b", "c")
        keystrokes_until(obs, 3)

        server.send_signal(signal.SIGTERM)
        server.wait(timeout=DEADLINE)
        line = obs.wait_stderr(r"^\[strimlet\] input\.cadence: the event tap lost the X display "
                               r"\".*\" \(.*\?.*\)$")
        # Windows keep coming while nothing is captured, past at least one failed reconnect.
        obs.next_event("input.cadence")
        for _ in range(4):
            check_quiet_window(obs.next_event("input.cadence"))

        server = start_xvfb(display)
        # The tap tries again at most every few seconds; a key is pressed in each window until
        # one is counted.
        deadline = time.monotonic() + DEADLINE
        while True:
            xdo(display, "key", "a")
            if cadence(obs.next_event("input.cadence"))["keystrokes_per_window"] > 0:
                break
            assert time.monotonic() < deadline, "no keystroke counted after the display came back"
        assert [l for l in obs.stderr_lines if "input.cadence" in l] == [line], obs.stderr_lines
    finally:
        if server.poll() is None:
            server.terminate()
            server.wait(timeout=DEADLINE)


def test_display_without_record_reports_once_and_windows_keep_coming(home, observer_factory):
    display = free_display()
    server = start_xvfb(display, "-extension", "RECORD")
    try:
        obs = observer_factory(["--enable-input-cadence", "--cadence-window-secs", "1"],
                               env={"DISPLAY": display, "WAYLAND_DISPLAY": None}, home=home)
        line = obs.wait_stderr(r"^\[strimlet\] input\.cadence: creating the event tap failed "
                               r"\(the X display \".*\" has no RECORD extension: .*\?\)$")
        xdo(display, "key", "a", "b", "c")
        for _ in range(3):
            check_quiet_window(obs.next_event("input.cadence"))
        assert [l for l in obs.stderr_lines if "input.cadence" in l] == [line], obs.stderr_lines
    finally:
        server.terminate()
        server.wait(timeout=DEADLINE)
