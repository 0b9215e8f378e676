"""The tests against full Wayland desktops (KWin, GNOME Shell) run headless. The private home
and the observers that are always stopped come from the parent folder's conftest.py; the rigs
beside these tests are imported from here."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
