"""Meeting presence end to end: real client windows on the virtual desktop, a real PulseAudio
server with a null source as its default source, and a real recording client (parecord)."""
import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from datetime import datetime, timezone

import pytest

from harness import DEADLINE, wait_until

MEETING_OPTION = "--enable-meeting-presence"


def x_env(display):
    return {**os.environ, "DISPLAY": display}


# xterm's own class leads to its desktop entry; any other class it is given matches no entry.
REPORTED_ID = {"XTerm": "debian-xterm"}


class Window:
    """An xterm whose WM_CLASS class is `wm_class`: the observer reports `bundle_id` (the class,
    or xterm's desktop-file id for its own class) as the application identifier and "xterm" as
    the process name."""

    def __init__(self, display, wm_class, title):
        self.display = display
        self.wm_class = wm_class
        self.bundle_id = REPORTED_ID.get(wm_class, wm_class)
        self.proc = subprocess.Popen(["xterm", "-class", wm_class, "-title", title, "-e", "sleep", "3600"],
                                     env=x_env(display), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.wid = wait_until(self._find, what=f"the {wm_class} window to map")

    def _find(self):
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid)],
                               env=x_env(self.display), capture_output=True, text=True)
        return found.stdout.split()[0] if found.stdout.split() else None

    def activate(self):
        subprocess.run(["xdotool", "windowactivate", "--sync", self.wid], env=x_env(self.display),
                       check=True, timeout=DEADLINE, capture_output=True)

    def retitle(self, title):
        subprocess.run(["xdotool", "set_window", "--name", title, self.wid], env=x_env(self.display),
                       check=True, timeout=DEADLINE, capture_output=True)

    def close(self):
        self.proc.kill()
        self.proc.wait(timeout=DEADLINE)


@pytest.fixture
def windows(desktop):
    made = []

    def make(wm_class, title):
        w = Window(desktop, wm_class, title)
        made.append(w)
        return w

    yield make
    for w in made:
        w.close()


class Recorder:
    """parecord reading the server's default source, or the named one; the source runs while
    it records."""

    def __init__(self, pulse_server, device=None):
        self.env = {**os.environ, "PULSE_SERVER": pulse_server}
        args = ["parecord", "--raw", "/dev/null"] + ([f"--device={device}"] if device else [])
        self.proc = subprocess.Popen(args, env=self.env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        if device is None:
            wait_until(lambda: self.default_source_state() == "RUNNING",
                       what="the default source to run under parecord")
        else:
            wait_until(lambda: self.source_states().get(device) == "RUNNING",
                       what=f"{device} to run under parecord")

    def source_states(self):
        listed = subprocess.run(["pactl", "list", "short", "sources"], env=self.env,
                                capture_output=True, text=True).stdout
        # index, name, driver, sample format, state
        rows = [line.split("\t") for line in listed.splitlines() if line.strip()]
        return {row[1]: row[-1].strip() for row in rows if len(row) >= 3}

    def default_source_state(self):
        states = list(self.source_states().values())
        return states[0] if len(states) == 1 else None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=DEADLINE)
        self.proc.stderr.close()


@pytest.fixture
def recorders():
    made = []

    def make(pulse_server, device=None):
        r = Recorder(pulse_server, device)
        made.append(r)
        return r

    yield make
    for r in made:
        r.stop()


def is_opening(bundle_id):
    return lambda e: (e["payload"]["data"].get("application_bundle_id") == bundle_id
                      and "focus_ended_at" not in e["payload"]["data"])


def watch_focus(obs, plain_a, plain_b):
    """The observer's first snapshot writes nothing, so switch between two plain windows until
    it reports a change: from then on every change in front is seen."""
    deadline = time.monotonic() + DEADLINE
    target = plain_b
    while True:
        target.activate()
        try:
            return obs.next_event("window.focus", timeout=2, where=is_opening(target.bundle_id))
        except AssertionError:
            if time.monotonic() > deadline or obs.proc.poll() is not None:
                raise
            target = plain_a if target is plain_b else plain_b


