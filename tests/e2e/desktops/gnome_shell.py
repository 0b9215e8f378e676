"""A private headless GNOME Shell for the desktop tests, and its GTK clients.

The shell runs as a Wayland compositor with a virtual monitor, on a session bus and a system bus
of its own (private dbus-daemons that activate no services, so nothing outside the test starts),
with a private runtime, data and configuration folder. The build's install rule puts the shipped
extension into the private XDG_DATA_HOME; extensions are enabled before start through GSettings'
keyfile backend, so the shell loads them as it would for a user who ran `gnome-extensions enable`. A test-only helper extension moves the
focus by application id; the shipped extension has no such method.
"""
import os
import re
import shutil
import signal
import subprocess
import tempfile

from harness import BIN, DEADLINE, wait_until

FRONT_WINDOW_UUID = "front-window@strimlet"
HELPER_UUID = "focus-helper@strimlet-tests"
HELPER_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gnome_focus_helper")
FRONT_WINDOW_NAME = "org.strimlet.FrontWindow"
HELPER_NAME = "org.strimlet.tests.Focus"
# Starting the shell takes long on a busy two-core machine.
START_DEADLINE = 4 * DEADLINE

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>{kind}</type>
  <listen>unix:path={path}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def install_shipped_extension(prefix):
    """Installs the program's files under `prefix` with the build's own install rule, which picks
    the extension's variant for this GNOME Shell; returns the data folder they went to."""
    build = os.path.dirname(os.path.abspath(BIN))
    run = subprocess.run(["cmake", "--install", build, "--prefix", prefix], capture_output=True,
                         text=True, timeout=DEADLINE)
    if run.returncode != 0:
        raise AssertionError(f"cmake --install {build} failed: {run.stdout} {run.stderr}")
    return os.path.join(prefix, "share")


