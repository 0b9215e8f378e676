"""Real programs under a headless sway are named as their desktop entries name them: GTK
programs whose Wayland app id is the program's own name (gedit, mousepad) and gnome-terminal,
whose windows belong to gnome-terminal-server, by the name each holds on the session bus; an
XWayland xterm by the StartupWMClass its class matches; foot, whose app id is its entry's id,
beside them. sway, the session bus and the programs start once for the file.
"""
import os
import signal
import subprocess

import pytest

from harness import DEADLINE, wait_until
from program_names import check_every_program, wait_for_bus_name
from sway import Sway, _as_user

POLL_MS = "50"
# GTK programs start slowly on a busy two-core machine.
START_DEADLINE = 4 * DEADLINE

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={path}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class Program:
    def __init__(self, sway, label, node, bundle_id, kind):
        self.sway = sway
        self.label = label
        self.pid = node["pid"]
        self.con_id = node["id"]
        self.bundle_id = bundle_id
        self.kind = kind
        self.exe = os.path.basename(os.readlink(f"/proc/{self.pid}/exe"))

    def focus(self):
        self.sway.msg(f"[con_id={self.con_id}] focus")
        wait_until(lambda: (self.sway.focused() or {}).get("id") == self.con_id,
                   what=f"{self.label} in front")


class Session:
    """sway with a session bus that its programs and the observer share."""

    def __init__(self):
        self.sway = Sway()
        self.bus_socket = os.path.join(self.sway.root, "bus")
        self.bus = "unix:path=" + self.bus_socket
        self.procs = []
        self.daemon = None

    def start(self):
        print("starting a headless sway and a private session bus in", self.sway.root)
        self.sway.start()
        config = os.path.join(self.sway.root, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(path=self.bus_socket))
        self.daemon = subprocess.Popen(["dbus-daemon", "--nofork", f"--config-file={config}"],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        wait_until(lambda: os.path.exists(self.bus_socket), what="the private session bus")

    def gtk_env(self):
        return {**self.sway.client_env(), "DBUS_SESSION_BUS_ADDRESS": self.bus,
                "GDK_BACKEND": "wayland", "NO_AT_BRIDGE": "1", "GSETTINGS_BACKEND": "memory"}

    def spawn(self, argv):
        log = open(os.path.join(self.sway.root, "clients.log"), "ab")
        proc = subprocess.Popen([*_as_user(), *argv], env=self.gtk_env(), stdin=subprocess.DEVNULL,
                                stdout=log, stderr=log, start_new_session=True)
        log.close()
        self.procs.append(proc)
        return proc

    def window(self, what, match):
        return wait_until(lambda: next((w for w in self.sway.windows() if match(w)), None),
                          timeout=START_DEADLINE, what=what)

    def native(self, argv, app_id, bundle_id, kind):
        """A native Wayland program; its window is known by the app id it gives itself."""
        before = {w["id"] for w in self.sway.windows()}
        self.spawn(argv)
        node = self.window(f"the {app_id} window",
                           lambda w: w["id"] not in before and w.get("app_id") == app_id)
        return Program(self.sway, argv[0], node, bundle_id, kind)

    def xwayland(self, argv, wm_class, bundle_id, kind):
        before = {w["id"] for w in self.sway.windows()}
        self.sway.msg("exec", " ".join(argv))
        node = self.window(f"the {wm_class} XWayland window",
                           lambda w: w["id"] not in before
                           and w.get("window_properties", {}).get("class") == wm_class)
        return Program(self.sway, argv[0], node, bundle_id, kind)

    def observer_env(self):
        return {**self.sway.observer_env(), "DBUS_SESSION_BUS_ADDRESS": self.bus,
                "STRIMLET_POLL_MS": POLL_MS}

    def stop(self):
        # Each program leads its own process group, with whatever it started.
        for proc in self.procs:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait(timeout=DEADLINE)
        if self.daemon is not None:
            self.daemon.kill()
            self.daemon.wait(timeout=DEADLINE)
        self.sway.stop()
        self.sway.remove()


@pytest.fixture(scope="module")
def session():
    s = Session()
    try:
        s.start()
        programs = [
            s.native(["foot", "sh", "-c", "sleep 86400"], "foot", "foot", "terminal"),
            s.native(["gedit"], "gedit", "org.gnome.gedit", "editor"),
            s.native(["mousepad"], "mousepad", "org.xfce.mousepad", "editor"),
        ]
        # gnome-terminal asks the server that holds org.gnome.Terminal for a window; the server
        # is started here as the bus would start it, so nothing outside the test is activated.
        s.spawn(["/usr/libexec/gnome-terminal-server"])
        wait_for_bus_name(s.bus, "org.gnome.Terminal", START_DEADLINE)
        programs.append(s.native(["gnome-terminal", "--", "sleep", "86400"],
                                 "gnome-terminal-server", "org.gnome.Terminal", "terminal"))
        programs.append(s.xwayland(["xterm", "-e", "sleep", "86400"], "XTerm", "debian-xterm",
                                   "terminal"))
        s.programs = programs
        yield s
    finally:
        s.stop()


def test_every_program_is_named_by_its_desktop_entry(session, home, observer_factory):
    obs = observer_factory(home=home, env=session.observer_env())
    check_every_program(obs, home, session.programs)
