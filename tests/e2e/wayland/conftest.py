"""Fixtures of the Wayland tests: a headless sway per test. The private home and the observers
that are always stopped come from the parent folder's conftest.py."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sway import Sway  # noqa: E402


@pytest.fixture
def sway():
    compositor = Sway()
    compositor.start()
    yield compositor
    compositor.stop()
    compositor.remove()