class GnomeShell:
    def __init__(self, extensions=(FRONT_WINDOW_UUID, HELPER_UUID), x11=False):
        self.root = tempfile.mkdtemp(prefix="strimlet-gnome-")
        self.runtime = os.path.join(self.root, "runtime")
        os.mkdir(self.runtime, 0o700)
        self.config = os.path.join(self.root, "config")
        self.home = os.path.join(self.root, "home")
        for folder in (self.config, self.home):
            os.mkdir(folder)
        # The private XDG_DATA_HOME is the share folder of a private install prefix.
        self.data = install_shipped_extension(os.path.join(self.root, "prefix"))
        self.extensions = list(extensions)
        self.x11 = x11  # whether the shell runs XWayland for X11 programs
        self.x_env = None
        self._install_extensions()
        self.buses = {}
        self.daemons = []
        self.proc = None
        self.display = None
        self.clients = []

    def _install_extensions(self):
        """The shipped extension is installed in every case; the shell loads those enabled."""
        if HELPER_UUID in self.extensions:
            shutil.copytree(os.path.join(HELPER_DIR, HELPER_UUID),
                            os.path.join(self.data, "gnome-shell", "extensions", HELPER_UUID))
        keyfile = os.path.join(self.config, "glib-2.0", "settings", "keyfile")
        os.makedirs(os.path.dirname(keyfile))
        enabled = ", ".join(f"'{uuid}'" for uuid in self.extensions)
        with open(keyfile, "w") as f:
            # The welcome tour would otherwise open over the first windows.
            f.write(f"[org/gnome/shell]\nenabled-extensions=[{enabled}]\n"
                    "welcome-dialog-last-shown-version='999'\n")

    def _start_bus(self, kind):
        path = os.path.join(self.root, f"{kind}_bus")
        config = os.path.join(self.root, f"{kind}.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(kind=kind, path=path))
        proc = subprocess.Popen(["dbus-daemon", "--nofork", f"--config-file={config}"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.daemons.append(proc)
        wait_until(lambda: os.path.exists(path), what=f"the private {kind} bus")
        self.buses[kind] = f"unix:path={path}"

    def base_env(self):
        return {"PATH": "/usr/bin:/bin", "HOME": self.home, "XDG_RUNTIME_DIR": self.runtime,
                "XDG_DATA_HOME": self.data, "XDG_CONFIG_HOME": self.config,
                "XDG_CACHE_HOME": os.path.join(self.root, "cache"),
                "DBUS_SESSION_BUS_ADDRESS": self.buses["session"],
                "DBUS_SYSTEM_BUS_ADDRESS": self.buses["system"],
                "GSETTINGS_BACKEND": "keyfile", "NO_AT_BRIDGE": "1", "LANG": "C.UTF-8"}

    def client_env(self):
        return {**self.base_env(), "WAYLAND_DISPLAY": self.display, "GDK_BACKEND": "wayland"}

    def observer_env(self):
        """What a program of this session sees: the compositor, the session bus, no X display."""
        return {"WAYLAND_DISPLAY": self.display, "XDG_RUNTIME_DIR": self.runtime,
                "DBUS_SESSION_BUS_ADDRESS": self.buses["session"], "DISPLAY": None,
                "XDG_DATA_HOME": self.data}

    def start(self):
        print(f"starting a headless GNOME Shell in {self.root}")
        self._start_bus("system")
        self._start_bus("session")
        log = open(os.path.join(self.root, "gnome-shell.log"), "ab")
        self.proc = subprocess.Popen(
            ["gnome-shell", "--headless", "--wayland", *([] if self.x11 else ["--no-x11"]),
             "--virtual-monitor", "1280x720"],
            env=self.base_env(), stdin=subprocess.DEVNULL, stdout=log, stderr=log,
            start_new_session=True)
        log.close()
        wanted = {FRONT_WINDOW_UUID: FRONT_WINDOW_NAME, HELPER_UUID: HELPER_NAME}

        def ready():
            if self.proc.poll() is not None:
                raise AssertionError(f"gnome-shell ended at start; its log is {self.root}/gnome-shell.log")
            names = ["org.gnome.Shell"] + [wanted[u] for u in self.extensions]
            return (os.path.exists(os.path.join(self.runtime, "wayland-0"))
                    and all(self.name_owner(n) for n in names))

        wait_until(ready, timeout=START_DEADLINE, what="the headless GNOME Shell and its extensions")
        self.display = "wayland-0"
        if self.x11:
            self.x_env = wait_until(self._xwayland_env, timeout=START_DEADLINE,
                                    what="the shell's XWayland")

    def _xwayland_env(self):
        """DISPLAY and XAUTHORITY of the XWayland the shell started, from its command line."""
        for entry in os.listdir("/proc"):
            try:
                if os.getpgid(int(entry)) != self.proc.pid:
                    continue
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    args = [a.decode() for a in f.read().split(b"\0") if a]
            except (ValueError, OSError):
                continue
            if args and os.path.basename(args[0]) == "Xwayland" and "-auth" in args:
                display = next(a for a in args[1:] if a.startswith(":"))
                return {"DISPLAY": display, "XAUTHORITY": args[args.index("-auth") + 1]}
        return None

    def gdbus(self, *args, check=True):
        run = subprocess.run(["gdbus", *args], env=self.base_env(), capture_output=True,
                             text=True, timeout=DEADLINE)
        if check and run.returncode != 0:
            raise AssertionError(f"gdbus {args} failed: {run.stderr}")
        return run.stdout if run.returncode == 0 else None

    def name_owner(self, name):
        out = self.gdbus("call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                         "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetNameOwner",
                         name, check=False)
        return out and re.search(r"'(:[0-9.]+)'", out).group(1)

    def front_window(self):
        """The shipped extension's property, as gdbus prints it."""
        return self.gdbus("call", "--session", "--dest", FRONT_WINDOW_NAME, "--object-path",
                          "/org/strimlet/FrontWindow", "--method",
                          "org.freedesktop.DBus.Properties.Get", "org.strimlet.FrontWindow1",
                          "Window")

    def activate(self, app_id):
        out = self.gdbus("call", "--session", "--dest", HELPER_NAME, "--object-path",
                         "/org/strimlet/tests/Focus", "--method",
                         "org.strimlet.tests.Focus.Activate", app_id)
        return "true" in out

    def start_client(self, argv, app_id):
        """A real Wayland client; returns when the shell has a window with `app_id`."""
        proc = subprocess.Popen(argv, env=self.client_env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        self.clients.append(proc)
        wait_until(lambda: proc.poll() is None and self.activate(app_id),
                   timeout=START_DEADLINE, what=f"the {app_id} window")
        return App(self, proc, app_id)

    def stop(self):
        for proc in self.clients:
            if proc.poll() is None:
                proc.kill()
            proc.wait(timeout=DEADLINE)
        self.clients = []
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=DEADLINE)
        # The shell's helpers (the accessibility bus, Xwayland on demand) are in its session.
        if self.proc:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for proc in self.daemons:
            proc.kill()
            proc.wait(timeout=DEADLINE)
        self.daemons = []

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class App:
    def __init__(self, shell, proc, app_id):
        self.shell = shell
        self.proc = proc
        self.pid = proc.pid
        self.app_id = app_id
        self.exe = os.path.basename(os.readlink(f"/proc/{proc.pid}/exe"))

    def focus(self):
        """Brings the window to the front and waits until the shell reports it there."""
        assert self.shell.activate(self.app_id), f"no {self.app_id} window to activate"
        wait_until(lambda: f"({self.pid}," in (self.shell.front_window() or ""),
                   what=f"{self.app_id} in front")
