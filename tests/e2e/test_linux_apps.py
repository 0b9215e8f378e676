"""Real Linux programs on the virtual desktop: each is named by its desktop entry and gets the
workspace kind a user expects, a meeting page in a real browser is a meeting, and desktop
entries written into a private XDG_DATA_HOME cover the ways a window leads to its entry,
including an entry installed while the observer runs."""
import os
import signal
import subprocess
import sys
import time

import pytest

from harness import DEADLINE, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
MEETING_OPTION = "--enable-meeting-presence"


def x_env(display, **extra):
    return {**os.environ, "DISPLAY": display, **extra}


def activate(display, window):
    subprocess.run(["xdotool", "windowactivate", "--sync", window], env=x_env(display),
                   check=True, timeout=DEADLINE, capture_output=True)


def find_window(display, *criteria):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", *criteria], env=x_env(display),
                           capture_output=True, text=True).stdout.split()
    return found[0] if found else None


class Program:
    """A program started in a process group of its own, so stopping it also stops what it
    started (the session bus of dbus-run-session, chromium's helpers)."""

    def __init__(self, proc, window):
        self.proc, self.window = proc, window

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait(timeout=DEADLINE)


def start_program(display, argv, criteria, what, env=None):
    proc = subprocess.Popen(argv, env=env or x_env(display), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    window = wait_until(lambda: proc.poll() is None and find_window(display, *criteria),
                        timeout=3 * DEADLINE, what=f"the {what} window")
    return Program(proc, window)


def start_helper(display, wm_class, instance=None, gtk_id=None):
    """A real X client (libxcb through ctypes) with one window of the given WM_CLASS."""
    args = [sys.executable, os.path.join(HERE, "x11_windows.py"), "1", wm_class]
    if instance:
        args += ["--instance", instance]
    if gtk_id:
        args += ["--gtk-id", gtk_id]
    proc = subprocess.Popen(args, env=x_env(display), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, start_new_session=True)
    return Program(proc, proc.stdout.readline().strip())


def is_opening(bundle_id):
    return lambda e: (e["payload"]["data"].get("application_bundle_id") == bundle_id
                      and "focus_ended_at" not in e["payload"]["data"])


def opening_of(obs, display, target, bundle_id, away):
    """Brings `target` to the front until the observer opens a session for `bundle_id`; the
    observer's first snapshot writes no line, so focus goes to `away` between tries."""
    deadline = time.monotonic() + 3 * DEADLINE
    while True:
        activate(display, target.window)
        try:
            return obs.next_event("window.focus", timeout=3, where=is_opening(bundle_id))
        except AssertionError:
            if time.monotonic() > deadline or obs.proc.poll() is not None:
                raise
            activate(display, away.window)


# ---- real programs -----------------------------------------------------------------------------

MEET_PAGE = "<!doctype html><title>Team Meet</title><p>A meeting page.</p>"


@pytest.fixture(scope="module")
def programs(desktop, tmp_path_factory):
    state = tmp_path_factory.mktemp("programs")
    page = state / "meet.html"
    page.write_text(MEET_PAGE)
    notes = state / "notes.txt"
    notes.write_text("notes\n")
    # A home of their own: a program killed at the end of a run leaves state (mousepad a session
    # to restore, whose dialog would be in front next time) that must not reach the next run.
    home = state / "home"
    home.mkdir()
    # No accessibility bus: nothing here needs one, and its launcher would outlive the test.
    env = x_env(desktop, NO_AT_BRIDGE="1", HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"),
                XDG_DATA_HOME=str(home / ".local/share"), XDG_CACHE_HOME=str(home / ".cache"))
    started = []
    try:
        started.append(start_program(desktop, ["xterm", "-e", "sleep", "3600"],
                                     ["--class", "^XTerm$"], "xterm", env))
        # A private session bus, as a desktop session gives GTK programs.
        started.append(start_program(
            desktop, ["dbus-run-session", "--", "mousepad", "--disable-server", str(notes)],
            ["--name", "notes.txt"], "mousepad", env))
        # As root Chromium runs only without its sandbox; a private profile keeps it quiet.
        started.append(start_program(
            desktop, ["chromium", "--no-sandbox", "--no-first-run", "--no-default-browser-check",
                      "--disable-gpu", "--password-store=basic", f"--user-data-dir={state / 'profile'}",
                      f"file://{page}"],
            ["--name", "Team Meet"], "chromium", env))
        yield started
    finally:
        for program in started:
            program.stop()


def test_real_programs_get_their_desktop_id_and_kind(desktop, programs, sound_server,
                                                     observer_factory, home):
    xterm, mousepad, chromium = programs
    obs = observer_factory([MEETING_OPTION], home=home,
                           env={"DISPLAY": desktop, "WAYLAND_DISPLAY": None, "XDG_DATA_HOME": None,
                                "XDG_DATA_DIRS": None, "PULSE_SERVER": sound_server.pulse_server})
    expected = [(xterm, "debian-xterm", "terminal"), (mousepad, "org.xfce.mousepad", "editor"),
                (chromium, "chromium", "browser")]
    for i, (program, bundle_id, kind) in enumerate(expected):
        away = expected[i - 1][0]
        opened = opening_of(obs, desktop, program, bundle_id, away)
        assert opened["payload"]["data"]["workspace_context"] == kind, opened
    # The browser stayed in front under its meeting page's title: leaving it ends the meeting.
    activate(desktop, xterm.window)
    data = obs.next_event("meeting.presence")["payload"]["data"]
    assert data["app_name"] == "Google Meet"
    assert data["app_bundle_id"] == "chromium"
    assert data["is_heartbeat"] is False
    # The focus line that closes the browser's session carries the same kind.
    closing = obs.next_event("window.focus", where=lambda e: "focus_ended_at" in e["payload"]["data"])
    assert closing["payload"]["data"]["application_bundle_id"] == "chromium"
    assert closing["payload"]["data"]["workspace_context"] == "browser"


# ---- the ways a window leads to its entry ------------------------------------------------------

def entry(categories, wm_class=None, extra=""):
    text = f"[Desktop Entry]\nType=Application\nName=Test\nExec=true\nCategories={categories}\n"
    if wm_class:
        text += f"StartupWMClass={wm_class}\n"
    return text + extra


ENTRIES = {
    "org.example.Writer": entry("Utility;TextEditor;"),
    "example-term": entry("System;TerminalEmulator;", wm_class="ExampleTerm"),
    "Example-Browser": entry("Network;WebBrowser;"),
    "example-ide": entry("Development;IDE;"),
    "example-tool": entry("Development;"),
    "example-gone": entry("Network;WebBrowser;", extra="Hidden=true\n"),
}

# what, window (class, instance, GTK application id), reported id, kind
MATCHING_CASES = [
    ("application id", ("Xwriter", "xwriter", "org.example.Writer"), "org.example.Writer", "editor"),
    ("StartupWMClass, lowered as KWin does", ("exampleterm", "exampleterm", None), "example-term",
     "terminal"),
    ("desktop-file id against the class, other case", ("example-browser", "main", None),
     "Example-Browser", "browser"),
    ("desktop-file id against the instance", ("Generic-Toolkit", "example-ide", None),
     "example-ide", "editor"),
    ("an entry without an editor's category", ("Example-Tool", "example-tool", None),
     "example-tool", "other"),
    ("a hidden entry names nothing", ("example-gone", "gone", None), "example-gone", "other"),
    ("a class that matches no entry keeps its name", ("Strimlet-Unknown", "unknown", None),
     "Strimlet-Unknown", "other"),
]


@pytest.fixture
def data_home(tmp_path):
    folder = tmp_path / "data" / "applications"
    folder.mkdir(parents=True)
    for name, text in ENTRIES.items():
        (folder / f"{name}.desktop").write_text(text)
    return folder.parent


def test_windows_lead_to_their_entries_by_their_ids(desktop, data_home, observer_factory, home):
    windows = [start_helper(desktop, cls, instance, gtk) for _, (cls, instance, gtk), _, _ in MATCHING_CASES]
    try:
        obs = observer_factory(home=home, env={"DISPLAY": desktop, "WAYLAND_DISPLAY": None,
                                               "XDG_DATA_HOME": str(data_home),
                                               "XDG_DATA_DIRS": "/usr/share"})
        for i, (what, _, bundle_id, kind) in enumerate(MATCHING_CASES):
            opened = opening_of(obs, desktop, windows[i], bundle_id, windows[i - 1])
            assert opened["payload"]["data"]["workspace_context"] == kind, (what, opened)
    finally:
        for w in windows:
            w.stop()


def test_an_entry_installed_while_running_is_used(desktop, data_home, observer_factory, home):
    late = start_helper(desktop, "LateTerm", "late")
    other = start_helper(desktop, "Strimlet-Other", "other")
    try:
        obs = observer_factory(home=home, env={"DISPLAY": desktop, "WAYLAND_DISPLAY": None,
                                               "XDG_DATA_HOME": str(data_home),
                                               "XDG_DATA_DIRS": "/usr/share"})
        opened = opening_of(obs, desktop, late, "LateTerm", other)
        assert opened["payload"]["data"]["workspace_context"] == "other"
        # Installed the way packages do it: written aside, then moved into place.
        kde4 = data_home / "applications" / "kde4"
        kde4.mkdir()
        staged = data_home / "staged.tmp"
        staged.write_text(entry("System;TerminalEmulator;", wm_class="LateTerm"))
        os.rename(staged, kde4 / "late-term.desktop")
        deadline = time.monotonic() + DEADLINE
        while True:
            activate(desktop, other.window)
            activate(desktop, late.window)
            try:
                opened = obs.next_event("window.focus", timeout=2, where=is_opening("kde4-late-term"))
                break
            except AssertionError:
                assert time.monotonic() < deadline, "the new entry was never used"
        assert opened["payload"]["data"]["workspace_context"] == "terminal"
    finally:
        late.stop()
        other.stop()
