"""A private headless sway for the Wayland tests, run as an unprivileged user (sway refuses to
run as root) with its own runtime folder, and its clients: foot terminals with an app id and a
title that the test can change, and XWayland xterms started through sway.

The runtime folder belongs to that user with mode 0700; the observer runs as root and reaches
the compositor's socket and sway's IPC socket there as any process of the session would.
"""
import glob
import json
import os
import shutil
import signal
import subprocess
import tempfile

from harness import DEADLINE, wait_until

USER = "nobody"


def _ids():
    import pwd

    entry = pwd.getpwnam(USER)
    return entry.pw_uid, entry.pw_gid


def _as_user():
    uid, gid = _ids()
    return ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups"]


class Sway:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="strimlet-sway-")
        os.chmod(self.root, 0o755)
        self.runtime = os.path.join(self.root, "runtime")
        os.mkdir(self.runtime, 0o700)
        uid, gid = _ids()
        os.chown(self.runtime, uid, gid)
        self.config = os.path.join(self.root, "config")
        with open(self.config, "w") as f:
            f.write("xwayland enable\n")
        os.chmod(self.config, 0o644)
        self.swaysock = os.path.join(self.runtime, "sway-ipc.sock")
        self.proc = None
        self.display = None
        self.clients = []
        self.fifos = 0

    def base_env(self):
        return {"PATH": "/usr/bin:/bin", "HOME": self.runtime, "XDG_RUNTIME_DIR": self.runtime,
                "SWAYSOCK": self.swaysock, "LANG": "C.UTF-8"}

    def client_env(self):
        return {**self.base_env(), "WAYLAND_DISPLAY": self.display}

    def observer_env(self):
        """What a program of this session sees: the compositor, sway's socket, no X display."""
        return {"WAYLAND_DISPLAY": self.display, "XDG_RUNTIME_DIR": self.runtime,
                "SWAYSOCK": self.swaysock, "DISPLAY": None}

    def start(self):
        env = {**self.base_env(), "WLR_BACKENDS": "headless", "WLR_LIBINPUT_NO_DEVICES": "1",
               "WLR_RENDERER": "pixman"}
        # A compositor that was killed leaves its IPC socket behind, and sway does not bind over it.
        if os.path.exists(self.swaysock):
            os.unlink(self.swaysock)
        log = open(os.path.join(self.root, "sway.log"), "ab")
        self.proc = subprocess.Popen([*_as_user(), "sway", "-c", self.config], env=env,
                                     stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()

        def ready():
            if self.proc.poll() is not None:
                raise AssertionError(f"sway ended at start; its log is {self.root}/sway.log")
            sockets = [p for p in glob.glob(os.path.join(self.runtime, "wayland-*"))
                       if not p.endswith(".lock")]
            return sockets and os.path.exists(self.swaysock) and self.msg("-t", "get_version", check=False)

        wait_until(ready, what="the headless sway")
        sockets = sorted(p for p in glob.glob(os.path.join(self.runtime, "wayland-*")) if not p.endswith(".lock"))
        self.display = os.path.basename(sockets[0])

    def msg(self, *args, check=True):
        run = subprocess.run([*_as_user(), "swaymsg", *args], env=self.client_env() if self.display
                             else self.base_env(), capture_output=True, text=True, timeout=DEADLINE)
        if check and run.returncode != 0:
            raise AssertionError(f"swaymsg {args} failed: {run.stdout} {run.stderr}")
        return run.returncode == 0 and run.stdout

    def tree(self):
        return json.loads(self.msg("-t", "get_tree"))

    def windows(self):
        found = []

        def walk(node):
            if node.get("pid"):
                found.append(node)
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)

        walk(self.tree())
        return found

    def focused(self):
        return next((w for w in self.windows() if w.get("focused")), None)

    def start_foot(self, app_id, title):
        """A foot terminal whose title follows each line written to its FIFO."""
        self.fifos += 1
        fifo = os.path.join(self.root, f"title-{self.fifos}")
        os.mkfifo(fifo, 0o666)
        os.chmod(fifo, 0o666)
        # The loop keeps the pipe open for reading and writing: reopened per line, it could meet
        # the last writer before that writer closed, read end of file, and end the terminal.
        script = f'exec 3<> {fifo}; while read -r t <&3; do printf "\\033]2;%s\\007" "$t"; done'
        proc = subprocess.Popen([*_as_user(), "foot", "-a", app_id, "-T", title, "sh", "-c", script],
                                env=self.client_env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.clients.append(proc)
        wait_until(lambda: any(w.get("app_id") == app_id for w in self.windows()),
                   what=f"the {app_id} window")
        return Client(self, proc.pid, app_id, f"[app_id={app_id}]", fifo)

    def start_xterm(self, wm_class):
        before = {w["pid"] for w in self.windows()}
        self.msg("exec", f"xterm -class {wm_class} -e sleep 3600")

        def window():
            return next((w for w in self.windows() if w["pid"] not in before
                         and w.get("window_properties", {}).get("class") == wm_class), None)

        node = wait_until(window, what=f"the {wm_class} XWayland window")
        return Client(self, node["pid"], wm_class, f"[class={wm_class}]", None)

    def x_display(self):
        """The X display sway gives its clients, known before any X client has started XWayland."""
        path = os.path.join(self.runtime, "x-display")
        self.msg("exec", f'echo "$DISPLAY" > {path}')
        return wait_until(lambda: os.path.exists(path) and open(path).read().strip(),
                          what="sway's X display name")

    def user_home(self):
        """A home for an observer run as the session's user (`launcher`)."""
        home = os.path.join(self.root, "observer-home")
        os.mkdir(home, 0o700)
        os.chown(home, *_ids())
        return home

    launcher = staticmethod(_as_user)

    def xwayland_running(self, display):
        """Whether an Xwayland process serves `display` (other compositors may run their own)."""
        for entry in os.listdir("/proc"):
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    args = f.read().split(b"\0")
            except OSError:
                continue
            if os.path.basename(args[0]) == b"Xwayland" and display.encode() in args[1:]:
                return True
        return False

    def kill(self):
        """Ends the compositor the hard way, as a crash does."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=DEADLINE)
        for proc in self.clients:
            if proc.poll() is None:
                proc.kill()
            proc.wait(timeout=DEADLINE)
        self.clients = []

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.msg("exit", check=False)
            try:
                self.proc.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.kill()

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Client:
    def __init__(self, sway, pid, app_id, criteria, fifo):
        self.sway = sway
        self.pid = pid
        self.app_id = app_id
        self.criteria = criteria
        self.fifo = fifo
        self.exe = os.path.basename(os.readlink(f"/proc/{pid}/exe"))

    def close(self):
        """Ends the client; returns once its process holds no connection any more."""
        os.kill(self.pid, signal.SIGTERM)

        def ended():
            try:
                return not os.listdir(f"/proc/{self.pid}/fd")
            except OSError:
                return True

        wait_until(ended, what=f"the {self.app_id} client to end")

    def focus(self):
        self.sway.msg(f"{self.criteria} focus")
        wait_until(lambda: (self.sway.focused() or {}).get("pid") == self.pid,
                   what=f"{self.app_id} in front")

    def set_title(self, title):
        with open(self.fifo, "w") as f:
            f.write(title + "\n")
        wait_until(lambda: any(w["pid"] == self.pid and w.get("name") == title for w in self.sway.windows()),
                   what=f"the title {title!r}")
