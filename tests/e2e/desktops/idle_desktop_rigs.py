"""Headless KWin and GNOME Shell for the idle time tests, each with a private runtime folder,
home and session bus (GNOME Shell also wants a system bus: a second private bus stands in).

Both run as root here. The packaged kwin_wayland carries a file capability (CAP_SYS_RESOURCE)
that a container may refuse to grant; a plain copy named kwin_wayland (KWin finds its platform
plugin by its own name) runs without it.
"""
import glob
import os
import shutil
import signal
import subprocess
import tempfile

from harness import BIN, DEADLINE, wait_until
from kwin_rig import desktop_entry


def _private_bus(root, name):
    """A private D-Bus daemon; returns (address, pid)."""
    run = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                         capture_output=True, text=True, timeout=DEADLINE, cwd=root)
    if run.returncode != 0:
        raise AssertionError(f"starting the private {name} bus failed: {run.stderr}")
    address, pid = run.stdout.split()
    return address, int(pid)


class Desktop:
    """What both compositors share: folders, buses, the process and the observer's view."""
    name = "desktop"

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix=f"strimlet-idle-{self.name}-")
        self.runtime = os.path.join(self.root, "runtime")
        os.mkdir(self.runtime, 0o700)
        self.home = os.path.join(self.root, "home")
        os.mkdir(self.home)
        self.socket = f"wayland-idle-{self.name}-{os.getpid()}"
        self.bus, self.bus_pid = _private_bus(self.root, "session")
        self.buses = [self.bus_pid]
        self.proc = None

    def env(self):
        return {"PATH": "/usr/bin:/bin", "HOME": self.home, "XDG_RUNTIME_DIR": self.runtime,
                "DBUS_SESSION_BUS_ADDRESS": self.bus, "LANG": "C.UTF-8"}

    def observer_env(self):
        """What a program of this session sees: the compositor, the session bus, no X display."""
        return {"WAYLAND_DISPLAY": self.socket, "XDG_RUNTIME_DIR": self.runtime,
                "DBUS_SESSION_BUS_ADDRESS": self.bus, "DISPLAY": None}

    def command(self):
        raise NotImplementedError

    def ready(self):
        return os.path.exists(os.path.join(self.runtime, self.socket))

    def start(self):
        log = open(os.path.join(self.root, f"{self.name}.log"), "ab")
        self.proc = subprocess.Popen(self.command(), env=self.env(), stdin=subprocess.DEVNULL,
                                     stdout=log, stderr=log, start_new_session=True)
        log.close()

        def up():
            if self.proc.poll() is not None:
                raise AssertionError(f"{self.name} ended at start; its log is {self.root}/{self.name}.log")
            return self.ready()

        # A full desktop takes a while to come up on a busy machine.
        wait_until(up, timeout=3 * DEADLINE, what=f"the headless {self.name}")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=DEADLINE)
        for pid in self.buses:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.root, ignore_errors=True)


class KWin(Desktop):
    name = "kwin"

    def __init__(self):
        super().__init__()
        # The entry an installation ships, granting the observer KWin's window list: without it
        # window focus takes the KWin script route, which loads the D-Bus library.
        apps = os.path.join(self.home, ".local", "share", "applications")
        os.makedirs(apps)
        with open(os.path.join(apps, "strimlet.desktop"), "w") as f:
            f.write(desktop_entry(os.path.realpath(BIN)))

    def command(self):
        folder = os.path.join(self.root, "bin")
        os.mkdir(folder)
        binary = os.path.join(folder, "kwin_wayland")
        shutil.copy("/usr/bin/kwin_wayland", binary)  # copies the program, not its capability
        return [binary, "--virtual", "--no-lockscreen", "--no-global-shortcuts",
                "--socket", self.socket, "--width", "1024", "--height", "768"]


class GnomeShell(Desktop):
    name = "gnome"

    def __init__(self):
        super().__init__()
        self.system_bus, pid = _private_bus(self.root, "system")
        self.buses.append(pid)

    def env(self):
        return {**super().env(), "DBUS_SYSTEM_BUS_ADDRESS": self.system_bus}

    def command(self):
        return ["gnome-shell", "--headless", "--wayland", "--no-x11", "--virtual-monitor",
                "1280x720", "--wayland-display", self.socket]

    def ready(self):
        # The idle monitor is exported once the shell's compositor is up.
        if not super().ready():
            return False
        run = subprocess.run(["gdbus", "call", "--session", "--dest", "org.gnome.Mutter.IdleMonitor",
                              "--object-path", "/org/gnome/Mutter/IdleMonitor/Core", "--method",
                              "org.gnome.Mutter.IdleMonitor.GetIdletime"],
                             env=self.env(), capture_output=True, text=True, timeout=DEADLINE)
        return run.returncode == 0