def parse_time(text):
    return datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc).timestamp()


def meeting_session(obs, meeting, away, lasting=1.0):
    """Brings `meeting` to front, lets it last, moves focus to `away`, and returns the
    meeting line with bounds on its duration taken from the test's own clock."""
    before_front = time.time()
    meeting.activate()
    opened = obs.next_event("window.focus", where=is_opening(meeting.bundle_id))
    seen_front = time.time()
    time.sleep(lasting)  # the meeting lasts a while; nothing is awaited here
    leaving = time.time()
    away.activate()
    line = obs.next_event("meeting.presence")
    seen_line = time.time()
    data = line["payload"]["data"]
    assert data["session_start"] == opened["payload"]["data"]["focus_started_at"]
    # The ending tick saw `away` after it was activated and before the line was read.
    margin = 0.5
    assert leaving - seen_front - margin <= data["duration_seconds"] <= seen_line - before_front + margin, \
        (data, leaving - seen_front, seen_line - before_front)
    # duration_seconds comes from the full-precision times: within a millisecond of the texts.
    written = parse_time(data["session_end"]) - parse_time(data["session_start"])
    assert abs(written - data["duration_seconds"]) <= 0.0015, data
    return line


def probe_until(obs, meeting, away, predicate, what):
    """The sound server is asked only while a meeting is in front or ending: meetings come and
    go until `predicate` holds (the probe's reconnect attempts are its own few seconds apart)."""
    deadline = time.monotonic() + 2 * DEADLINE
    while not predicate():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        meeting_session(obs, meeting, away)


def meeting_observer(observer_factory, home, desktop, pulse_server):
    return observer_factory([MEETING_OPTION], home=home,
                            env={"DISPLAY": desktop, "PULSE_SERVER": pulse_server})


@pytest.mark.parametrize("recording", [True, False], ids=["recording", "silent"])
def test_zoom_meeting_reports_the_default_source(recording, desktop, sound_server, windows,
                                                 recorders, observer_factory, home):
    plain_a, plain_b = windows("XTerm", "shell a"), windows("XTerm", "shell b")
    zoom = windows("us.zoom.xos", "Zoom Meeting")
    if recording:
        recorders(sound_server.pulse_server)
    obs = meeting_observer(observer_factory, home, desktop, sound_server.pulse_server)
    watch_focus(obs, plain_a, plain_b)

    line = meeting_session(obs, zoom, plain_a)
    data = line["payload"]["data"]
    assert data["is_heartbeat"] is False
    assert data["app_bundle_id"] == "us.zoom.xos"
    assert data["app_name"] == "xterm"
    assert data["audio_active"] is recording
    payload = line["payload"]
    assert payload["kind"] == "meeting.presence"
    assert payload["sampling"] == {"interval_ms": 250, "policy": "realtime"}
    assert line["timestamp"] == data["session_end"]
    # Exactly one meeting line for the session: the focus lines of the same tick follow it.
    after = obs.next_event("window.focus", where=is_opening(plain_a.bundle_id))
    assert after["payload"]["data"]["focus_started_at"] == data["session_end"]
    assert [e["payload"]["kind"] for e in obs.events].count("meeting.presence") == 1


@pytest.mark.parametrize("device, active", [("strimlet_source_headset", True),
                                            ("strimlet_sink.monitor", False)],
                         ids=["headset-not-default", "sink-monitor"])
def test_pipewire_any_microphone_in_use_counts(device, active, desktop, pipewire_server, windows,
                                               recorders, observer_factory, home):
    """Under PipeWire, a recording from a capture source that is not the default one is audio
    in use; one from a sink's monitor (something listening to what plays) is not."""
    plain_a, plain_b = windows("XTerm", "shell a"), windows("XTerm", "shell b")
    zoom = windows("us.zoom.xos", "Zoom Meeting")
    recorder = recorders(pipewire_server.pulse_server, device)
    assert recorder.source_states()["strimlet_source_default"] != "RUNNING"
    obs = meeting_observer(observer_factory, home, desktop, pipewire_server.pulse_server)
    watch_focus(obs, plain_a, plain_b)
    data = meeting_session(obs, zoom, plain_a)["payload"]["data"]
    assert data["app_bundle_id"] == "us.zoom.xos"
    assert data["audio_active"] is active


