"""The host's side of the observer: it ends with its host, stops cleanly on a signal with the
lines the stop ends, loses no line to a slow non-blocking pipe, and starts the same whatever
signal state and descriptors the host left it."""
import fcntl
import os
import re
import select
import signal
import socket
import subprocess
import sys
import termios
import threading
import time

import pytest

import harness
from harness import BIN, DEADLINE, Observer, wait_until
from test_faults import instant
from test_file_access import dirs_in, folders_above, git_init, inotify_watches, repo_id, touch_new
from test_meeting_presence import Window, is_opening, watch_focus

STOP_SIGNALS = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]


def observer_env(home, **extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TAVIK_", "STRIMLET_", "DISPLAY", "WAYLAND"))}
    env["HOME"] = str(home)
    env.update(extra)
    return env


def no_git_path(tmp_path):
    """A PATH with no git on it: every file is in no tree, with no Git run per new name."""
    folder = tmp_path / "no-git"
    folder.mkdir(exist_ok=True)
    return str(folder)


def alive(pid):
    """Running, and not only a zombie waiting for its parent."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def diagnostics(text):
    return [line for line in text.splitlines() if line.startswith("[strimlet] ")]


class Burst:
    """New files in `folder`, one after another on a thread, until stopped."""

    def __init__(self, folder):
        self.folder, self.count, self._stop = folder, 0, threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            touch_new(self.folder / f"burst{self.count:06}.txt")
            self.count += 1

    def stop(self):
        self._stop.set()
        self._thread.join(DEADLINE)


@pytest.fixture
def docs(home):
    d = home / "Documents"
    d.mkdir()
    return d


# ---- ending with the host ---------------------------------------------------------------------

# A host that reads every line and does nothing else; it prints the observer's pid first.
HOST = r"""
import subprocess, sys
err = open(sys.argv[1], "wb")
proc = subprocess.Popen(sys.argv[2:], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err)
print(proc.pid, flush=True)
for line in proc.stdout:
    pass
"""


@pytest.mark.parametrize("with_display", [True, False], ids=["display", "no display"])
def test_observer_ends_with_a_host_killed_while_files_change(request, home, docs, tmp_path, with_display):
    extra = {"PATH": no_git_path(tmp_path)}
    if with_display:
        extra["DISPLAY"] = request.getfixturevalue("desktop")
    err_path = tmp_path / "observer.err"
    host = subprocess.Popen([sys.executable, "-c", HOST, str(err_path), BIN, "--enable-file-access",
                             "--watch-paths", str(docs)], stdout=subprocess.PIPE,
                            env=observer_env(home, **extra))
    burst = None
    try:
        pid = int(host.stdout.readline())
        wait_until(lambda: inotify_watches(pid) == 1 + len(folders_above([docs])), what="the Documents watch")
        burst = Burst(docs)
        wait_until(lambda: burst.count > 200, what="a burst of file changes under way")
        before = err_path.read_text()
        killed = time.monotonic()
        host.kill()
        host.wait()
        wait_until(lambda: not alive(pid), what="the observer to end with its host")
        gone_after = time.monotonic() - killed
    finally:
        if burst:
            burst.stop()
        host.kill()
        host.wait()
    after = diagnostics(err_path.read_text()[len(before):])
    # At most the fatal line; not one line per change lost.
    assert len(after) <= 1, (after, gone_after)
    assert all(line.startswith("[strimlet] fatal: ") for line in after), after
    print(f"observer gone {gone_after:.3f} s after its host was killed")


def test_closed_standard_output_ends_the_observer_within_a_tick(home, docs, tmp_path):
    # The host closes its end; nothing is written after that, yet the observer sees it.
    proc = subprocess.Popen([BIN, "--enable-file-access", "--watch-paths", str(docs)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=observer_env(home, PATH=no_git_path(tmp_path)))
    try:
        wait_until(lambda: inotify_watches(proc.pid) == 1 + len(folders_above([docs])), what="the Documents watch")
        proc.stdout.close()
        assert proc.wait(timeout=DEADLINE) == 1
        err = proc.stderr.read().decode()
    finally:
        proc.kill()
        proc.wait()
        proc.stdin.close()
        proc.stderr.close()
    assert diagnostics(err) == ["[strimlet] fatal: the host is gone: standard output has no reader any more"], err


# ---- a clean stop -----------------------------------------------------------------------------

def whole_lines(obs):
    """Every line the observer wrote, each whole and valid."""
    obs.wait_exit()
    assert all(line.endswith("\n") for line in obs.all_lines), obs.all_lines[-1:]
    return [harness.check_protocol_line(line) for line in obs.all_lines if line != "pong\n"]


@pytest.mark.parametrize("signo", STOP_SIGNALS, ids=lambda s: signal.Signals(s).name)
def test_a_stop_signal_during_a_burst_writes_whole_lines_and_the_window_so_far(
        home, docs, tmp_path, observer_factory, signo):
    obs = observer_factory(["--enable-file-access", "--watch-paths", str(docs), "--enable-input-cadence",
                            "--cadence-window-secs", "3600"], home=home,
                           env={"PATH": no_git_path(tmp_path), "DISPLAY": None})
    wait_until(lambda: inotify_watches(obs.proc.pid) == 1 + len(folders_above([docs])), what="the Documents watch")
    burst = Burst(docs)
    try:
        wait_until(lambda: len(obs.all_lines) > 100, what="file lines flowing")
        asked = time.time()
        obs.proc.send_signal(signo)
        assert obs.wait_exit() == 0, obs.stderr_lines
    finally:
        burst.stop()
    events = whole_lines(obs)
    assert len(events) > 100
    # The one window of the run, cut at the stop.
    cadence = [e["payload"]["data"] for e in events if e["payload"]["kind"] == "input.cadence"]
    assert len(cadence) == 1, cadence
    assert instant(cadence[0]["window_end"]) >= asked - 0.01, (cadence, asked)
    # The changes seen before the stop come first, the stop's closing line after them all.
    assert events[-1]["payload"]["kind"] == "input.cadence", events[-3:]
    assert not [l for l in obs.stderr_lines if "fatal" in l or "file.access" in l], obs.stderr_lines


@pytest.mark.parametrize("signo", STOP_SIGNALS, ids=lambda s: signal.Signals(s).name)
def test_a_stop_ends_a_hanging_git_and_what_it_started(home, docs, tmp_path, observer_factory, signo):
    marks = tmp_path / "marks"
    marks.mkdir()
    folder = tmp_path / "hanging-git"
    folder.mkdir()
    # A Git stuck as on a dead network mount, with a child of its own.
    (folder / "git").write_text(f"#!/bin/sh\nsleep 3600 &\necho $! > {marks}/child\necho $$ > {marks}/git\nwait\n")
    (folder / "git").chmod(0o755)
    # Git is asked only where a .git entry lies at or above the folder.
    (docs / ".git").write_text("gitdir: /nowhere\n")
    obs = observer_factory(["--enable-file-access", "--watch-paths", str(docs)], home=home,
                           env={"PATH": f"{folder}:/usr/bin:/bin", "DISPLAY": None})
    wait_until(lambda: inotify_watches(obs.proc.pid) == 1 + len(folders_above([docs])), what="the Documents watch")
    touch_new(docs / "on-a-dead-mount.txt")
    wait_until(lambda: (marks / "git").exists() and (marks / "child").exists()
               and (marks / "child").read_text().strip(), what="the hanging Git and its child")
    pids = [int((marks / name).read_text()) for name in ("git", "child")]
    assert all(alive(pid) for pid in pids)
    obs.proc.send_signal(signo)
    assert obs.wait_exit() == 0, obs.stderr_lines
    wait_until(lambda: not any(alive(pid) for pid in pids), what="the Git and its child to be gone")
    whole_lines(obs)
    assert not [l for l in obs.stderr_lines if "fatal" in l], obs.stderr_lines


def blocked_writing_to_a_pipe(pid):
    """Whether a thread of `pid` sleeps in a write to a pipe that has no room."""
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/wchan") as wchan:
                if wchan.read().endswith("pipe_write"):
                    return True
        except OSError:
            pass
    return False


def test_a_stop_while_the_host_reads_nothing_ends_after_the_grace_with_whole_lines(home, docs, tmp_path):
    err_path = tmp_path / "observer.err"
    with open(err_path, "wb") as err:
        proc = subprocess.Popen([BIN, "--enable-file-access", "--watch-paths", str(docs)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                                env=observer_env(home, PATH=no_git_path(tmp_path)))
    burst = None
    try:
        wait_until(lambda: inotify_watches(proc.pid) == 1 + len(folders_above([docs])), what="the Documents watch")
        burst = Burst(docs)
        # The host reads nothing: the writer ends up blocked on a full pipe. How many bytes fill
        # it depends on how the writes fell into the pipe's pages, so the kernel is asked where
        # the writer sleeps instead.
        wait_until(lambda: blocked_writing_to_a_pipe(proc.pid), what="a full pipe")
        burst.stop()
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=DEADLINE) == 1
        written = proc.stdout.read().decode()
    finally:
        if burst:
            burst.stop()
        proc.kill()
        proc.wait()
        proc.stdin.close()
        proc.stdout.close()
    assert written.endswith("\n")
    for line in written.splitlines(keepends=True):
        harness.check_protocol_line(line)
    assert diagnostics(err_path.read_text())[-1].startswith("[strimlet] fatal: the stop did not finish within 5 s")


def test_a_stop_writes_the_focus_close_and_the_meeting_end(home, desktop, observer_factory):
    made = [Window(desktop, "XTerm", "shell a"), Window(desktop, "XTerm", "shell b"),
            Window(desktop, "us.zoom.xos", "Zoom Meeting")]
    shell_a, shell_b, zoom = made
    try:
        obs = observer_factory(["--enable-meeting-presence"], home=home,
                               env={"DISPLAY": desktop, "STRIMLET_POLL_MS": "100"})
        watch_focus(obs, shell_a, shell_b)
        zoom.activate()
        opened = obs.next_event("window.focus", where=is_opening("us.zoom.xos"))
        # The user stays in the meeting until the host stops the observer.
        obs.proc.send_signal(signal.SIGTERM)
        assert obs.wait_exit() == 0, obs.stderr_lines
        events = whole_lines(obs)
    finally:
        for window in made:
            window.close()
    meeting, focus = events[-2]["payload"], events[-1]["payload"]
    assert meeting["kind"] == "meeting.presence"
    assert (meeting["data"]["app_bundle_id"], meeting["data"]["is_heartbeat"]) == ("us.zoom.xos", False)
    assert focus["kind"] == "window.focus"
    data = focus["data"]
    assert data["application_bundle_id"] == "us.zoom.xos"
    assert data["focus_started_at"] == opened["payload"]["data"]["focus_started_at"]
    assert data["focus_ended_at"] == meeting["data"]["session_end"]
    assert data["duration_ms"] >= 0


# ---- a slow, non-blocking pipe ----------------------------------------------------------------

def test_a_non_blocking_pipe_read_slowly_gets_every_line(home, docs, tmp_path):
    read_end, write_end = os.pipe()
    # The host's end and ours share one open file: its O_NONBLOCK is ours too.
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
    os.set_blocking(write_end, False)
    proc = subprocess.Popen([BIN, "--enable-file-access", "--watch-paths", str(docs)],
                            stdin=subprocess.PIPE, stdout=write_end, stderr=subprocess.PIPE,
                            env=observer_env(home, PATH=no_git_path(tmp_path)))
    os.close(write_end)
    reader = os.fdopen(read_end, "rb")
    try:
        wait_until(lambda: inotify_watches(proc.pid) == 1 + len(folders_above([docs])), what="the Documents watch")
        names = {f"Documents/f{i:03}.txt" for i in range(400)}
        for name in sorted(names):
            touch_new(home / name)
        seen = set()
        deadline = time.monotonic() + 4 * DEADLINE
        while seen != names:
            assert time.monotonic() < deadline, len(seen)
            time.sleep(0.005)  # the slow reader is the fault under test
            chunk = reader.readline()
            event = harness.check_protocol_line(chunk.decode())
            seen.add(event["payload"]["data"]["path"])
        assert proc.poll() is None
    finally:
        proc.kill()
        proc.wait()
        reader.close()
        err = proc.stderr.read().decode()
        proc.stdin.close()
        proc.stderr.close()
    assert "file.access" not in err and "fatal" not in err, err


class FdLines:
    """Lines read straight from a descriptor, with a deadline: a reply that never comes fails the
    test instead of hanging it."""

    def __init__(self, fd):
        self.fd, self.buf = fd, b""

    def readline(self, timeout=DEADLINE):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            assert left > 0, f"no whole line within {timeout}s; got {self.buf!r}"
            if select.select([self.fd], [], [], left)[0]:
                chunk = os.read(self.fd, 65536)
                assert chunk, f"the observer's output ended; got {self.buf!r}"
                self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode() + "\n"


def start_with_non_blocking_input(shape, args, env, err):
    """Starts the observer as an event-loop host does. Returns the process, the host's writing
    descriptor and its reading descriptor. The host's end and the observer's share one open file
    description, so O_NONBLOCK set here is what the observer sees."""
    if shape == "pipe":
        read_end, write_end = os.pipe()
        os.set_blocking(read_end, False)
        out_read, out_write = os.pipe()
        proc = subprocess.Popen([BIN, *args], stdin=read_end, stdout=out_write, stderr=err, env=env)
        os.close(read_end)
        os.close(out_write)
        return proc, write_end, out_read
    ours, theirs = socket.socketpair()
    theirs.setblocking(False)
    proc = subprocess.Popen([BIN, *args], stdin=theirs.fileno(), stdout=theirs.fileno(), stderr=err,
                            env=env)
    theirs.close()
    return proc, ours.detach(), None


@pytest.mark.parametrize("shape", ["pipe", "socket pair"])
def test_a_non_blocking_standard_input_keeps_answering_ping(home, docs, tmp_path, shape):
    err_path = tmp_path / "observer.err"
    with open(err_path, "wb") as err:
        proc, host_write, host_read = start_with_non_blocking_input(
            shape, ["--enable-file-access", "--watch-paths", str(docs)],
            observer_env(home, PATH=no_git_path(tmp_path)), err)
    host_read = host_write if host_read is None else host_read
    lines = FdLines(host_read)
    try:
        # Each ping lands after the observer found its input empty; every one is answered.
        for _ in range(3):
            os.write(host_write, b"ping\n")
            assert lines.readline() == "pong\n"
        wait_until(lambda: inotify_watches(proc.pid) == 1 + len(folders_above([docs])), what="the Documents watch")
        touch_new(docs / "after-pings.txt")
        event = harness.check_protocol_line(lines.readline())
        assert event["payload"]["data"]["path"] == "Documents/after-pings.txt"
        os.write(host_write, b"ping\n")
        assert lines.readline() == "pong\n"
        assert proc.poll() is None
    finally:
        proc.kill()
        proc.wait()
        os.close(host_write)
        if host_read != host_write:
            os.close(host_read)
    err = err_path.read_text()
    assert "fatal" not in err and "file.access" not in err, err


# ---- whatever the host left ---------------------------------------------------------------------

# Starts the observer as a careless host would: SIGCHLD ignored, SIGTERM ignored, every signal
# blocked, and a descriptor left open without close-on-exec.
CARELESS_LAUNCHER = r"""
import os, signal, sys
signal.signal(signal.SIGCHLD, signal.SIG_IGN)
signal.signal(signal.SIGTERM, signal.SIG_IGN)
signal.pthread_sigmask(signal.SIG_BLOCK, set(signal.Signals) - {signal.SIGKILL, signal.SIGSTOP})
leaked = os.open(sys.argv[1], os.O_RDONLY)
os.set_inheritable(leaked, True)
os.execv(sys.argv[2], sys.argv[2:])
"""


def test_a_careless_host_changes_nothing(home, docs, tmp_path, observer_factory):
    leaked = tmp_path / "leaked-descriptor-marker"
    leaked.write_text("")
    seen_by_git = tmp_path / "git-descriptors"
    folder = tmp_path / "recording-git"
    folder.mkdir()
    # The real Git, after a note of what it holds open.
    (folder / "git").write_text(f"#!/bin/sh\nls -l /proc/$$/fd/ >> {seen_by_git}\nexec /usr/bin/git \"$@\"\n")
    (folder / "git").chmod(0o755)
    project = docs / "project"
    git_init(project)
    obs = observer_factory(["--enable-file-access", "--watch-paths", str(docs)], home=home,
                           env={"PATH": f"{folder}:/usr/bin:/bin", "DISPLAY": None},
                           launcher=[sys.executable, "-c", CARELESS_LAUNCHER, str(leaked)])
    wait_until(lambda: inotify_watches(obs.proc.pid) == dirs_in(docs) + len(folders_above([docs])),
               what="the Documents watches")
    touch_new(project / "notes.md")
    data = obs.next_event("file.access")["payload"]["data"]
    # With SIGCHLD ignored, no Git could be reaped and every file was in no tree.
    assert (data["path"], data["in_project"], data["repo_id"]) == ("notes.md", True, repo_id(project))
    assert str(leaked) not in seen_by_git.read_text()
    assert " 0 -> /dev/null" in seen_by_git.read_text()  # the listing itself was made
    # SIGTERM still stops it: ignored and blocked by the host, taken by the observer.
    obs.proc.send_signal(signal.SIGTERM)
    assert obs.wait_exit() == 0, obs.stderr_lines
    whole_lines(obs)


# ---- a stop writes every change seen before it --------------------------------------------------

def slow_git(tmp_path, seconds):
    """A PATH whose `git` takes `seconds` before it runs the real one, and notes that it began."""
    folder = tmp_path / "slow-git"
    folder.mkdir()
    began = tmp_path / "git-began"
    (folder / "git").write_text(f"#!/bin/sh\necho $$ >> {began}\nsleep {seconds}\nexec /usr/bin/git \"$@\"\n")
    (folder / "git").chmod(0o755)
    return f"{folder}:/usr/bin:/bin", began


@pytest.mark.parametrize("git_seconds, in_project", [(2, True), (3600, False)],
                         ids=["git answers within the grace", "git never answers"])
def test_a_stop_writes_a_change_still_waiting_for_git(home, docs, tmp_path, observer_factory,
                                                      git_seconds, in_project):
    project = docs / "project"
    git_init(project)
    path, began = slow_git(tmp_path, git_seconds)
    obs = observer_factory(["--enable-file-access", "--watch-paths", str(docs), "--enable-input-cadence",
                            "--cadence-window-secs", "3600"], home=home, env={"PATH": path, "DISPLAY": None})
    wait_until(lambda: inotify_watches(obs.proc.pid) == dirs_in(docs) + len(folders_above([docs])),
               what="the Documents watches")
    touch_new(project / "plan.md")
    # The change waits for Git's first answer about its folder: the stop comes meanwhile.
    wait_until(began.exists, what="Git asked about the new file's folder")
    obs.proc.send_signal(signal.SIGTERM)
    assert obs.wait_exit() == 0, obs.stderr_lines
    events = whole_lines(obs)
    # The change seen before the stop first, then the stop's closing line of the window so far.
    assert [e["payload"]["kind"] for e in events] == ["file.access", "input.cadence"], events
    data = events[0]["payload"]["data"]
    expected = ("plan.md", repo_id(project)) if in_project else ("Documents/project/plan.md", "")
    assert (data["event_type"], data["path"], data["repo_id"], data["in_project"]) == \
        ("open", *expected, in_project), data
    assert not [l for l in obs.stderr_lines if "fatal" in l or "file.access" in l], obs.stderr_lines
    pids = [int(line) for line in began.read_text().split()]
    wait_until(lambda: not any(alive(pid) for pid in pids), what="the slow Git to be gone")


def inotify_backlog(pid):
    """Bytes of events the observer's inotify descriptors hold that it has not read yet, through
    a copy of each descriptor (pidfd_getfd); reading the count takes nothing from the queue."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = os.pidfd_open(pid)
    try:
        total = 0
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}") != "anon_inode:inotify":
                    continue
            except FileNotFoundError:
                continue
            copy = libc.syscall(438, pidfd, int(fd), 0)  # SYS_pidfd_getfd
            assert copy >= 0, os.strerror(ctypes.get_errno())
            try:
                total += int.from_bytes(fcntl.ioctl(copy, termios.FIONREAD, b"\0" * 4), "little")
            finally:
                os.close(copy)
        return total
    finally:
        os.close(pidfd)


