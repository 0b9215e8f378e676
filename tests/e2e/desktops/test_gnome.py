"""window.focus under a real headless GNOME Shell: the shipped extension publishes the focused
window on the session bus, real GTK programs run as native Wayland clients, focus is moved by a
test-only extension, and the built observer runs as a host runs it. Without the extension, or
with its bus name taken by another program, the observer says how to enable it, goes on, and
follows the extension from the moment it is enabled.
"""
import hashlib
import hmac
import subprocess
import sys

import pytest

from gnome_shell import FRONT_WINDOW_NAME, FRONT_WINDOW_UUID, HELPER_UUID, GnomeShell
from harness import DEADLINE
from program_names import first_switch

POLL_MS = "50"
PREFIX = "[strimlet] window.focus: "
ENABLE_HINT = "gnome-extensions enable front-window@strimlet"
MOUSEPAD = ["mousepad"]
ZENITY = ["zenity", "--entry", "--title", "Notes for the review"]


def name_hash(home, process_name):
    secret = (home / ".tavik" / "strimlet-hmac-secret").read_bytes()
    return hmac.new(secret, process_name.encode(), hashlib.sha256).hexdigest()


@pytest.fixture(scope="module")
def shell():
    desktop = GnomeShell()
    try:
        desktop.start()
        desktop.mousepad = desktop.start_client(MOUSEPAD, "org.xfce.mousepad")
        desktop.zenity = desktop.start_client(ZENITY, "zenity")
        yield desktop
    finally:
        desktop.stop()
        desktop.remove()


def start_observer(observer_factory, shell, home):
    return observer_factory(args=[], home=home,
                            env={**shell.observer_env(), "STRIMLET_POLL_MS": POLL_MS})


def switch(obs, home, from_app, to_app, bundle_ids):
    to_app.focus()
    closing = obs.next_event("window.focus")["payload"]["data"]
    opening = obs.next_event("window.focus")["payload"]["data"]
    assert closing["application_bundle_id"] == bundle_ids[from_app.app_id]
    assert closing["process_name_hash"] == name_hash(home, from_app.exe)
    assert opening["application_bundle_id"] == bundle_ids[to_app.app_id]
    assert opening["process_name_hash"] == name_hash(home, to_app.exe)
    assert closing["focus_ended_at"] == opening["focus_started_at"]
    assert "focus_ended_at" not in opening


# What each window is named by: mousepad's GTK application id leads to its desktop entry;
# zenity has neither an application id nor an entry, so its Wayland app id stands.
BUNDLE_IDS = {"org.xfce.mousepad": "org.xfce.mousepad", "zenity": "zenity"}


def test_switches_give_close_and_open_pairs_with_app_ids(shell, home, observer_factory):
    obs = start_observer(observer_factory, shell, home)
    apps = [shell.mousepad, shell.zenity]
    front, opening = first_switch(obs, apps, DEADLINE / 6)
    assert opening["application_bundle_id"] == BUNDLE_IDS[front.app_id]
    assert opening["process_name_hash"] == name_hash(home, front.exe)
    other = shell.zenity if front is shell.mousepad else shell.mousepad
    switch(obs, home, front, other, BUNDLE_IDS)
    switch(obs, home, other, front, BUNDLE_IDS)
    switch(obs, home, front, other, BUNDLE_IDS)
    assert not [l for l in obs.stderr_lines if l.startswith(PREFIX)], obs.stderr_lines


def test_a_change_signal_from_another_program_is_not_believed(shell, home, observer_factory):
    obs = start_observer(observer_factory, shell, home)
    front, _ = first_switch(obs, [shell.mousepad, shell.zenity], DEADLINE / 6)
    other = shell.zenity if front is shell.mousepad else shell.mousepad
    # Any program of the session may send a signal that claims to come from the extension's
    # object; only the shell's own connection is believed.
    shell.gdbus("emit", "--session", "--object-path", "/org/strimlet/FrontWindow", "--signal",
                "org.freedesktop.DBus.Properties.PropertiesChanged", "org.strimlet.FrontWindow1",
                "{'Window': <(1, 'forged', 'org.example.Forged', '', 'forged window')>}",
                "@as []")
    # Were the forged window taken, the next pair would close it or open it.
    switch(obs, home, front, other, BUNDLE_IDS)
    assert not any(e["payload"]["data"].get("application_bundle_id") == "org.example.Forged"
                   for e in obs.events)


ROGUE = """
import sys, time, dbus
bus = dbus.bus.BusConnection(sys.argv[1])
assert bus.request_name(sys.argv[2]) == dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER
print("owned", flush=True)
time.sleep(3600)
"""


@pytest.mark.parametrize("rogue_owner", [False, True], ids=["not-enabled", "name-taken"])
def test_without_the_extension_one_line_says_how_to_enable_it_and_enabling_it_is_enough(
        home, observer_factory, rogue_owner):
    desktop = GnomeShell(extensions=(HELPER_UUID,))
    rogue = None
    try:
        desktop.start()
        if rogue_owner:
            rogue = subprocess.Popen([sys.executable, "-c", ROGUE, desktop.buses["session"],
                                      FRONT_WINDOW_NAME], stdout=subprocess.PIPE, text=True)
            assert rogue.stdout.readline() == "owned\n"
        mousepad = desktop.start_client(MOUSEPAD, "org.xfce.mousepad")
        zenity = desktop.start_client(ZENITY, "zenity")
        obs = start_observer(observer_factory, desktop, home)
        line = obs.wait_stderr(ENABLE_HINT, timeout=2 * DEADLINE)
        assert line.startswith(PREFIX) and line.endswith("\n") and line.count("\n") == 1
        assert "followed as soon as it is enabled, without restarting" in line, line
        if rogue_owner:
            assert "held by a program other than GNOME Shell" in line, line
        # A native window in front, seen by nothing the observer may read.
        assert desktop.activate(mousepad.app_id)
        # Still alive and answering, and the hint was given once.
        obs.send(b"ping\n")
        obs.next_pong()
        assert obs.proc.poll() is None
        assert sum(ENABLE_HINT in l for l in obs.stderr_lines) == 1, obs.stderr_lines
        assert not [e for e in obs.events if e["payload"]["kind"] == "window.focus"]

        # The user does as the line says, with the observer still running; the other program
        # lets the name go.
        enable = subprocess.run(["gnome-extensions", "enable", FRONT_WINDOW_UUID],
                                env=desktop.base_env(), capture_output=True, text=True,
                                timeout=DEADLINE)
        assert enable.returncode == 0, enable.stderr
        if rogue_owner:
            rogue.kill()
            rogue.wait(timeout=DEADLINE)
            rogue = None
        front, opening = first_switch(obs, [mousepad, zenity], DEADLINE / 6)
        assert opening["application_bundle_id"] == BUNDLE_IDS[front.app_id]
        other = zenity if front is mousepad else mousepad
        switch(obs, home, front, other, BUNDLE_IDS)
        switch(obs, home, other, front, BUNDLE_IDS)
        assert sum(ENABLE_HINT in l for l in obs.stderr_lines) == 1, obs.stderr_lines
    finally:
        if rogue:
            rogue.kill()
            rogue.wait(timeout=DEADLINE)
        desktop.stop()
        desktop.remove()
