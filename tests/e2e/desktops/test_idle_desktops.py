"""Input cadence idle time on full Wayland desktops run headless: KWin (which offers
ext_idle_notifier_v1 and org_kde_kwin_idle) and GNOME Shell (whose Mutter offers neither; its idle
monitor answers on the session bus). A quiet window is idle for its whole length; on GNOME, keys
typed through Mutter's remote desktop interface make a window report less.
"""
import datetime
import re
import time

import pytest

from harness import DEADLINE
from idle_desktop_rigs import GnomeShell, KWin

WINDOW_SECS = 8
CADENCE = ["--enable-input-cadence", "--cadence-window-secs", str(WINDOW_SECS)]
NOTICE = "[strimlet] input.cadence: this is a Wayland session"
IDLE_NOTICE_SECS = 2
# Keys 120 ms apart: about 2.4 seconds of typing with no pause in it.
KEYSYMS = [ord(c) for c in "abcdefghijklmnopqrst"]
KEY_DELAY = 0.12


def seconds(timestamp):
    return datetime.datetime.strptime(timestamp, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def window_length(data):
    return seconds(data["window_end"]) - seconds(data["window_start"])


def check_no_counts(data):
    assert (data["keystrokes_per_window"], data["mouse_clicks_per_window"],
            data["mouse_distance_px"], data["active_typing_seconds"]) == (0, 0, 0, 0.0), data


def next_window(obs):
    return obs.next_event("input.cadence", timeout=DEADLINE + WINDOW_SECS)["payload"]["data"]


def check_quiet(obs):
    """The first window began before the watch did; the second is quiet throughout."""
    check_no_counts(next_window(obs))
    quiet = next_window(obs)
    check_no_counts(quiet)
    # Idle time is monotonic time, the window's length wall time with milliseconds cut off.
    assert quiet["idle_seconds"] == pytest.approx(window_length(quiet), abs=0.05), quiet


@pytest.fixture
def kwin():
    desktop = KWin()
    try:
        desktop.start()
        yield desktop
    finally:
        desktop.stop()


@pytest.fixture
def gnome():
    desktop = GnomeShell()
    try:
        desktop.start()
        yield desktop
    finally:
        desktop.stop()


def test_kwin_quiet_window_is_idle_throughout(kwin, home, observer_factory):
    obs = observer_factory(CADENCE, env=kwin.observer_env(), home=home)
    notice = obs.wait_stderr(re.escape(NOTICE))
    # KWin offers both protocols; the common one is preferred.
    assert "(ext_idle_notifier_v1)" in notice, notice
    check_quiet(obs)
    # Wayland protocols serve KWin (its idle notices, and its window list, which the installed
    # desktop entry grants): the D-Bus library is not loaded.
    with open(f"/proc/{obs.proc.pid}/maps") as maps:
        assert "libsystemd" not in maps.read()
    said = [line for line in obs.stderr_lines if "input.cadence" in line]
    assert said == [notice], said


class RemoteKeyboard:
    """Keys typed through Mutter's remote desktop session, on a bus connection of its own that
    lives as long as the session (Mutter ends a session whose caller leaves the bus)."""

    def __init__(self, address):
        import gi

        gi.require_version("Gio", "2.0")
        from gi.repository import Gio, GLib

        self.Gio, self.GLib = Gio, GLib
        flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                 | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
        self.bus = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
        reply = self._call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop",
                           "CreateSession", None)
        self.session = reply.unpack()[0]
        self._call(self.session, "org.gnome.Mutter.RemoteDesktop.Session", "Start", None)

    def _call(self, path, interface, method, args):
        return self.bus.call_sync("org.gnome.Mutter.RemoteDesktop", path, interface, method, args,
                                  None, self.Gio.DBusCallFlags.NONE, int(DEADLINE * 1000), None)

    def type(self, keysyms, delay):
        for keysym in keysyms:
            for pressed in (True, False):
                self._call(self.session, "org.gnome.Mutter.RemoteDesktop.Session",
                           "NotifyKeyboardKeysym", self.GLib.Variant("(ub)", (keysym, pressed)))
            # Paces the typing as a person's would be; nothing waits on it.
            time.sleep(delay)

    def close(self):
        self._call(self.session, "org.gnome.Mutter.RemoteDesktop.Session", "Stop", None)
        self.bus.close_sync(None)


def test_gnome_idle_time_follows_the_idle_monitor(gnome, home, observer_factory):
    obs = observer_factory(CADENCE, env=gnome.observer_env(), home=home)
    notice = obs.wait_stderr(re.escape(NOTICE))
    assert "org.gnome.Mutter.IdleMonitor" in notice, notice
    check_quiet(obs)

    keyboard = RemoteKeyboard(gnome.bus)
    try:
        for _ in range(3):
            started = time.time()
            keyboard.type(KEYSYMS, KEY_DELAY)
            typed = time.time() - started
            active = next_window(obs)
            check_no_counts(active)
            if (seconds(active["window_start"]) <= started
                    and seconds(active["window_end"]) > started + typed + IDLE_NOTICE_SECS + 0.5):
                break
        else:
            pytest.fail("the typing never fit in one window")
    finally:
        keyboard.close()
    length = window_length(active)
    assert active["idle_seconds"] <= length - 1.5, active
    assert active["idle_seconds"] >= length - typed - 0.5, (active, typed)

    said = [line for line in obs.stderr_lines if "input.cadence" in line]
    assert said == [notice], said
