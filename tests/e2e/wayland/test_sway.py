"""window.focus and meeting.presence on a real headless sway: native foot terminals with their
own app ids, an XWayland xterm, focus moved with swaymsg, and the built observer run as a host
runs it, connected to the compositor's socket.
"""
import datetime
import hashlib
import hmac
import pathlib
import time

from harness import DEADLINE, wait_until
from program_names import first_switch

POLL_MS = "50"
# How much earlier than the switch its stamp may be: the work of one tick on a busy machine.
TICK = 0.25
PREFIX = "[strimlet] window.focus: "


def instant(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def name_hash(home, process_name):
    secret = (home / ".tavik" / "strimlet-hmac-secret").read_bytes()
    return hmac.new(secret, process_name.encode(), hashlib.sha256).hexdigest()


def start_observer(observer_factory, sway, home, *args):
    obs = observer_factory(args=list(args), home=home,
                           env={**sway.observer_env(), "STRIMLET_POLL_MS": POLL_MS})
    return obs


def focus_lines(obs):
    closing = obs.next_event("window.focus")
    opening = obs.next_event("window.focus")
    return closing["payload"]["data"], opening["payload"]["data"]


def settle(obs, apps):
    """Moves focus until the observer reports a change, so later switches are each seen from a
    known front app; returns that app."""
    front, opening = first_switch(obs, apps, DEADLINE / 6)
    assert opening["application_bundle_id"] == front.app_id
    return front


def switch(obs, home, from_app, to_app):
    """Moves focus and checks the close and open pair; returns both data members."""
    before = time.time()
    to_app.focus()
    closing, opening = focus_lines(obs)
    after = time.time()
    assert closing["application_bundle_id"] == from_app.app_id
    assert closing["process_name_hash"] == name_hash(home, from_app.exe), from_app.app_id
    assert opening["application_bundle_id"] == to_app.app_id
    assert opening["process_name_hash"] == name_hash(home, to_app.exe), to_app.app_id
    assert "focus_ended_at" not in opening and "duration_ms" not in opening
    started, ended = instant(closing["focus_started_at"]), instant(closing["focus_ended_at"])
    assert closing["focus_ended_at"] == opening["focus_started_at"]
    # A tick reads its clock before it reads the compositor's events, so a switch that lands
    # between the two is stamped with that tick's earlier reading: up to one busy tick early.
    assert before - TICK <= ended <= after + 0.01, (before, ended, after)
    # The duration comes from the full-precision clock, the texts are cut to milliseconds.
    assert abs(closing["duration_ms"] - (round(ended * 1000) - round(started * 1000))) <= 1
    return closing, opening


def test_switches_between_native_apps(sway, home, observer_factory):
    alpha = sway.start_foot("org.example.Alpha", "Alpha")
    beta = sway.start_foot("org.example.Beta", "Beta")
    obs = start_observer(observer_factory, sway, home)
    front = settle(obs, [alpha, beta])
    other = beta if front is alpha else alpha
    previous_open = None
    for _ in range(3):
        closing, opening = switch(obs, home, front, other)
        if previous_open is not None:
            assert closing["focus_started_at"] == previous_open["focus_started_at"]
        previous_open = opening
        front, other = other, front
    assert closing["workspace_context"] == "other"
    assert not [line for line in obs.stderr_lines if line.startswith(PREFIX)], obs.stderr_lines


def test_native_and_xwayland_switches_seen_both_ways(sway, home, observer_factory):
    native = sway.start_foot("org.example.Native", "Native")
    xterm = sway.start_xterm("XTermApp")
    assert xterm.exe == "xterm"
    obs = start_observer(observer_factory, sway, home)
    front = settle(obs, [native, xterm])
    other = xterm if front is native else native
    switch(obs, home, front, other)
    switch(obs, home, other, front)


def test_meeting_title_in_a_browser_classed_app(sway, home, observer_factory):
    browser = sway.start_foot("com.google.Chrome", "Inbox - Mail")
    other = sway.start_foot("org.example.Other", "Other")
    obs = start_observer(observer_factory, sway, home, "--enable-meeting-presence")
    front = settle(obs, [browser, other])
    if front is not browser:
        switch(obs, home, other, browser)
    browser.set_title("Weekly MEETING notes")
    # The title change alone writes nothing: a meeting is reported when it leaves the front. A
    # step must have read the new title while the browser was in front; if focus moved on before
    # that, bring the browser back, wait for its opening line (a step that read it, title and
    # all), and leave again.
    def browser_opens(event):
        data = event["payload"]["data"]
        return data["application_bundle_id"] == browser.app_id and "focus_ended_at" not in data

    for _ in range(10):
        other.focus()
        try:
            meeting = obs.next_event("meeting.presence", timeout=DEADLINE / 6)["payload"]["data"]
            break
        except AssertionError:
            browser.focus()
            obs.next_event("window.focus", where=browser_opens)
    else:
        raise AssertionError("no meeting.presence line for the retitled browser window")
    assert meeting["app_bundle_id"] == "com.google.Chrome"
    assert meeting["app_name"] == "Google Meet"
    assert meeting["is_heartbeat"] is False


def test_compositor_restart_one_line_then_tracking_resumes(sway, home, observer_factory):
    alpha = sway.start_foot("org.example.Alpha", "Alpha")
    beta = sway.start_foot("org.example.Beta", "Beta")
    obs = start_observer(observer_factory, sway, home)
    settle(obs, [alpha, beta])
    display = sway.display
    sway.kill()
    obs.wait_stderr(r"^\[strimlet\] window\.focus: lost the Wayland compositor")
    sway.start()
    assert sway.display == display, "the restarted sway took another socket name"
    gamma = sway.start_foot("org.example.Gamma", "Gamma")
    delta = sway.start_foot("org.example.Delta", "Delta")
    # The first change after the outage closes the session open before it (from the old
    # compositor's window) or one of the new windows; from then on every switch is seen.
    front = settle(obs, [gamma, delta])
    other = delta if front is gamma else gamma
    switch(obs, home, front, other)
    outage_lines = [line for line in obs.stderr_lines if line.startswith(PREFIX)]
    assert len(outage_lines) == 1, outage_lines
    assert "trying again every 3 s" in outage_lines[0]


def test_empty_workspace_gives_no_snapshot(sway, home, observer_factory):
    browser = sway.start_foot("com.google.Chrome", "Meet - abc-defg-hij")
    other = sway.start_foot("org.example.Other", "Other")
    obs = start_observer(observer_factory, sway, home, "--enable-meeting-presence")
    front = settle(obs, [browser, other])
    if front is not browser:
        switch(obs, home, other, browser)
    opened = obs.events[-1]["payload"]["data"]
    # An empty workspace in front: no window at all. The meeting ends (proof that the observer
    # ticked with no snapshot), while the focus session stays open.
    sway.msg("workspace 2")
    ended = obs.next_event("meeting.presence")
    assert ended["payload"]["data"]["is_heartbeat"] is False
    sway.msg("workspace 1")
    wait_until(lambda: (sway.focused() or {}).get("pid") == browser.pid, what="the browser back in front")
    closing, _ = switch(obs, home, browser, other)
    # The first window.focus line after the gap closes the session opened before it.
    assert closing["focus_started_at"] == opened["focus_started_at"]
    assert instant(closing["focus_ended_at"]) > instant(ended["timestamp"])


def test_without_sway_ipc_the_socket_clients_name_the_process(sway, home, observer_factory):
    """On a compositor without sway's IPC the process comes from the compositor socket's
    clients: a window whose app id is its program's name gets that program while it is the only
    such client; a second one makes it ambiguous, and an app id that names no client (an
    XWayland window's class, with no X display to ask) gets "unknown": never a guess."""
    named = sway.start_foot("foot", "Named after its program")
    xterm = sway.start_xterm("XTermApp")
    env = {**sway.observer_env(), "SWAYSOCK": None, "STRIMLET_POLL_MS": POLL_MS}
    obs = observer_factory(home=home, env=env)
    front = settle(obs, [named, xterm])
    if front is xterm:
        named.focus()
        focus_lines(obs)
    xterm.focus()
    closing, opening = focus_lines(obs)
    assert (closing["application_bundle_id"], opening["application_bundle_id"]) == ("foot", "XTermApp")
    assert closing["process_name_hash"] == name_hash(home, "foot")
    assert opening["process_name_hash"] == name_hash(home, "unknown")
    second = sway.start_foot("org.example.Second", "A second foot")
    second.focus()  # a new window takes the focus: the observer reports it first
    focus_lines(obs)
    named.focus()
    closing, opening = focus_lines(obs)
    assert opening["application_bundle_id"] == "foot"
    assert opening["process_name_hash"] == name_hash(home, "unknown")


def test_without_sway_ipc_an_xwayland_window_is_named_by_its_x_server(sway, observer_factory):
    """Without sway's IPC an XWayland window's process comes from the X server that XWayland
    runs, as on an X11 desktop, while a native window is still named by the compositor's socket
    clients. sway starts XWayland when the first X client connects: the observer waits for it
    to run rather than start it. XWayland admits only its own user, so the observer runs as the
    session's user."""
    native = sway.start_foot("foot", "Native")
    spare = sway.start_foot("org.example.Spare", "Spare")
    display = sway.x_display()
    home = pathlib.Path(sway.user_home())
    env = {**sway.observer_env(), "SWAYSOCK": None, "DISPLAY": display, "STRIMLET_POLL_MS": POLL_MS}
    waiting = observer_factory(home=home, env=env, launcher=sway.launcher())
    settle(waiting, [native, spare])
    assert not sway.xwayland_running(display), "the observer started XWayland"
    spare.close()  # a second foot would make the native window's process ambiguous
    xterm = sway.start_xterm("XTermApp")
    obs = observer_factory(home=home, env=env, launcher=sway.launcher())
    front = settle(obs, [native, xterm])
    other = xterm if front is native else native
    switch(obs, home, front, other)
    switch(obs, home, other, front)


def test_without_sway_ipc_the_first_xwayland_window_gets_its_process(sway, observer_factory):
    """sway starts XWayland with the first X window, so an observer that began before it found no
    X server to ask: it looks again once XWayland is up, and that very window is opened with the
    process that made it, not "unknown"."""
    native = sway.start_foot("foot", "Native")
    spare = sway.start_foot("org.example.Spare", "Spare")
    display = sway.x_display()
    home = pathlib.Path(sway.user_home())
    env = {**sway.observer_env(), "SWAYSOCK": None, "DISPLAY": display, "STRIMLET_POLL_MS": POLL_MS}
    obs = observer_factory(home=home, env=env, launcher=sway.launcher())
    front = settle(obs, [native, spare])
    assert not sway.xwayland_running(display), "XWayland ran before its first window"
    xterm = sway.start_xterm("XTermApp")  # sway gives a new window the focus
    closing, opening = focus_lines(obs)
    assert closing["application_bundle_id"] == front.app_id
    assert opening["application_bundle_id"] == "XTermApp"
    assert opening["process_name_hash"] == name_hash(home, xterm.exe)
    # The window's own session ends with the same process.
    front.focus()
    closing, _ = focus_lines(obs)
    assert (closing["application_bundle_id"], closing["process_name_hash"]) == (
        "XTermApp", name_hash(home, xterm.exe))


def test_a_hostile_app_id_is_written_cleaned_and_bounded(sway, home, observer_factory):
    # foot takes any text as its app id: 3,000 characters, control characters among them.
    hostile = "\x1b]0;" + "".join("x\x07" if i % 2 else "y\x01" for i in range(1500))
    alpha = sway.start_foot("org.example.Alpha", "Alpha")
    beta = sway.start_foot("org.example.Beta", "Beta")
    odd = sway.start_foot(hostile, "Odd")
    # Sway's criteria cannot quote such an id; its container is named by number instead.
    node = next(w for w in sway.windows() if w.get("app_id") == hostile)
    odd.criteria = f"[con_id={node['id']}]"
    obs = start_observer(observer_factory, sway, home)
    front = settle(obs, [alpha, beta])
    odd.focus()
    _, opening = focus_lines(obs)
    expected = "]0;" + "yx" * 126  # the controls gone, cut to 255 bytes
    assert opening["application_bundle_id"] == expected
    front.focus()
    closing, _ = focus_lines(obs)
    assert closing["application_bundle_id"] == expected
    longest = max(len(line.encode()) for line in obs.all_lines)
    assert longest < 4096, longest  # each line is one atomic pipe write
