"""window.focus on a real headless KWin (KDE Plasma's compositor): GTK programs on Wayland and an
XWayland xterm, focus moved by KWin scripts, and the built observer run as a host runs it. Both
ways the observer follows KWin are covered: KWin's window list, granted by the desktop entry the
install rule ships, and without that entry the KWin script that calls the observer back on the
session bus, which believes no other caller.
"""
import datetime
import hashlib
import hmac
import os
import subprocess
import time

import pytest

from harness import DEADLINE, wait_until
from kwin_rig import KWin

POLL_MS = "50"
SCRIPT_NOTE = "a KWin script reports the active window instead"


def instant(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def name_hash(home, process_name):
    secret = (home / ".tavik" / "strimlet-hmac-secret").read_bytes()
    return hmac.new(secret, process_name.encode(), hashlib.sha256).hexdigest()


class App:
    def __init__(self, kwin, pid, app_id):
        self.kwin = kwin
        self.pid = pid
        self.app_id = app_id
        self.exe = os.path.basename(os.readlink(f"/proc/{pid}/exe"))

    def focus(self):
        self.kwin.focus(self.pid)


@pytest.fixture
def desktop(request):
    """KWin with a GTK editor and a GTK dialog on Wayland and an xterm on XWayland."""
    kwin = KWin(grant_window_list=request.param == "window list")
    try:
        kwin.start()
        apps = {
            # The ids the desktop database gives. GTK names a Wayland window after its program
            # ("mousepad", "zenity"); mousepad holds its entry's id on the session bus, while
            # zenity has no entry and keeps its app id. KWin lowers xterm's X11 class "XTerm",
            # and the entry whose StartupWMClass it matches without case is debian-xterm.
            "mousepad": App(kwin, kwin.start_mousepad(), "org.xfce.mousepad"),
            "zenity": App(kwin, kwin.start_zenity("Dialog one"), "zenity"),
            "xterm": App(kwin, kwin.start_xterm("Terminal one"), "debian-xterm"),
        }
        yield kwin, apps
    finally:
        kwin.stop()
        kwin.remove()


def start_observer(observer_factory, kwin, home):
    return observer_factory(home=home, env={**kwin.observer_env(), "STRIMLET_POLL_MS": POLL_MS})


def settle(obs, apps):
    """Moves focus until the observer reports a change, so each later switch starts from a known
    front app: the first tick may come before or after the first move."""
    deadline = time.monotonic() + 4 * DEADLINE
    turn = 0
    seen = []
    while time.monotonic() < deadline:
        target = apps[turn % len(apps)]
        target.focus()
        try:
            obs.next_event("window.focus", timeout=DEADLINE / 3)
        except AssertionError as quiet:
            if "line within" not in str(quiet):
                raise  # a line that breaks the protocol, not a missed switch
            turn += 1
            continue
        opening = obs.next_event("window.focus")["payload"]["data"]["application_bundle_id"]
        if opening == target.app_id:
            return target
        seen.append(opening)
        turn += 1
    raise AssertionError(f"the observer reported no focus change to an expected app (opened: "
                         f"{seen}); stderr: {obs.stderr_lines}")


def switch(obs, home, from_app, to_app):
    to_app.focus()
    closing = obs.next_event("window.focus")["payload"]["data"]
    opening = obs.next_event("window.focus")["payload"]["data"]
    assert closing["application_bundle_id"] == from_app.app_id
    assert closing["process_name_hash"] == name_hash(home, from_app.exe)
    assert opening["application_bundle_id"] == to_app.app_id
    assert opening["process_name_hash"] == name_hash(home, to_app.exe)
    assert closing["focus_ended_at"] == opening["focus_started_at"]
    assert instant(closing["focus_started_at"]) <= instant(closing["focus_ended_at"])
    assert "focus_ended_at" not in opening
    return closing, opening


def maps_sd_bus(pid):
    with open(f"/proc/{pid}/maps") as f:
        return "libsystemd" in f.read()


@pytest.mark.parametrize("desktop", ["window list", "script"], indirect=True)
def test_switches_give_pairs_and_app_ids(desktop, home, observer_factory, request):
    kwin, apps = desktop
    route = request.node.callspec.params["desktop"]
    obs = start_observer(observer_factory, kwin, home)
    order = [apps["mousepad"], apps["xterm"], apps["zenity"]]
    current = settle(obs, order)
    # Every app to every other one: Wayland to XWayland and back, GTK to GTK.
    for target in [apps["xterm"], apps["mousepad"], apps["zenity"], apps["xterm"],
                   apps["zenity"], apps["mousepad"]]:
        if target is current:
            continue
        switch(obs, home, current, target)
        current = target
    noted = any(SCRIPT_NOTE in line for line in obs.stderr_lines)
    if route == "window list":
        assert not noted, obs.stderr_lines
    else:
        assert noted, obs.stderr_lines
    # KWin's window list itself needs no session bus, but mousepad's and zenity's app ids name
    # no entry, so the bus is asked which program holds which name on either route.
    assert maps_sd_bus(obs.proc.pid)
    assert obs.proc.poll() is None


@pytest.mark.parametrize("desktop", ["script"], indirect=True)
def test_script_route_believes_only_kwin(desktop, home, observer_factory):
    kwin, apps = desktop
    obs = start_observer(observer_factory, kwin, home)
    current = settle(obs, [apps["mousepad"], apps["zenity"]])
    observer_name = wait_until(lambda: kwin.bus_name_of(obs.proc.pid, answering=True),
                               what="the observer's connection to the session bus")
    # Another program of the session calls the observer as the script would.
    forged = kwin.gdbus("-d", observer_name, "-o", "/org/strimlet/KWinFocus",
                        "-m", "org.strimlet.KWinFocus.Activated",
                        str(os.getpid()), "forged.app", "forged", "forged", "", "Forged window",
                        check=False)
    assert forged.returncode != 0
    assert "AccessDenied" in forged.stderr, forged.stderr
    # Had the forged window been taken, it would close next, before the real switch's pair.
    target = apps["zenity"] if current is apps["mousepad"] else apps["mousepad"]
    switch(obs, home, current, target)
    assert not any("forged" in line for line in obs.all_lines)
