"""Fixtures shared by the tests against full Wayland desktops (KWin, GNOME Shell) run headless:
a private home per test and observers that are always stopped."""
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)
from harness import Observer  # noqa: E402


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
