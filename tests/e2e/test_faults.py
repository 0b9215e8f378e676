"""Faults a host or the machine can throw at the observer, each ending as it should: still
running and answering, or ended with the right fatal line."""
import datetime
import fcntl
import hashlib
import os
import shutil
import subprocess
import tempfile
import termios
import time

import pytest

import harness
from harness import BIN, DEADLINE, wait_until
# The file access helpers and fixtures: a private Documents folder watched by the observer.
from test_file_access import (append, children_of, docs, expect, folders_above,  # noqa: F401
                              inotify_watches, start, touch_new, wait_watches)

SECRET_FILE = ".tavik/strimlet-hmac-secret"


def test_a_megabyte_of_random_bytes_then_ping_is_answered(home, observer_factory):
    obs = observer_factory(home=home)
    obs.send(os.urandom(1 << 20))
    obs.send(b"\nping\n")
    assert obs.next_line() == "pong\n"
    assert obs.proc.poll() is None


@pytest.mark.skipif(shutil.which("setpriv") is None, reason="setpriv (util-linux) is missing")
def test_a_data_directory_that_is_not_writable_is_fatal():
    # Root writes anywhere, so the observer runs as nobody against a folder it may not write.
    base = tempfile.mkdtemp(prefix="strimlet-nobody-")
    try:
        os.chmod(base, 0o755)
        home = os.path.join(base, "home")
        data = os.path.join(home, ".tavik")
        os.makedirs(data)
        os.chmod(home, 0o755)
        os.chmod(data, 0o555)
        as_nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", BIN]
        done = subprocess.run(as_nobody, env={"HOME": home}, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=30)
        err = done.stderr.decode()
        assert done.returncode == 1
        assert err.startswith("[strimlet] fatal: ") and "Permission denied" in err, err
        assert os.listdir(data) == []

        # The same user with a writable folder starts: the failure above was the folder's.
        os.chmod(data, 0o777)
        proc = subprocess.Popen(as_nobody, env={"HOME": home}, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_until(lambda: os.path.exists(os.path.join(data, "strimlet-hmac-secret")),
                       what="the identity files written as nobody")
        finally:
            proc.kill()
            proc.wait()
    finally:
        shutil.rmtree(base, ignore_errors=True)


def instant(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def test_a_host_that_stops_reading_for_30_seconds_loses_no_line(home, docs, tmp_path):
    # No reader thread here: the host reads nothing at all until the stall is over.
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TAVIK_", "STRIMLET_", "DISPLAY"))}
    env["HOME"] = str(home)
    # No Git to ask: thousands of new names would otherwise cost several Git runs each.
    (tmp_path / "no-git").mkdir()
    env["PATH"] = str(tmp_path / "no-git")
    proc = subprocess.Popen([BIN, "--enable-file-access", "--watch-paths", str(docs),
                             "--enable-input-cadence", "--cadence-window-secs", "1"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    try:
        # Documents, and the folders above it (watched for `.git` entries).
        watches = 1 + len(folders_above([docs]))
        wait_until(lambda: inotify_watches(proc.pid) == watches, what="the Documents watch")
        stalled_at = time.monotonic()
        # Far more than the pipe holds: the writers block on standard output.
        names = [f"f{i:04}.txt" for i in range(2000)]
        for name in names:
            touch_new(docs / name)
        time.sleep(max(0.0, stalled_at + 30 - time.monotonic()))  # the stall is the fault itself
        # Full: lines go out in writes of whole lines of at most a page, and a write that does
        # not fit the last page's rest starts a new page, so each page of the pipe holds at
        # least a page less one line (these lines are well under 1 KiB).
        pending = int.from_bytes(fcntl.ioctl(proc.stdout.fileno(), termios.FIONREAD, b"\0\0\0\0"), "little")
        capacity = fcntl.fcntl(proc.stdout.fileno(), fcntl.F_GETPIPE_SZ)
        assert pending >= (capacity // 4096) * (4096 - 1024), ("the pipe never filled", pending, capacity)
        assert proc.poll() is None

        stall_ended = time.time()
        opened, cadence = set(), []
        deadline = time.monotonic() + 4 * DEADLINE
        while (len(opened) < len(names) or not cadence
               or instant(cadence[-1]["window_end"]) < stall_ended + 1):
            assert time.monotonic() < deadline, (len(opened), len(cadence))
            event = harness.check_protocol_line(proc.stdout.readline().decode("utf-8"))
            payload = event["payload"]
            if payload["kind"] == "file.access":
                assert payload["data"]["event_type"] == "open", payload
                opened.add(payload["data"]["path"])
            else:
                assert payload["kind"] == "input.cadence", payload
                cadence.append(payload["data"])
        assert opened == {f"Documents/{name}" for name in names}
        # Every window starts where the one before it ended, the stalled one included: no
        # window was dropped, and together they span the stall.
        for before, after in zip(cadence, cadence[1:]):
            gap = instant(after["window_start"]) - instant(before["window_end"])
            assert 0 <= gap < 0.5, (before, after)
        assert instant(cadence[-1]["window_end"]) - instant(cadence[0]["window_start"]) >= 30
        assert proc.poll() is None
    finally:
        proc.kill()
        proc.wait()
        stderr = proc.stderr.read().decode()
        for stream in (proc.stdin, proc.stdout, proc.stderr):
            stream.close()
    assert "file.access" not in stderr, stderr


def test_watched_root_moved_away_and_back(start, docs):
    root = docs / "root"
    (root / "sub").mkdir(parents=True)
    obs = start([root])
    wait_watches(obs, 2)
    os.rename(root, docs / "away")
    # Watching the nearest existing folder for the root to come back; the moved tree is let go.
    # That folder (Documents) is one of the folders above the root, already watched for .git
    # entries, and inotify keeps one watch per folder.
    wait_watches(obs, 0)
    touch_new(docs / "away" / "sub" / "unseen.txt")
    os.rename(docs / "away", root)
    wait_watches(obs, 2)
    # The next line is this one: nothing from the tree while it was away.
    touch_new(root / "sub" / "back.txt")
    expect(obs, "open", "Documents/root/sub/back.txt")


def test_queue_overflow_while_stopped_is_reported_and_watching_goes_on(start, docs):
    queued = harness.inotify_queue_limit_or_skip()
    obs = start([docs])
    wait_watches(obs, 1)
    a, b = docs / "a.txt", docs / "b.txt"
    touch_new(a)
    touch_new(b)
    obs.next_event("file.access", where=lambda e: e["payload"]["data"]["path"] == "Documents/b.txt")
    harness.overflow_inotify_queue_while_stopped(obs, a, b, queued)
    line = obs.wait_stderr(r"^\[strimlet\] watch: events were lost")
    assert "fs.inotify.max_queued_events" in line
    touch_new(docs / "after.txt")
    obs.next_event("file.access", timeout=4 * DEADLINE,
                   where=lambda e: e["payload"]["data"]["path"] == "Documents/after.txt")
    kept = sum(1 for e in obs.events if e["payload"]["kind"] == "file.access")
    # About the queue's worth of events, then the overflow. The folders above the root share
    # the queue (they are watched for `.git` entries), so what else happens in them, such as
    # files made in /tmp, takes some of its places.
    assert queued // 2 <= kept <= queued + 3, kept
    assert obs.proc.poll() is None
    assert [l for l in obs.stderr_lines if l.startswith("[strimlet] ")] == [line]


def root_hash(text):
    return hashlib.sha256(text.encode()).hexdigest()[:16]


GIT_FAULTS = {
    # A Git killed by a signal is no answer: every parent is asked, then no working tree.
    "signal": ('kill -SEGV $$\n', False, ""),
    # A Git that ends well but prints bytes that are not UTF-8: a project, with a repaired root.
    "invalid-utf8": ("printf '\\377\\376/nowhere\\n'\n", True, root_hash("\ufffd\ufffd/nowhere")),
    # A git that cannot be started at all: no working tree, and no second try.
    "not-executable": (None, False, ""),
}


@pytest.mark.parametrize("fault", GIT_FAULTS)
def test_path_whose_only_git_is_broken(start, docs, tmp_path, fault):
    body, in_project, repo_id = GIT_FAULTS[fault]
    proj = docs / "proj"
    proj.mkdir()
    # A `.git` entry, so that Git is asked at all (a file, as a linked worktree has).
    (proj / ".git").write_text("gitdir: /nowhere\n")
    folder = tmp_path / "bin"
    folder.mkdir()
    (folder / "git").write_text("#!/bin/sh\n" + (body or "exit 0\n"))
    (folder / "git").chmod(0o755 if body else 0o644)
    # The folder alone, and a shell found by its full path: no other git can be reached.
    obs = start([docs], env={"PATH": str(folder)})
    wait_watches(obs, 2)
    touch_new(proj / "a.txt")
    expect(obs, "open", "Documents/proj/a.txt", in_project=in_project, repo_id=repo_id)
    append(proj / "a.txt")
    expect(obs, "modify", "Documents/proj/a.txt", in_project=in_project, repo_id=repo_id)
    assert children_of(obs.proc.pid) == []
    assert obs.proc.poll() is None
    assert not [l for l in obs.stderr_lines if "file.access" in l], obs.stderr_lines


# ---- the X server and the sound server go away and come back ---------------------------------

def start_full_desktop(display, state):
    """An X server on a given display number with a window manager, as virtual_desktop.sh
    starts one; returns both processes."""
    server = subprocess.Popen(["Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(lambda: subprocess.run(["xdpyinfo", "-display", display],
                                      capture_output=True).returncode == 0, what=f"X on {display}")
    env = {**os.environ, "DISPLAY": display}
    manager = subprocess.Popen(["openbox", "--sm-disable"], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(lambda: "window id" in subprocess.run(
        ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env, capture_output=True, text=True).stdout,
        what="the window manager")
    return [server, manager]


def keystrokes_counted(obs, display):
    """Presses a key in every cadence window until one counts it."""
    deadline = time.monotonic() + DEADLINE
    while True:
        subprocess.run(["xdotool", "key", "a"], env={**os.environ, "DISPLAY": display},
                       capture_output=True, timeout=DEADLINE)
        if obs.next_event("input.cadence")["payload"]["data"]["keystrokes_per_window"] > 0:
            return
        assert time.monotonic() < deadline, "no keystroke counted"


def test_x_and_sound_servers_killed_and_restarted_under_every_observer(
        tmp_path, home, sound_server, observer_factory):
    from test_meeting_presence import Recorder, Window, is_opening, watch_focus

    state = str(tmp_path / "desktop")
    out = subprocess.run([os.path.join(harness.ROOT, "scripts", "virtual_desktop.sh"), "start", state],
                         check=True, capture_output=True, text=True, timeout=120).stdout
    display = out.strip().split("DISPLAY=")[-1]
    made, recorders, restarted = [], [], []
    try:
        def session_works():
            plain_a, plain_b = Window(display, "XTerm", "shell a"), Window(display, "XTerm", "shell b")
            zoom = Window(display, "us.zoom.xos", "Zoom Meeting")
            made.extend([plain_a, plain_b, zoom])
            recorders.append(Recorder(sound_server.pulse_server))
            watch_focus(obs, plain_a, plain_b)
            # The probe reconnects a few seconds apart: meetings until one hears the recording.
            deadline = time.monotonic() + DEADLINE
            while True:
                zoom.activate()
                obs.next_event("window.focus", where=is_opening(zoom.bundle_id))
                plain_a.activate()
                if obs.next_event("meeting.presence")["payload"]["data"]["audio_active"]:
                    break
                assert time.monotonic() < deadline, "the audio probe never heard the recording"
            keystrokes_counted(obs, display)

        obs = observer_factory(["--enable-meeting-presence", "--enable-input-cadence",
                                "--cadence-window-secs", "1"], home=home,
                               env={"DISPLAY": display, "WAYLAND_DISPLAY": None,
                                    "PULSE_SERVER": sound_server.pulse_server})
        session_works()

        for recorder in recorders:
            recorder.stop()
        sound_server.stop()
        subprocess.run([os.path.join(harness.ROOT, "scripts", "virtual_desktop.sh"), "stop", state],
                       check=True, timeout=60)
        obs.wait_stderr(r"^\[strimlet\] window\.focus: lost the X display")
        obs.wait_stderr(r"^\[strimlet\] input\.cadence: the event tap lost the X display")
        # Cadence windows keep coming while both servers are gone.
        for _ in range(2):
            obs.next_event("input.cadence")
        assert obs.proc.poll() is None

        restarted += start_full_desktop(display, state)
        sound_server.start()
        # Focus, the audio probe and the input tap all come back to the new servers.
        session_works()
        assert obs.proc.poll() is None
    finally:
        for recorder in recorders:
            recorder.stop()
        for window in made:
            window.close()
        for proc in reversed(restarted):
            proc.kill()
            proc.wait()
        subprocess.run([os.path.join(harness.ROOT, "scripts", "virtual_desktop.sh"), "stop", state],
                       check=False, timeout=60)
