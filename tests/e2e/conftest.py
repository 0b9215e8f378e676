"""Shared fixtures: the virtual desktop, private homes, observers that are always stopped."""
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ROOT, Observer  # noqa: E402

DESKTOP_SCRIPT = os.path.join(ROOT, "scripts", "virtual_desktop.sh")


@pytest.fixture(scope="module")
def desktop(tmp_path_factory):
    """A virtual X server with a window manager; yields the DISPLAY value."""
    state = tmp_path_factory.mktemp("desktop")
    out = subprocess.run([DESKTOP_SCRIPT, "start", str(state)], check=True, capture_output=True,
                         text=True, timeout=120).stdout
    display = out.strip().split("DISPLAY=")[-1]
    yield display
    subprocess.run([DESKTOP_SCRIPT, "stop", str(state)], check=False, timeout=60)


@pytest.fixture
def home(tmp_path):
    h = tmp_path / "home"
    h.mkdir()
    return h


@pytest.fixture
def observer_factory():
    started = []

    def start(*args, **kwargs):
        obs = Observer(*args, **kwargs)
        started.append(obs)
        return obs

    yield start
    for obs in started:
        obs.stop()


SOUND_SCRIPT = os.path.join(ROOT, "scripts", "sound_server.sh")


class SoundServer:
    """A private PulseAudio server whose default source is a null source. Its folder lives
    directly in /tmp, readable by all, so an observer run as another user reaches the socket."""

    script = SOUND_SCRIPT

    def __init__(self):
        self.state = tempfile.mkdtemp(prefix="strimlet-sound-")
        self.pulse_server = None

    @property
    def socket(self):
        return self.pulse_server[len("unix:"):]

    def start(self):
        run = subprocess.run([self.script, "start", self.state], capture_output=True, text=True,
                             timeout=120)
        if run.returncode != 0:
            pytest.fail(f"could not start the private sound server: {run.stderr.strip()}")
        self.pulse_server = run.stdout.strip().split("PULSE_SERVER=")[-1]

    def stop(self):
        subprocess.run([self.script, "stop", self.state], check=False, timeout=60)


@pytest.fixture
def sound_server():
    """A running private sound server; PULSE_SERVER=server.pulse_server reaches it."""
    server = SoundServer()
    server.start()
    yield server
    server.stop()
    shutil.rmtree(server.state, ignore_errors=True)


class PipeWireServer(SoundServer):
    """A private PipeWire server (pipewire, wireplumber, pipewire-pulse) with two null capture
    sources, strimlet_source_default (the default) and strimlet_source_headset, and a null
    sink, strimlet_sink."""

    script = os.path.join(ROOT, "scripts", "pipewire_server.sh")


@pytest.fixture
def pipewire_server():
    server = PipeWireServer()
    server.start()
    yield server
    server.stop()
    shutil.rmtree(server.state, ignore_errors=True)
