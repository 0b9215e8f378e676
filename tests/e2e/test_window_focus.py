"""window.focus from a real desktop: a virtual X server, a window manager, real X clients and
xdotool, with the built observer run as a host runs it.

The clients: two xterms whose WM_CLASS classes are "com.apple.Terminal" and "com.google.Chrome",
and one Python process with two windows that declares a GTK application id and, to show that
the server's own knowledge of the client wins, the terminal's pid as its _NET_WM_PID.
"""
import datetime
import hashlib
import hmac
import os
import select
import subprocess
import sys
import time

import pytest

from harness import BIN, DEADLINE, ROOT, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
DESKTOP_SCRIPT = os.path.join(ROOT, "scripts", "virtual_desktop.sh")
PREFIX = "[strimlet] window.focus: "


class App:
    def __init__(self, proc, windows, bundle_id, context):
        self.proc = proc
        self.windows = windows
        self.bundle_id = bundle_id
        self.context = context
        self.exe = os.path.basename(os.readlink(f"/proc/{proc.pid}/exe"))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=DEADLINE)


def x_env(display):
    return {**os.environ, "DISPLAY": display}


def start_xterm(display, wm_class, tag):
    proc = subprocess.Popen(["xterm", "-name", tag, "-class", wm_class, "-e", "sleep", "3600"],
                            env=x_env(display), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def window():
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--classname", f"^{tag}$"],
                               env=x_env(display), capture_output=True, text=True).stdout.split()
        return found[0] if found else None

    return proc, [wait_until(window, what=f"the {wm_class} xterm window")]


