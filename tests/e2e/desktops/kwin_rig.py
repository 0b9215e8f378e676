"""A private headless KWin for the KDE tests: `kwin_wayland --virtual --xwayland` on its own
D-Bus session bus, with its own runtime, home, config and data folders, and its clients (GTK
programs on Wayland, xterm through XWayland). Focus is moved and windows are listed by one-shot
KWin scripts loaded over the bus, as a desktop's own tools do.

KWin runs as the same user as the observer: it reads /proc/PID/exe of a client to match it
against the desktop entries that grant KWin's window list, which it cannot do for another
user's process.
"""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

from harness import BIN, DEADLINE, wait_until

SOCKET = "wayland-strimlet"
# Startup of a full desktop shell on a busy machine with two cores is slow.
START_DEADLINE = 4 * DEADLINE


def _kwin_binary(root):
    """The packaged binary carries a file capability, which a sandbox without that capability
    refuses to execute: a plain copy runs then. Its name must stay kwin_wayland, as KWin's Qt
    platform plugin serves only a program of that name."""
    packaged = shutil.which("kwin_wayland")
    if packaged is None:
        raise AssertionError("kwin_wayland is needed (on Debian: kwin-wayland, installed by "
                             "scripts/install_deps.sh)")
    try:
        run = subprocess.run([packaged, "--version"], capture_output=True, timeout=DEADLINE)
        if run.returncode == 0:
            return packaged
    except PermissionError:
        pass
    plain = os.path.join(root, "bin", "kwin_wayland")
    os.makedirs(os.path.dirname(plain), exist_ok=True)
    shutil.copyfile(packaged, plain)
    os.chmod(plain, 0o755)
    return plain


def desktop_entry(program):
    """The entry that grants `program` KWin's window list, as the install rule writes it."""
    return ("[Desktop Entry]\nType=Application\nName=strimlet\nExec=\"" + program + "\"\n"
            "NoDisplay=true\nX-KDE-Wayland-Interfaces=org_kde_plasma_window_management\n")


