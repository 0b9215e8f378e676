"""Real programs under a headless GNOME Shell are named as their desktop entries name them:
gedit, mousepad and gnome-terminal on Wayland (the shell knows their application ids), and an
xterm through the shell's XWayland, named by the StartupWMClass its class matches. The shell
and its programs start once for the file.
"""
import os
import subprocess

import pytest

from gnome_shell import START_DEADLINE, GnomeShell
from harness import DEADLINE, wait_until
from program_names import check_every_program, wait_for_bus_name

POLL_MS = "50"


class Program:
    def __init__(self, shell, label, pid, window_id, bundle_id, kind):
        self.shell = shell
        self.label = label
        self.pid = pid
        self.window_id = window_id  # what the test extension activates it by
        self.bundle_id = bundle_id
        self.kind = kind
        self.exe = os.path.basename(os.readlink(f"/proc/{pid}/exe"))

    def focus(self):
        assert self.shell.activate(self.window_id), f"no {self.label} window to activate"
        wait_until(lambda: f"({self.pid}," in (self.shell.front_window() or ""),
                   what=f"{self.label} in front")


def start(shell, label, argv, env, window_id, bundle_id, kind, window_pid=None):
    env = {k: v for k, v in {**shell.client_env(), **env}.items() if v is not None}
    log = open(os.path.join(shell.root, "clients.log"), "ab")
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                            start_new_session=True)
    log.close()
    shell.clients.append(proc)
    try:
        wait_until(lambda: shell.activate(window_id), timeout=START_DEADLINE,
                   what=f"the {label} window")
    except AssertionError as late:
        with open(os.path.join(shell.root, "clients.log"), errors="replace") as f:
            raise AssertionError(f"{late}; the programs' log ends: {f.read()[-2000:]}") from None
    return Program(shell, label, window_pid or proc.pid, window_id, bundle_id, kind)


@pytest.fixture(scope="module")
def shell():
    desktop = GnomeShell(x11=True)
    try:
        desktop.start()
        quiet = {"GSETTINGS_BACKEND": "memory"}
        log = open(os.path.join(desktop.root, "clients.log"), "ab")
        server = subprocess.Popen(["/usr/libexec/gnome-terminal-server"],
                                  env={**desktop.client_env(), **quiet}, stdin=subprocess.DEVNULL,
                                  stdout=log, stderr=log, start_new_session=True)
        log.close()
        desktop.clients.append(server)
        wait_for_bus_name(desktop.buses["session"], "org.gnome.Terminal", START_DEADLINE)
        desktop.programs = [
            start(desktop, "xterm", ["xterm", "-e", "sleep", "86400"],
                  {**desktop.x_env, "GDK_BACKEND": None}, "XTerm", "debian-xterm", "terminal"),
            start(desktop, "gedit", ["gedit"], quiet, "org.gnome.gedit", "org.gnome.gedit",
                  "editor"),
            start(desktop, "mousepad", ["mousepad"], quiet, "org.xfce.mousepad",
                  "org.xfce.mousepad", "editor"),
            # gnome-terminal asks the server that holds org.gnome.Terminal for a window.
            start(desktop, "gnome-terminal", ["gnome-terminal", "--", "sleep", "86400"], quiet,
                  "org.gnome.Terminal", "org.gnome.Terminal", "terminal", window_pid=server.pid),
        ]
        yield desktop
    finally:
        desktop.stop()
        desktop.remove()


def test_every_program_is_named_by_its_desktop_entry(shell, home, observer_factory):
    obs = observer_factory(args=[], home=home,
                           env={**shell.observer_env(), "STRIMLET_POLL_MS": POLL_MS})
    check_every_program(obs, home, shell.programs, quiet_for=DEADLINE / 6)