def test_chrome_titled_as_a_meeting_counts_as_google_meet(desktop, sound_server, windows,
                                                          observer_factory, home):
    plain_a, plain_b = windows("XTerm", "shell a"), windows("XTerm", "shell b")
    inbox = windows("com.google.Chrome", "Inbox - Mail")
    notes = windows("com.google.Chrome", "Weekly MEETING notes")
    obs = meeting_observer(observer_factory, home, desktop, sound_server.pulse_server)
    watch_focus(obs, plain_a, plain_b)

    # Chrome on another page opens no session, so the first meeting line is the notes page's.
    inbox.activate()
    obs.next_event("window.focus", where=is_opening("com.google.Chrome"))
    plain_b.activate()
    obs.next_event("window.focus", where=is_opening(plain_b.bundle_id))
    data = meeting_session(obs, notes, plain_a)["payload"]["data"]
    assert data["app_name"] == "Google Meet"
    assert data["app_bundle_id"] == "com.google.Chrome"
    assert data["audio_active"] is False
    assert [e["payload"]["kind"] for e in obs.events].count("meeting.presence") == 1


# ---- the sound server goes away ------------------------------------------------------------

def sound_servers_started_in(runtime_dir):
    """Pids of PulseAudio servers whose environment names `runtime_dir`: any such server was
    started on the observer's behalf (libpulse's autospawn runs it with the client's env)."""
    marker = f"XDG_RUNTIME_DIR={runtime_dir}".encode()
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm") as f:
                if f.read().strip() != "pulseaudio":
                    continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if marker in f.read().split(b"\0"):
                    pids.append(int(entry))
        except OSError:
            continue
    return pids