class KWin:
    def __init__(self, grant_window_list, data_dirs=None):
        """`data_dirs`: the session's XDG_DATA_DIRS, for KWin and the observer alike (unset by
        default, which means /usr/local/share:/usr/share)."""
        self.root = tempfile.mkdtemp(prefix="strimlet-kwin-")
        self.runtime = os.path.join(self.root, "runtime")
        os.mkdir(self.runtime, 0o700)
        self.home = os.path.join(self.root, "home")
        self.data_home = os.path.join(self.root, "data")
        self.config_home = os.path.join(self.root, "config")
        for d in (self.home, self.data_home, self.config_home):
            os.mkdir(d)
        if grant_window_list:
            apps = os.path.join(self.data_home, "applications")
            os.mkdir(apps)
            with open(os.path.join(apps, "strimlet.desktop"), "w") as f:
                f.write(desktop_entry(os.path.realpath(BIN)))
        self.data_dirs = data_dirs
        self.bus_socket = os.path.join(self.root, "bus")
        self.bus = "unix:path=" + self.bus_socket
        self.display_file = os.path.join(self.root, "x-display")
        self.log_path = os.path.join(self.root, "kwin.log")
        self.procs = []
        self.kwin = None
        self.x_display = None
        self.scripts = 0

    def env(self):
        env = {"PATH": "/usr/bin:/bin", "HOME": self.home, "XDG_RUNTIME_DIR": self.runtime,
               "XDG_DATA_HOME": self.data_home, "XDG_CONFIG_HOME": self.config_home,
               "DBUS_SESSION_BUS_ADDRESS": self.bus, "LANG": "C.UTF-8"}
        if self.data_dirs is not None:
            env["XDG_DATA_DIRS"] = self.data_dirs
        return env

    def observer_env(self):
        """What a program of this session sees: the compositor, the session bus, no X display."""
        return {"WAYLAND_DISPLAY": SOCKET, "XDG_RUNTIME_DIR": self.runtime,
                "DBUS_SESSION_BUS_ADDRESS": self.bus, "XDG_DATA_HOME": self.data_home,
                "XDG_DATA_DIRS": self.data_dirs, "DISPLAY": None, "SWAYSOCK": None}

    def _spawn(self, argv, env, log=None):
        out = open(log, "ab") if log else subprocess.DEVNULL
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT if log else subprocess.DEVNULL,
                                start_new_session=True)
        if log:
            out.close()
        self.procs.append(proc)
        return proc

    def start(self):
        print("starting a private session bus and a headless KWin in", self.root)
        self._spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                     "--address=" + self.bus], self.env(), os.path.join(self.root, "bus.log"))
        wait_until(lambda: os.path.exists(self.bus_socket), what="the private session bus")
        kwin = _kwin_binary(self.root)
        # KWin starts this after XWayland is up, with DISPLAY naming it.
        announce = f"sh -c 'echo \"$DISPLAY\" > {self.display_file}; exec sleep 86400'"
        self.kwin = self._spawn([kwin, "--virtual", "--xwayland", "--socket", SOCKET,
                                 "--no-lockscreen", "--no-global-shortcuts", "--no-kactivities",
                                 "--width", "1024", "--height", "768", announce],
                                {**self.env(), "KWIN_COMPOSE": "Q"}, self.log_path)

        def ready():
            if self.kwin.poll() is not None:
                raise AssertionError(f"KWin ended at start; its log: {self.log_tail()}")
            return (os.path.exists(os.path.join(self.runtime, SOCKET))
                    and os.path.exists(self.display_file) and open(self.display_file).read().strip()
                    and self._has_kwin())

        wait_until(ready, timeout=START_DEADLINE, what="the headless KWin with XWayland")
        self.x_display = open(self.display_file).read().strip()

    def log_tail(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()[-3000:]
        except OSError:
            return "(no log)"

    def gdbus(self, *args, check=True):
        run = subprocess.run(["gdbus", "call", "--session", *args], env=self.env(),
                             capture_output=True, text=True, timeout=DEADLINE)
        if check and run.returncode != 0:
            raise AssertionError(f"gdbus {args} failed: {run.stderr}")
        return run

    def _has_kwin(self):
        run = self.gdbus("-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus",
                         "-m", "org.freedesktop.DBus.NameHasOwner", "org.kde.KWin", check=False)
        return run.returncode == 0 and "true" in run.stdout

    def bus_name_of(self, pid, answering=False):
        """The unique bus name of a connection process `pid` holds, once it has one; with
        `answering`, of the one that reads the calls made to it (the observer has a second
        connection that only asks the bus daemon, and reads none)."""
        names = self.gdbus("-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus",
                           "-m", "org.freedesktop.DBus.ListNames").stdout
        for name in re.findall(r"'(:[0-9.]+)'", names):
            run = self.gdbus("-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus",
                             "-m", "org.freedesktop.DBus.GetConnectionUnixProcessID", name,
                             check=False)
            if run.returncode == 0 and re.search(rf"\b{pid}\b", run.stdout):
                if not answering or self._answers(name):
                    return name
        return None

    def _answers(self, name):
        ping = self.gdbus("--timeout", "5", "-d", name, "-o", "/", "-m",
                          "org.freedesktop.DBus.Peer.Ping", check=False)
        return ping.returncode == 0

    def run_script(self, body):
        """Runs `body` once as a KWin script; its print() lines land in KWin's log, each
        prefixed with this run's marker, and are returned once the script has printed "end"."""
        self.scripts += 1
        marker = f"rig{self.scripts}-{time.monotonic_ns()}"
        path = os.path.join(self.root, f"{marker}.js")
        with open(path, "w") as f:
            f.write(f'function say(t) {{ print("{marker} " + t); }}\n{body}\nsay("end");\n')
        reply = self.gdbus("-d", "org.kde.KWin", "-o", "/Scripting",
                           "-m", "org.kde.kwin.Scripting.loadScript", path, marker).stdout
        if "-1" in reply:
            raise AssertionError(f"KWin refused to load the script {path}: {reply}")
        # KWin numbers scripts by the count loaded, so the new one's object path may be held by
        # a running script (the observer's); start() runs every loaded script not yet running.
        self.gdbus("-d", "org.kde.KWin", "-o", "/Scripting", "-m", "org.kde.kwin.Scripting.start")
        prefix = f"js: {marker} "

        def printed():
            with open(self.log_path, errors="replace") as f:
                lines = [l[len(prefix):].rstrip("\n") for l in f if l.startswith(prefix)]
            return lines if lines and lines[-1] == "end" else None

        try:
            lines = wait_until(printed, what=f"KWin script {marker} to finish")
        except AssertionError as late:
            raise AssertionError(f"{late}; KWin's log ends: {self.log_tail()}") from None
        self.gdbus("-d", "org.kde.KWin", "-o", "/Scripting", "-m",
                   "org.kde.kwin.Scripting.unloadScript", marker, check=False)
        return lines[:-1]

    def windows(self):
        """(pid, resourceClass, desktopFileName, active) of every normal window."""
        lines = self.run_script(
            "var cs = workspace.clientList();\n"
            "for (var i = 0; i < cs.length; ++i) { var c = cs[i]; if (!c.normalWindow) continue;\n"
            "  say(c.pid + '\\t' + c.resourceClass + '\\t' + c.desktopFileName + '\\t' +"
            " (workspace.activeClient === c)); }")
        found = []
        for line in lines:
            pid, resource_class, desktop_file, active = line.split("\t")
            found.append((int(pid), resource_class, desktop_file, active == "true"))
        return found

    def focus(self, pid):
        self.run_script(
            "var cs = workspace.clientList();\n"
            f"for (var i = 0; i < cs.length; ++i) if (cs[i].pid == {pid} && cs[i].normalWindow)"
            " workspace.activeClient = cs[i];")
        wait_until(lambda: any(w[0] == pid and w[3] for w in self.windows()),
                   what=f"the window of process {pid} in front")

    def _client(self, argv, env, what):
        proc = self._spawn(argv, {**self.env(), **env}, os.path.join(self.root, "clients.log"))
        wait_until(lambda: any(w[0] == proc.pid for w in self.windows()),
                   timeout=START_DEADLINE, what=what)
        return proc.pid

    def start_mousepad(self):
        return self._client(["mousepad"],
                            {"WAYLAND_DISPLAY": SOCKET, "GDK_BACKEND": "wayland"},
                            "the mousepad window on Wayland")

    def start_zenity(self, title):
        return self._client(["zenity", "--info", "--title", title, "--text", title],
                            {"WAYLAND_DISPLAY": SOCKET, "GDK_BACKEND": "wayland"},
                            "the zenity window on Wayland")

    def start_xterm(self, title):
        return self._client(["xterm", "-T", title, "-e", "sleep", "86400"],
                            {"DISPLAY": self.x_display}, "the XWayland xterm window")

    def stop(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for proc in reversed(self.procs):
            try:
                proc.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(timeout=DEADLINE)
        self.procs = []

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)
