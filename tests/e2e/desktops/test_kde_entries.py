"""Real programs under a headless KWin are named as their desktop entries name them: GTK
programs whose Wayland app id is the program's own name (gedit, mousepad) and gnome-terminal,
whose windows belong to gnome-terminal-server, by the name each holds on the session bus, beside
an XWayland xterm, named by the StartupWMClass its class matches. KWin and its programs start
once for the file; the observer reads KWin's window list.
"""
import os

import pytest

from harness import DEADLINE, wait_until
from program_names import check_every_program, wait_for_bus_name
from kwin_rig import SOCKET, START_DEADLINE, KWin

POLL_MS = "50"


class Program:
    def __init__(self, kwin, label, pid, bundle_id, kind):
        self.kwin = kwin
        self.label = label
        self.pid = pid
        self.bundle_id = bundle_id
        self.kind = kind
        self.exe = os.path.basename(os.readlink(f"/proc/{pid}/exe"))

    def focus(self):
        self.kwin.focus(self.pid)


GTK_ENV = {"WAYLAND_DISPLAY": SOCKET, "GDK_BACKEND": "wayland", "NO_AT_BRIDGE": "1",
           "GSETTINGS_BACKEND": "memory"}


def start(kwin, argv, env, window_pid=None):
    """Starts `argv`; returns the pid of the window it opens (its own, unless `window_pid`
    says whose window to wait for)."""
    log = os.path.join(kwin.root, "clients.log")
    proc = kwin._spawn(argv, {**kwin.env(), **env}, log)
    pid = window_pid or proc.pid
    wait_until(lambda: any(w[0] == pid for w in kwin.windows()), timeout=START_DEADLINE,
               what=f"the {argv[0]} window")
    return pid


@pytest.fixture(scope="module")
def kwin():
    desktop = KWin(grant_window_list=True)
    try:
        desktop.start()
        server = desktop._spawn(["/usr/libexec/gnome-terminal-server"], {**desktop.env(), **GTK_ENV},
                                os.path.join(desktop.root, "clients.log"))
        wait_for_bus_name(desktop.bus, "org.gnome.Terminal", START_DEADLINE)
        desktop.programs = [
            Program(desktop, "xterm",
                    start(desktop, ["xterm", "-e", "sleep", "86400"], {"DISPLAY": desktop.x_display}),
                    "debian-xterm", "terminal"),
            Program(desktop, "gedit", start(desktop, ["gedit"], GTK_ENV), "org.gnome.gedit",
                    "editor"),
            Program(desktop, "mousepad", start(desktop, ["mousepad"], GTK_ENV),
                    "org.xfce.mousepad", "editor"),
            # gnome-terminal asks the server that holds org.gnome.Terminal for a window.
            Program(desktop, "gnome-terminal",
                    start(desktop, ["gnome-terminal", "--", "sleep", "86400"], GTK_ENV,
                          window_pid=server.pid),
                    "org.gnome.Terminal", "terminal"),
        ]
        yield desktop
    finally:
        desktop.stop()
        desktop.remove()


def test_every_program_is_named_by_its_desktop_entry(kwin, home, observer_factory):
    obs = observer_factory(home=home, env={**kwin.observer_env(), "STRIMLET_POLL_MS": POLL_MS})
    check_every_program(obs, home, kwin.programs, quiet_for=DEADLINE / 3)