@pytest.mark.parametrize("reads_after_stop", [True, False],
                         ids=["host reads after the stop", "host reads nothing until the end"])
def test_a_stop_writes_every_change_the_slow_host_has_not_read_yet_or_counts_them(
        home, docs, tmp_path, reads_after_stop):
    err_path = tmp_path / "observer.err"
    with open(err_path, "wb") as err:
        proc = subprocess.Popen([BIN, "--enable-file-access", "--watch-paths", str(docs)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                                env=observer_env(home, PATH=no_git_path(tmp_path)))
    names = [f"made{i:04}.txt" for i in range(3000)]
    try:
        wait_until(lambda: inotify_watches(proc.pid) == 1 + len(folders_above([docs])), what="the Documents watch")
        # The host reads nothing for now: far more lines than the pipe holds.
        for name in names:
            touch_new(docs / name)
        wait_until(lambda: blocked_writing_to_a_pipe(proc.pid), what="a full pipe")
        wait_until(lambda: inotify_backlog(proc.pid) == 0, what="every change seen by the observer")
        proc.send_signal(signal.SIGTERM)
        if reads_after_stop:
            written = proc.stdout.read().decode()
            status = proc.wait(timeout=DEADLINE)
        else:
            status = proc.wait(timeout=DEADLINE)
            written = proc.stdout.read().decode()
    finally:
        proc.kill()
        proc.wait()
        proc.stdin.close()
        proc.stdout.close()
    paths = []
    for line in written.splitlines(keepends=True):
        data = harness.check_protocol_line(line)["payload"]["data"]
        assert data["event_type"] == "open", data
        paths.append(data["path"])
    assert len(set(paths)) == len(paths)
    said = diagnostics(err_path.read_text())
    if reads_after_stop:
        assert status == 0, said
        assert sorted(paths) == [f"Documents/{name}" for name in names]
        assert not [l for l in said if "fatal" in l or "file.access" in l], said
    else:
        # Whatever the pipe took is written; the rest is counted on the fatal line.
        assert status == 1, said
        assert said[-1].startswith("[strimlet] fatal: the stop did not finish within 5 s"), said
        lost = re.search(r"(\d+) file changes seen before the stop not written", said[-1])
        assert lost, said
        assert len(paths) + int(lost.group(1)) == len(names), (len(paths), said)


# ---- a line that cannot be written is never lost without a word -----------------------------------

@pytest.mark.parametrize("window_secs", ["1", "3600"], ids=["windows written before the stop", "stop only"])
def test_an_output_that_fails_ends_the_stop_with_status_1(home, tmp_path, window_secs):
    err_path = tmp_path / "observer.err"
    with open("/dev/full", "wb") as full, open(err_path, "wb") as err:
        proc = subprocess.Popen([BIN, "--enable-input-cadence", "--cadence-window-secs", window_secs],
                                stdin=subprocess.PIPE, stdout=full, stderr=err, env=observer_env(home))
    try:
        # Up and running: its identity is written before the cadence threads start.
        wait_until(lambda: (home / ".tavik" / "strimlet-hmac-secret").exists(), what="the observer started")
        if window_secs == "1":
            wait_until(lambda: "[strimlet] input.cadence emit: " in err_path.read_text(),
                       what="a lost cadence line said on standard error")
        proc.send_signal(signal.SIGTERM)
        status = proc.wait(timeout=DEADLINE)
    finally:
        proc.kill()
        proc.wait()
        proc.stdin.close()
    said = diagnostics(err_path.read_text())
    assert status == 1, said
    assert said[-1].startswith("[strimlet] fatal: ") and "No space left on device" in said[-1], said
    for line in said[:-1]:
        assert "fatal" not in line, said
