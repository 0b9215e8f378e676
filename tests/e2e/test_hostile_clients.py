"""What other clients on the desktop can do to the observer, end to end: real X clients that
reuse a departed window's id, or name another user's process as their _NET_WM_PID, with the
built observer run as a host runs it."""
import hashlib
import hmac
import os
import signal
import subprocess
import sys
import time

import pytest

from harness import DEADLINE, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))


def x_env(display):
    return {**os.environ, "DISPLAY": display}


class Client:
    """x11_windows.py with one window; lines written to it change the window's title or class."""

    def __init__(self, display, wm_class, *options):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "x11_windows.py"), "1",
                                      wm_class, *options],
                                     env=x_env(display), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.strip().isdigit(), f"the X client made no window: {line!r}"
        self.wid = int(line)

    def say(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=DEADLINE)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=DEADLINE)


@pytest.fixture
def clients():
    made = []

    def make(*args):
        c = Client(*args)
        made.append(c)
        return c

    yield make
    for c in made:
        c.kill()


def activate(display, wid):
    subprocess.run(["xdotool", "windowactivate", "--sync", str(wid)], env=x_env(display),
                   check=True, timeout=DEADLINE, capture_output=True)


def opening_of(bundle_id):
    return lambda e: (e["payload"]["data"].get("application_bundle_id") == bundle_id
                      and "focus_ended_at" not in e["payload"]["data"])


def window_exists(display, wid):
    return subprocess.run(["xprop", "-id", str(wid), "WM_CLASS"], env=x_env(display),
                          capture_output=True).returncode == 0


def test_a_new_window_under_a_departed_windows_id_is_watched(desktop, home, observer_factory, clients):
    # A is in front; the observer's first look writes nothing, so A's class is switched until
    # a focus line shows the observer has read A (and watches it).
    first = clients(desktop, "org.example.First")
    activate(desktop, first.wid)
    obs = observer_factory(["--enable-meeting-presence"], env={"DISPLAY": desktop}, home=home)
    deadline = time.monotonic() + DEADLINE
    classes = ["org.example.Other", "org.example.First"]
    while True:
        first.say(f"class {classes[0]}")
        try:
            obs.next_event("window.focus", timeout=2, where=opening_of(classes[0]))
            break
        except AssertionError:
            assert time.monotonic() < deadline, obs.stderr_lines
            classes.reverse()

    # A exits and B, under A's id, comes to the front while the observer is stopped: it then
    # reads A's end and B's arrival in one tick, and never sees the front window change to none.
    obs.proc.send_signal(signal.SIGSTOP)
    try:
        first.close()
        wait_until(lambda: not window_exists(desktop, first.wid), what="the first window to go")
        second = clients(desktop, "org.example.Second", "--same-id-as", str(first.wid))
        assert second.wid == first.wid, "the server gave the new window another id"
        activate(desktop, second.wid)
    finally:
        obs.proc.send_signal(signal.SIGCONT)
    obs.next_event("window.focus", where=opening_of("org.example.Second"))

    # Only a watched window's own changes reach the observer. B becomes a browser meeting, title
    # first: the focus line for the new class shows both changes were seen; the meeting is
    # reported when B leaves.
    second.say("title Meet - standup")
    second.say("class com.google.Chrome")
    obs.next_event("window.focus", where=opening_of("com.google.Chrome"))
    second.close()
    meeting = obs.next_event("meeting.presence")["payload"]["data"]
    assert meeting["app_bundle_id"] == "com.google.Chrome"
    assert meeting["app_name"] == "Google Meet"
    assert meeting["is_heartbeat"] is False


def free_display():
    for n in range(500, 900):
        if not os.path.exists(f"/tmp/.X{n}-lock") and not os.path.exists(f"/tmp/.X11-unix/X{n}"):
            return f":{n}"
    raise AssertionError("no free display number")


@pytest.fixture
def server_without_x_resource():
    """An X server without the X-Resource extension and without a window manager: the pid of
    a window is only what the window itself declares."""
    display = free_display()
    proc = subprocess.Popen(["Xvfb", display, "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                             "-extension", "X-Resource"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: subprocess.run(["xdpyinfo", "-display", display], capture_output=True,
                                          timeout=60).returncode == 0, what=f"X server on {display}")
        listed = subprocess.run(["xdpyinfo", "-display", display, "-queryExtensions"],
                                capture_output=True, text=True).stdout
        assert "X-Resource" not in listed
        yield display
    finally:
        proc.terminate()
        proc.wait(timeout=DEADLINE)


def name_hash(home, process_name):
    secret = (home / ".tavik" / "strimlet-hmac-secret").read_bytes()
    return hmac.new(secret, process_name.encode(), hashlib.sha256).hexdigest()


@pytest.mark.skipif(os.geteuid() != 0, reason="a process of another user needs root to start")
@pytest.mark.parametrize("owner, reported", [("same user", "sleep"), ("another user", "unknown")])
def test_a_declared_pid_is_looked_into_only_for_the_users_own_process(
        server_without_x_resource, home, observer_factory, clients, owner, reported):
    display = server_without_x_resource
    launcher = [] if owner == "same user" else ["setpriv", "--reuid=65534", "--regid=65534",
                                                  "--clear-groups"]
    named = subprocess.Popen([*launcher, "sleep", "3600"])
    try:
        # Two windows declaring the process, one of another class to switch from: without a
        # window manager, the input focus says which window is in front.
        plain = clients(display, "org.example.Plain", "--net-wm-pid", str(os.getpid()))
        claimed = clients(display, "org.example.Claims", "--net-wm-pid", str(named.pid))
        obs = observer_factory(env={"DISPLAY": display}, home=home)
        deadline = time.monotonic() + DEADLINE
        targets = [(claimed, "org.example.Claims"), (plain, "org.example.Plain")]
        while True:
            client, bundle_id = targets[0]
            subprocess.run(["xdotool", "windowfocus", "--sync", str(client.wid)], env=x_env(display),
                           check=True, timeout=DEADLINE, capture_output=True)
            try:
                opened = obs.next_event("window.focus", timeout=2, where=opening_of(bundle_id))
            except AssertionError:
                assert time.monotonic() < deadline, obs.stderr_lines
                targets.reverse()
                continue
            if bundle_id == "org.example.Claims":
                break
            targets.reverse()
        assert opened["payload"]["data"]["process_name_hash"] == name_hash(home, reported)
    finally:
        named.kill()
        named.wait(timeout=DEADLINE)
