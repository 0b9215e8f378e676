"""Shared fixtures: the virtual desktop, private homes, observers that are always stopped."""
import os
import subprocess
import sys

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