def start_helper(display, count, wm_class, gtk_id=None, net_wm_pid=None):
    args = [sys.executable, os.path.join(HERE, "x11_windows.py"), str(count), wm_class]
    if gtk_id:
        args += ["--gtk-id", gtk_id]
    if net_wm_pid is not None:
        args += ["--net-wm-pid", str(net_wm_pid)]
    proc = subprocess.Popen(args, env=x_env(display), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    return proc, [proc.stdout.readline().strip() for _ in range(count)]


def activate(display, window):
    subprocess.run(["xdotool", "windowactivate", "--sync", window], env=x_env(display),
                   check=True, timeout=DEADLINE, capture_output=True)


def focus(display, window):
    """Sets the input focus directly, as a desktop without a window manager does."""
    subprocess.run(["xdotool", "windowfocus", "--sync", window], env=x_env(display),
                   check=True, timeout=DEADLINE, capture_output=True)


@pytest.fixture(scope="module")
def apps(desktop):
    terminal = App(*start_xterm(desktop, "com.apple.Terminal", "strimlet-terminal"),
                   "com.apple.Terminal", "terminal")
    chrome = App(*start_xterm(desktop, "com.google.Chrome", "strimlet-chrome"),
                 "com.google.Chrome", "browser")
    helper = App(*start_helper(desktop, 2, "Xhelper", gtk_id="org.example.Helper",
                               net_wm_pid=terminal.proc.pid),
                 "org.example.Helper", "other")
    yield terminal, chrome, helper
    for app in (terminal, chrome, helper):
        app.stop()


def observer_env(display, **extra):
    return {"DISPLAY": display, "WAYLAND_DISPLAY": None, **extra}


def instant(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def name_hash(home, process_name):
    secret = (home / ".tavik" / "strimlet-hmac-secret").read_bytes()
    return hmac.new(secret, process_name.encode(), hashlib.sha256).hexdigest()


def first_change(obs, switch, apps):
    """Switches among `apps` until the observer reports a change; returns the two lines and the
    app now in front. Which app the observer saw first depends on when its first tick ran."""
    deadline = time.monotonic() + 3 * DEADLINE
    turn = 1
    while time.monotonic() < deadline:
        target = apps[turn % len(apps)]
        switch(target.windows[0])
        try:
            closing = obs.next_event("window.focus", timeout=DEADLINE / 3)
        except AssertionError:
            turn += 1
            continue
        opening = obs.next_event("window.focus")
        front = next(a for a in apps if a.bundle_id == opening["payload"]["data"]["application_bundle_id"])
        return closing, opening, front
    raise AssertionError(f"no focus change reported; stderr: {obs.stderr_lines}")


def check_change(home, closing, opening, was, now):
    """The two lines of one change: the close of `was`, then the open of `now`, at one instant."""
    close, open_ = closing["payload"]["data"], opening["payload"]["data"]
    assert close["application_bundle_id"] == was.bundle_id
    assert close["process_name_hash"] == name_hash(home, was.exe)
    assert close["workspace_context"] == was.context
    assert open_["application_bundle_id"] == now.bundle_id
    assert open_["process_name_hash"] == name_hash(home, now.exe)
    assert open_["workspace_context"] == now.context
    assert "focus_ended_at" not in open_ and "duration_ms" not in open_
    assert closing["timestamp"] == opening["timestamp"] == close["focus_ended_at"] == open_["focus_started_at"]
    shown = round((instant(close["focus_ended_at"]) - instant(close["focus_started_at"])) * 1000)
    assert abs(close["duration_ms"] - shown) <= 1, (close, shown)


def switch_and_check(obs, home, switch, was, opened_at, target, window):
    """Brings `window` of `target` to the front and checks the change against the test's own clock:
    `opened_at` brackets the tick that opened `was` (before the switch to it, after its line)."""
    asked = time.time()
    switch(window)
    closing = obs.next_event("window.focus")
    opening = obs.next_event("window.focus")
    seen = time.time()
    check_change(home, closing, opening, was, target)
    close = closing["payload"]["data"]
    started, ended = instant(close["focus_started_at"]), instant(close["focus_ended_at"])
    # Times are written truncated to the millisecond.
    assert opened_at[0] - 0.001 <= started <= opened_at[1], (opened_at, close)
    assert asked - 0.001 <= ended <= seen, (asked, seen, close)
    assert asked - opened_at[1] - 0.002 <= close["duration_ms"] / 1000 <= seen - opened_at[0] + 0.002
    return (asked, seen), close


def test_each_switch_closes_the_old_application_and_opens_the_new(desktop, home, observer_factory, apps):
    terminal, chrome, helper = apps
    activate(desktop, terminal.windows[0])
    obs = observer_factory(env=observer_env(desktop), home=home)
    began = time.time()
    closing, opening, front = first_change(obs, lambda w: activate(desktop, w), [terminal, chrome])
    # The first window seen gave no line of its own: the output begins with the close of it.
    assert obs.events[0] is closing
    check_change(home, closing, opening, chrome if front is terminal else terminal, front)
    opened_at = (began, time.time())

    switch = lambda w: activate(desktop, w)  # noqa: E731
    # Into the helper: its pid comes from the server (X-Resource), not from its _NET_WM_PID,
    # which names the terminal; its identifier is the GTK application id, not WM_CLASS.
    opened_at, _ = switch_and_check(obs, home, switch, front, opened_at, helper, helper.windows[0])
    helper_opened = obs.events[-1]["payload"]["data"]["focus_started_at"]

    # Between two windows of one process: no line. Held for several ticks so it is seen.
    activate(desktop, helper.windows[1])
    time.sleep(1.5)
    other = chrome if front is terminal else terminal
    opened_at, close = switch_and_check(obs, home, switch, helper, opened_at, other, other.windows[0])
    assert close["focus_started_at"] == helper_opened
    switch_and_check(obs, home, switch, other, opened_at, front, front.windows[0])
    assert not [l for l in obs.stderr_lines if l.startswith(PREFIX)], obs.stderr_lines


def test_without_pause_between_ticks_lines_stay_right(desktop, home, observer_factory, apps):
    terminal, chrome, helper = apps
    activate(desktop, chrome.windows[0])
    obs = observer_factory(env=observer_env(desktop, STRIMLET_POLL_MS="0", WAYLAND_DISPLAY="wayland-0"),
                           home=home)
    # A Wayland session is named once; X11 windows are still followed.
    obs.wait_stderr(r"^\[strimlet\] window\.focus: .*Wayland.*only X11 windows")
    switch = lambda w: activate(desktop, w)  # noqa: E731
    began = time.time()
    closing, opening, front = first_change(obs, switch, [chrome, terminal])
    check_change(home, closing, opening, terminal if front is chrome else chrome, front)
    opened_at, _ = switch_and_check(obs, home, switch, front, (began, time.time()), helper, helper.windows[0])
    switch_and_check(obs, home, switch, helper, opened_at, front, front.windows[0])
    assert all(e["payload"]["sampling"]["interval_ms"] == 0 for e in obs.events)
    assert obs.proc.poll() is None


def test_closed_standard_output_ends_the_run_with_the_write_error(desktop, home, apps):
    terminal, chrome, _ = apps
    activate(desktop, terminal.windows[0])
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TAVIK_", "STRIMLET_", "WAYLAND_"))}
    env.update(HOME=str(home), DISPLAY=desktop)
    proc = subprocess.Popen([BIN], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    try:
        proc.stdin.write(b"ping\n")
        proc.stdin.flush()
        assert select.select([proc.stdout], [], [], DEADLINE)[0], "no pong"
        assert proc.stdout.readline() == b"pong\n"
        proc.stdout.close()  # the host goes away
        deadline = time.monotonic() + 3 * DEADLINE
        turn = 0
        while proc.poll() is None and time.monotonic() < deadline:
            activate(desktop, (chrome, terminal)[turn % 2].windows[0])
            turn += 1
            try:
                proc.wait(timeout=1.5)
            except subprocess.TimeoutExpired:
                pass
        assert proc.returncode == 1, "the observer kept running without its standard output"
        stderr = proc.stderr.read().decode()
        last = stderr.splitlines()[-1]
        # Seen on the next tick, or by a focus line's write if that comes first.
        assert last.startswith("[strimlet] fatal: ") and (
            "standard output has no reader" in last or "Broken pipe" in last), stderr
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=DEADLINE)


def start_bare_x(display, state):
    """An X server alone, on a given display number: no window manager keeps _NET_ACTIVE_WINDOW,
    so the observer goes by the input focus."""
    with open(os.path.join(state, "bare.log"), "w") as log:
        proc = subprocess.Popen(["Xvfb", display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=log)
    wait_until(lambda: proc.poll() is not None or subprocess.run(
        ["xdpyinfo", "-display", display], capture_output=True).returncode == 0,
        what=f"an X server on {display}")
    assert proc.poll() is None, f"Xvfb {display} did not start; see {state}/bare.log"
    return proc


def test_display_killed_keeps_running_and_tracking_resumes_when_it_is_back(
        tmp_path, home, observer_factory):
    state = str(tmp_path / "desktop")
    out = subprocess.run([DESKTOP_SCRIPT, "start", state], check=True, capture_output=True, text=True,
                         timeout=120).stdout
    display = out.strip().split("DISPLAY=")[-1]
    apps, bare = [], None
    try:
        apps += [App(*start_xterm(display, "com.apple.Terminal", "strimlet-one"), "com.apple.Terminal", "terminal"),
                 App(*start_xterm(display, "com.google.Chrome", "strimlet-two"), "com.google.Chrome", "browser")]
        activate(display, apps[0].windows[0])
        obs = observer_factory(env=observer_env(display), home=home)
        _, _, front = first_change(obs, lambda w: activate(display, w), apps)

        subprocess.run([DESKTOP_SCRIPT, "stop", state], check=True, timeout=60)
        line = obs.wait_stderr(r"^\[strimlet\] window\.focus: lost the X display")
        assert display in line and "trying again" in line, line
        # Across several reconnect attempts it stays up, answers, and says nothing more.
        watch_until = time.monotonic() + 7
        while time.monotonic() < watch_until:
            obs.send(b"ping\n")
            obs.next_pong()  # a focus line may come first: the window manager dies before the server
            time.sleep(0.5)
        assert obs.proc.poll() is None
        assert [l for l in obs.stderr_lines if l.startswith(PREFIX)] == [line], obs.stderr_lines

        bare = start_bare_x(display, state)
        three = App(*start_xterm(display, "com.apple.Terminal", "strimlet-three"), "com.apple.Terminal", "terminal")
        four = App(*start_xterm(display, "com.google.Chrome", "strimlet-four"), "com.google.Chrome", "browser")
        apps += [three, four]
        # The first window seen after the outage closes the session that was open before it.
        focus(display, three.windows[0])
        closing = obs.next_event("window.focus", timeout=3 * DEADLINE)
        check_change(home, closing, obs.next_event("window.focus"), front, three)
        focus(display, four.windows[0])
        check_change(home, obs.next_event("window.focus"), obs.next_event("window.focus"), three, four)
        assert [l for l in obs.stderr_lines if l.startswith(PREFIX)] == [line], obs.stderr_lines
    finally:
        for app in apps:
            app.stop()
        if bare is not None:
            bare.kill()
            bare.wait(timeout=DEADLINE)
        subprocess.run([DESKTOP_SCRIPT, "stop", state], check=False, timeout=60)


def test_a_switch_is_written_when_it_happens_not_a_period_later(desktop, home, observer_factory, apps):
    """The X connection tells of each change: a long poll period delays nothing (it still
    comes before the first read, and is the interval every line names)."""
    terminal, chrome, _ = apps
    activate(desktop, terminal.windows[0])
    obs = observer_factory(env=observer_env(desktop, STRIMLET_POLL_MS="7000"), home=home)
    switch = lambda w: activate(desktop, w)  # noqa: E731
    _, _, front = first_change(obs, switch, [terminal, chrome])
    other = chrome if front is terminal else terminal
    # Right after a line: a loop that slept a period between reads would write the next change
    # up to 7 s later.
    asked = time.monotonic()
    switch(other.windows[0])
    closing = obs.next_event("window.focus")
    opening = obs.next_event("window.focus")
    took = time.monotonic() - asked
    check_change(home, closing, opening, front, other)
    assert took < 2.5, f"the switch's lines came {took:.2f} s after it, as if read once per period"
    assert all(e["payload"]["sampling"]["interval_ms"] == 7000 for e in obs.events)


def context_switches(pid):
    """Each thread's voluntary and involuntary context switches: how often it woke."""
    counts = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                counts[task] = sum(int(line.split()[1]) for line in f
                                   if line.startswith(("voluntary_ctxt_switches",
                                                       "nonvoluntary_ctxt_switches")))
        except OSError:
            pass  # a thread that ended between the listing and the read
    return counts


def test_an_idle_observer_does_not_wake(desktop, home, observer_factory, apps):
    """Nothing changes on the desktop: the observer sleeps until something does, instead of
    reading the display four times a second. The bound is generous; a loop on a clock of the
    default period wakes 12 times in the 3 s."""
    terminal, _, _ = apps
    activate(desktop, terminal.windows[0])
    obs = observer_factory(env=observer_env(desktop), home=home)
    obs.send(b"ping\n")
    obs.next_pong()
    deadline = time.monotonic() + 3 * DEADLINE
    woken = []
    while time.monotonic() < deadline:
        before = context_switches(obs.proc.pid)
        time.sleep(3)  # the span wake-ups are counted over, not a wait for something
        after = context_switches(obs.proc.pid)
        # Threads that ended (the connect attempt) or began meanwhile are left out.
        woken.append(sum(max(0, after[t] - before[t]) for t in after if t in before))
        if woken[-1] <= 3:
            break
    else:
        raise AssertionError(f"the idle observer kept waking: {woken} wake-ups in successive 3 s spans")
    assert obs.proc.poll() is None