class OpenWatch:
    """Counts opens of one file (inotifywait): libpulse reads its client configuration once
    for every connection attempt, so this counts the observer's attempts."""

    def __init__(self, path):
        self.proc = subprocess.Popen(["inotifywait", "-m", "-e", "open", "--format", "%e", path],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.opens = 0
        wait_until(lambda: "Watches established" in self.proc.stderr.readline(),
                   what="inotifywait to watch the client configuration")
        threading.Thread(target=self._count, daemon=True).start()

    def _count(self):
        for _ in self.proc.stdout:
            self.opens += 1

    def stop(self):
        self.proc.kill()
        self.proc.wait(timeout=DEADLINE)


@pytest.fixture
def unprivileged():
    """Runs the observer as an ordinary user when the tests run as root: libpulse never
    autospawns for root, so only an ordinary user shows whether the observer would."""
    made = []

    def folder(owner):
        path = tempfile.mkdtemp(prefix="strimlet-user-")
        made.append(path)
        if owner is not None:
            os.chown(path, owner.pw_uid, owner.pw_gid)
        return path

    if os.geteuid() == 0:
        user = pwd.getpwnam("nobody")
        launcher = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups"]
    else:
        user, launcher = None, []
    yield user, launcher, folder
    for path in made:
        shutil.rmtree(path, ignore_errors=True)


def test_sound_server_stopped_mid_session(desktop, sound_server, windows, recorders, unprivileged,
                                          observer_factory):
    user, launcher, folder = unprivileged
    home = folder(user)
    # The observer finds the server where a desktop session puts it, $XDG_RUNTIME_DIR/pulse,
    # not through PULSE_SERVER; with a configuration that allows autospawn. So if it ever let
    # libpulse start a server, one would start here.
    runtime = folder(user)
    os.mkdir(os.path.join(runtime, "pulse"), 0o700)
    if user is not None:
        os.chown(os.path.join(runtime, "pulse"), user.pw_uid, user.pw_gid)
    os.symlink(sound_server.socket, os.path.join(runtime, "pulse", "native"))
    client_conf = os.path.join(folder(None), "client.conf")
    with open(client_conf, "w") as f:
        f.write("autospawn = yes\n")
    os.chmod(os.path.dirname(client_conf), 0o755)
    os.chmod(client_conf, 0o644)

    plain_a, plain_b = windows("XTerm", "shell a"), windows("XTerm", "shell b")
    zoom = windows("us.zoom.xos", "Zoom Meeting")
    recorder = recorders(sound_server.pulse_server)
    obs = observer_factory([MEETING_OPTION], home=home, launcher=launcher,
                           env={"DISPLAY": desktop, "PULSE_SERVER": None, "XDG_RUNTIME_DIR": runtime,
                                "PULSE_CLIENTCONFIG": client_conf})
    attempts = OpenWatch(client_conf)
    try:
        watch_focus(obs, plain_a, plain_b)
        assert meeting_session(obs, zoom, plain_a)["payload"]["data"]["audio_active"] is True

        # Mid-session: the server goes away while the meeting is in front.
        zoom.activate()
        obs.next_event("window.focus", where=is_opening(zoom.bundle_id))
        recorder.stop()
        sound_server.stop()
        opens_at_stop = attempts.opens
        plain_a.activate()
        data = obs.next_event("meeting.presence")["payload"]["data"]
        assert data["app_bundle_id"] == "us.zoom.xos" and data["is_heartbeat"] is False
        assert data["audio_active"] is False

        # Two reconnect attempts later (they are a few seconds apart), the observer still runs,
        # answers, reports no audio, and no server was started for it.
        probe_until(obs, zoom, plain_b, lambda: attempts.opens >= opens_at_stop + 2,
                    "two reconnect attempts")
        assert obs.proc.poll() is None, obs.stderr_lines
        obs.send(b"ping\n")
        wait_until(lambda: obs.next_line() == "pong\n", what="pong")  # focus lines may come first
        assert sound_servers_started_in(runtime) == []
        assert os.path.islink(os.path.join(runtime, "pulse", "native"))
        assert meeting_session(obs, zoom, plain_b)["payload"]["data"]["audio_active"] is False

        # The server comes back at the same place: a later attempt reconnects.
        sound_server.start()
        recorders(sound_server.pulse_server)
        opens_at_restart = attempts.opens
        probe_until(obs, zoom, plain_b, lambda: attempts.opens > opens_at_restart,
                    "a reconnect attempt")
        assert meeting_session(obs, zoom, plain_a)["payload"]["data"]["audio_active"] is True
        assert obs.stderr_lines == []
    finally:
        attempts.stop()
        for pid in sound_servers_started_in(runtime):
            os.kill(pid, 9)


def test_server_that_does_not_answer_reads_as_no_audio(desktop, sound_server, windows, recorders,
                                                       observer_factory, home, tmp_path):
    client_conf = tmp_path / "client.conf"
    client_conf.write_text("# only here so that connection attempts can be counted\n")
    plain_a, plain_b = windows("XTerm", "shell a"), windows("XTerm", "shell b")
    zoom = windows("us.zoom.xos", "Zoom Meeting")
    recorders(sound_server.pulse_server)
    obs = observer_factory([MEETING_OPTION], home=home,
                           env={"DISPLAY": desktop, "PULSE_SERVER": sound_server.pulse_server,
                                "PULSE_CLIENTCONFIG": str(client_conf)})
    attempts = OpenWatch(str(client_conf))
    with open(os.path.join(sound_server.state, "pulseaudio.pid")) as f:
        server_pid = int(f.read())
    try:
        watch_focus(obs, plain_a, plain_b)
        assert meeting_session(obs, zoom, plain_a)["payload"]["data"]["audio_active"] is True

        os.kill(server_pid, signal.SIGSTOP)
        opens_at_stop = attempts.opens
        # The source is still running, but a server that cannot answer in time reads as
        # false; the ticks go on, so the session still ends and is reported.
        assert meeting_session(obs, zoom, plain_b)["payload"]["data"]["audio_active"] is False
        # A server that stays silent loses its connection, and a new one is tried later.
        probe_until(obs, zoom, plain_a, lambda: attempts.opens > opens_at_stop,
                    "a new connection attempt")
        assert obs.proc.poll() is None, obs.stderr_lines
    finally:
        os.kill(server_pid, signal.SIGCONT)
        attempts.stop()
    # Once the server answers again, so does the probe.
    deadline = time.monotonic() + DEADLINE
    while not meeting_session(obs, zoom, plain_a)["payload"]["data"]["audio_active"]:
        assert time.monotonic() < deadline, "the probe never saw the running source again"


def test_a_page_in_front_that_turns_into_a_meeting_is_seen(desktop, sound_server, windows,
                                                           observer_factory, home):
    """The observer asks the display nothing while it reports no change, so a title that
    changes while its window stays in front must still reach the meeting rules."""
    plain_a, plain_b = windows("XTerm", "shell a"), windows("XTerm", "shell b")
    page = windows("com.google.Chrome", "Inbox - Mail")
    obs = meeting_observer(observer_factory, home, desktop, sound_server.pulse_server)
    watch_focus(obs, plain_a, plain_b)
    deadline = time.monotonic() + DEADLINE
    while True:
        # Each round: the page in front under its plain title, then under a meeting title for
        # a few ticks, then focus elsewhere, which ends the session a tick saw.
        page.retitle("Inbox - Mail")
        page.activate()
        obs.next_event("window.focus", where=is_opening("com.google.Chrome"))
        page.retitle("Weekly MEETING notes")
        time.sleep(0.75)  # three ticks to look; a busy machine may need another round
        plain_a.activate()
        obs.next_event("window.focus", where=is_opening(plain_a.bundle_id))
        meetings = [e for e in obs.events if e["payload"]["kind"] == "meeting.presence"]
        if meetings:
            break
        assert time.monotonic() < deadline, "no tick saw the page under its meeting title"
    data = meetings[0]["payload"]["data"]
    assert data["app_name"] == "Google Meet"
    assert data["app_bundle_id"] == "com.google.Chrome"


def test_the_sound_library_speaks_only_in_prefixed_lines_each_cause_once(observer_factory, home,
                                                                        tmp_path):
    """A root observer joining a user's session finds a runtime folder that is not its own;
    libpulse complains about it on every connection attempt, in its own words."""
    runtime = tmp_path / "runtime"
    runtime.mkdir()
    if os.geteuid() == 0:
        nobody = pwd.getpwnam("nobody")
        os.chown(runtime, nobody.pw_uid, nobody.pw_gid)
    else:
        runtime = "/"  # root's, not ours
    client_conf = tmp_path / "client.conf"
    client_conf.write_text("# only here so that connection attempts can be counted\n")
    attempts = OpenWatch(str(client_conf))
    obs = observer_factory([MEETING_OPTION], home=home,
                           env={"DISPLAY": None, "WAYLAND_DISPLAY": None, "PULSE_SERVER": None,
                                "XDG_RUNTIME_DIR": str(runtime), "PULSE_CLIENTCONFIG": str(client_conf)})
    try:
        # Reconnect attempts are a few seconds apart.
        wait_until(lambda: attempts.opens >= 4, timeout=2 * DEADLINE, what="four connection attempts")
    finally:
        attempts.stop()
    obs.proc.send_signal(signal.SIGTERM)
    assert obs.wait_exit() == 0, obs.stderr_lines
    assert obs.stderr_lines, "the cause was not said at all"
    assert all(line.startswith("[strimlet] ") for line in obs.stderr_lines), obs.stderr_lines
    said = [line for line in obs.stderr_lines if "XDG_RUNTIME_DIR" in line]
    assert len(said) == 1, obs.stderr_lines
    assert said[0].startswith("[strimlet] meeting.presence: "), said
